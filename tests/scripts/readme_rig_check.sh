#!/bin/sh
# The README's way to watch the runtime serve a simulated tracker, run the way a script runs it:
# no terminal, standard input at its end, every command's status checked (the clients exit 1
# when no gaze arrived; the rig exits with the runtime's status). It runs as root in mount and
# network namespaces of its own, where the daemon's /var/opt is a tmpfs and the runtime's socket
# names are its own.
# Usage: readme_rig_check.sh SOURCE_DIR BUILD_TREE
set -eu
source=$1
tree=$2
fail() { echo "README rig check: $*" >&2; exit 1; }
if [ "$(id -u)" != 0 ] || ! unshare --mount --net true 2>/dev/null; then
  echo "README rig check: skipped, it needs root with mount and network namespaces (the daemon would use the machine's storage and names)"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The first shell block of the README that runs something under sim_rig, on this tree's programs.
awk '/^```sh$/ { on = 1; block = ""; next }
     /^```$/ { if (on && block ~ /sim_rig -- /) { printf "%s", block; exit } on = 0 }
     on { block = block $0 "\n" }' "$source/README.md" | sed "s|\./build/release/|$tree/|g" >"$scratch/block.sh"
[ -s "$scratch/block.sh" ] || fail "the README shows no runtime under sim_rig"
unshare --mount --net sh -c 'mount --make-rprivate / && mount -t tmpfs tmpfs /var/opt && exec bash -e "$1"' \
  sh "$scratch/block.sh" </dev/null >"$scratch/out" 2>&1 ||
  { cat "$scratch/block.sh" "$scratch/out"; fail "the README's commands failed"; }
grep -q "tracker KX9Q1-SIM-0001 plugged" "$scratch/out" || { cat "$scratch/out"; fail "no tracker was plugged"; }
echo "README rig check: ok"
