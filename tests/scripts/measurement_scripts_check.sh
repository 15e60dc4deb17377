#!/bin/bash
# The measurement scripts (tools/clockage.sh, tools/comings.sh, tools/fairness.sh,
# tools/restarts.sh) stopped in
# the middle of a run, by Ctrl-C (SIGINT to their process group) and by SIGTERM to the script:
# each ends within 5 s with a non-zero status, and nothing it started is left running. The
# runtime, the rig and the clients are stubs that serve until they are stopped, so a run would
# otherwise go on for its whole length. A build tree that is not there is named in the error,
# and the default one is the README's (build/release).
# Needs root and namespaces, as the scripts do; otherwise it is skipped, saying what was missing.
# Then the same once more in a plain chroot, where "/" is no mount point (made here from the
# machine's directories in a mount namespace of the check's own), where the scripts make their
# mounts private through the build tree's in_private_mounts.
# Usage: measurement_scripts_check.sh SOURCE_DIR IN_PRIVATE_MOUNTS [--in-plain-chroot]
set -eu
source=$1
in_private_mounts=$2
in_chroot=${3:-}
if [ "$(id -u)" != 0 ]; then
  echo "skipped: the measurement scripts need root"
  exit 77
fi
# The namespaces as a plain chroot gives them too (where unshare cannot make "/" private).
if ! why=$("$in_private_mounts" --net unshare --pid --fork --kill-child true 2>&1); then
  echo "skipped: the measurement scripts need network, mount and pid namespaces: $why"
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
  "$scratch/build/tools/log_flood" "$scratch/build/examples/gaze_rates" "$scratch/marks" \
  "$scratch/build/tests/support/common"
ln -s "$in_private_mounts" "$scratch/build/tests/support/common/in_private_mounts"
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
stops="int-group term"
[ -z "$in_chroot" ] || stops=term
for stop in $stops; do
  run clockage.sh "$stop" "${common[@]}" --build "$scratch/build" --seconds 60 0 200
  run comings.sh "$stop" "${common[@]}" --tools "$scratch/build/tools" --trackers 2 --cycles 2
  run fairness.sh "$stop" "${common[@]}" --tools "$scratch/build/tools" --seconds 60 connections clock
  run restarts.sh "$stop" "${common[@]}" --tools "$scratch/build/tools" --trackers 2 --kills 2 --loop-kills 2 --stops 2
done

if [ -n "$in_chroot" ]; then
  echo "measurement scripts check in a plain chroot: ok"
  exit 0
fi

# A build tree that is not there: the error names where the script looked, by default the
# README's build/release beside the scripts.
mkdir -p "$scratch/src"
cp -r "$source/tools" "$scratch/src/"
for name in clockage.sh comings.sh fairness.sh restarts.sh; do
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

# A plain chroot: a directory holding the machine's top directories, each bound there, so that
# every path reads as it does here while "/" is no mount point. The binds live in a mount
# namespace of this check's own and end with it; the directory is then emptied with rmdir,
# which takes nothing that is not empty.
plain=$(mktemp -d /var/tmp/plain-chroot.XXXXXX)
# It is the chroot's "/": the runs' clients, which drop to other users, must traverse it.
chmod 755 "$plain"
status=0
# shellcheck disable=SC2016 # expanded by the namespace's shell
"$in_private_mounts" bash -c '
  set -eu
  plain=$1
  shift
  # The top directory that holds the chroot first: bound later, it would bring the binds made
  # before it along, a copy of the whole tree inside the tree.
  holder=/$(echo "$plain" | cut -d/ -f2)
  for d in "$holder" /*; do
    name=${d#/}
    if [ -L "$d" ]; then cp -P "$d" "$plain/$name"
    elif [ -d "$d" ] && [ ! -e "$plain/$name" ]; then mkdir "$plain/$name" && mount --rbind "$d" "$plain/$name"
    fi
  done
  if chroot "$plain" unshare --mount --propagation private true 2>/dev/null; then
    echo "skipped part: the directory made for a plain chroot is a mount point as seen from it"
    exit 0
  fi
  exec chroot "$plain" "$@"' sh "$plain" "$0" "$source" "$in_private_mounts" --in-plain-chroot || status=$?
for entry in "$plain"/*; do
  if [ -L "$entry" ]; then rm -f "$entry"; else rmdir "$entry" 2>/dev/null || true; fi
done
rmdir "$plain" 2>/dev/null || echo "left behind: $plain, not empty"
[ "$status" -eq 0 ] || fail "in a plain chroot (status $status)"
echo "measurement scripts check: ok"
