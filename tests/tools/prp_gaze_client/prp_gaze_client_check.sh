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
# start_server: starts the scripted runtime (a new one under the same name), its process id in
# $server_pid and its URL in $url.
start_server() {
  rm -f "$scratch/server"
  "$server" --name "gaze-client-check-$$" --rate "$rate" >"$scratch/server" 2>&1 &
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

# A reconnect: the runtime goes away 1 s into a 10 s run and another is there 2.5 s later. The
# client reports each second it was connected, as one that came without a break: no report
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
start_server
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
