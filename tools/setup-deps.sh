#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing. The 32-bit
# client tree needs the multilib compiler with its i386 sanitizer runtimes, GoogleTest's sources
# (built in that tree) and, where the kernel runs no 32-bit program, qemu's user-mode emulator.
# systemd and udev give the install check the tools that read the service files (no daemon of
# theirs is started).
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libudev-dev libflatbuffers-dev flatbuffers-compiler umockdev libumockdev-dev
          clang libclang-rt-14-dev
          g++-multilib lib32asan8 lib32ubsan1 googletest qemu-user
          systemd udev)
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
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
