#!/usr/bin/env bash
# Tries the README's two commands as a new user would on a machine that has never seen the
# project: a fresh Debian 12 minbase root (debootstrap), the project cloned into root's home
# there, then `./demo.sh` and `./test.sh` run in it with an empty environment but PATH, HOME and
# TERM. Prints each command's wall time and exit status; exits 0 only when both exit 0. With
# --plain the root is entered as users enter theirs, a plain `chroot` into a directory that is no
# mount point, where "/" cannot be made private.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: tools/fresh-root-check.sh [OPTION]...
Makes a fresh Debian 12 (bookworm) minbase root with debootstrap, binds /proc, /sys, /dev and
/dev/pts into it, copies the host's apt sources and resolver in, clones the project into the
root's home (/root, mode 0700) and runs there, as root with only PATH, HOME and TERM set,
`./demo.sh` and then `./test.sh`. Prints the wall time and exit status of each and exits 0 when
all exit 0. Everything mounted is unmounted on exit, and the root removed unless --keep.
Needs root, debootstrap and the Debian mirror the host's apt uses; the full test run takes
tens of minutes.

  --repo REPO      git repository to clone (a path or URL; default: the one holding this script)
  --commit REV     commit to check out (default: the repository's HEAD)
  --cache DIR      where the pristine debootstrap root and the logs are kept
                   (default: /var/tmp/qivra-fresh-root); a rerun copies the kept root instead
                   of bootstrapping again, so only the first run downloads the base system
  --mirror URL     Debian mirror for the base system (default: the host apt's bookworm mirror)
  --demo-only      run ./demo.sh only
  --run COMMAND    run COMMAND (a shell command line, in the clone) instead of ./demo.sh and
                   ./test.sh; may be given more than once, each is run in turn
  --plain          do not bind the root onto itself: a plain chroot as debootstrap's users make
                   it, whose "/" is no mount point (by default the root is made a mount point of
                   its own, as a machine's root is)
  --keep           keep the root (its path is printed) instead of removing it
  --help           show this text and exit
EOF
}

repo=$(cd "$(dirname "$0")/.." && pwd)
commit=HEAD
cache=/var/tmp/qivra-fresh-root
mirror=""
demo_only=0
keep=0
plain=0
commands=()
while (($#)); do
  case $1 in
    --repo) repo=$2; shift 2 ;;
    --commit) commit=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --mirror) mirror=$2; shift 2 ;;
    --demo-only) demo_only=1; shift ;;
    --run) commands+=("$2"); shift 2 ;;
    --plain) plain=1; shift ;;
    --keep) keep=1; shift ;;
    --help|-h) usage; exit 0 ;;
    *) echo "fresh-root-check: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "fresh-root-check: needs root (debootstrap, chroot, mount)" >&2; exit 2; }
command -v debootstrap >/dev/null || { echo "fresh-root-check: debootstrap is not installed" >&2; exit 2; }

if [ -z "$mirror" ]; then
  # The host's own bookworm mirror, from a deb822 .sources file or a one-line list.
  mirror=$(awk '/^URIs:/ { uri = $2 } /^Suites:/ && / bookworm( |$)/ && uri { print uri; exit }' \
             /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' \
                                 /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true)
  mirror=${mirror:-http://deb.debian.org/debian}
fi

mkdir -p "$cache/logs"
stamp=$(date -u +%Y%m%dT%H%M%SZ)
# One pristine base root, made once: debootstrap's download and unpacking are most of the set-up.
base=$cache/base
exec 9>"$cache/lock"
flock 9
if [ ! -e "$base/.complete" ]; then
  echo "== debootstrap of a Debian 12 minbase root from $mirror into $base (once)"
  rm -rf --one-file-system "$base"
  debootstrap --variant=minbase bookworm "$base" "$mirror" >"$cache/logs/debootstrap.log" 2>&1 ||
    { tail -n 30 "$cache/logs/debootstrap.log"; echo "fresh-root-check: debootstrap failed" >&2; exit 1; }
  touch "$base/.complete"
fi
flock -u 9

root=$(mktemp -d "$cache/root.$stamp.XXXXXX")
mounted=()
cleanup() {
  local status=$? failed=0
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount --lazy "${mounted[i]}" || failed=1
  done
  if ((keep)); then
    echo "== root kept in $root"
  elif ((failed)) || grep -qF " $root/" /proc/self/mountinfo; then
    echo "fresh-root-check: something is still mounted under $root; left in place" >&2
  else
    rm -rf --one-file-system "$root"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

echo "== fresh root $root"
cp -a "$base/." "$root/"
rm -f "$root/.complete"
# The host's apt sources in place of debootstrap's (the host's mirrors are the only network this
# root gets), and its resolver.
rm -f "$root/etc/apt/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && cp "$f" "$root$f"
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
bind() {  # bind SOURCE TARGET_IN_ROOT [mount options...]
  local target=$root$2
  mkdir -p "$target"
  mount "${@:3}" "$1" "$target"
  mounted+=("$target")
}
# By default the root is a mount point of its own, as a machine's root is. A plain chroot's is not:
# there "/" cannot be made private by name, which the tests' private mount namespaces must cope with.
((plain)) || bind "$root" / --bind
bind proc /proc -t proc
bind /sys /sys --bind
bind /dev /dev --bind
bind /dev/pts /dev/pts --bind

echo "== cloning $repo at $commit into /root/qivra"
chmod 0700 "$root/root"
git clone --quiet --no-hardlinks "$repo" "$root/root/qivra"
git -C "$root/root/qivra" -c advice.detachedHead=false checkout --quiet "$(git -C "$repo" rev-parse "$commit")"
echo "   $(git -C "$root/root/qivra" log -1 --format='%h %s' | cut -c1-100)"

results=()
overall=0
run_in_root() {  # run_in_root COMMAND_LINE: runs it in the clone, logs it, records time and status
  local log=$cache/logs/$stamp-$((${#results[@]} + 1))-$(printf '%s' "$1" | tr -c 'A-Za-z0-9_.-' '_' | cut -c1-40).log
  local start status
  echo "== $1 in the fresh root (log: $log)"
  start=$(date +%s)
  set +e
  chroot "$root" /bin/sh -c "cd /root/qivra && exec env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM='${TERM:-xterm}' sh -c \"\$1\"" \
    sh "$1" </dev/null 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  set -e
  local took=$(($(date +%s) - start))
  results+=("$(printf '%-10s exit %d after %dm%02ds' "$1" "$status" $((took / 60)) $((took % 60)))")
  ((status == 0)) || overall=1
}
if ((${#commands[@]})); then
  for command in "${commands[@]}"; do run_in_root "$command"; done
else
  run_in_root ./demo.sh
  ((demo_only)) || run_in_root ./test.sh
fi

echo "== fresh Debian 12 root$( ((plain)) && echo ' (plain chroot)'), $(git -C "$root/root/qivra" rev-parse --short HEAD)"
printf '   %s\n' "${results[@]}"
exit "$overall"
