#!/bin/sh
# Installs a build tree into a scratch prefix and uses it as an application would: the installed
# files are exactly the deliverables (no simulator, test or benchmark), the versions agree, and
# examples/gaze_rates compiles against the installed library, found once through pkg-config and
# once through find_package, and gets gaze from the scripted runtime with that library; so does
# the README's C example, built by the README's own line, which also says why it fails where
# nothing serves its URL (and, as root, it is installed into /usr/local and run as the README
# says, in a mount namespace of its own); examples/gaze_head_pose, which made the README's
# figures of an older tracker beside its lumora service, builds through pkg-config and reports
# gaze from the scripted runtime; the service files are checked.
# Usage: install_check.sh BUILD_TREE SOURCE_DIR PRP_GAZE_SERVER C_COMPILER "EXTRA_FLAGS" IN_PRIVATE_MOUNTS
#        [SERVICE_USER]
# (EXTRA_FLAGS: what the build tree's own programs are compiled and linked with, its sanitizers;
# IN_PRIVATE_MOUNTS: the tree's way into a mount namespace of its own, which works in a plain
# chroot too; SERVICE_USER: the user the service files name, qivra by default.)
set -eu
tree=$1
source=$2
server=$3
cc=$4
flags=${5:-}
in_private_mounts=$6
service_user=${7:-qivra}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
fail() { echo "install check: $*" >&2; exit 1; }

cmake --install "$tree" --prefix "$prefix" >"$scratch/install.log" || { cat "$scratch/install.log"; fail "cmake --install failed"; }
pc=$(cd "$prefix" && find . -name qivra_lumora.pc | sed 's|^\./||')
[ -n "$pc" ] || fail "no qivra_lumora.pc installed"
libdir=${pc%/pkgconfig/qivra_lumora.pc}

header=$source/include/qivra/qivra.h
version_part() { sed -n "s/^#define QIVRA_API_VERSION_$1 \([0-9]*\)$/\1/p" "$header"; }
major=$(version_part MAJOR)
version=$major.$(version_part MINOR).$(version_part PATCH)

# Every installed path is a deliverable, and every deliverable is there.
(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort) >"$scratch/installed"
while read -r path; do
  case $path in
    sbin/platform_runtime | bin/platform_runtime_console | include/qivra/qivra.h) ;;
    lib/systemd/system/platform_runtime.service | lib/udev/rules.d/70-qivra-trackers.rules | lib/sysusers.d/qivra.conf) ;;
    lib/tmpfiles.d/qivra.conf) ;;
    "$libdir/libqivra_lumora.so" | "$libdir/libqivra_lumora.so.$major" | "$libdir/libqivra_lumora.so.$version") ;;
    "$libdir/pkgconfig/qivra_lumora.pc") ;;
    "$libdir"/cmake/qivra_lumora/qivra_lumora-config.cmake | "$libdir"/cmake/qivra_lumora/qivra_lumora-config-version.cmake) ;;
    "$libdir"/cmake/qivra_lumora/qivra_lumora-targets.cmake | "$libdir"/cmake/qivra_lumora/qivra_lumora-targets-*.cmake) ;;
    *) fail "installs what is no deliverable: $path" ;;
  esac
done <"$scratch/installed"
for path in sbin/platform_runtime bin/platform_runtime_console include/qivra/qivra.h \
            lib/systemd/system/platform_runtime.service lib/udev/rules.d/70-qivra-trackers.rules lib/sysusers.d/qivra.conf \
            lib/tmpfiles.d/qivra.conf \
            "$libdir/libqivra_lumora.so.$version" "$libdir/pkgconfig/qivra_lumora.pc" \
            "$libdir/cmake/qivra_lumora/qivra_lumora-config.cmake"; do
  grep -qxF "$path" "$scratch/installed" || fail "not installed: $path"
done
[ "$(readlink "$prefix/$libdir/libqivra_lumora.so")" = "libqivra_lumora.so.$major" ] ||
  fail "libqivra_lumora.so does not link to the soname libqivra_lumora.so.$major"
[ "$(readlink "$prefix/$libdir/libqivra_lumora.so.$major")" = "libqivra_lumora.so.$version" ] ||
  fail "libqivra_lumora.so.$major does not link to libqivra_lumora.so.$version"

# pkg-config, the way a Makefile finds the library.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
[ "$(pkg-config --modversion qivra_lumora)" = "$version" ] ||
  fail "pkg-config version $(pkg-config --modversion qivra_lumora) is not the header's $version"
# shellcheck disable=SC2086 # the flags are words
"$cc" $flags -std=c99 -pedantic -Wall -Wextra -Werror $(pkg-config --cflags qivra_lumora) \
  -pthread -o "$scratch/gaze_rates_pc" "$source/examples/gaze_rates/gaze_rates.c" \
  $(pkg-config --libs qivra_lumora) -Wl,-rpath,"$prefix/$libdir" || fail "gaze_rates does not build through pkg-config"
# shellcheck disable=SC2086 # the flags are words
"$cc" $flags -std=c99 -pedantic -Wall -Wextra -Werror -pthread $(pkg-config --cflags qivra_lumora) \
  -o "$scratch/gaze_head_pose" "$source/examples/gaze_head_pose/gaze_head_pose.c" \
  $(pkg-config --libs qivra_lumora) -Wl,-rpath,"$prefix/$libdir" || fail "gaze_head_pose does not build through pkg-config"

# find_package, the way a CMake project finds it.
cmake -S "$source/examples/gaze_rates" -B "$scratch/app" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags -Wall -Wextra -Werror" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$scratch/app.log" 2>&1 && cmake --build "$scratch/app" >>"$scratch/app.log" 2>&1 ||
  { cat "$scratch/app.log"; fail "gaze_rates does not build through find_package"; }

for app in "$scratch/gaze_rates_pc" "$scratch/app/gaze_rates"; do
  ldd "$app" | grep -q "libqivra_lumora.so.$major => $prefix/$libdir/" ||
    { ldd "$app"; fail "$app does not load the installed library"; }
  "$source/examples/gaze_rates/run_against_server.sh" "$server" "$app" ||
    fail "$app got no gaze from the scripted runtime"
done
# The README's C example, built and run the way the README says: through pkg-config against
# the installed library, against the scripted runtime (gaze, status 0), and against a URL nobody
# serves (the reason on standard error, a non-zero status). Its build line, "cc gaze.c ... && ./gaze
# URL", runs with this tree's compiler and flags and the scripted runtime's URL.
readme=$source/README.md
awk '/^```c$/ { on = 1; next } /^```$/ { on = 0 } on' "$readme" >"$scratch/gaze.c"
[ -s "$scratch/gaze.c" ] || fail "the README has no C example"
build_line=$(grep -m 1 '^ *cc gaze.c .* && ./gaze ' "$readme" | sed 's/^ *//')
[ -n "$build_line" ] || fail "the README does not say how to build its C example"
compile=${build_line%% && *}
readme_example() {  # readme_example URL: builds the example in $scratch/readme and runs it there
  mkdir -p "$scratch/readme"
  cp "$scratch/gaze.c" "$scratch/readme/"
  # shellcheck disable=SC2086 # the flags are words
  (cd "$scratch/readme" && eval "\"\$cc\" \$flags ${compile#cc }") || fail "the README's C example does not build: $compile"
  "$scratch/readme/gaze" "$1" >"$scratch/readme/out" 2>"$scratch/readme/err"
}
# The scripted runtime serves until the check ends (the trap stops it), and its URL is waited for
# as long as a loaded machine may take to start it: the check judges what the example does, not
# how fast the machine runs it.
"$server" --rate 200 --seconds 3600 >"$scratch/server.out" &
server_pid=$!
trap 'kill $server_pid 2>/dev/null; rm -rf "$scratch"' EXIT
for _ in $(seq 1 1200); do [ -s "$scratch/server.out" ] && break; sleep 0.05; done
url=$(head -n 1 "$scratch/server.out")
LD_LIBRARY_PATH="$prefix/$libdir" readme_example "$url" ||
  { cat "$scratch/readme/err"; fail "the README's C example failed against the scripted runtime"; }
grep -q '^[0-9]* us: ' "$scratch/readme/out" || fail "the README's C example printed no gaze"
nobody=qivra-prp://install-check-nobody-$$
if LD_LIBRARY_PATH="$prefix/$libdir" readme_example "$nobody"; then fail "the README's C example exits 0 where nothing serves $nobody"; fi
grep -q "^$nobody: ." "$scratch/readme/err" ||
  { cat "$scratch/readme/err"; fail "the README's C example does not say $nobody failed"; }
grep -q "Could not connect to \"$nobody\": no runtime serves that name" "$scratch/readme/err" ||
  { cat "$scratch/readme/err"; fail "the README's C example does not print the cause of $nobody's failure"; }

# Two seconds of its loop against the scripted runtime: gaze reported, the requests' thread
# joined and the device closed (status 0).
"$scratch/gaze_head_pose" "$url" --seconds 2 --request-every 0.5 >"$scratch/head_pose.out" 2>&1 ||
  { cat "$scratch/head_pose.out"; fail "gaze_head_pose failed against the scripted runtime"; }
grep -q '^gaze rows a second (seconds 2-2): .*, [1-9][0-9]* rows in all$' "$scratch/head_pose.out" ||
  { cat "$scratch/head_pose.out"; fail "gaze_head_pose got no gaze from the scripted runtime"; }

if [ "$(id -u)" != 0 ]; then
  echo "skipped part: the README's install into /usr/local: needs root for a mount namespace of its own"
elif ! why=$("$in_private_mounts" true 2>&1); then
  echo "skipped part: the README's install into /usr/local: no mount namespace of its own: $why"
else
  "$in_private_mounts" "$source/tests/install/usr_local_check.sh" "$tree" "$readme" "$scratch" "$url" "$cc" "$flags" ||
    fail "the README's install into /usr/local does not serve its C example"
fi

# The service files, with the tools that read them where the machine has them.
"$source/tests/install/service_files_check.sh" "$prefix" "$in_private_mounts" "$service_user" || fail "the service files do not check"
echo "install check: ok ($version under $prefix)"
