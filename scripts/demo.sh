#!/usr/bin/env bash
# Builds the library and runs the example program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
rm -rf build-demo
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVOR_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo -j2 >/dev/null
./build-demo/kelvor_catalogue_demo
