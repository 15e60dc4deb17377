#!/bin/sh
# log_flood against a scripted runtime (prp_gaze_server) that serves its two phases: exit
# status 0 (the control); against one that goes away in the first phase: the witness has lost
# the device for good, and log_flood says so, runs no phase after it and exits non-zero.
# Usage: log_flood_check.sh LOG_FLOOD PRP_GAZE_SERVER
set -eu
flood=$1
server=$2
scratch=$(mktemp -d)
server_pid=""
trap '[ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null; rm -rf "$scratch"' EXIT
fail() { cat "$scratch/out" 2>/dev/null; echo "log_flood check: $*" >&2; exit 1; }

# wait_for CONDITION WHAT: polls the shell condition every 0.1 s for up to 60 s; fails saying
# WHAT did not happen.
wait_for() {
  i=0
  until eval "$1"; do
    i=$((i + 1))
    [ "$i" -lt 600 ] || fail "$2"
    sleep 0.1
  done
}

# goes: "-" (the runtime serves to the end) or "away" (it ends once the witness reads); then
# log_flood's exit status (0 or "fails").
while read -r goes status; do
  rm -f "$scratch/out" "$scratch/server"
  "$server" --name "log-flood-check-$$" --rate 200 >"$scratch/server" 2>&1 &
  server_pid=$!
  wait_for 'grep -qs "^qivra-prp://" "$scratch/server"' "the scripted runtime printed no URL"
  url=$(grep -m 1 "^qivra-prp://" "$scratch/server")
  # Phases of 2 s each, so the runtime goes well inside the first.
  "$flood" --retrievers 0 --seconds 2 --rate 200 "$url" >"$scratch/out" 2>&1 &
  flood_pid=$!
  if [ "$goes" = away ]; then
    sleep 1
    kill "$server_pid"
    wait "$server_pid" || true
    server_pid=""
  fi
  got=0
  wait "$flood_pid" || got=$?
  if [ "$status" = fails ]; then
    [ "$got" -ne 0 ] || fail "exits 0 after its witness lost the device"
    grep -q "the witness lost the device" "$scratch/out" || fail "does not say that its witness lost the device"
    ! grep -q "^flood" "$scratch/out" || fail "runs a phase after its witness lost the device"
  else
    [ "$got" -eq "$status" ] || fail "exits $got against a runtime that served the whole run"
    grep -q "^flood" "$scratch/out" || fail "ran no second phase against a runtime that served the whole run"
  fi
  if [ -n "$server_pid" ]; then
    kill "$server_pid"
    wait "$server_pid" || true
    server_pid=""
  fi
done <<'CASES'
- 0
away fails
CASES
echo "log_flood check: ok"
