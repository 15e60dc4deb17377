#!/bin/sh
# The README's rig: its command line and control commands as --help gives them, and its way to
# watch the runtime serve a simulated tracker, run the way a script runs it:
# no terminal, standard input at its end. Each client must get gaze (a gap in it, which a loaded
# machine may cause, is no failure here) and the rig, which ends with the runtime's status, must
# end with 0 at the block's last `wait`. It runs as root in mount and network namespaces of its
# own (in_private_mounts, which works in a plain chroot too), where the daemon's /var/opt is a tmpfs
# and the runtime's socket names are its own.
# Usage: readme_rig_check.sh SOURCE_DIR BUILD_TREE IN_PRIVATE_MOUNTS
set -eu
source=$1
tree=$2
in_private_mounts=$3
fail() { echo "README rig check: $*" >&2; exit 1; }

# The rig's command line in the README is the one --help gives, and the README names each command
# of the control FIFO that --help lists, and uses no other.
help=$("$tree/tools/sim_rig/sim_rig" --help) || fail "sim_rig --help failed"
readme_options=$(grep -m1 '^    \./build/release/tools/sim_rig/sim_rig \[' "$source/README.md" | grep -o '\[--[a-z-]*' | sort)
help_options=$(printf '%s\n' "$help" | sed -n '1,/ -- COMMAND/p' | grep -o '\[--[a-z-]*' | sort)
[ -n "$help_options" ] && [ "$readme_options" = "$help_options" ] ||
  fail "the README's sim_rig options ($(echo $readme_options)) are not those of --help ($(echo $help_options))"
commands=$(printf '%s\n' "$help" | sed -n '/^Commands/,$p' | grep -o '^  [a-z][a-z]*' | sort)
[ -n "$commands" ] || fail "sim_rig --help lists no control commands"
for command in $commands; do
  grep -q "\`$command[ \`]" "$source/README.md" || fail "the README does not say what the rig's command $command does"
done
for used in $(grep -o 'echo "[a-z]* [^"]*" > /tmp/rig' "$source/README.md" | sed 's/echo "\([a-z]*\).*/\1/'); do
  printf '%s\n' $commands | grep -qx "$used" || fail "the README uses a rig command --help does not list: $used"
done
# Without its own namespaces the daemon would use the machine's storage and names.
if [ "$(id -u)" != 0 ]; then
  echo "skipped: the README rig check needs root for the daemon's own mount and network namespaces"
  exit 77
fi
if ! why=$("$in_private_mounts" --net true 2>&1); then
  echo "skipped: the README rig check has no mount and network namespaces of its own: $why"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The first shell block of the README that runs something under sim_rig, on this tree's programs.
awk '/^```sh$/ { on = 1; block = ""; next }
     /^```$/ { if (on && block ~ /sim_rig -- /) { printf "%s", block; exit } on = 0 }
     on { block = block $0 "\n" }' "$source/README.md" | sed "s|\./build/release/|$tree/|g" >"$scratch/block.sh"
[ -s "$scratch/block.sh" ] || fail "the README shows no runtime under sim_rig"
echo 'echo "block ended with status $?"' >>"$scratch/block.sh"
"$in_private_mounts" --net sh -c 'mount -t tmpfs tmpfs /var/opt && exec bash "$1"' \
  sh "$scratch/block.sh" </dev/null >"$scratch/out" 2>&1 || true
grep -q "tracker KX9Q1-SIM-0001 plugged" "$scratch/out" || { cat "$scratch/out"; fail "no tracker was plugged"; }
[ "$(grep -c '] summary: [1-9][0-9]* gaze records' "$scratch/out")" -eq "$(grep -c prp_gaze_client "$scratch/block.sh")" ] ||
  { cat "$scratch/block.sh" "$scratch/out"; fail "a client of the README's commands got no gaze"; }
grep -qx "block ended with status 0" "$scratch/out" || { cat "$scratch/block.sh" "$scratch/out"; fail "the runtime did not end with status 0"; }
echo "README rig check: ok"
