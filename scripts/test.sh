#!/usr/bin/env bash
# Builds everything from scratch and runs the whole test suite.
#   BUILD_DIR       build folder (default: build)
#   KELVOR_SANITIZE 1 for an AddressSanitizer + UndefinedBehaviorSanitizer build
#   KELVOR_MAKE_CHECK 0 to skip the build with CMake's default generator (Unix Makefiles)
set -euo pipefail
# LAN discovery stays on this machine: the loopback network's broadcast address only.
export KELVOR_VISA_DISCOVERY=127.255.255.255
cd "$(dirname "$0")/.."

bash scripts/deps.sh
build_dir=${BUILD_DIR:-build}
sanitize=${KELVOR_SANITIZE:-0}
rm -rf "$build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKELVOR_WARNINGS_AS_ERRORS=ON \
      -DKELVOR_SANITIZE="$([[ $sanitize == 1 ]] && echo ON || echo OFF)"
cmake --build "$build_dir" -j2

# The library and the simulator once more with CMake's default generator (the suite above uses
# Ninja), so a build step that works with one generator only is caught. Not for the sanitizer
# run: the generators do not depend on it.
if [[ ${KELVOR_MAKE_CHECK:-1} == 1 && $sanitize != 1 ]]; then
  make_dir="$build_dir-make"
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  rm -rf "$make_dir"
  cmake -S . -B "$make_dir" -DKELVOR_WARNINGS_AS_ERRORS=ON -DKELVOR_BUILD_TESTS=OFF \
        -DKELVOR_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
  cmake --build "$make_dir" --target kelvor kelvor-sim -j2
fi

cd "$build_dir"
ctest --output-on-failure -j2 --timeout 300
