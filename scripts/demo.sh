#!/usr/bin/env bash
# The main job: builds the library and the simulator, starts kelvor-sim with its default bench
# of simulated instruments, and runs the demo against it through the built-in VISA.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
rm -rf build-demo
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVOR_BUILD_TESTS=OFF \
      -DKELVOR_BUILD_BENCH=OFF >/dev/null
cmake --build build-demo -j2 >/dev/null

# The simulated instruments are found through the portmapper.
rpcinfo -p >/dev/null 2>&1 || rpcbind -w
ready=$(mktemp -u /tmp/kelvor-sim-ready.XXXXXX)
./build-demo/sim/kelvor-sim --ready-file "$ready" >/dev/null &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null; rm -f "$ready"' EXIT
for _ in $(seq 100); do [[ -s $ready ]] && break; sleep 0.1; done
[[ -s $ready ]] || { echo "kelvor-sim did not start" >&2; exit 1; }

export KELVOR_VISA_RESOURCES=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["resources"])' "$ready")
export KELVOR_SIM_CONTROL_PORT=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["controlPort"])' "$ready")
export KELVOR_VISA_SERIAL=off   # only the simulated instruments
export KELVOR_VISA_DISCOVERY=127.255.255.255   # discovery on this machine only
unset KELVOR_VISA_LIBRARY
./build-demo/kelvor_bench_demo
