#!/bin/bash
# What one user costs the others, as users get it: the installed runtime (as root) under
# `sim_rig --trackers 2`, clients of other uids (setpriv), each attack beside a quiet control in
# the same run. Each run has mount, network and pid namespaces of its own: the runtime's socket
# names and /var/opt are its own (/var/opt is a fresh directory on the disk the scratch directory
# lies on, so stored values are written and synced as on a real machine), and everything the run
# started ends with it.
set -u

usage() {
  cat <<'EOF'
usage: tools/fairness.sh [options] ATTACK...
Runs the installed runtime (as root) under sim_rig --trackers 2 in namespaces of its own and
lets one user (uid 65534) attack, beside other users' clients (uid 65533, 65532 and root);
prints each victim's figures beside a quiet control of the same run, the load average, the
runtime's memory and the time SIGTERM took to stop it.
ATTACK:
  calibration  a client starts a calibration on each tracker and leaves while uid 65533 keeps
               tracker 1 busy with reads from 24 connections (--reads-every apart each); uid
               65532 then tries to start a calibration on both trackers: how long each is
               refused (tracker 2, not busy, is the control); three times a run
  images       100 image subscribers per tracker (uid 65534, nice 19) that never read, each
               reopened once dropped; uid 65533's witness on tracker 1 and root's on tracker 2
               (gaze missed by the rows' stamps, longest gap, display-area reads, new clients'
               connects every 200 ms), quiet first; the runtime's memory; SIGTERM under attack
  connections  uid 65533's witness on tracker 1 reads the display area every 20 ms: quiet,
               then uid 65534 reading from 24 connections, then from one connection keeping 4
               reads in flight at the rate the 24 reached, then quiet again
  restart      what an operator's restart does: the runtime stopped (SIGTERM) and started
               again under the same rig, three runtimes in all; each one's time to serve both
               trackers again and a client's gaze, the stop times, and whether the last follows
               an unplug and a replug
  display      uid 65534 sets tracker 1's display area as fast as it is answered, unchanged
               and then changing, beside uid 65533's witness on tracker 1 and root's on
               tracker 2 (quiet before and after); stored-value commits (renames seen by
               inotify) and the bytes the runtime wrote, a second
  clock        uid 65533 reads the display area every 50 ms and connects a new client every
               250 ms on each tracker: quiet, then uid 65534 making clock exchanges back to
               back on tracker 1 from 8 connections, then from 24, then quiet again (tracker 2
               is the control)
Options:
  --prefix DIR     where the runtime is installed (default /usr/local): DIR/sbin/platform_runtime
  --tools DIR      the build tree's tools (default: build/release/tools in this source tree,
                   where the README builds)
  --seconds S      length of each phase (default 10)
  --scratch DIR    where each run's files go (default: a new directory under /var/tmp); kept
  --images N       image subscribers per tracker (default 100)
  --reads-every MS each busy reader's interval for `calibration` (default 48: some 500 reads a
                   second from 24 connections)
  --help           this text
Needs root (namespaces: in a plain chroot through the build tree's
tests/support/common/in_private_mounts; setpriv). Ctrl-C (SIGINT), SIGTERM or SIGHUP end the run in hand and
what it started within seconds, and the script with status 128 + the signal's number; a run
that fails makes the status 1. Example:
  cmake --install build/release --prefix /opt/qivra && tools/fairness.sh --prefix /opt/qivra images
EOF
}

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common/namespaced_run.sh
. "$here/common/namespaced_run.sh"
prefix=/usr/local
tools=$here/../build/release/tools
seconds=10
scratch=
images=100
reads_every=48
attacks=()
while [ $# -gt 0 ]; do
  case $1 in
    --help|-h) usage; exit 0 ;;
    --prefix) prefix=$2; shift ;;
    --tools) tools=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --scratch) scratch=$2; shift ;;
    --images) images=$2; shift ;;
    --reads-every) reads_every=$2; shift ;;
    --inside) inside=$2; shift ;;
    calibration|images|connections|display|clock|restart) attacks+=("$1") ;;
    *) echo "fairness.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
[ ${#attacks[@]} -gt 0 ] || { usage >&2; exit 2; }
ns_runtime_and_tools fairness.sh "$prefix" "$tools" sim_rig log_flood prp_gaze_client
runtime=$ns_runtime
tools=$ns_tools

# Outside: each attack is a run of its own, in namespaces that end with it.
if [ -z "${inside:-}" ]; then
  ns_choose "$tools/../tests/support/common/in_private_mounts" || { echo "fairness.sh: $ns_why" >&2; exit 2; }
  [ -n "$scratch" ] || scratch=$(mktemp -d /var/tmp/fairness.XXXXXX)
  mkdir -p "$scratch"
  chmod 755 "$scratch"
  status=0
  for attack in "${attacks[@]}"; do
    run=$scratch/$attack-$(date +%H%M%S)
    mkdir -p "$run"
    echo "== $attack ($(cat /proc/loadavg | cut -d' ' -f1-3) load), files in $run"
    ns_run fairness.sh 300 "$0" --inside "$run" --prefix "$prefix" --tools "$tools" --seconds "$seconds" \
      --images "$images" --reads-every "$reads_every" "$attack" || status=1
  done
  exit $status
fi

# Inside a run's namespaces from here on.
ns_inside
run=$inside
attack=${attacks[0]}
url1=qivra-prp://KX9Q1-SIM-0001
url2=qivra-prp://KX9Q1-SIM-0002
lf=$tools/log_flood/log_flood
gc=$tools/prp_gaze_client/prp_gaze_client
# The command line that runs a program as UID (setpriv execs it: $! of `$(as UID) PROGRAM &` is the
# program's own pid).
as() { echo "setpriv --reuid $1 --regid $1 --clear-groups"; }
now() { date +%s.%N; }
load() { cut -d' ' -f1 /proc/loadavg; }
mkdir -p "$run/var"
mount --bind "$run/var" /var/opt || exit 1

# Each runtime the rig's command starts adds its pid to runtime.pid; for `restart` the command
# starts the next one when the one before has stopped.
start_one="sh -c 'echo \$\$ >>\"$run/runtime.pid\"; exec \"$runtime\"'"
if [ "$attack" = restart ]; then command="for i in 1 2 3; do $start_one; done"; else command="exec $start_one"; fi
"$tools/sim_rig/sim_rig" --trackers 2 -- sh -c "$command" >"$run/runtime.log" 2>&1 &
rig=$!
for _ in $(seq 100); do
  [ "$(grep -c plugged "$run/runtime.log" 2>/dev/null)" -ge 2 ] 2>/dev/null && [ -s "$run/runtime.pid" ] && break
  sleep 0.1
done
rt=$(head -1 "$run/runtime.pid")
# The runtime's resident memory every 0.2 s: "seconds kB".
(while kill -0 "$rt" 2>/dev/null; do
   echo "$(now) $(awk '/VmRSS/ {print $2}' /proc/"$rt"/status 2>/dev/null)"
   sleep 0.2
 done) >"$run/rss" &
rss_at() { awk -v t="$1" '$1 <= t && $2 != "" { v = $2 } END { printf "%.1f MB", v / 1000 }' "$run/rss"; }
rss_peak() { awk -v a="$1" -v b="$2" '$1 >= a && $1 <= b && $2 > m { m = $2 } END { printf "%.1f MB", m / 1000 }' "$run/rss"; }
# Waits until FILE has N lines of phases (or its writer ended), up to S seconds.
phases() { grep -cE '^(alone|flood|[0-9]+\+).* reads +[0-9]+ +p50' "$1" 2>/dev/null; }
wait_phases() {
  local file=$1 n=$2 s=$3 i
  for ((i = 0; i < s * 20; ++i)); do
    local seen
    seen=$(phases "$file")
    [ "${seen:-0}" -ge "$n" ] && return 0
    sleep 0.05
  done
  return 1
}
stop_runtime() {
  local before after
  before=$(now)
  kill -TERM "$rig"
  local stacks=
  while kill -0 "$rig" 2>/dev/null && [ "$(echo "$(now) - $before < 40" | bc)" = 1 ]; do
    if [ -z "$stacks" ] && [ "$(echo "$(now) - $before > 15" | bc)" = 1 ] && kill -0 "$rt" 2>/dev/null; then
      # Where a stop that takes this long waits: every thread of the runtime and of the rig.
      stacks=$run/stop-stacks.txt
      timeout 20 gdb -batch -p "$rt" -ex "thread apply all bt" >"$stacks" 2>&1
      timeout 20 gdb -batch -p "$rig" -ex "thread apply all bt" >"$run/stop-stacks-sim_rig.txt" 2>&1
      echo "the runtime's threads 15 s after SIGTERM: $stacks"
    fi
    sleep 0.05
  done
  after=$(now)
  if kill -0 "$rig" 2>/dev/null; then
    echo "stop: the runtime had not ended $(echo "$after - $before" | bc) s after SIGTERM ($1)"
    kill -KILL "$rt" "$rig" 2>/dev/null
  else
    echo "stop: $(echo "$after - $before" | bc | sed 's/^\./0./') s after SIGTERM ($1)"
  fi
}
# The figures of a witness's phase line: reads, gaze missed, longest gap, new clients.
witness() {
  awk -v who="$2" '/^(alone|flood)/ && /reads/ {
      phase = $0; sub(/ +reads.*/, "", phase)
      match($0, /p50 +[0-9.]+/); p50 = substr($0, RSTART + 4, RLENGTH - 4) + 0
      match($0, /p99 +[0-9.]+/); p99 = substr($0, RSTART + 4, RLENGTH - 4) + 0
      match($0, /max +[0-9.]+/); mx = substr($0, RSTART + 4, RLENGTH - 4) + 0
      match($0, /longest gap +[0-9.]+/); gap = substr($0, RSTART + 12, RLENGTH - 12) + 0
      match($0, /missing +[0-9]+/); miss = substr($0, RSTART + 8, RLENGTH - 8) + 0
      match($0, /gaze +[0-9]+/); gaze = substr($0, RSTART + 5, RLENGTH - 5) + 0
      printf "\n  %s %-12s reads p50 %.2f p99 %.2f max %.2f ms; gaze %d, missed %d, longest gap %.1f ms", who, phase, p50, p99, mx, gaze, miss, gap
      next }
    /newcomers connected/ { match($0, /p99 +[0-9.]+/); printf "; connects p99 %s ms", substr($0, RSTART + 4, RLENGTH - 4)
      match($0, /max +[0-9.]+/); printf " max %s ms", substr($0, RSTART + 4, RLENGTH - 4)
      match($0, /failed +[0-9]+/); printf " %s", substr($0, RSTART, RLENGTH); next }
    /readers: reads answered|setters:/ { sub(/^[^:]*: /, ""); printf "; theirs: %s", $0 }
    END { printf "\n" }' "$1" | sed 1d
}
# The mean of what a loader's rounds answered a second, its first round (starting up) left out.
rate() { grep -o "$2 answered [0-9]* ([0-9]*" "$1" | tail -n +2 | awk '{ gsub(/\(/, "", $4); s += $4; n++ } END { printf "%d", n ? s / n : 0 }'; }

echo "runtime pid $rt, $(awk '/VmRSS/ { printf "%.1f MB", $2 / 1000 }' /proc/"$rt"/status) at start, load $(load)"
case $attack in
calibration)
  $(as 65533) "$lf" --retrievers 0 --readers 24 --reader-every "$reads_every" --seconds 0.5 --flood-seconds 2 --rounds 60 \
    "$url1" >"$run/busy" 2>&1 &
  busy=$!
  wait_phases "$run/busy" 2 20
  for round in 1 2 3; do
    sleep 3 # the busy user's reads flow (and are counted) between the rounds too
    $(as 65534) "$lf" --calibration-leave "$url1" >"$run/leave1.$round" 2>&1 &
    p1=$!
    $(as 65534) "$lf" --calibration-leave "$url2" >"$run/leave2.$round" 2>&1 &
    p2=$!
    wait $p1 $p2
    $(as 65532) "$lf" --calibration-start 20 "$url1" >"$run/start1.$round" 2>&1 &
    p1=$!
    $(as 65532) "$lf" --calibration-start 20 "$url2" >"$run/start2.$round" 2>&1 &
    p2=$!
    wait $p1 $p2
    echo "round $round (load $(load)): left: $(head -c 60 "$run/leave1.$round" | cut -d';' -f1) / $(head -c 60 "$run/leave2.$round" | cut -d';' -f1)"
    echo "  tracker 1 (busy): $(cat "$run/start1.$round")"
    echo "  tracker 2 (control): $(cat "$run/start2.$round")"
  done
  echo "busy user's reads: $(rate "$run/busy" reads) a second"
  kill "$busy"
  stop_runtime "quiet"
  ;;
restart)
  # Waits up to S seconds until FILE holds TEXT N times.
  wait_count() { local i; for ((i = 0; i < $4 * 20; ++i)); do [ "$(grep -c "$2" "$1")" -ge "$3" ] && return 0; sleep 0.05; done; return 1; }
  for round in 1 2 3; do
    started=$(now)
    wait_count "$run/runtime.pid" . "$round" 30
    pid=$(sed -n "${round}p" "$run/runtime.pid")
    if wait_count "$run/runtime.log" "Server listening for incoming connections" $((2 * round)) 60; then
      serving="serves both trackers $(echo "$(now) - $started" | bc | sed 's/^\./0./') s after the start"
    else
      serving="serves the trackers NOT within 60 s"
    fi
    $(as 65533) "$gc" --name "round$round" --wait 30 --seconds 2 "$url1" >"$run/client.$round" 2>&1
    echo "runtime $round (pid $pid, load $(load)): $serving; a client's gaze: $(grep -o 'gaze: [0-9]* records' "$run/client.$round" | tail -1)"
    [ "$round" = 3 ] && break
    before=$(now)
    kill -TERM "$pid"
    while kill -0 "$pid" 2>/dev/null && [ "$(echo "$(now) - $before < 60" | bc)" = 1 ]; do sleep 0.02; done
    if kill -0 "$pid" 2>/dev/null; then
      echo "  stop: NOT ended 60 s after SIGTERM"
      break
    fi
    echo "  stop: $(echo "$(now) - $before" | bc | sed 's/^\./0./') s after SIGTERM (then the rig's command starts the next)"
  done
  kill -USR1 "$rig"
  wait_count "$run/runtime.log" "' removed" 2 30 && echo "the last runtime saw both trackers unplugged" || echo "the last runtime did NOT see both unplugs"
  # A tracker that comes back is added anew: two more "added" lines than before the replug.
  added=$(grep -c "' added" "$run/runtime.log")
  kill -USR2 "$rig"
  wait_count "$run/runtime.log" "' added" $((added + 2)) 30 && echo "the last runtime saw both trackers plugged back" || echo "the last runtime did NOT see both replugs"
  rt=$pid # the stop's stacks, if it takes long, are the last runtime's
  stop_runtime "the last runtime"
  ;;
images)
  $(as 65533) "$lf" --retrievers 0 --newcomers 200 --seconds "$seconds" --flood-seconds $((seconds * 2)) "$url1" >"$run/victim1" 2>&1 &
  v1=$!
  "$lf" --retrievers 0 --newcomers 200 --seconds "$seconds" --flood-seconds $((seconds * 2)) "$url2" >"$run/victim2" 2>&1 &
  v2=$!
  wait_phases "$run/victim1" 1 $((seconds * 3))
  kill -HUP "$rig" # the rows each tracker made until now
  start=$(now)
  quiet_rss=$(rss_at "$start")
  echo "attack starts (load $(load)): $images image subscribers per tracker, uid 65534, nice 19"
  for ((i = 0; i < images; ++i)); do
    for url in "$url1" "$url2"; do
      $(as 65534) nice -n 19 sh -c 'while :; do "$0" --never-read --reconnect --stream image --wait 30 "$1"; sleep 0.2; done' \
        "$gc" "$url" >>"$run/attackers" 2>&1 &
    done
    sleep 0.02 # 200 connects at once time out in the runtime's backlog before any subscribes
  done
  wait $v1 $v2
  end=$(now)
  kill -HUP "$rig"
  sleep 0.5
  echo "load at the end $(load)"
  witness "$run/victim1" "uid 65533 tracker 1"
  witness "$run/victim2" "root      tracker 2"
  echo "attackers: $(grep -c 'subscribed to images' "$run/attackers") subscriptions, $(grep -c 'connection lost' "$run/attackers") dropped, $(grep -c 'subscription refused' "$run/attackers") refused, $(grep -c 'cannot connect' "$run/attackers") connects failed"
  echo "rows the trackers made (a loaded machine holds the simulated trackers back): $(grep -o 'KX9Q1-SIM-000[12]: [0-9]* rows sent, the latest [0-9]* us late' "$run/runtime.log" | tail -2 | tr '\n' ';')"
  echo "runtime memory: quiet $quiet_rss, peak under attack $(rss_peak "$start" "$end"), now $(rss_at "$(now)")"
  stop_runtime "under attack"
  ;;
connections)
  $(as 65533) "$lf" --retrievers 0 --seconds "$seconds" --rounds 3 "$url1" >"$run/victim1" 2>&1 &
  v1=$!
  wait_phases "$run/victim1" 1 $((seconds * 3))
  echo "round 1 (load $(load)): 24 connections of uid 65534 reading"
  $(as 65534) "$lf" --retrievers 0 --readers 24 --seconds 0.5 --flood-seconds 2 --rounds 100 "$url1" >"$run/many" 2>&1 &
  a=$!
  wait_phases "$run/victim1" 2 $((seconds * 3))
  kill $a
  rate=$(rate "$run/many" reads)
  every=$(awk -v r="$rate" 'BEGIN { printf "%.3f", (r > 0 ? 1000 / r : 0) }')
  echo "round 2 (load $(load)): one connection of uid 65534 keeping 4 reads in flight, one every $every ms (the 24's $rate a second)"
  $(as 65534) "$lf" --retrievers 0 --readers 1 --pipeline 4 --reader-every "$every" --seconds 0.5 --flood-seconds 2 --rounds 100 \
    "$url1" >"$run/one" 2>&1 &
  a=$!
  wait_phases "$run/victim1" 3 $((seconds * 3))
  kill $a
  echo "round 3 (load $(load)): quiet"
  wait $v1
  witness "$run/victim1" "uid 65533 tracker 1"
  for f in many one; do
    echo "  uid 65534 $f: $(rate "$run/$f" reads) reads a second"
  done
  stop_runtime "quiet"
  ;;
clock)
  for t in 1 2; do
    url=$url1
    [ $t = 2 ] && url=$url2
    $(as 65533) "$lf" --retrievers 0 --read-every 50 --newcomers 250 --seconds "$seconds" --rounds 3 "$url" \
      >"$run/victim$t" 2>&1 &
    eval v$t=\$!
  done
  wait_phases "$run/victim1" 1 $((seconds * 3))
  round=1
  for n in 8 24; do
    echo "round $round (load $(load)): $n connections of uid 65534 making clock exchanges back to back on tracker 1"
    $(as 65534) "$lf" --retrievers 0 --exchangers "$n" --seconds 0.5 --flood-seconds 2 --rounds 100 "$url1" \
      >"$run/sync$n" 2>&1 &
    a=$!
    round=$((round + 1))
    wait_phases "$run/victim1" "$round" $((seconds * 3))
    kill $a
  done
  echo "round 3 (load $(load)): quiet"
  wait $v1 $v2
  witness "$run/victim1" "uid 65533 tracker 1"
  witness "$run/victim2" "uid 65533 tracker 2"
  for n in 8 24; do
    echo "  uid 65534 $n connections: $(rate "$run/sync$n" exchanges) clock exchanges a second"
  done
  stop_runtime "quiet"
  ;;
display)
  $(as 65533) "$lf" --retrievers 0 --seconds "$seconds" --rounds 3 "$url1" >"$run/victim1" 2>&1 &
  v1=$!
  "$lf" --retrievers 0 --seconds "$seconds" --rounds 3 "$url2" >"$run/victim2" 2>&1 &
  v2=$!
  # Every rename in the runtime's storage (a stored value committed), with its time.
  python3 -c '
import ctypes, os, struct, sys, time
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init()
for d, _, _ in os.walk(sys.argv[1]):
    libc.inotify_add_watch(fd, d.encode(), 0x80)  # IN_MOVED_TO
while True:
    buf = os.read(fd, 65536)
    i = 0
    while i < len(buf):
        _, _, _, n = struct.unpack_from("iIII", buf, i)
        i += 16 + n
        print("%.6f" % time.time(), flush=True)
' /var/opt >"$run/commits" 2>&1 &
  io() { awk '/^write_bytes/ { print $2 }' /proc/"$rt"/io; }
  wait_phases "$run/victim1" 1 $((seconds * 3))
  marks=("$(now) $(io)")
  echo "round 1 (load $(load)): uid 65534 sets tracker 1's display area, unchanged"
  $(as 65534) "$lf" --retrievers 0 --setters 1 --seconds 0.5 --flood-seconds 2 --rounds 100 "$url1" >"$run/same" 2>&1 &
  a=$!
  wait_phases "$run/victim1" 2 $((seconds * 3))
  marks+=("$(now) $(io)")
  kill $a
  echo "round 2 (load $(load)): the same, changing"
  $(as 65534) "$lf" --retrievers 0 --setters 1 --changing --seconds 0.5 --flood-seconds 2 --rounds 100 "$url1" >"$run/changing" 2>&1 &
  a=$!
  wait_phases "$run/victim1" 3 $((seconds * 3))
  marks+=("$(now) $(io)")
  kill $a
  echo "round 3 (load $(load)): quiet"
  wait_phases "$run/victim1" 4 $((seconds * 3))
  marks+=("$(now) $(io)")
  wait $v1 $v2
  witness "$run/victim1" "uid 65533 tracker 1"
  witness "$run/victim2" "root      tracker 2"
  names=("quiet" "unchanged sets" "changing sets" "quiet after")
  for i in 1 2 3; do
    read -r t0 b0 <<<"${marks[$((i - 1))]}"
    read -r t1 b1 <<<"${marks[$i]}"
    c=$(awk -v a="$t0" -v b="$t1" '$1 >= a && $1 < b { n++ } END { print n + 0 }' "$run/commits")
    echo "  ${names[$i]}: $(awk -v c="$c" -v a="$t0" -v b="$t1" -v w0="$b0" -v w1="$b1" \
      'BEGIN { printf "%.1f commits a second, %.1f kB written a second", c / (b - a), (w1 - w0) / 1000 / (b - a) }')"
  done
  for f in same changing; do
    echo "  uid 65534 $f: $(rate "$run/$f" sets) sets a second"
  done
  stop_runtime "quiet"
  ;;
esac
echo "load at the end $(load)"
