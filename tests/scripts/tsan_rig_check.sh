#!/bin/sh
# A ThreadSanitizer runtime under sim_rig, with the rig's suppressions (tools/tsan.supp, given in
# TSAN_OPTIONS as a test or a person gives it): it serves a client, then another after an unplug
# and a plug-in, and ends on ENTER with status 0 and no report. A program of the project with a
# race on purpose, run under the rig the same way, is still reported (status 66), so the
# suppressions hide no race of the project's own. It runs as root in mount and network
# namespaces of its own (in_private_mounts), where the runtime's socket names are its own.
# Usage: tsan_rig_check.sh SOURCE_DIR TSAN_TREE SIM_RIG PRP_GAZE_CLIENT IN_PRIVATE_MOUNTS
set -eu
source=$1
tsan=$2
rig=$3
client=$4
in_private_mounts=$5
fail() { echo "TSan rig check: $*" >&2; exit 1; }
runtime=$tsan/platform_runtime_console
probe=$tsan/tests/runtime/tsan_race_probe
for program in "$runtime" "$probe"; do
  if [ ! -x "$program" ]; then
    echo "skipped: no $program (the ThreadSanitizer tree's target threaded_tests builds it: ./test.sh tsan)"
    exit 77
  fi
done
if [ "$(id -u)" != 0 ]; then
  echo "skipped: the TSan rig check needs root for a network namespace of its own"
  exit 77
fi
if ! why=$("$in_private_mounts" --net true 2>&1); then
  echo "skipped: the TSan rig check has no network namespace of its own: $why"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TSAN_OPTIONS="suppressions=$source/tools/tsan.supp"

# The runtime console under the rig, its standard input held open by the script until the ENTER
# that ends it; the clients
# wait as long as a loaded machine's sanitized runtime takes to listen.
cat >"$scratch/run.sh" <<'SCRIPT'
set -u
rig=$1 runtime=$2 client=$3 scratch=$4
mkfifo "$scratch/input"
mkdir "$scratch/storage"
"$rig" -- "$runtime" "$scratch/storage/" <"$scratch/input" >"$scratch/runtime.out" 2>&1 &
rig_pid=$!
exec 3>"$scratch/input"
"$client" --wait 120 --seconds 3 --name before qivra-prp://KX9Q1-SIM-0001 >"$scratch/clients.out" 2>&1
kill -USR1 "$rig_pid"
sleep 1
kill -USR2 "$rig_pid"
"$client" --wait 120 --seconds 2 --name after qivra-prp://KX9Q1-SIM-0001 >>"$scratch/clients.out" 2>&1
echo >&3
exec 3>&-
wait "$rig_pid"
echo "runtime ended with status $?" >>"$scratch/runtime.out"
"$rig" -- "$5" >"$scratch/probe.out" 2>&1
echo "probe ended with status $?" >>"$scratch/probe.out"
SCRIPT
"$in_private_mounts" --net bash "$scratch/run.sh" "$rig" "$runtime" "$client" "$scratch" "$probe" </dev/null || true

show() { for f in "$@"; do echo "== $f"; cat "$scratch/$f" 2>/dev/null; done; }
[ "$(grep -c '] summary: [1-9][0-9]* gaze records' "$scratch/clients.out")" -eq 2 ] ||
  { show clients.out runtime.out; fail "a client before or after the unplug got no gaze"; }
if grep -q 'WARNING: ThreadSanitizer' "$scratch/runtime.out"; then
  show runtime.out; fail "ThreadSanitizer reported on the runtime under the rig with the suppressions"
fi
grep -qx "runtime ended with status 0" "$scratch/runtime.out" || { show runtime.out; fail "the runtime did not end with status 0"; }
grep -q 'WARNING: ThreadSanitizer: data race' "$scratch/probe.out" && grep -q 'count_without_a_lock' "$scratch/probe.out" &&
  grep -qx "probe ended with status 66" "$scratch/probe.out" ||
  { show probe.out; fail "the race on purpose was not reported under the suppressions"; }
echo "TSan rig check: ok"
