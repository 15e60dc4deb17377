#!/bin/sh
# ./demo.sh when a runtime already runs: it says why and exits non-zero before it starts a client,
# both when the runtime it starts refuses (the rig stub plugs its tracker and ends the way the
# runtime does then) and when one already holds the runtime's name (it then stops before it
# installs or builds anything). The build and the programs are stubbed. As root each case runs
# in a network namespace of its own, so a runtime elsewhere on the machine does not count.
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
printf '#!/bin/sh\ntouch "%s"\n' "$scratch/built" >"$scratch/bin/cmake"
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

# Holds the runtime's name, as a running runtime does, and says so by making the file it is given.
cat >"$scratch/hold.pl" <<'PERL'
use Socket;
socket(my $s, AF_UNIX, SOCK_STREAM, 0) or die "socket: $!";
bind($s, pack_sockaddr_un("\0qivra-platform-runtime-instance")) or die "bind: $!";
listen($s, 1) or die "listen: $!";
open(my $f, '>', $ARGV[0]) or die "$ARGV[0]: $!";
close($f);
sleep 120;
PERL
isolate=""
if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then isolate="unshare --net"; fi

# run HOLD: runs the demo, with the runtime's name held first when HOLD is 1; its output is left
# in $scratch/out and its status in $status.
run() {
  rm -f "$scratch/started" "$scratch/built" "$scratch/held"
  status=0
  $isolate sh -c '
    if [ "$1" = 1 ]; then
      perl "$2/hold.pl" "$2/held" &
      holder=$!
      while [ ! -e "$2/held" ] && kill -0 $holder 2>/dev/null; do sleep 0.05; done
    fi
    cd "$2/src" && PATH="$2/bin:$PATH" TMPDIR="$2" ./demo.sh
    result=$?
    [ -z "${holder:-}" ] || kill $holder
    exit $result' sh "$1" "$scratch" >"$scratch/out" 2>&1 </dev/null || status=$?
}

run 0
[ "$status" -ne 0 ] || { cat "$scratch/out"; fail "exits 0 when the runtime did not start"; }
grep -qF "not starting: another platform runtime is running" "$scratch/out" ||
  { cat "$scratch/out"; fail "does not show why the runtime did not start"; }
[ ! -e "$scratch/started" ] || { cat "$scratch/out"; fail "started clients of a runtime that did not start"; }

if [ -z "$isolate" ]; then
  echo "demo.sh check: not root, a held runtime name is not tried"
else
  run 1
  [ -e "$scratch/held" ] || { cat "$scratch/out"; fail "could not hold the runtime's name"; }
  [ "$status" -ne 0 ] || { cat "$scratch/out"; fail "exits 0 while another runtime holds its name"; }
  grep -qF "a platform runtime already runs here" "$scratch/out" || { cat "$scratch/out"; fail "does not say that a runtime already runs"; }
  [ ! -e "$scratch/built" ] || { cat "$scratch/out"; fail "builds before it says that a runtime already runs"; }
fi
echo "demo.sh check: ok"
