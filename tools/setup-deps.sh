#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing for what is asked:
#   --demo   what ./demo.sh and the README's commands use: the release build (its configure step
#            also finds GoogleTest and Google Benchmark), the umockdev testbed of the simulated
#            trackers, pgrep, and make with pkg-config for an application built the README's way
#            (CMake's default generator is make);
#   --test   (the default) that and what only ./test.sh uses: clang with its libFuzzer runtime for
#            the fuzz targets; the multilib compiler with its i386 sanitizer runtimes and
#            GoogleTest's sources (built in the 32-bit tree) and, where the kernel runs no 32-bit
#            program, qemu's user-mode emulator; systemd and udev for the tools that read the
#            service files in the install check (no daemon of theirs is started).
set -euo pipefail
usage() { sed -n '2,11s/^# \{0,1\}//p' "$0"; }
demo=(cmake ninja-build make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
      libudev-dev libflatbuffers-dev flatbuffers-compiler umockdev libumockdev-dev procps)
test_only=(clang libclang-rt-14-dev
           g++-multilib lib32asan8 lib32ubsan1 googletest qemu-user
           systemd udev)
case ${1:---test} in
  --demo) packages=("${demo[@]}") ;;
  --test) packages=("${demo[@]}" "${test_only[@]}") ;;
  --help|-h) echo "Usage: tools/setup-deps.sh [--demo|--test]"; usage; exit 0 ;;
  *) echo "setup-deps: unknown argument '$1' (see --help)" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "need root to install missing packages: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # A freshly booted machine often runs its own package updates first: wait for their lock
  # rather than failing at once with "Could not get lock".
  lock_wait=(-o DPkg::Lock::Timeout=600)
  apt-get "${lock_wait[@]}" update -qq
  apt-get "${lock_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
