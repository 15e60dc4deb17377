#!/bin/sh
# Runs gaze_rates for 2 s against a fresh prp_gaze_server at 120 Hz and checks that gaze arrived
# with a mean age below a second (the device clock runs 5 s ahead, so a wrong offset shows at
# once), and that no gap was found where every row arrived: the server stamps its rows on its
# own schedule, as a tracker stamps its frames, so a gap is a row the library lost.
# Then again behind a server that answers every clock exchange 900 ms late, its rows on time:
# the application keeps up (as many records as the prompt run, less 10 %) and no report's mean
# age is more than 100 ms past the prompt run's largest (an exchange on the processing thread
# holds the rows back most of a second), or below -1 ms (a stamp after its arrival).
# Usage: run_against_server.sh SERVER APP [RUNNER...]; RUNNER runs both programs (an emulator).
set -eu
server=$1
app=$2
shift 2
out=$(mktemp)
pid=
trap 'kill $pid 2>/dev/null || true; rm -f "$out" "$out.app" "$out.late"' EXIT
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
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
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
