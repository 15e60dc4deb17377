#!/bin/sh
# The README's install into /usr/local and its C example built and run from there exactly as the
# README says, with no PKG_CONFIG_PATH or LD_LIBRARY_PATH to help. Run by install_check.sh as
# root in a mount namespace of its own whose mounts are all private (in_private_mounts), where
# /usr/local is an empty tmpfs and /etc an overlay, so the machine's own files and loader cache
# stay as they were.
# Usage: usr_local_check.sh BUILD_TREE README SCRATCH_DIR URL C_COMPILER "EXTRA_FLAGS"
set -eu
tree=$1
readme=$2
scratch=$3
url=$4
cc=$5
flags=$6
fail() { echo "install check, /usr/local: $*" >&2; exit 1; }

mount -t tmpfs tmpfs /usr/local
mkdir -p "$scratch/etc-upper" "$scratch/etc-work" "$scratch/usr-local"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/etc-upper,workdir=$scratch/etc-work" /etc

install_line=$(grep -m 1 '^cmake --install build/release --prefix /usr/local' "$readme") ||
  fail "the README does not install into /usr/local"
eval "$(printf '%s\n' "$install_line" | sed "s|build/release|$tree|")" >"$scratch/usr-local/install.log" 2>&1 ||
  { cat "$scratch/usr-local/install.log"; fail "$install_line failed"; }

build_line=$(grep -m 1 '^ *cc gaze.c .* && ./gaze ' "$readme" | sed 's/^ *//')
[ -n "$build_line" ] || fail "the README does not say how to build its C example"
compile=${build_line%% && *}
awk '/^```c$/ { on = 1; next } /^```$/ { on = 0 } on' "$readme" >"$scratch/usr-local/gaze.c"
unset PKG_CONFIG_PATH LD_LIBRARY_PATH
cd "$scratch/usr-local"
eval "\"\$cc\" \$flags ${compile#cc }" || fail "$compile failed"
./gaze "$url" >out 2>err || { cat err; fail "the README's C example does not run from /usr/local"; }
grep -q '^[0-9]* us: ' out || fail "the README's C example printed no gaze"
