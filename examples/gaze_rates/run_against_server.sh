#!/bin/sh
# Runs gaze_rates for 2 s against a fresh prp_gaze_server at 120 Hz and checks that gaze arrived
# with a mean age below a second (the device clock runs 5 s ahead, so a wrong offset shows at
# once), and that no gap was found where every row arrived: the server stamps its rows on its
# own schedule, as a tracker stamps its frames, so a gap is a row the library lost.
# Usage: run_against_server.sh SERVER APP [RUNNER...]; RUNNER runs both programs (an emulator).
set -eu
server=$1
app=$2
shift 2
out=$(mktemp)
trap 'kill $pid 2>/dev/null || true; rm -f "$out" "$out.app"' EXIT
"$@" "$server" --rate 120 --seconds 30 > "$out" &
pid=$!
for i in $(seq 1 100); do [ -s "$out" ] && break; sleep 0.05; done
url=$(head -n 1 "$out")
"$@" "$app" "$url" 2 > "$out.app"
cat "$out.app"
awk '/records\/s/ { n++; if ($1 > 0 && $7 + 0 < 1000 && $7 + 0 > -1000) good++ } END { exit !(n == 2 && good >= 1) }' "$out.app"
grep -q "the device's output frequency, 120 Hz, read through the API" "$out.app"
grep -q "records' timestamps: 0," "$out.app"
