#!/bin/sh
# prp_gaze_client --reconnect against a runtime under the rig (a simulated tracker at 1,200 Hz):
# a 3 s unplug is one gap, its records missed those the tracker's clock says it would have made
# meanwhile, at its rate; an unplug that lasts past --wait is said as the client giving up, and
# ends it with status 1.
# "About 3,600 records" is judged against this run: the outage the device clock shows must
# cover the time the tracker was unplugged (from SIGUSR1 to SIGUSR2 to the rig), and lie within
# the client's run (its rows are stamped after it subscribed, the first after the outage before
# the client said it came); the records missed are that outage at the rate. It may exceed the
# unplug by the reconnect and by the rows the tracker held when the cable went (on a loaded
# machine the runtime reads them late, and they are lost with the cable: missed too). Rows the
# runtime says it dropped for every subscriber (a loaded machine held it back) are gaps of their
# own, and no more.
# Usage: prp_gaze_client_unplug_check.sh PRP_GAZE_CLIENT SIM_RIG PLATFORM_RUNTIME_CONSOLE
set -eu
# The runtime's lock and socket names are the network namespace's: as root the check takes a
# namespace of its own, so that a runtime another test or tree runs meanwhile does not refuse it.
if [ "$(id -u)" = 0 ] && [ -z "${QIVRA_CHECK_OWN_NET:-}" ] && unshare --net true 2>/dev/null; then
  QIVRA_CHECK_OWN_NET=1 exec unshare --net "$0" "$@"
fi
client=$1
rig=$2
console=$3
scratch=$(mktemp -d)
rig_pid=""
client_pid=""
cleanup() {
  [ -z "$client_pid" ] || kill "$client_pid" 2>/dev/null || true
  [ -z "$rig_pid" ] || { kill "$rig_pid" 2>/dev/null && wait "$rig_pid"; } || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "== client"; cat "$scratch/out" 2>/dev/null; echo "== rig"; tail -20 "$scratch/rig"; echo "prp_gaze_client unplug check: $*" >&2; exit 1; }
rate=1200
url=qivra-prp://KX9Q1-SIM-0001

# wait_for CONDITION WHAT: polls the shell condition every 0.1 s, for as long as a loaded
# machine needs (up to 120 s); fails saying WHAT did not happen.
wait_for() {
  i=0
  until eval "$1"; do
    i=$((i + 1))
    [ "$i" -lt 1200 ] || fail "$2"
    sleep 0.1
  done
}
now() { date +%s.%N; }
# calc EXPRESSION: awk's arithmetic; a comparison prints 1 or 0.
calc() { awk "BEGIN { print ($1) }"; }

# The console runtime serves until SIGTERM (the rig passes it on); its input stays open.
mkfifo "$scratch/in"
exec 3<>"$scratch/in"
mkdir "$scratch/storage"
"$rig" --rate "$rate" -- sh -c 'exec "$0" "$1" <"$2"' "$console" "$scratch/storage/" "$scratch/in" >"$scratch/rig" 2>&1 &
rig_pid=$!
wait_for 'grep -qs "Server listening for incoming connections" "$scratch/rig"' "the runtime did not start serving"

# dropped: the gaze rows the runtime said it dropped for every subscriber since the client started.
dropped() {
  tail -n +"$rig_mark" "$scratch/rig" |
    sed -n 's/.*Dropped \([0-9]*\) gaze_point records since the last line, missed by every subscriber.*/\1/p' |
    awk '{ s += $1 } END { print s + 0 }'
}

# start_client ARG...: the client, streaming gaze; returns once a second of it was reported.
start_client() {
  rm -f "$scratch/out"
  rig_mark=$(($(wc -l <"$scratch/rig") + 1))
  started=$(now)
  "$client" --name check --reconnect "$@" "$url" >"$scratch/out" 2>&1 &
  client_pid=$!
  wait_for 'grep -qs "records in the last second" "$scratch/out"' "the client reported no second of gaze"
}

# A 3 s unplug.
start_client --wait 120
unplugged=$(now)
kill -USR1 "$rig_pid"
sleep 3
replugged=$(now)
kill -USR2 "$rig_pid"
wait_for '[ "$(grep -c "first record [0-9]* ms after subscribing" "$scratch/out")" -ge 2 ]' \
  "the client got no record after the replug"
said=$(now)
kill -TERM "$client_pid"
status=0
wait "$client_pid" || status=$?
client_pid=""
line=$(grep -m 1 "gaze resumed" "$scratch/out" || true)
outage=$(echo "$line" | sed -n 's/.*gaze resumed after \([0-9.]*\) s (by the device clock): about \([0-9]*\) records missed$/\1/p')
missed=$(echo "$line" | sed -n 's/.*gaze resumed after \([0-9.]*\) s (by the device clock): about \([0-9]*\) records missed$/\2/p')
[ -n "$outage" ] && [ -n "$missed" ] || fail "the outage is not told by the device clock with its records missed: $line"
unplug=$(calc "$replugged - $unplugged")
[ "$(calc "$outage >= $unplug - 0.5")" = 1 ] ||
  fail "the device clock's outage of $outage s does not cover the $unplug s the tracker was unplugged"
[ "$(calc "$outage <= $said - $started")" = 1 ] ||
  fail "an outage of $outage s by the device clock in a run of $(calc "$said - $started") s from the client's start to its first record after the replug"
[ "$(calc "$missed >= $outage * $rate - 3 && $missed <= $outage * $rate + 3")" = 1 ] ||
  fail "$missed records missed in an outage of $outage s at $rate Hz"
summary=$(sed -n 's/.*summary: [0-9]* gaze records in [0-9.]* s, \([0-9]*\) gaps, \([0-9]*\) records missed, .* \([0-9]*\) reconnects.*/\1 \2 \3/p' "$scratch/out")
[ -n "$summary" ] || fail "no summary"
set -- $summary
[ "$3" -eq 1 ] || fail "$3 reconnects in the summary, for one unplug"
# The runtime says its drops within a second or so: what it said late is waited for.
i=0
until lost=$(dropped) && [ "$(calc "$1 - 1 <= $2 - $missed && $2 - $missed <= $lost")" = 1 ]; do
  i=$((i + 1))
  [ "$i" -lt 50 ] ||
    fail "the summary counts $1 gaps and $2 records missed: beside the outage's $missed, more than the $lost the runtime said it dropped"
  sleep 0.1
done
[ "$status" -eq 1 ] || fail "exit status $status after a run with a gap"
echo "an unplug of $unplug s: the device clock's outage $outage s, $missed records missed"

# An unplug that lasts: the client gives up after --wait, says so, and ends with status 1.
start_client --wait 2
kill -USR1 "$rig_pid"
wait_for '! kill -0 "$client_pid" 2>/dev/null' "the client did not end after --wait 2 without the tracker"
status=0
wait "$client_pid" || status=$?
client_pid=""
grep -q "giving up: no connection to $url for 2.0 s" "$scratch/out" || fail "the client does not say that it gives up"
[ "$status" -eq 1 ] || fail "exit status $status after giving up"
echo "prp_gaze_client unplug check: ok"
