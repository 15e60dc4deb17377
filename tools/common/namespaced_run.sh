# Sourced by the measurement scripts (tools/clockage.sh, tools/comings.sh, tools/fairness.sh,
# tools/restarts.sh),
# which run each measurement in network, mount and pid namespaces of its own under a time limit,
# the script itself again with --inside as the namespaces' first process. The run in hand and
# everything it started end when the script is stopped (Ctrl-C, SIGINT, SIGTERM, SIGHUP), within
# seconds, and the script then exits non-zero.
#
# `timeout` puts the run in a process group of its own, so a terminal's Ctrl-C reaches only the
# script; the script waits for the run in the background, so a signal is handled at once rather
# than when the run is over.

# How a run gets its namespaces, chosen by ns_choose: util-linux's unshare, whose mounts it makes
# private from "/" down. In a plain chroot "/" is no mount point, and that fails ("cannot change
# root filesystem propagation: Invalid argument"); there the build tree's in_private_mounts
# makes the mounts private from the namespace's own root, and the run mounts its own /proc.
ns_command=()
ns_why=""

# ns_choose IN_PRIVATE_MOUNTS: chooses how the runs get network, mount and pid namespaces, and
# tries it; otherwise says why they cannot be had in $ns_why and returns 1. IN_PRIVATE_MOUNTS is the
# build tree's program, needed only where "/" is no mount point.
ns_choose() {
  local why why_helper
  ns_command=(unshare --net --mount --pid --fork --kill-child --mount-proc --propagation private)
  why=$("${ns_command[@]}" true 2>&1) && return 0
  if [ -x "$1" ]; then
    # shellcheck disable=SC2016 # expanded by the run's shell
    ns_command=(unshare --pid --fork --kill-child "$1" --net sh -c 'mount -t proc proc /proc && exec "$0" "$@"')
    why_helper=$("${ns_command[@]}" true 2>&1) && return 0
    ns_why="no network, mount and pid namespaces for a run: ${why:-unshare failed}; through $1: ${why_helper:-it failed}"
  else
    ns_why="no network, mount and pid namespaces for a run: ${why:-unshare failed} (where \"/\" is no mount point, as in a plain chroot, $1 makes the mounts private, and it is not there)"
  fi
  ns_command=()
  return 1
}

# ns_run SCRIPT_NAME LIMIT_S COMMAND...: runs COMMAND in namespaces of its own (ns_choose chose
# how), for LIMIT_S seconds at the most; returns its status.
ns_run_pid=""
ns_run() {
  local name=$1 limit=$2 status=0
  shift 2
  ns_script=$name
  trap 'ns_stop INT' INT
  trap 'ns_stop TERM' TERM
  trap 'ns_stop HUP' HUP
  timeout --kill-after=10 "$limit" "${ns_command[@]}" "$@" &
  ns_run_pid=$!
  wait "$ns_run_pid" || status=$?
  ns_run_pid=""
  return "$status"
}

# ns_gone PID: the process has ended (it is gone, or a zombie not yet reaped).
ns_gone() {
  local state=Z
  read -r _ _ state _ 2>/dev/null <"/proc/$1/stat"
  [ "$state" = Z ]
}

# ns_stop SIGNAL: ends the run in hand, waits for it, and exits with 128 + the signal's number.
# The run is asked first (timeout passes SIGTERM on to its whole group; the run's first process
# then ends what it started, see ns_inside); what is left after 3 s is killed. The namespaces'
# processes end with their first one, which is waited for too.
ns_stop() {
  trap '' INT TERM HUP
  if [ -z "$ns_run_pid" ]; then
    echo "$ns_script: stopped by SIG$1" >&2
    exit $((128 + $(kill -l "$1")))
  fi
  echo "$ns_script: stopped by SIG$1: ending the run in hand" >&2
  local unshare init="" i
  unshare=$(pgrep -P "$ns_run_pid" | head -n 1)
  [ -z "$unshare" ] || init=$(pgrep -P "$unshare" | head -n 1)
  kill -TERM "$ns_run_pid" 2>/dev/null
  for ((i = 0; i < 30; ++i)); do
    ns_gone "$ns_run_pid" && break
    sleep 0.1
  done
  ns_gone "$ns_run_pid" || kill -KILL -- "-$ns_run_pid" 2>/dev/null || kill -KILL "$ns_run_pid" 2>/dev/null
  wait "$ns_run_pid" 2>/dev/null
  for ((i = 0; i < 30; ++i)); do
    [ -z "$init" ] || ns_gone "$init" && break
    sleep 0.1
  done
  exit $((128 + $(kill -l "$1")))
}

# ns_inside: in the run's first process, a stop (SIGTERM from timeout, or SIGINT, SIGHUP) ends
# what the run started and the run, with status 1. As a pid namespace's first process the
# script hears only the signals it has a handler for.
ns_inside() {
  trap ns_inside_stop INT TERM HUP
}
ns_inside_stop() {
  trap '' INT TERM HUP
  local jobs
  jobs=$(jobs -p)
  # shellcheck disable=SC2086 # process ids
  [ -z "$jobs" ] || kill -TERM $jobs 2>/dev/null
  wait
  exit 1
}

# ns_runtime_and_tools SCRIPT_NAME PREFIX TOOLS PROGRAM...: what a script that runs the installed
# runtime beside the build tree's tools needs before it runs anything: root, the runtime at
# PREFIX/sbin/platform_runtime and each PROGRAM at TOOLS/PROGRAM/PROGRAM. Sets ns_runtime, and
# ns_tools to TOOLS made absolute; otherwise says what is missing and exits with status 2.
ns_runtime_and_tools() {
  local name=$1 t
  ns_runtime=$2/sbin/platform_runtime
  ns_tools=$3
  shift 3
  [ "$(id -u)" = 0 ] || { echo "$name: needs root" >&2; exit 2; }
  [ -x "$ns_runtime" ] || { echo "$name: no runtime at $ns_runtime" >&2; exit 2; }
  [ -d "$ns_tools" ] || { echo "$name: no build tree's tools at $ns_tools (give them with --tools DIR)" >&2; exit 2; }
  ns_tools=$(cd "$ns_tools" && pwd)
  for t in "$@"; do
    [ -x "$ns_tools/$t/$t" ] || { echo "$name: no $t/$t in the tools directory $ns_tools" >&2; exit 2; }
  done
}

# ns_scratch_for SCRIPT_NAME TOOLS SCRATCH: outside the runs, before the first: chooses how the
# runs get their namespaces (through TOOLS/../tests/support/common/in_private_mounts where it
# must), makes the directory for the run's files (SCRATCH, or a new one under /var/tmp when that is
# empty), readable to the runs' other users, in ns_scratch, and says the load and where the files
# go. Exits with status 2 when there can be no namespaces, saying why.
ns_scratch_for() {
  ns_choose "$2/../tests/support/common/in_private_mounts" || { echo "$1: $ns_why" >&2; exit 2; }
  ns_scratch=$3
  [ -n "$ns_scratch" ] || ns_scratch=$(mktemp -d "/var/tmp/${1%.sh}.XXXXXX")
  mkdir -p "$ns_scratch"
  chmod 755 "$ns_scratch"
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), files in $ns_scratch"
}
