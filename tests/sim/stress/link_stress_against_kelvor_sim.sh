#!/usr/bin/env bash
# Runs kelvor_sim_link_stress against a kelvor-sim of its own (under the simulator lock that
# with_sim.sh takes) and reports the simulator's resident memory. By hand, not by ctest:
#
#   tests/sim/stress/link_stress_against_kelvor_sim.sh BUILD_DIR [--links N]
set -u
build="${1:?usage: $0 BUILD_DIR [--links N]}"
shift
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../../e2e/with_sim.sh" --own-sim --sim "$build/sim/kelvor-sim" bash -c '
  build="$1"; shift
  dir="$(mktemp -d)"
  "$KELVOR_SIM" --ready-file "$dir/ready.json" >/dev/null &
  pid=$!
  for _ in $(seq 100); do [[ -s "$dir/ready.json" ]] && break; sleep 0.1; done
  field() { python3 -c "import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])" "$dir/ready.json" "$1"; }
  "$build/tests/sim/kelvor_sim_link_stress" --pid "$pid" --port "$(field vxi11Port)" \
      --control "$(field controlPort)" "$@"
  status=$?
  kill -TERM "$pid"; wait "$pid"; rm -rf "$dir"
  exit "$status"' stress "$build" "$@"
