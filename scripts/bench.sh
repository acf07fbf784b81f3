#!/usr/bin/env bash
# Measures the library and writes docs/PERFORMANCE.md: frame building against a VISA that does
# nothing, the library's overhead over the raw VISA exchange on loopback to kelvor-sim, the same
# loop written with pyvisa + pyvisa-py, discovery (time and VISA calls) and the heap check.
#
#   scripts/bench.sh [REPETITIONS]        default 5; medians are reported
#
#   BUILD_DIR      build folder (default: build-perf)
#   BUILD_TYPE     CMake build type (default: RelWithDebInfo, the project's default)
#   BENCH_OUT      where the report goes (default: docs/PERFORMANCE.md)
#   BENCH_RESULTS  keep the raw results in this folder (default: a temporary folder, removed)
#   BENCH_NOISY=1  say in the report that the machine was busy
set -euo pipefail
# LAN discovery stays on this machine: the loopback network's broadcast address only.
export KELVOR_VISA_DISCOVERY=127.255.255.255
cd "$(dirname "$0")/.."

repetitions=${1:-5}
build_dir=${BUILD_DIR:-build-perf}
build_type=${BUILD_TYPE:-RelWithDebInfo}
report=${BENCH_OUT:-docs/PERFORMANCE.md}
python=/usr/bin/python3  # the system Python, which has the Debian pyvisa packages

bash scripts/deps.sh
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
      -DKELVOR_WARNINGS_AS_ERRORS=ON -DKELVOR_BUILD_BENCH=ON -DKELVOR_BUILD_SIM=ON >/dev/null
cmake --build "$build_dir" -j2 --target kelvor kelvor-sim kelvor_null_visa \
      kelvor_switching_bench kelvor_loopback_bench kelvor_heap_check

if [[ -n "${BENCH_RESULTS:-}" ]]; then
  results=$BENCH_RESULTS
  mkdir -p "$results"
else
  results=$(mktemp -d "${TMPDIR:-/tmp}/kelvor-bench.XXXXXX")
  trap 'rm -rf "$results"' EXIT
fi
with_sim=(tests/e2e/with_sim.sh --sim "$build_dir/sim/kelvor-sim")
gbench=(--benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=false
        --benchmark_display_aggregates_only=true --benchmark_out_format=json)

# The machine, read now.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
compiler_path=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
cache_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
cpu=$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1)
[[ -z "$cpu" ]] && cpu=$(sed -n 's/^model name\t*: //p' /proc/cpuinfo | head -1)
mhz=$(lscpu 2>/dev/null | sed -n 's/^CPU max MHz: *//p' | head -1)
[[ -n "$mhz" ]] && cpu="$cpu, up to ${mhz%.*} MHz"

echo "== frame building against the null VISA"
"$build_dir/bench/kelvor_switching_bench" "${gbench[@]}" \
    --benchmark_out="$results/switching.json"

echo "== overhead and discovery on loopback"
"${with_sim[@]}" env KELVOR_BENCH_FRAMES="$results/frames.txt" \
    "$build_dir/bench/kelvor_loopback_bench" "${gbench[@]}" \
    --benchmark_out="$results/loopback.json"

echo "== pyvisa + pyvisa-py"
if ! "${with_sim[@]}" "$python" bench/pyvisa_loop.py --library "$build_dir/libkelvor.so" \
       --frames "$results/frames.txt" --runs "$repetitions" >"$results/pyvisa.json"; then
  echo "pyvisa_loop.py failed; the report will say so" >&2
  rm -f "$results/pyvisa.json"
fi

echo "== VISA calls of one search"
rm -f "$results/search-trace.txt"
KELVOR_TRACE="$results/search-trace.txt" "${with_sim[@]}" \
    "$build_dir/bench/kelvor_heap_check" --search

echo "== heap allocations per export"
set +e
"${with_sim[@]}" "$build_dir/bench/kelvor_heap_check" >"$results/heap.tsv"
heap_status=$?
set -e
if ((heap_status > 1)); then
  echo "kelvor_heap_check could not reach the bench (status $heap_status)" >&2
  exit 1
fi

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
pyvisa_versions=$("$python" -c 'import sys, pyvisa, pyvisa_py
print(sys.version.split()[0], "/", pyvisa.__version__, "/", getattr(pyvisa_py, "__version__", "?"))' \
                  2>/dev/null || echo "not installed")
commit=$(git rev-parse --short HEAD 2>/dev/null || echo "?")
git diff --quiet HEAD 2>/dev/null || commit="$commit (with local changes)"
cores="$(nproc) of $(nproc --all)"
kernel=$(uname -sr)
memory=$(free -h 2>/dev/null | awk '/^Mem:/ {print $2}')
os_name=$(sed -n 's/^PRETTY_NAME="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' /etc/os-release 2>/dev/null || true)
compiler=$("$compiler_path" --version | head -1)
gbench_version=$(dpkg-query -W -f='${Version}' libbenchmark-dev 2>/dev/null || echo "?")
run_date=$(date -u '+%Y-%m-%d %H:%M UTC')
B_CPU="$cpu" B_CORES="$cores" B_KERNEL="$kernel" B_MEMORY="$memory" B_OS="$os_name" \
B_COMPILER="$compiler" B_BUILD_TYPE="$cache_type" B_BENCHMARK="$gbench_version" \
B_PYTHON="$pyvisa_versions" B_COMMIT="$commit" B_LOAD_BEFORE="$load_before" \
B_LOAD_AFTER="$load_after" B_DATE="$run_date" \
"$python" - "$results/machine.json" <<'PY'
import json, os, sys
keys = ["cpu", "cores", "kernel", "memory", "os", "compiler", "build_type", "benchmark", "python",
        "commit", "load_before", "load_after", "date"]
machine = {k: os.environ.get("B_" + k.upper(), "") for k in keys}
cores = os.cpu_count() or 1
machine["noisy"] = float(machine["load_before"].split()[0] or 0) > 0.5 * cores or \
    float(machine["load_after"].split()[0] or 0) > 0.5 * cores
json.dump(machine, open(sys.argv[1], "w"), indent=1)
PY

mkdir -p "$(dirname "$report")"
noisy=()
[[ "${BENCH_NOISY:-0}" == 1 ]] && noisy=(--noisy)
"$python" bench/write_report.py --results "$results" --out "$report" \
    --repetitions "$repetitions" --build-dir "$build_dir" "${noisy[@]}"
echo "wrote $report"
