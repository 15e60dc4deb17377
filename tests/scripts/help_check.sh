#!/bin/sh
# Every program of bench/, tools/ and examples/ answers --help with its usage and status 0, and
# does nothing else: no benchmark runs, no device is opened. What a program printed is the
# verdict, never how long it took; the time limit only ends a program that hangs.
# Usage: help_check.sh PROGRAM...
set -u
failed=0
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for program in "$@"; do
  name=$(basename "$program")
  status=0
  timeout --kill-after=5 300 "$program" --help </dev/null >"$out" 2>&1 || status=$?
  why=""
  if [ "$status" -ne 0 ]; then
    why="exit status $status"
  elif ! head -n 1 "$out" | grep -q "^usage: "; then
    why="its first line is no usage line"
  elif grep -Eq "floor .* subject .* ratio|Iterations|records/s|ns/op" "$out"; then
    why="it measured something"
  fi
  if [ -n "$why" ]; then
    echo "$name --help: $why:"
    head -n 5 "$out"
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1
echo "help check: ok ($# programs)"
