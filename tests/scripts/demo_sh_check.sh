#!/bin/sh
# ./demo.sh when the runtime it starts does not start (another one already runs): the demo shows
# the runtime's own reason and exits non-zero before it starts a client. The build and the
# programs are stubbed; the rig stub plugs its tracker and ends the way the runtime does then. As
# root it runs in a network namespace of its own, away from any runtime on the machine.
# Usage: demo_sh_check.sh SOURCE_DIR
set -eu
source=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "demo.sh check: $*" >&2; exit 1; }

release=$scratch/src/build/release
mkdir -p "$scratch/src/tools" "$scratch/bin" "$release/tools/sim_rig" "$release/tools/prp_gaze_client" \
         "$release/examples/gaze_rates"
cp "$source/demo.sh" "$scratch/src/"
printf '#!/bin/sh\nexit 0\n' >"$scratch/src/tools/setup-deps.sh"
printf '#!/bin/sh\nexit 0\n' >"$scratch/bin/cmake"
cat >"$release/tools/sim_rig/sim_rig" <<'STUB'
#!/bin/sh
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
echo "demo.sh check: ok"
