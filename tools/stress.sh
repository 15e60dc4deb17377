#!/usr/bin/env bash
# Runs the threaded suites under load: every suite up to 15 times (until one run fails), many
# suites at once, in the ThreadSanitizer and the AddressSanitizer+UBSan builds (the latter with
# the umockdev USB suites too). A test that passes here does not lean on the machine being idle.
#
# usage: tools/stress.sh [-j jobs] [-n repeats] [-R regex] [tsan] [asan]
#   -j jobs     suites run at once (default: the number of processors)
#   -n repeats  runs per suite (default 15)
#   -R regex    only the suites whose names match (default: every threaded suite)
#   tsan, asan  the builds to use (default: both); each is configured and built under build/
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
repeats=15
regex=""
builds=()
while (($#)); do
  case "$1" in
    -j) jobs=$2; shift 2 ;;
    -j[0-9]*) jobs=${1#-j}; shift ;;
    -n) repeats=$2; shift 2 ;;
    -n[0-9]*) repeats=${1#-n}; shift ;;
    -R) regex=$2; shift 2 ;;
    tsan|asan) builds+=("$1"); shift ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "stress.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
((${#builds[@]})) || builds=(tsan asan)

status=0
for b in "${builds[@]}"; do
  case "$b" in
    tsan) sanitize=thread; target=threaded_tests; labels=threaded ;;
    # The ASan build also runs the USB suites under umockdev, which TSan cannot watch.
    asan) sanitize=address,undefined; target=all; labels='threaded|umockdev' ;;
  esac
  echo "== $b: configure and build"
  cmake -S . -B "build/$b" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQIVRA_SANITIZE="$sanitize" \
    -DQIVRA_WERROR=ON >/dev/null
  cmake --build "build/$b" -j "$jobs" --target "$target"
  echo "== $b: threaded suites, up to $repeats runs each, $jobs at once"
  args=(-L "$labels" --repeat "until-fail:$repeats" -j "$jobs" --timeout 900 --output-on-failure)
  [ -z "$regex" ] || args+=(-R "$regex")
  if ! TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir "build/$b" "${args[@]}"; then
    status=1
  fi
done
exit $status
