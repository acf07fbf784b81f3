#!/usr/bin/env bash
# Builds the libFuzzer targets from scratch (build-fuzz, clang-14, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for the given number of seconds (default 20) on a
# scratch copy of its seed corpus. Exits non-zero when any target finds a crash, a leak or a
# time-out, and prints where the reproducer is.
#   bash scripts/fuzz.sh [seconds]
#   FUZZ_TARGETS="fuzz_caller_text" bash scripts/fuzz.sh 60     # a subset
#   FUZZ_KEEP=1 ...                                            # keep the scratch folder
set -euo pipefail
# LAN discovery stays on this machine: the loopback network's broadcast address only.
export KELVOR_VISA_DISCOVERY=127.255.255.255

SECONDS_PER_TARGET="${1:-20}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build-fuzz"
TARGETS=(${FUZZ_TARGETS:-fuzz_caller_text fuzz_instrument_replies fuzz_hostile_instrument})

if [[ ! "$SECONDS_PER_TARGET" =~ ^[0-9]+$ ]] || (( SECONDS_PER_TARGET < 1 )); then
    echo "usage: $0 [seconds per target]" >&2
    exit 2
fi

# clang-14 and its runtime libraries (libFuzzer, the sanitizers).
need=()
command -v clang++-14 >/dev/null 2>&1 || need+=(clang-14)
dpkg -s libclang-rt-14-dev >/dev/null 2>&1 || need+=(libclang-rt-14-dev)
command -v ninja >/dev/null 2>&1 || need+=(ninja-build)
command -v cmake >/dev/null 2>&1 || need+=(cmake)
if (( ${#need[@]} > 0 )); then
    echo "fuzz.sh: installing ${need[*]}"
    SUDO=""
    if (( EUID != 0 )); then SUDO="sudo"; fi
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${need[@]}"
fi

rm -rf "$BUILD"
CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$BUILD" -G Ninja \
    -DKELVOR_BUILD_FUZZ=ON -DKELVOR_BUILD_TESTS=OFF -DKELVOR_BUILD_SIM=OFF \
    -DKELVOR_BUILD_BENCH=OFF >/dev/null
ninja -C "$BUILD" -j2 "${TARGETS[@]}"

failed=0
SCRATCH="$(mktemp -d "${TMPDIR:-/tmp}/kelvor-fuzz.XXXXXX")"
if [[ -z "${FUZZ_KEEP:-}" ]]; then
    # Kept when something was found, so the reproducer stays where the report says.
    trap 'if (( failed == 0 )); then rm -rf "$SCRATCH"; fi' EXIT
fi
for target in "${TARGETS[@]}"; do
    work="$SCRATCH/$target"
    mkdir -p "$work/corpus" "$work/findings"
    cp "$ROOT/fuzz/corpus/$target/"* "$work/corpus/" 2>/dev/null || true
    echo "=== $target: ${SECONDS_PER_TARGET} s"
    status=0
    (cd "$work" && "$BUILD/fuzz/$target" -max_total_time="$SECONDS_PER_TARGET" -timeout=5 \
        -rss_limit_mb=2048 -dict="$ROOT/fuzz/kelvor.dict" -print_final_stats=1 -artifact_prefix="$work/findings/" \
        "$work/corpus" >"$work/log.txt" 2>&1) || status=$?
    grep -E "DONE +cov|stat::number_of_executed_units|stat::peak_rss_mb" "$work/log.txt" || true
    if (( status != 0 )) || compgen -G "$work/findings/*" >/dev/null; then
        failed=1
        echo "!!! $target found a problem (exit $status). Log: $work/log.txt"
        grep -E "ERROR:|SUMMARY:|property violated|byte written" "$work/log.txt" | head -5 || true
        for artifact in "$work/findings/"*; do
            [[ -e "$artifact" ]] || continue
            echo "    reproducer: $artifact"
            echo "    replay:     $BUILD/fuzz/$target $artifact"
        done
    fi
done

if (( failed )); then
    echo "fuzz.sh: findings above; scratch folder kept at $SCRATCH"
    exit 1
fi
echo "fuzz.sh: no findings"
