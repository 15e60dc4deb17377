#!/bin/bash
# How old the rows' stamps are as an application gets them, behind trackers whose control
# requests (the runtime's reads of their clock among them) are answered late: the installed
# runtime (as root) under `sim_rig --trackers 2 --control-delay D`, examples/gaze_rates of other
# uids on both trackers (one clock exchange a second on a thread of its own), each delay a run in
# namespaces of its own as tools/fairness.sh makes them. The 0 ms run is the control.
set -u

usage() {
  cat <<'EOT'
usage: tools/clockage.sh [options] [DELAY_MS...]
Runs the installed runtime (as root) under sim_rig --trackers 2 --control-delay DELAY_MS (each
delay a run of its own; default 0 200 1000) with examples/gaze_rates as uid 65533 on tracker 1
and uid 65532 on tracker 2, and prints per tracker the rows a second (the first second left
out), the range of the per-second mean ages, the median age of every row (arrival on the
application's clock minus its stamp), the stamps earlier than the one before, the gaps in the
stamps and the load average.
Options:
  --prefix DIR   where the runtime and library are installed (default /usr/local)
  --build DIR    the build tree with tools/sim_rig and examples/gaze_rates (default
                 build/release in this source tree, where the README builds)
  --seconds S    how long each gaze_rates runs (default 10)
  --scratch DIR  where each run's files go (default: a new directory under /var/tmp); kept
  --help         this text
Needs root (namespaces: in a plain chroot through the build tree's
tests/support/common/in_private_mounts; setpriv). Ctrl-C (SIGINT), SIGTERM or SIGHUP end the run in hand and
what it started within seconds, and the script with status 128 + the signal's number; a run
that fails makes the status 1. Example:
  cmake --install build/release --prefix /opt/qivra && tools/clockage.sh --prefix /opt/qivra 0 200 1000
EOT
}

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common/namespaced_run.sh
. "$here/common/namespaced_run.sh"
prefix=/usr/local
build=$here/../build/release
seconds=10
scratch=
delays=()
inside=
while [ $# -gt 0 ]; do
  case $1 in
    --help|-h) usage; exit 0 ;;
    --prefix) prefix=$2; shift ;;
    --build) build=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --scratch) scratch=$2; shift ;;
    --inside) inside=$2; shift ;;
    [0-9]*) delays+=("$1") ;;
    *) echo "clockage.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
[ ${#delays[@]} -gt 0 ] || delays=(0 200 1000)
[ "$(id -u)" = 0 ] || { echo "clockage.sh: needs root" >&2; exit 2; }
runtime=$prefix/sbin/platform_runtime
[ -x "$runtime" ] || { echo "clockage.sh: no runtime at $runtime" >&2; exit 2; }
[ -d "$build" ] || { echo "clockage.sh: no build tree at $build (give one with --build DIR)" >&2; exit 2; }
build=$(cd "$build" && pwd)
rig=$build/tools/sim_rig/sim_rig
rates=$build/examples/gaze_rates/gaze_rates
for p in "$rig" "$rates"; do
  [ -x "$p" ] || { echo "clockage.sh: no ${p#"$build"/} in the build tree $build" >&2; exit 2; }
done

if [ -z "$inside" ]; then
  ns_choose "$build/tests/support/common/in_private_mounts" || { echo "clockage.sh: $ns_why" >&2; exit 2; }
  [ -n "$scratch" ] || scratch=$(mktemp -d /var/tmp/clockage.XXXXXX)
  mkdir -p "$scratch"
  chmod 755 "$scratch"
  status=0
  for d in "${delays[@]}"; do
    run=$scratch/delay$d
    mkdir -p "$run"
    chmod 755 "$run"
    echo "== control delay $d ms ($(cut -d' ' -f1-3 /proc/loadavg) load), files in $run"
    ns_run clockage.sh $((seconds + 120)) "$0" --inside "$run" --prefix "$prefix" --build "$build" \
      --seconds "$seconds" "$d" || status=1
  done
  exit $status
fi

# Inside a run's namespaces from here on.
ns_inside
run=$inside
delay=${delays[0]}
mkdir -p "$run/var"
mount --bind "$run/var" /var/opt || exit 1
"$rig" --trackers 2 --control-delay "$delay" -- sh -c "echo \$\$ >\"$run/runtime.pid\"; exec \"$runtime\"" \
  >"$run/runtime.log" 2>&1 &
rig_pid=$!
for _ in $(seq 300); do
  [ "$(grep -c "Server listening for incoming connections" "$run/runtime.log" 2>/dev/null)" -ge 2 ] && break
  sleep 0.1
done
i=0
for uid in 65533 65532; do
  i=$((i + 1))
  LD_LIBRARY_PATH=$prefix/lib setpriv --reuid $uid --regid $uid --clear-groups \
    "$rates" "qivra-prp://KX9Q1-SIM-000$i" "$seconds" >"$run/rates$i" 2>&1 &
done
wait_all() { for p in $(jobs -p); do [ "$p" = "$rig_pid" ] || wait "$p"; done; }
wait_all
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
for i in 1 2; do
  f=$run/rates$i
  echo "tracker $i: $(awk '/records\/s/ { n++; if (n == 1) next; r = $1; a = $0; sub(/.*mean age /, "", a); sub(/ ms.*/, "", a)
      if (rmin == "" || r < rmin) rmin = r; if (r > rmax) rmax = r; if (amin == "" || a + 0 < amin) amin = a + 0; if (a + 0 > amax) amax = a + 0 }
      END { printf "%s-%s rows a second, mean age %.1f-%.1f ms a second", rmin, rmax, amin, amax }' "$f")"
  echo "  $(grep '^median age' "$f")"
  echo "  $(grep -o 'gaps over .*' "$f" | sed 's/; timestamps span.*//')"
  grep -h '^log:' "$f" | sort | uniq -c | sed 's/^/  /'
done
kill -TERM "$rig_pid"
wait "$rig_pid" 2>/dev/null
