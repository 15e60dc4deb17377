#!/bin/bash
# The installed runtime (as root) under `sim_rig --trackers N` in mount, network and pid
# namespaces of its own: an application on each tracker served first, then unplug-all/replug
# cycles; the runtime's memory and threads before and after each cycle, which trackers were served
# at each replug, and how many times the applications came back.
set -u

usage() {
  cat <<'USAGE'
usage: tools/comings.sh [options]
Runs the installed runtime (as root) under sim_rig --trackers N in namespaces of its own, starts
prp_gaze_client --reconnect on each tracker served first, then unplugs every tracker and plugs
them back (SIGUSR1, SIGUSR2) CYCLES times; prints the runtime's RSS and threads before the cycles
and after each, the serials served at each replug, the refusals past the device limit and the
applications' reconnects.
Options:
  --prefix DIR     where the runtime is installed (default /usr/local): DIR/sbin/platform_runtime
  --tools DIR      the build tree's tools (default: build/release/tools in this source tree,
                   where the README builds)
  --trackers N     simulated trackers (default 16)
  --cycles N       unplug-all/replug cycles (default 4)
  --scratch DIR    where the run's files go (default: a new directory under /var/tmp); kept
  --help           this text
Needs root (namespaces: in a plain chroot through the build tree's
tests/support/common/in_private_mounts). Ctrl-C (SIGINT), SIGTERM or SIGHUP end the run and what it started
within seconds, and the script with status 128 + the signal's number. Example:
  cmake --install build/release --prefix /opt/qivra && tools/comings.sh --prefix /opt/qivra
USAGE
}

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common/namespaced_run.sh
. "$here/common/namespaced_run.sh"
prefix=/usr/local
tools=$here/../build/release/tools
trackers=16
cycles=4
scratch=
inside=
while [ $# -gt 0 ]; do
  case $1 in
    --help|-h) usage; exit 0 ;;
    --prefix) prefix=$2; shift ;;
    --tools) tools=$2; shift ;;
    --trackers) trackers=$2; shift ;;
    --cycles) cycles=$2; shift ;;
    --scratch) scratch=$2; shift ;;
    --inside) inside=$2; shift ;;
    *) echo "comings.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
ns_runtime_and_tools comings.sh "$prefix" "$tools" sim_rig prp_gaze_client
runtime=$ns_runtime
tools=$ns_tools

# Outside: the run has namespaces that end with it.
if [ -z "$inside" ]; then
  ns_scratch_for comings.sh "$tools" "$scratch"
  scratch=$ns_scratch
  status=0
  ns_run comings.sh 900 "$0" --inside "$scratch" --prefix "$prefix" --tools "$tools" --trackers "$trackers" \
    --cycles "$cycles" || status=$?
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit $status
fi

ns_inside
run=$inside
mkdir -p "$run/var"
mount --bind "$run/var" /var/opt || exit 1
"$tools/sim_rig/sim_rig" --trackers "$trackers" -- sh -c "echo \$\$ >'$run/runtime.pid'; exec '$runtime'" \
  >"$run/runtime.log" 2>&1 &
rig=$!
plugged() { grep -c " plugged$" "$run/runtime.log"; }
unplugged() { grep -c " unplugged$" "$run/runtime.log"; }
# Waits up to 30 s until COUNT reaches N.
wait_count() { for _ in $(seq 300); do [ "$($1)" -ge "$2" ] && return 0; sleep 0.1; done; return 1; }
wait_count plugged "$trackers"
for _ in $(seq 100); do [ -s "$run/runtime.pid" ] && break; sleep 0.1; done
rt=$(cat "$run/runtime.pid")
figures() {
  echo "$1: RSS $(awk '/VmRSS/ { printf "%.1f MB", $2 / 1000 }' /proc/"$rt"/status), threads $(ls /proc/"$rt"/task | wc -l)"
}
# The serials (their numbers) announced as added or re-added from log line $1 on.
added_since() {
  tail -n +"$1" "$run/runtime.log" | grep -oE "Device '[^']*' (re-)?added" |
    sed -E "s/Device '(.*)' (re-)?added/\1/; s/.*-//" | tr '\n' ' '
}
sleep 8
figures "start ($trackers plugged)"
first=$(added_since 1)
echo "served at start: $first"
for s in $first; do
  serial=$(grep -oE "tracker [^ ]*-$s plugged" "$run/runtime.log" | head -1 | cut -d' ' -f2)
  "$tools/prp_gaze_client/prp_gaze_client" --reconnect --wait 900 --name "app-$s" "qivra-prp://$serial" \
    >"$run/app-$s.log" 2>&1 &
done
sleep 4
figures "before the cycles ($(echo $first | wc -w) applications)"
for cycle in $(seq "$cycles"); do
  mark=$(($(wc -l <"$run/runtime.log") + 1))
  n=$(unplugged)
  kill -USR1 "$rig"
  wait_count unplugged $((n + trackers))
  sleep 2
  n=$(plugged)
  kill -USR2 "$rig"
  wait_count plugged $((n + trackers))
  sleep 8
  figures "after cycle $cycle"
  echo "  served at replug $cycle: $(added_since "$mark")"
  echo "  refusals: $(tail -n +"$mark" "$run/runtime.log" | grep -cE 'could (not )?be added since')"
done
echo "applications reconnected: $(cat "$run"/app-*.log 2>/dev/null | grep -c reconnected)"
echo "a refusal line: $(grep -m1 -E 'could (not )?be added since' "$run/runtime.log")"
kill -TERM "$rig"
wait "$rig" 2>/dev/null
