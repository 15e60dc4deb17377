#!/bin/bash
# How soon applications are answered again after the runtime ends and a supervisor starts it
# again: the installed runtime (as root) under `sim_rig --trackers N` whose command starts it
# anew each time it ended, a reconnecting prp_gaze_client on each tracker throughout, in
# namespaces of its own as tools/comings.sh makes them. Each figure runs to a new client's first
# answer (the device line it prints at its connect), as an application sees it, not to the
# runtime's own "added" line.
set -u

usage() {
  cat <<'USAGE'
usage: tools/restarts.sh [options] [KIND...]
Runs the installed runtime (as root) under sim_rig --trackers N in namespaces of its own, with a
shell loop as the rig's command that starts the runtime again each time it ended (as a
supervisor does), and prp_gaze_client --reconnect on each tracker throughout. The KINDs
(default: all three, in this order):
  kills   SIGKILL once every tracker streams (its clients had their first record), 0.3-1.0 s
          later; per kill, the time from it to a new client's first answer on each tracker
  loop    SIGKILL at random moments: 0.05-0.6 s into a runtime's start, during its takeovers
          (0.2-1.1 times as far into it as the first runtime took to answer every tracker) or
          0.1-1.0 s after every tracker streams; then a runtime that lives: the time from its
          start to each tracker's first answer, and the failed handshakes ("Failed to initialize
          connection to device") in it and in the runtimes killed
  stops   SIGTERM once every tracker streams, 0.3-1.0 s later: the time from it to the stop's
          end and to a new client's first answer on each tracker
A new client's first answer is the first device line of four prp_gaze_clients on the tracker,
started 50 ms apart once the runtime ended (each tries to connect every 200 ms). One line per
kind gives the figures as min-max and the load average (1 min) at the kind's start and end; the
first line gives the first runtime's start (from the loop's "runtime PID" line to each tracker's
first answer).
Options:
  --prefix DIR      where the runtime is installed (default /usr/local): DIR/sbin/platform_runtime
  --tools DIR       the build tree's tools (default: build/release/tools in this source tree,
                    where the README builds)
  --trackers N      simulated trackers (default 4)
  --kills K         kills while streaming (default 6)
  --loop-kills K    kills in the restart loop before the runtime that lives (default 15)
  --stops K         SIGTERM-and-start restarts (default 4)
  --scratch DIR     where the run's files go (default: a new directory under /var/tmp); kept
  --help            this text
Needs root (namespaces: in a plain chroot through the build tree's
tests/support/common/in_private_mounts). Ctrl-C (SIGINT), SIGTERM or SIGHUP end the run and what
it started within seconds, and the script with status 128 + the signal's number; a run in which a
tracker did not answer, or a runtime did not start or end, makes the status 1. Example:
  cmake --install build/release --prefix /opt/qivra && tools/restarts.sh --prefix /opt/qivra
USAGE
}

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=common/namespaced_run.sh
. "$here/common/namespaced_run.sh"
prefix=/usr/local
tools=$here/../build/release/tools
trackers=4
kills=6
loop_kills=15
stops=4
scratch=
inside=
kinds=()
while [ $# -gt 0 ]; do
  case $1 in
    --help|-h) usage; exit 0 ;;
    --prefix) prefix=$2; shift ;;
    --tools) tools=$2; shift ;;
    --trackers) trackers=$2; shift ;;
    --kills) kills=$2; shift ;;
    --loop-kills) loop_kills=$2; shift ;;
    --stops) stops=$2; shift ;;
    --scratch) scratch=$2; shift ;;
    --inside) inside=$2; shift ;;
    kills|loop|stops) kinds+=("$1") ;;
    *) echo "restarts.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
[ ${#kinds[@]} -gt 0 ] || kinds=(kills loop stops)
for n in "$trackers" "$kills" "$loop_kills" "$stops"; do
  case $n in ''|*[!0-9]*) echo "restarts.sh: not a count: $n" >&2; exit 2 ;; esac
done
{ [ "$trackers" -ge 1 ] && [ "$trackers" -le 16 ]; } || { echo "restarts.sh: --trackers wants 1 to 16" >&2; exit 2; }
ns_runtime_and_tools restarts.sh "$prefix" "$tools" sim_rig prp_gaze_client
runtime=$ns_runtime
tools=$ns_tools

# Outside: the run has namespaces that end with it.
if [ -z "$inside" ]; then
  ns_scratch_for restarts.sh "$tools" "$scratch"
  scratch=$ns_scratch
  status=0
  # Each restart waits at most a minute or two for its runtime and answers.
  ns_run restarts.sh $((300 + 150 * (kills + loop_kills + stops))) "$0" --inside "$scratch" --prefix "$prefix" \
    --tools "$tools" --trackers "$trackers" --kills "$kills" --loop-kills "$loop_kills" --stops "$stops" \
    "${kinds[@]}" || status=$?
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit $status
fi

# Inside the run's namespaces from here on.
ns_inside
run=$inside
client=$tools/prp_gaze_client/prp_gaze_client
mkdir -p "$run/var"
mount --bind "$run/var" /var/opt || exit 1
failed=0
load() { cut -d' ' -f1 /proc/loadavg; }
# Each line as it comes, after the time it came (seconds since the epoch, microseconds).
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }
# after A B: B - A in seconds, to the hundredth.
after() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
# A random number of milliseconds from LOW to HIGH.
between() { echo $(($1 + RANDOM % ($2 - $1 + 1))); }
pause_ms() { sleep "$(awk -v m="$1" 'BEGIN { printf "%.3f", m / 1000 }')"; }
# Sleeps until START + MS milliseconds, at once when that is past.
pause_until() {
  local d
  d=$(awk -v s="$1" -v m="$2" -v now="$EPOCHREALTIME" 'BEGIN { d = s + m / 1000 - now; printf "%.3f", (d > 0 ? d : 0) }')
  sleep "$d"
}
# min-max of the figures given, or "none".
range() {
  [ $# -gt 0 ] || { echo none; return; }
  printf '%s\n' "$@" | sort -g | sed -n '1p;$p' | paste -sd- | sed 's/^\([^-]*\)-\1$/\1/'
}

log=$run/runtime.log
# The rig's output is stamped through a pipe of its own: the rig waits for every process it
# started to end, and a stamping process substitution would be one of them.
# A scratch directory kept from an earlier run is used again: nothing of that run may be read
# as this one's.
rm -f "$run/rig.out" "$run"/probe-*.log "$run"/app-*.log
# The log is there before the stamping opens it, which it does once the rig has started.
: >"$log"
mkfifo "$run/rig.out" || exit 1
stamp <"$run/rig.out" >"$log" &
# The supervisor: the loop says each runtime's process id as it starts it.
# shellcheck disable=SC2016 # expanded by the loop's shell
"$tools/sim_rig/sim_rig" --trackers "$trackers" -- sh -c 'while :; do "$0" & echo "runtime $!"; wait $!; done' \
  "$runtime" >"$run/rig.out" 2>&1 &
rig=$!

# Waits up to $2 s until `$1` succeeds; returns 1 when it did not.
wait_until() {
  local i
  for ((i = 0; i < $2 * 50; ++i)); do
    eval "$1" && return 0
    sleep 0.02
  done
  return 1
}
runtimes() { grep -cE '^[0-9.]+ runtime [0-9]+$' "$log"; }
# wait_runtime N: waits for the loop's Nth runtime; sets rt_pid and rt_start (its "runtime" line's
# time) and rt_line (that line's number in the log).
wait_runtime() {
  local said
  wait_until "[ \$(runtimes) -ge $1 ]" 60 || { echo "no runtime number $1 started in 60 s"; return 1; }
  said=$(grep -nE '^[0-9.]+ runtime [0-9]+$' "$log" | sed -n "$1p")
  rt_line=${said%%:*}
  said=${said#*:}
  rt_start=${said%% *}
  rt_pid=${said##* }
}
# Waits until the runtime in hand has ended (the loop reaped it, or it is a zombie).
wait_gone() { wait_until "ns_gone $rt_pid" 60 || { echo "runtime $rt_pid did not end in 60 s"; return 1; }; }

wait_until "[ \$(grep -c ' plugged\$' '$log') -ge $trackers ]" 60 || { echo "the rig plugged no $trackers trackers"; exit 1; }
mapfile -t serials < <(grep -oE 'tracker [^ ]+ plugged$' "$log" | cut -d' ' -f2 | head -n "$trackers")

# probe TAG: new clients on each tracker, four started 50 ms apart: a client tries to connect every
# 200 ms, and the first answer among the four comes within 50 ms of the runtime's readiness.
# answers then holds each tracker's time of its first device line (empty where none came in 60 s).
probe() {
  local s pids=() i j first
  for j in 1 2 3 4; do
    [ "$j" = 1 ] || sleep 0.05
    for s in "${serials[@]}"; do
      "$client" --wait 60 --seconds 1 --name "probe$j" "qivra-prp://$s" > >(stamp >"$run/probe-$1-$s-$j.log") 2>&1 &
      pids+=($!)
    done
  done
  answered() {
    for s in "${serials[@]}"; do cat "$run/probe-$1-$s-"*.log 2>/dev/null | grep -q '\] device .*: model' || return 1; done
  }
  wait_until "answered $1" 60
  # shellcheck disable=SC2068 # process ids
  kill -TERM ${pids[@]} 2>/dev/null
  for i in "${pids[@]}"; do wait "$i" 2>/dev/null; done
  answers=()
  for s in "${serials[@]}"; do
    first=$(awk '/\] device .*: model/ { print $1; nextfile }' "$run/probe-$1-$s-"*.log | sort -g | head -n 1)
    answers+=("$first")
  done
}
# since T: each tracker's answer's time after T (seconds), appended to `figures`; a tracker that
# did not answer is counted in `unanswered`.
since() {
  local a
  for a in "${answers[@]}"; do
    if [ -n "$a" ]; then figures+=("$(after "$1" "$a")"); else unanswered=$((unanswered + 1)); failed=1; fi
  done
}

# The applications: one on each tracker throughout, reconnecting after each end of the runtime.
for s in "${serials[@]}"; do
  "$client" --reconnect --wait 900 --name "app-$s" "qivra-prp://$s" >"$run/app-$s.log" 2>&1 &
done
# marks: each application's log length when the runtime in hand ended; `streaming` is true once
# each has had a first record since.
declare -A marks
mark() { for s in "${serials[@]}"; do marks[$s]=$(wc -l <"$run/app-$s.log"); done; }
streaming() {
  for s in "${serials[@]}"; do
    tail -n +"$((${marks[$s]:-0} + 1))" "$run/app-$s.log" | grep -q 'first record' || return 1
  done
}
wait_streaming() { wait_until streaming 60 || { echo "not every tracker streams 60 s after the runtime's start"; failed=1; }; }

wait_runtime 1 || exit 1
figures=() unanswered=0
probe first
since "$rt_start"
control=$(range "${figures[@]}")
control=${control#*-}
echo "first start: every tracker's first answer $(range "${figures[@]}") s after the runtime's start$([ $unanswered = 0 ] || echo ", $unanswered trackers did not answer in 60 s")"
[ "$control" != none ] || { echo "the first runtime answered no tracker"; exit 1; }
number=1
# end_streaming SIGNAL TAG: 0.3-1.0 s after every tracker streams, SIGNAL to the runtime; waits
# until it ended (after how long is in `ended_after`), then for a new client's first answer on each
# tracker (their times from the signal go to `figures`) and for the loop's next runtime.
end_streaming() {
  local signalled_at
  wait_streaming
  pause_ms "$(between 300 1000)"
  mark
  signalled_at=$EPOCHREALTIME
  kill -"$1" "$rt_pid"
  wait_gone || exit 1
  ended_after=$(after "$signalled_at" "$EPOCHREALTIME")
  probe "$2"
  number=$((number + 1))
  wait_runtime "$number" || exit 1
  since "$signalled_at"
}

for kind in "${kinds[@]}"; do
  begin_load=$(load)
  figures=() unanswered=0
  case $kind in
    kills)
      for ((k = 1; k <= kills; ++k)); do end_streaming KILL "kill$k"; done
      echo "kills while streaming ($kills, $trackers trackers): $(range "${figures[@]}") s from the kill to a new client's first answer$([ $unanswered = 0 ] || echo ", $unanswered never")" \
        "(load $begin_load at the start, $(load) at the end)"
      ;;
    loop)
      wait_streaming
      first_number=$number
      in_start=() in_takeover=() in_streaming=()
      for ((k = 1; k <= loop_kills; ++k)); do
        where=$((RANDOM % 4))
        if [ $where = 0 ]; then
          pause_until "$rt_start" "$(between 50 600)"
        elif [ $where -le 2 ]; then
          # As far into the start as the first runtime took to answer every tracker, 0.2-1.1 times.
          pause_until "$rt_start" "$(awk -v c="$control" -v r="$RANDOM" 'BEGIN { printf "%d", 1000 * c * (0.2 + 0.9 * r / 32767) }')"
        else
          wait_streaming
          pause_ms "$(between 100 1000)"
        fi
        moment=$(after "$rt_start" "$EPOCHREALTIME")
        case $where in 0) in_start+=("$moment") ;; 1|2) in_takeover+=("$moment") ;; *) in_streaming+=("$moment") ;; esac
        mark
        kill -KILL "$rt_pid"
        wait_gone || exit 1
        number=$((number + 1))
        wait_runtime "$number" || exit 1
      done
      probe loop
      since "$rt_start"
      living=$(tail -n +"$rt_line" "$log" | grep -c 'Failed to initialize connection to device')
      killed=$(sed -n "$(grep -nE '^[0-9.]+ runtime [0-9]+$' "$log" | sed -n "${first_number}p" | cut -d: -f1),$((rt_line - 1))p" "$log" |
        grep -c 'Failed to initialize connection to device')
      at() { [ $# = 0 ] || echo " at $(range "$@") s"; }
      echo "restart loop ($loop_kills kills: ${#in_start[@]} in the start$(at "${in_start[@]}")," \
        "${#in_takeover[@]} in the takeovers$(at "${in_takeover[@]}"), ${#in_streaming[@]} streaming$(at "${in_streaming[@]}")" \
        "into it; $trackers trackers): the runtime that lives answered" \
        "$(range "${figures[@]}") s after its start$([ $unanswered = 0 ] || echo ", $unanswered trackers never");" \
        "failed handshakes: $living in it, $killed in the runtimes killed (load $begin_load at the start, $(load) at the end)"
      [ "$living" = 0 ] || failed=1
      ;;
    stops)
      took=()
      for ((k = 1; k <= stops; ++k)); do
        end_streaming TERM "stop$k"
        took+=("$ended_after")
      done
      echo "SIGTERM-and-start restarts ($stops, $trackers trackers): the stops $(range "${took[@]}") s," \
        "$(range "${figures[@]}") s from the SIGTERM to a new client's first answer$([ $unanswered = 0 ] || echo ", $unanswered never")" \
        "(load $begin_load at the start, $(load) at the end)"
      ;;
  esac
done
echo "applications: $(cat "$run"/app-*.log | grep -c 'giving up') gave up, $(cat "$run"/app-*.log | grep -c reconnected) reconnects"
kill -TERM "$rig"
wait "$rig" 2>/dev/null
exit $failed
