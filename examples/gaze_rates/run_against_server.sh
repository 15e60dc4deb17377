#!/bin/sh
# Runs gaze_rates for 2 s against a fresh prp_gaze_server at 120 Hz and checks that gaze arrived
# with a mean age below a second (the device clock runs 5 s ahead, so a wrong offset shows at
# once), and that no gap was found where every row arrived: the server stamps its rows on its
# own schedule, as a tracker stamps its frames, so a gap is a row the library lost.
# Then again behind a server that answers every clock exchange 900 ms late, its rows on time:
# the application keeps up (as many records as the prompt run, less 10 %) and no report's mean
# age is more than 100 ms past the prompt run's largest (an exchange on the processing thread
# holds the rows back most of a second), or below -1 ms (a stamp after its arrival).
# Last, a tracker that goes for good a second into a 4 s run: gaze_rates says that it never came
# back, counts its outage as a gap, and ends with status 1.
# Usage: run_against_server.sh SERVER APP [RUNNER...]; RUNNER runs both programs (an emulator).
set -eu
server=$1
app=$2
shift 2
out=$(mktemp)
pid=
app_pid=
trap 'kill $pid $app_pid 2>/dev/null || true; rm -f "$out" "$out.app" "$out.late" "$out.gone"' EXIT
# run_runner CLOCK_DELAY_MS RESULT [RUNNER...]: gaze_rates for 2 s against a fresh server.
run_runner() {
  delay=$1 result=$2
  shift 2
  : > "$out"
  "$@" "$server" --rate 120 --seconds 30 --clock-delay-ms "$delay" > "$out" &
  pid=$!
  for i in $(seq 1 100); do [ -s "$out" ] && break; sleep 0.05; done
  url=$(head -n 1 "$out")
  "$@" "$app" "$url" 2 > "$result"
  stop_server "$@"
}
# stop_server [RUNNER...]: SIGTERM to the server, which stops in order with status 0 (also under
# the emulator, where it once aborted at the join of its own thread).
stop_server() {
  kill $pid
  status=0
  wait $pid || status=$?
  pid=
  [ "$status" -eq 0 ] || { echo "prp_gaze_server ${*:+under $* }ended with status $status at SIGTERM"; exit 1; }
}
run_runner 0 "$out.app" "$@"
cat "$out.app"
awk '/records\/s/ { n++; if ($1 > 0 && $7 + 0 < 1000 && $7 + 0 > -1000) good++ } END { exit !(n == 2 && good >= 1) }' "$out.app"
grep -q "the device's output frequency, 120 Hz, read through the API" "$out.app"
grep -q "records' timestamps: 0," "$out.app"

run_runner 900 "$out.late" "$@"
echo "behind clock exchanges answered 900 ms late:"
cat "$out.late"
awk -v prompt="$out.app" '
  BEGIN {
    while ((getline line < prompt) > 0) {
      split(line, f, " ")
      if (line ~ /records\/s/ && f[7] + 0 > worst) worst = f[7] + 0
      if (line ~ /records;/) total = f[1] + 0
    }
  }
  /records\/s/ { n++; if ($7 + 0 > worst + 100 || $7 + 0 < -1) { print "mean age " $7 " ms, prompt at most " worst; bad = 1 } }
  /records;/ { if ($1 + 0 < 0.9 * total) { print $1 " records, prompt " total; bad = 1 } }
  END { exit !(n == 2 && !bad) }' "$out.late"

: > "$out"
"$@" "$server" --rate 120 --seconds 30 > "$out" &
pid=$!
for i in $(seq 1 100); do [ -s "$out" ] && break; sleep 0.05; done
url=$(head -n 1 "$out")
"$@" "$app" "$url" 4 > "$out.gone" &
app_pid=$!
for i in $(seq 1 600); do grep -qs "records/s" "$out.gone" && break; sleep 0.05; done
stop_server "$@"
app_status=0
wait $app_pid || app_status=$?
echo "a tracker gone for good:"
cat "$out.gone"
[ "$app_status" -eq 1 ] || { echo "gaze_rates ended with status $app_status after the tracker went for good"; exit 1; }
grep -q "tracker never came back: gone for the last [0-9.]* s of the run" "$out.gone" ||
  { echo "gaze_rates does not say that the tracker never came back"; exit 1; }
grep -q "tracker gone for [1-9][0-9]*\.[0-9] s\|tracker gone for 0\.[1-9] s" "$out.gone" ||
  { echo "gaze_rates does not count the time the tracker was gone"; exit 1; }
grep -q "records' timestamps: [1-9][0-9]*," "$out.gone" || { echo "the outage is no gap"; exit 1; }
