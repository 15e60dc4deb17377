#!/usr/bin/env bash
# Runs stages of ./test.sh (or any command) beside busy processes, as a loaded machine would:
# a test that passes here judges the product, not the machine's speed.
#
# usage: tools/busy.sh [-n N] [-c K] [STAGE...]
#        tools/busy.sh [-n N] [-c K] -- COMMAND [ARG...]
#   -n N     busy processes, each a shell spinning on one core (default: as many as the cores
#            the run may use)
#   -c K     pin the busy processes and the run to the first K cores (taskset -c 0-(K-1))
#   STAGE    stages of ./test.sh to run: tsan fuzz i386 i386rel rel asan (default: all of them)
#   COMMAND  run this instead of ./test.sh
# It closes with the run's time and exit status, and exits with that status. The busy
# processes end with it, however it ends (SIGINT, SIGTERM and SIGHUP end the run first).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; }
busy=""
cores=""
command=()
while (($#)); do
  case "$1" in
    -n) busy=${2:-}; shift 2 || shift ;;
    -c) cores=${2:-}; shift 2 || shift ;;
    -h|--help) usage; exit 0 ;;
    --) shift; command=("$@"); break ;;
    -*) echo "busy.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
    *) break ;;
  esac
done
number() { [[ $1 =~ ^[0-9]+$ ]]; }
if [ -n "$cores" ]; then
  number "$cores" && ((cores > 0 && cores <= $(nproc --all))) ||
    { echo "busy.sh: -c wants a number of cores from 1 to $(nproc --all)" >&2; exit 2; }
  pin=(taskset -c "0-$((cores - 1))")
else
  cores=$(nproc)
  pin=()
fi
[ -n "$busy" ] || busy=$cores
number "$busy" || { echo "busy.sh: -n wants a number of busy processes" >&2; exit 2; }
((${#command[@]})) || command=(./test.sh "$@")

# Each busy process and the run is a job of its own (job control on), so that the run's whole
# process group can be ended and nothing of it ignores SIGINT as a script's background job would.
set -m
pids=()
run=""
finish() {
  local status=$1
  trap - EXIT INT TERM HUP
  [ -z "$run" ] || kill -TERM -- "-$run" 2>/dev/null || true
  ((${#pids[@]} == 0)) || kill "${pids[@]}" 2>/dev/null || true
  [ -z "$run" ] || wait "$run" 2>/dev/null || true
  ((${#pids[@]} == 0)) || wait "${pids[@]}" 2>/dev/null || true
  exit "$status"
}
trap 'finish $?' EXIT
trap 'finish 130' INT
trap 'finish 143' TERM
trap 'finish 129' HUP
for ((i = 0; i < busy; i++)); do
  "${pin[@]}" sh -c 'while :; do :; done' "busy.sh-load-$$" &
  pids+=($!)
done
echo "== busy.sh: ${command[*]} beside $busy busy processes${pin:+, pinned to cores 0-$((cores - 1))}"
started=$SECONDS
"${pin[@]}" "${command[@]}" &
run=$!
status=0
wait "$run" || status=$?
run=""
took=$((SECONDS - started))
echo "== busy.sh: ${command[*]} beside $busy busy processes${pin:+ on $cores cores}: $((took / 60)) min $((took % 60)) s, exit status $status"
exit "$status"
