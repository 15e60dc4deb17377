#!/bin/bash
# The measurement scripts (tools/clockage.sh, tools/comings.sh, tools/fairness.sh) stopped in
# the middle of a run, by Ctrl-C (SIGINT to their process group) and by SIGTERM to the script:
# each ends within 5 s with a non-zero status, and nothing it started is left running. The
# runtime, the rig and the clients are stubs that serve until they are stopped, so a run would
# otherwise go on for its whole length. A build tree that is not there is named in the error,
# and the default one is the README's (build/release).
# Needs root and namespaces, as the scripts do; otherwise it says so and is skipped.
# Usage: measurement_scripts_check.sh SOURCE_DIR
set -eu
source=$1
if [ "$(id -u)" != 0 ] || ! unshare --net --mount --pid --fork --kill-child --mount-proc --propagation private true 2>/dev/null; then
  echo "skipped: the measurement scripts need root and network, mount and pid namespaces"
  exit 77
fi
[ -d /var/opt ] || { echo "skipped: no /var/opt to mount the runs' own over"; exit 77; }
scratch=$(mktemp -d /var/tmp/measurement-check.XXXXXX)
chmod 755 "$scratch"
script_pid=""
# left: the processes still running whose command line names the scratch directory: the scripts
# (their arguments do), the stubs and what the scripts started.
left() { pgrep -f -- "$scratch" || true; }
cleanup() {
  [ -z "$script_pid" ] || kill -KILL -- "-$script_pid" 2>/dev/null || true
  for pid in $(left); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { cat "$scratch/out" 2>/dev/null; echo "measurement scripts check: $*" >&2; exit 1; }

# The installed runtime and the build tree, stubbed: each program marks that it started, and
# serves (sleeps) until it is stopped. The rig stub plugs the trackers it is asked for, says
# that each runtime serves, and runs its command.
mkdir -p "$scratch/prefix/sbin" "$scratch/build/tools/sim_rig" "$scratch/build/tools/prp_gaze_client" \
  "$scratch/build/tools/log_flood" "$scratch/build/examples/gaze_rates" "$scratch/marks"
stub() {
  cat >"$1" <<STUB
#!/bin/sh
touch "$scratch/marks/\$(basename "\$0")"
$2
while :; do sleep 0.1; done
STUB
  chmod +x "$1"
}
stub "$scratch/prefix/sbin/platform_runtime" ""
stub "$scratch/build/tools/prp_gaze_client/prp_gaze_client" ""
stub "$scratch/build/tools/log_flood/log_flood" ""
stub "$scratch/build/examples/gaze_rates/gaze_rates" ""
# shellcheck disable=SC2016 # the stub's own code, expanded when it runs
stub "$scratch/build/tools/sim_rig/sim_rig" '
trackers=1
while [ "$1" != -- ]; do [ "$1" = --trackers ] && trackers=$2; shift; done
shift
i=0
while [ $i -lt $trackers ]; do
  i=$((i + 1))
  echo "tracker KX9Q1-SIM-$(printf %04d $i) plugged"
  echo "Server listening for incoming connections"
done
"$@" &'

# run NAME STOP ARG...: runs tools/NAME with ARG..., in a process group of its own as a
# terminal's job is (set -m), waits until the runtime stub started and stops the script with
# STOP: "int-group" (Ctrl-C: SIGINT to the process group) or "term" (SIGTERM to the script).
run() {
  local name=$1 stop=$2 i status
  shift 2
  rm -f "$scratch/marks/"* "$scratch/out"
  set -m
  "$source/tools/$name" "$@" >"$scratch/out" 2>&1 &
  script_pid=$!
  set +m
  for ((i = 0; i < 600; ++i)); do
    [ -e "$scratch/marks/platform_runtime" ] && break
    kill -0 "$script_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -e "$scratch/marks/platform_runtime" ] || fail "$name did not start its run"
  sleep 1 # into the run
  kill -0 "$script_pid" 2>/dev/null || fail "$name ended before it was stopped"
  local began=$SECONDS
  case $stop in
    int-group) kill -INT -- "-$script_pid" ;;
    term) kill -TERM "$script_pid" ;;
  esac
  # Waited for as long as the script takes, up to its run's own end: its time is the verdict.
  for ((i = 0; i < 1200; ++i)); do
    kill -0 "$script_pid" 2>/dev/null || break
    sleep 0.1
  done
  local took=$((SECONDS - began))
  status=0
  wait "$script_pid" || status=$?
  script_pid=""
  [ "$took" -le 5 ] || fail "$name stopped by $stop ended after $took s"
  [ "$status" -ne 0 ] || fail "$name stopped by $stop exited 0"
  local still
  still=$(left)
  [ -z "$still" ] || fail "$name stopped by $stop left running: $(ps -o pid=,args= -p "$(echo "$still" | paste -sd,)")"
  echo "$name stopped by $stop: ended after $took s with status $status"
}

common=(--prefix "$scratch/prefix" --scratch "$scratch/runs")
for stop in int-group term; do
  run clockage.sh "$stop" "${common[@]}" --build "$scratch/build" --seconds 60 0 200
  run comings.sh "$stop" "${common[@]}" --tools "$scratch/build/tools" --trackers 2 --cycles 2
  run fairness.sh "$stop" "${common[@]}" --tools "$scratch/build/tools" --seconds 60 connections clock
done

# A build tree that is not there: the error names where the script looked, by default the
# README's build/release beside the scripts.
mkdir -p "$scratch/src"
cp -r "$source/tools" "$scratch/src/"
for name in clockage.sh comings.sh fairness.sh; do
  for where in default "$scratch/nowhere"; do
    args=(--prefix "$scratch/prefix")
    case $name in clockage.sh) option=--build ;; *) option=--tools ;; esac
    [ "$where" = default ] || args+=("$option" "$where")
    [ "$name" != fairness.sh ] || args+=(connections)
    status=0
    "$scratch/src/tools/$name" "${args[@]}" >"$scratch/out" 2>&1 || status=$?
    [ "$status" -ne 0 ] || fail "$name ran without a build tree"
    [ "$where" != default ] || where=$scratch/src/tools/../build/release
    grep -qF "$where" "$scratch/out" || fail "$name does not name the build tree it looked for, $where"
  done
done
echo "measurement scripts check: ok"
