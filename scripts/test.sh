#!/usr/bin/env bash
# Builds everything from scratch and runs the whole test suite.
#   BUILD_DIR       build folder (default: build)
#   KELVOR_SANITIZE 1 for an AddressSanitizer + UndefinedBehaviorSanitizer build
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
build_dir=${BUILD_DIR:-build}
sanitize=${KELVOR_SANITIZE:-0}
rm -rf "$build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKELVOR_WARNINGS_AS_ERRORS=ON \
      -DKELVOR_SANITIZE="$([[ $sanitize == 1 ]] && echo ON || echo OFF)"
cmake --build "$build_dir" -j2
cd "$build_dir"
ctest --output-on-failure -j2 --timeout 300
