#!/usr/bin/env bash
# Runs a command against a freshly started kelvor-sim and stops the simulator afterwards,
# whatever happens.
#
#   with_sim.sh [--sim PATH] [--bench FILE] [--sim-arg ARG]... COMMAND [ARGS...]
#   with_sim.sh --own-sim [--sim PATH] COMMAND [ARGS...]
#
# Each --sim-arg hands one more argument to the simulator (--sim-arg --serial --sim-arg inst2).
# The simulator is PATH, else $KELVOR_SIM, else kelvor-sim from the PATH. The portmapper is
# started first when none answers (VXI-11 clients find the simulator through it). The command
# runs with KELVOR_VISA_RESOURCES (the simulated instruments), KELVOR_SIM_CONTROL_PORT (the
# simulator's control channel), KELVOR_VISA_SERIAL=off and KELVOR_VISA_DISCOVERY=127.255.255.255
# exported and KELVOR_VISA_LIBRARY unset,
# so the library takes its built-in VISA and sees only the simulated bench. When the simulator
# serves instruments on pseudo-terminals or raw TCP ports, KELVOR_SIM_SERIAL and KELVOR_SIM_SOCKET
# are exported too (NAME=RESOURCE pairs separated by ';'). The script exits
# with the command's status, or 2 when the simulator cannot be started.
#
# With --own-sim no simulator is started: the command starts (and stops, or kills) its own, the
# path of which it finds in KELVOR_SIM. The portmapper, the lock and the VISA environment are
# prepared as above.
set -u

sim="${KELVOR_SIM:-kelvor-sim}"
bench=""
extra_args=()
own_sim=0
while (($#)); do
  case "$1" in
    --own-sim) own_sim=1; shift ;;
    --sim) sim="$2"; shift 2 ;;
    --bench) bench="$2"; shift 2 ;;
    --sim-arg) extra_args+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if (($# == 0)); then
  echo "usage: with_sim.sh [--own-sim] [--sim PATH] [--bench FILE] [--sim-arg ARG]... COMMAND [ARGS...]" >&2
  exit 2
fi

if ! rpcinfo -p >/dev/null 2>&1; then
  if ! rpcbind -w; then
    echo "with_sim.sh: no portmapper and rpcbind cannot start one" >&2
    exit 2
  fi
  for _ in $(seq 50); do rpcinfo -p >/dev/null 2>&1 && break; sleep 0.1; done
fi

# The portmapper holds one VXI-11 registration per machine: one simulator at a time, also across
# test runs in different build folders.
exec 9>"${TMPDIR:-/tmp}/kelvor-sim.lock"
if ! flock -n 9; then
  echo "with_sim.sh: waiting for another simulator run to end (lock ${TMPDIR:-/tmp}/kelvor-sim.lock)" >&2
fi
if ! flock -w 600 9; then
  echo "with_sim.sh: another simulator kept the lock for 10 minutes" >&2
  exit 2
fi

if ((own_sim)); then
  export KELVOR_SIM="$sim" KELVOR_VISA_SERIAL=off KELVOR_VISA_DISCOVERY=127.255.255.255
  unset KELVOR_VISA_LIBRARY KELVOR_VISA_RESOURCES KELVOR_SIM_CONTROL_PORT
  "$@"
  exit $?
fi

workdir="$(mktemp -d "${TMPDIR:-/tmp}/kelvor-sim.XXXXXX")"
sim_pid=""
watchdog_pid=""
stop_sim() {
  [[ -n "$watchdog_pid" ]] && kill "$watchdog_pid" 2>/dev/null
  if [[ -n "$sim_pid" ]] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$sim_pid" 2>/dev/null && kill -KILL "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi
  sim_pid=""
  rm -rf "$workdir"
}
trap stop_sim EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

sim_args=(--ready-file "$workdir/ready.json")
[[ -n "$bench" ]] && sim_args+=(--bench "$bench")
((${#extra_args[@]})) && sim_args+=("${extra_args[@]}")
"$sim" "${sim_args[@]}" >"$workdir/sim.out" 2>"$workdir/sim.err" &
sim_pid=$!
# Should this script be killed outright (no trap runs then), the simulator follows it.
(while kill -0 $$ 2>/dev/null; do sleep 1; done; kill -TERM "$sim_pid" 2>/dev/null) \
  </dev/null >/dev/null 2>&1 &
watchdog_pid=$!

# The ready file appears once the simulator serves; give up after 10 seconds.
for _ in $(seq 200); do
  [[ -s "$workdir/ready.json" ]] && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "with_sim.sh: kelvor-sim stopped before it was ready:" >&2
    cat "$workdir/sim.err" >&2
    exit 2
  fi
  sleep 0.05
done
if [[ ! -s "$workdir/ready.json" ]]; then
  echo "with_sim.sh: kelvor-sim did not get ready in time" >&2
  cat "$workdir/sim.err" >&2
  exit 2
fi

resources="$(sed -n 's/^KELVOR_VISA_RESOURCES=//p' "$workdir/sim.out")"
control_port="$(sed -n 's/^control port //p' "$workdir/sim.out")"
if [[ -z "$resources" || -z "$control_port" ]]; then
  echo "with_sim.sh: kelvor-sim did not say where it serves" >&2
  exit 2
fi
export KELVOR_VISA_RESOURCES="$resources"
export KELVOR_SIM_CONTROL_PORT="$control_port"
serial_ports="$(sed -n 's/^KELVOR_SIM_SERIAL=//p' "$workdir/sim.out")"
socket_ports="$(sed -n 's/^KELVOR_SIM_SOCKET=//p' "$workdir/sim.out")"
[[ -n "$serial_ports" ]] && export KELVOR_SIM_SERIAL="$serial_ports"
[[ -n "$socket_ports" ]] && export KELVOR_SIM_SOCKET="$socket_ports"
export KELVOR_VISA_SERIAL=off
# LAN discovery answers only on this machine (the simulator's inst0 on 127.0.0.1).
export KELVOR_VISA_DISCOVERY=127.255.255.255
unset KELVOR_VISA_LIBRARY

"$@"
status=$?
exit "$status"
