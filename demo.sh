#!/usr/bin/env bash
# Installs what is missing, builds, and runs the console runtime in a fresh storage directory,
# then shows the log it wrote. Then runs the runtime's USB tracker stack (USB manager and tracker
# object) against a simulated tracker in a umockdev testbed: hot-plug, connect, device
# operations, two seconds of gaze, unplug.
set -euo pipefail
cd "$(dirname "$0")"
./tools/setup-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target platform_runtime_console usb_gaze_demo

storage=$(mktemp -d /tmp/qivra-demo.XXXXXX)
echo "== console runtime, storage base $storage/"
# Two seconds of running, then ENTER stops it.
{ sleep 2; echo; } | ./build/release/platform_runtime_console "$storage/"
echo "== log files in the storage directory"
ls -l "$storage"/*/ 2>/dev/null || ls -l "$storage"
for f in "$storage"/*/pr_log0.txt; do
  [ -f "$f" ] && { echo "== $f"; cat "$f"; }
done

echo "== USB tracker stack on a simulated tracker (umockdev testbed)"
umockdev-wrapper ./build/release/tools/usb_gaze_demo/usb_gaze_demo --seconds 2
