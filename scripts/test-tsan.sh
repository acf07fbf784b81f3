#!/usr/bin/env bash
# Builds the ThreadSanitizer configuration from scratch and runs the concurrency tests (ctest
# label "concurrency": threads driving simulated instruments through the library at once).
# A data race stops the run at its first report.
#   BUILD_DIR  build folder (default: build-tsan)
set -euo pipefail
# LAN discovery stays on this machine: the loopback network's broadcast address only.
export KELVOR_VISA_DISCOVERY=127.255.255.255
cd "$(dirname "$0")/.."

bash scripts/deps.sh
build_dir=${BUILD_DIR:-build-tsan}
rm -rf "$build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKELVOR_WARNINGS_AS_ERRORS=ON -DKELVOR_TSAN=ON \
      -DKELVOR_BUILD_TESTS=ON -DKELVOR_BUILD_SIM=ON -DKELVOR_BUILD_BENCH=OFF
# Only what the concurrency tests run: the library, the simulator and the test program.
cmake --build "$build_dir" -j2 --target kelvor_concurrency_e2e_tests kelvor-sim

# No suppressions: libtirpc, the one uninstrumented library on the way (in the simulator's
# server; the library's VXI-11 client is its own), guards its shared state with pthread locks,
# which ThreadSanitizer sees. Should one ever be needed, it names third-party
# code only, in a file under tests/, never the library's or the simulator's own code.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
cd "$build_dir"
ctest --output-on-failure -L concurrency --timeout 300
