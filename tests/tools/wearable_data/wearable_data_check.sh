#!/bin/sh
# examples/wearable_data against the runtime under the rig with a simulated head-mounted tracker
# (--profile hmd): the wearable records arrive and the program shows them, each eye's and the
# combined gaze with their values, and ends with status 0. The tracker streams its wearable data
# at 120 Hz; a second's report is judged only by records having come, not by how many (a loaded
# machine may hold the runtime back).
# Usage: wearable_data_check.sh WEARABLE_DATA SIM_RIG PLATFORM_RUNTIME_CONSOLE
set -eu
# The runtime's lock and socket names are the network namespace's: as root the check takes a
# namespace of its own, so that a runtime another test or tree runs meanwhile does not refuse it.
if [ "$(id -u)" = 0 ] && [ -z "${QIVRA_CHECK_OWN_NET:-}" ] && unshare --net true 2>/dev/null; then
  QIVRA_CHECK_OWN_NET=1 exec unshare --net "$0" "$@"
fi
app=$1
rig=$2
console=$3
scratch=$(mktemp -d)
rig_pid=""
cleanup() {
  [ -z "$rig_pid" ] || { kill "$rig_pid" 2>/dev/null && wait "$rig_pid"; } || true
  rm -rf "$scratch"
}
trap cleanup EXIT
# Said before the outputs, which may not be there yet (under sh -e a failed cat would end it).
fail() {
  echo "wearable_data check: $*"
  echo "== wearable_data"; cat "$scratch/out" 2>/dev/null || true
  echo "== rig"; tail -20 "$scratch/rig" 2>/dev/null || true
  exit 1
}

# The console runtime serves until SIGTERM (the rig passes it on); its input stays open.
mkfifo "$scratch/in"
exec 3<>"$scratch/in"
mkdir "$scratch/storage"
"$rig" --profile hmd -- sh -c 'exec "$0" "$1" <"$2"' "$console" "$scratch/storage/" "$scratch/in" >"$scratch/rig" 2>&1 &
rig_pid=$!
i=0
# The rig's line for the tracker and the runtime's are written by two processes: both are awaited.
until grep -qs "Server listening for incoming connections" "$scratch/rig" &&
  grep -qs '^tracker KX9Q1-SIMHMD-[0-9]* plugged$' "$scratch/rig"; do
  i=$((i + 1))
  [ "$i" -lt 1200 ] || fail "the runtime did not start serving"
  kill -0 "$rig_pid" 2>/dev/null || fail "the rig ended"
  sleep 0.1
done
serial=$(sed -n 's/^tracker \(KX9Q1-SIMHMD-[0-9]*\) plugged$/\1/p' "$scratch/rig" | head -n 1)
[ -n "$serial" ] || fail "the rig plugged no head-mounted tracker"

status=0
"$app" "qivra-prp://$serial" 2 >"$scratch/out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
grep -q "^[1-9][0-9]* records/s, [0-9]* with a valid combined gaze$" "$scratch/out" || fail "no second with wearable records"
for part in "left eye: origin [-0-9.]* [-0-9.]* [-0-9.]* mm, direction [-0-9.]* [-0-9.]* [-0-9.]*" \
  "right eye: origin [-0-9.]* [-0-9.]* [-0-9.]* mm, direction [-0-9.]* [-0-9.]* [-0-9.]*" \
  "combined: origin [-0-9.]* [-0-9.]* [-0-9.]* mm, direction [-0-9.]* [-0-9.]* [-0-9.]*"; do
  grep -q "  $part" "$scratch/out" || fail "no line with the valid $part"
done
grep -q "^[1-9][0-9]* wearable records; frames missed by the frame counter: [0-9]*$" "$scratch/out" ||
  fail "no summary of the records"
cat "$scratch/out"
echo "wearable_data check: ok"
