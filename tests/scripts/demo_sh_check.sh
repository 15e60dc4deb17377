#!/bin/sh
# ./demo.sh when the runtime it starts does not start (another one already runs): the demo shows
# the runtime's own reason and exits non-zero before it starts a client. The build and the
# programs are stubbed; the rig stub plugs its tracker and ends the way the runtime does then. As
# root it runs in a network namespace of its own, away from any runtime on the machine.
# A demo that runs to its end shows, beside its excerpt of the runtime's log, the warnings and
# errors the runtime logged (what says why a client missed records): a rig stub that serves until
# SIGTERM writes a log with one of each.
# Where mount namespaces work (as root, also in a plain chroot), the demo runs the daemon with
# the demo's directory as its /var/opt, in namespaces of its own: the rig stub, given the
# daemon, leaves a mark in /var/opt, which must land in the demo's directory and not on the
# machine, and nothing the demo mounted may show outside.
# Usage: demo_sh_check.sh SOURCE_DIR IN_PRIVATE_MOUNTS
set -eu
source=$1
in_private_mounts=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "demo.sh check: $*" >&2; exit 1; }

release=$scratch/src/build/release
mkdir -p "$scratch/src/tools" "$scratch/bin" "$release/tools/sim_rig" "$release/tools/prp_gaze_client" \
         "$release/examples/gaze_rates" "$release/tests/support/common"
ln -s "$in_private_mounts" "$release/tests/support/common/in_private_mounts"
mark=qivra-demo-check.$(basename "$scratch")
cp "$source/demo.sh" "$scratch/src/"
printf '#!/bin/sh\nexit 0\n' >"$scratch/src/tools/setup-deps.sh"
printf '#!/bin/sh\nexit 0\n' >"$scratch/bin/cmake"
cat >"$release/tools/sim_rig/sim_rig" <<STUB
#!/bin/sh
case "\$2" in */platform_runtime) touch "/var/opt/$mark" ;; esac
echo "tracker KX9Q1-SIM-0001 plugged"
echo "not starting: another platform runtime is running in this network namespace" >&2
exit 3
STUB
for program in tools/prp_gaze_client/prp_gaze_client examples/gaze_rates/gaze_rates; do
  printf '#!/bin/sh\ntouch "%s"\n' "$scratch/started" >"$release/$program"
done
chmod +x "$scratch/src/demo.sh" "$scratch/src/tools/setup-deps.sh" "$scratch/bin/cmake" \
         "$release/tools/sim_rig/sim_rig" "$release/tools/prp_gaze_client/prp_gaze_client" \
         "$release/examples/gaze_rates/gaze_rates"

isolate=""
if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then isolate="unshare --net"; fi

status=0
$isolate sh -c 'cd "$1/src" && PATH="$1/bin:$PATH" TMPDIR="$1" ./demo.sh' sh "$scratch" >"$scratch/out" 2>&1 </dev/null ||
  status=$?
[ "$status" -ne 0 ] || { cat "$scratch/out"; fail "exits 0 when the runtime did not start"; }
grep -qF "not starting: another platform runtime is running" "$scratch/out" ||
  { cat "$scratch/out"; fail "does not show why the runtime did not start"; }
[ ! -e "$scratch/started" ] || { cat "$scratch/out"; fail "started clients of a runtime that did not start"; }
if [ "$(id -u)" = 0 ] && "$in_private_mounts" true 2>/dev/null; then
  grep -qF "== daemon under the rig" "$scratch/out" || { cat "$scratch/out"; fail "does not run the daemon as root"; }
  if [ -e "/var/opt/$mark" ]; then
    rm -f "/var/opt/$mark"
    fail "the daemon's /var/opt is the machine's"
  fi
  ls "$scratch"/qivra-demo.*/varopt/"$mark" >/dev/null 2>&1 || { cat "$scratch/out"; fail "the daemon's /var/opt is not the demo's directory"; }
  ! grep -qF "$scratch" /proc/self/mountinfo || fail "a mount of the demo shows outside it: $(grep -F "$scratch" /proc/self/mountinfo)"
else
  grep -qF "== console runtime under the rig" "$scratch/out" || { cat "$scratch/out"; fail "runs no console runtime without mount namespaces"; }
fi

# The whole run, against a rig stub that serves until SIGTERM and leaves a log where the demo
# looks: the daemon's /var/opt, or the console's storage directory.
cat >"$release/tools/sim_rig/sim_rig" <<'STUB'
#!/bin/sh
case "$2" in
  */platform_runtime) logdir=/var/opt/reverere/KX9BROAD205 ;;
  *) logdir=$(printf '%s\n' "$4" | sed -n "s/.*_console' '\([^']*\)'.*/\1/p")KX9BROAD205 ;;
esac
mkdir -p "$logdir"
{
  echo "2026-01-01 00:00:00.000 [I] Device 'KX9Q1-SIM-0001' added"
  echo "2026-01-01 00:00:01.000 [W] a subscriber of gaze_point lags: records dropped for it"
  echo "2026-01-01 00:00:02.000 [E] the tracker did not answer in time"
} >"$logdir/pr_log0.txt"
trap 'exit 0' TERM
trap '' USR1 USR2
echo "Server listening"
echo "tracker KX9Q1-SIM-0001 plugged"
while :; do sleep 0.1; done
STUB
rm -f "$scratch/started"
status=0
$isolate sh -c 'cd "$1/src" && PATH="$1/bin:$PATH" TMPDIR="$1" ./demo.sh' sh "$scratch" >"$scratch/out" 2>&1 </dev/null ||
  status=$?
[ "$status" -eq 0 ] || { cat "$scratch/out"; fail "a whole run exits $status"; }
[ -e "$scratch/started" ] || { cat "$scratch/out"; fail "a whole run started no client"; }
sed -n '/^== the runtime.s warnings and errors/,/^==/p' "$scratch/out" >"$scratch/warnings"
for line in "[W] a subscriber of gaze_point lags: records dropped for it" "[E] the tracker did not answer in time"; do
  grep -qF "$line" "$scratch/warnings" || { cat "$scratch/out"; fail "does not show the runtime's \"$line\" in its warnings"; }
done
! grep -qF "[I] " "$scratch/warnings" || { cat "$scratch/out"; fail "shows info lines among the warnings"; }
echo "demo.sh check: ok"
