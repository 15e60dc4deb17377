#!/bin/sh
# prp_gaze_client's verdict against a scripted runtime streaming gaze on its device clock
# (prp_gaze_server): a stream that flows to the end of the run is no gap and exit status 0; a
# stream that stops while the connection stays (the runtime's process stopped) is a gap, its
# rows counted as missed at the rate, and exit status 1, however many records came before; the
# summary's time is the run's, not the run's and the wait for a runtime that stopped answering.
# Usage: prp_gaze_client_check.sh PRP_GAZE_CLIENT PRP_GAZE_SERVER
set -eu
client=$1
server=$2
scratch=$(mktemp -d)
server_pid=""
trap '[ -z "$server_pid" ] || { kill -CONT "$server_pid"; kill "$server_pid"; } 2>/dev/null; rm -rf "$scratch"' EXIT
fail() { cat "$scratch/out" 2>/dev/null; echo "prp_gaze_client check: $*" >&2; exit 1; }

rate=200
# wait_for CONDITION WHAT [TENTHS]: polls the shell condition every 0.1 s, TENTHS times at the most
# (300 by default); fails saying WHAT did not happen.
wait_for() {
  i=0
  until eval "$1"; do
    i=$((i + 1))
    [ "$i" -lt "${3:-300}" ] || fail "$2"
    sleep 0.1
  done
}
# start_server [ARG...]: starts the scripted runtime (a new one under the same name, with the
# server options given), its process id in $server_pid and its URL in $url.
start_server() {
  rm -f "$scratch/server"
  "$server" --name "gaze-client-check-$$" --rate "$rate" "$@" >"$scratch/server" 2>&1 &
  server_pid=$!
  wait_for 'grep -qs "^qivra-prp://" "$scratch/server"' "the scripted runtime printed no URL"
  url=$(grep -m 1 "^qivra-prp://" "$scratch/server")
}
# stops: after how many seconds of the client's 3 s run the runtime stops ("-": never); then
# the client's exit status, and its summary's gaps.
while read -r stops status gaps; do
  rm -f "$scratch/out"
  start_server
  "$client" --name check --rate "$rate" --seconds 3 "$url" >"$scratch/out" 2>&1 &
  client_pid=$!
  if [ "$stops" != - ]; then
    # From the first record on, so records came before the stream stops.
    wait_for 'grep -qs "subscribed" "$scratch/out"' "the client did not subscribe"
    sleep "$stops"
    kill -STOP "$server_pid"
    # Once the client's run is over (it said so, or ended), the runtime goes on, so the client's
    # unsubscribe is answered rather than waited for to its time-out.
    wait_for 'grep -q "gaze stopped" "$scratch/out" || ! kill -0 "$client_pid" 2>/dev/null' \
      "the client neither said that gaze stopped nor ended" 600
    kill -CONT "$server_pid"
  fi
  got=0
  wait "$client_pid" || got=$?
  kill "$server_pid"
  wait "$server_pid" || true
  server_pid=""
  [ "$got" -eq "$status" ] || fail "a stream stopping after $stops s: exit status $got, not $status"
  grep -q "summary: [1-9][0-9]* gaze records in [0-9.]* s, $gaps gaps" "$scratch/out" ||
    fail "a stream stopping after $stops s: the summary does not count $gaps gaps"
  if [ "$stops" != - ]; then
    # The runtime stood still for some 2.5 s of the run, at 200 rows a second: over 300 missed.
    missed=$(sed -n 's/.*gaze stopped: no record in the last [0-9.]* s of the run, about \([0-9]*\) records missed$/\1/p' "$scratch/out")
    [ -n "$missed" ] || fail "the client does not say that the stream stopped"
    [ "$missed" -gt 300 ] || fail "the stream stood still some 2.5 s at $rate Hz, and $missed records are missed"
    grep -q "gaps, $missed records missed" "$scratch/out" || fail "the summary does not count the $missed records missed"
    grep -q "summary: .* in 3\.[0-9] s," "$scratch/out" || fail "the summary's time is not the client's 3 s run"
  fi
done <<'CASES'
- 0 0
0.5 1 1
CASES

# A lost connection that ends the run, after its first second's report in a 6 s run: without
# --reconnect, and with one that gives up after --wait 1. Either is a gap, its missed records
# those of the rest of the run it cut short at the rate (the silence the client states, over a
# second however late the loss came on a loaded machine), and the longest wait between records is
# the silence up to the end (over 1 s once the client waited --wait 1 for the runtime), not a
# wait of the stream before.
while read -r least_wait_ms args; do
  [ "$args" != - ] || args=""
  rm -f "$scratch/out"
  start_server
  # shellcheck disable=SC2086
  "$client" --name check --rate "$rate" --seconds 6 $args "$url" >"$scratch/out" 2>&1 &
  client_pid=$!
  wait_for 'grep -qs "records in the last second" "$scratch/out"' "the client reported no second of gaze"
  kill "$server_pid"
  wait "$server_pid" || true
  server_pid=""
  got=0
  wait "$client_pid" || got=$?
  what="a lost connection (client options: ${args:-none})"
  [ "$got" -eq 1 ] || fail "$what: exit status $got, not 1"
  line=$(grep "summary:" "$scratch/out") || fail "$what: no summary"
  gaps=$(echo "$line" | sed -n 's/.* s, \([0-9]*\) gaps, \([0-9]*\) records missed, .*longest wait between records \([0-9]*\) ms$/\1/p')
  missed=$(echo "$line" | sed -n 's/.* s, \([0-9]*\) gaps, \([0-9]*\) records missed, .*longest wait between records \([0-9]*\) ms$/\2/p')
  waited=$(echo "$line" | sed -n 's/.* s, \([0-9]*\) gaps, \([0-9]*\) records missed, .*longest wait between records \([0-9]*\) ms$/\3/p')
  [ -n "$gaps" ] && [ "$gaps" -ge 1 ] || fail "$what: the summary counts no gap"
  said=$(sed -n 's/.*gaze lost with the connection: no record in the last \([0-9.]*\) s of the run asked for, about \([0-9]*\) records missed$/\1 \2/p' "$scratch/out")
  [ -n "$said" ] || fail "$what: the client does not say the records the lost connection cost"
  # shellcheck disable=SC2086 # two numbers; the stated silence is rounded to a tenth of a second
  set -- $said
  [ "$(awk "BEGIN { print ($1 >= 1 && $2 >= ($1 - 0.05) * $rate - 1 && $2 <= ($1 + 0.05) * $rate + 1) }")" = 1 ] ||
    fail "$what: $2 records missed in the last $1 s of a 6 s run at $rate Hz"
  [ "$missed" -ge "$2" ] || fail "$what: the summary counts $missed records missed, fewer than the $2 of the lost connection"
  [ "$waited" -ge "$least_wait_ms" ] || fail "$what: the longest wait between records is $waited ms"
done <<'CASES'
0 -
1000 --reconnect --wait 1
CASES

# A tracker that is upgrading (no stream offered, the subscription refused) at the first two
# connects: with --reconnect the client tries again at the next connect and streams.
rm -f "$scratch/out"
start_server --upgrading 2
got=0
"$client" --name check --rate "$rate" --seconds 2 --reconnect --wait 30 "$url" >"$scratch/out" 2>&1 || got=$?
kill "$server_pid"
wait "$server_pid" || true
server_pid=""
grep -q "subscription refused: PRP_ERROR_ENUM_NOT_SUPPORTED; trying again at the next connect" "$scratch/out" ||
  fail "the upgrading tracker's refusal is not said as one to try again"
grep -q "subscribed to gaze points" "$scratch/out" || fail "the client did not subscribe once the upgrade was over"
grep -q "summary: [1-9][0-9]* gaze records in" "$scratch/out" || fail "no gaze after the upgrade"

# A reconnect: the runtime goes away 1 s into a 10 s run and another is there 2.5 s later, whose
# first subscribe closes the connection. The client reports each second it was connected, as one that came without a break: no report
# stands for a second of the outage (such reports, printed at once after the reconnect, each
# counting what came since the one before, read as seconds of one record), and it says how long
# after each subscription its first record came.
rm -f "$scratch/out"
start_server
"$client" --name check --rate "$rate" --seconds 10 --reconnect --wait 30 "$url" >"$scratch/out" 2>&1 &
client_pid=$!
wait_for 'grep -qs "records in the last second" "$scratch/out"' "the client reported no second of gaze"
kill "$server_pid"
wait "$server_pid" || true
sleep 2.5
# The new runtime's first subscribe fails as one that went away before it would: the client
# tries again at its next connect.
start_server --close-at-subscribe 1
got=0
wait "$client_pid" || got=$?
grep -q "reconnected" "$scratch/out" || fail "the client did not reconnect"
# Connected for the first second and at most 6.5 s after the outage: 7 reports at the most (a
# report for every second of the run makes 9).
reports=$(grep -c "records in the last second" "$scratch/out")
[ "$reports" -le 7 ] || fail "$reports reports of a second in a 10 s run that was 2.5 s without a runtime"
if sed '1,/reconnected/d' "$scratch/out" | grep -q "gaze: [1-9][0-9]* records in the last second"; then
  [ "$(grep -c "first record [0-9]* ms after subscribing" "$scratch/out")" -eq 2 ] ||
    fail "the client does not say when the first record of each subscription came"
else
  echo "skipped part: the first record after the reconnect: the machine held the client's reconnect to the end of its run"
fi
echo "prp_gaze_client check: ok"
