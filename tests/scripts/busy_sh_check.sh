#!/bin/sh
# tools/busy.sh, the load tool: it runs its command beside the busy processes asked for, passes
# the command's exit status on, and leaves no busy process behind however it ends: when the
# command ends, and when it is stopped by SIGTERM or SIGHUP in the middle of the run (which ends
# the command too; SIGINT, which a script's background job ignores, cannot be sent here).
# Usage: busy_sh_check.sh SOURCE_DIR
set -eu
source=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "busy.sh check: $*" >&2; exit 1; }

# count_busy PID: the busy processes of the busy.sh of that process id still alive.
count_busy() { ps -eo args= | grep -c "busy[.]sh-load-$1\$" || true; }
# wait_until CONDITION: polls the shell condition for up to 30 s.
wait_until() {
  i=0
  until eval "$1"; do
    i=$((i + 1))
    [ "$i" -lt 300 ] || return 1
    sleep 0.1
  done
}

# The command sees the busy processes beside it, and its status comes back.
status=0
"$source/tools/busy.sh" -n 3 -- sh -c 'echo "$PPID" >"$1"; exit 5' sh "$scratch/pid" >"$scratch/out" 2>&1 || status=$?
[ "$status" -eq 5 ] || { cat "$scratch/out"; fail "the command's status 5 came back as $status"; }
grep -q "beside 3 busy processes: .*exit status 5" "$scratch/out" || { cat "$scratch/out"; fail "no closing line with the time and status"; }
[ "$(count_busy "$(cat "$scratch/pid")")" -eq 0 ] || fail "busy processes left after the command ended"

# Stopped in the middle of a run: the busy processes and the command end with it.
for signal in TERM HUP; do
  rm -f "$scratch/pid" "$scratch/command"
  "$source/tools/busy.sh" -n 2 -c 1 -- sh -c 'echo $$ >"$1"; echo "$PPID" >"$2"; sleep 300' sh \
    "$scratch/command" "$scratch/pid" >"$scratch/out" 2>&1 &
  busy=$!
  wait_until '[ -s "$scratch/pid" ] && [ -s "$scratch/command" ] && [ "$(count_busy "$busy")" -eq 2 ]' ||
    { cat "$scratch/out"; kill "$busy"; fail "the run with 2 busy processes did not start"; }
  command=$(cat "$scratch/command")
  kill -"$signal" "$busy"
  status=0
  wait "$busy" || status=$?
  [ "$status" -ne 0 ] || fail "stopped by SIG$signal, busy.sh exited 0"
  wait_until '[ "$(count_busy "$busy")" -eq 0 ]' || fail "busy processes left after SIG$signal"
  wait_until '! kill -0 "$command" 2>/dev/null' || { kill "$command"; fail "the command outlived SIG$signal"; }
done
echo "busy.sh check: ok"
