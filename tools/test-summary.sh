#!/usr/bin/env bash
# Closes a test run with what it did not check, from the last CTest run of each build tree given:
# every GoogleTest case that was skipped, with the reason its GTEST_SKIP gave; every test that did
# not run at all and every part of a test that the test left out, with the reasons; then the count
# of cases that passed, failed and were skipped over all those runs (a case that runs in two trees
# counts twice).
# A script test says so itself, as CTest's log says "Test Passed." of a test it skipped: one that
# does not run at all prints a line "skipped: REASON" (and ends with its SKIP_RETURN_CODE), one
# that leaves out part of itself a line "skipped part: WHAT: REASON"; a GoogleTest case that leaves
# out part of itself prints the latter too. A test program all of whose cases were skipped did
# not run at all either.
# Usage: test-summary.sh BUILD_TREE...
#        test-summary.sh --ran BUILD_TREE   prints how many of the tree's tests ran (not skipped whole)
set -euo pipefail

# read_log TREE MODE: reads the tree's last CTest log. MODE "ran" prints the count of tests that
# ran; MODE "summary" prints the skipped cases, appends the tests skipped whole or in part to
# $parts and the counts of cases to $totals.
read_log() {
  local log=$1/Testing/Temporary/LastTest.log
  if [ ! -f "$log" ]; then
    [ "$2" = ran ] && echo 0
    return 0
  fi
  awk -v tree="$(basename "$1")" -v mode="$2" -v totals="${totals:-}" -v parts="${parts:-}" '
    function note(text) { if (mode == "summary") printf "  %-5s %s: %s\n", tree, test, text >> parts }
    # A test ends: it ran unless it said it skipped itself, or every case it has was skipped.
    function end_test() {
      if (test == "") return
      if (said != "") note("not run: " said)
      else if (cases_skipped && !cases_ran) note("not run: every case skipped, each listed above")
      else ran++
      test = ""; said = ""; cases_skipped = 0; cases_ran = 0
    }
    /^[0-9]+\/[0-9]+ Testing: / { end_test(); test = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", test); next }
    /^<end of output>$/ { end_test(); next }
    /^skipped: / { said = $0; sub(/^skipped: /, "", said) }
    /^skipped part: / { part = $0; sub(/^skipped part: /, "", part); note("part not run: " part) }
    /^\[       OK \] .* \([0-9]+ ms\)$/ { passed++; cases_ran++ }
    /^\[  FAILED  \] .* \([0-9]+ ms\)$/ { failed++; cases_ran++ }
    /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
      skipped++; cases_skipped++
      if (mode == "summary") printf "  %-5s %s: %s\n", tree, $4, reason
      reason = ""
    }
    # GTEST_SKIP prints "file:line: Skipped", then its message (possibly after a blank line).
    want && NF { reason = $0; want = 0 }
    /: Skipped$/ { want = 1; reason = "(no reason given)" }
    END {
      end_test()
      if (mode == "ran") print ran + 0
      else printf "%d %d %d\n", passed, failed, skipped >> totals
    }' "$log"
}

if [ "${1:-}" = --ran ]; then
  read_log "$2" ran
  exit 0
fi

totals=$(mktemp)
parts=$(mktemp)
trap 'rm -f "$totals" "$parts"' EXIT
echo "== GoogleTest cases skipped (build tree, case, reason)"
for tree in "$@"; do read_log "$tree" summary; done
awk '{ s += $3 } END { if (s == 0) print "  none" }' "$totals"
echo "== Tests not run, whole or in part (build tree, test, what was not run and why)"
if [ -s "$parts" ]; then cat "$parts"; else echo "  none"; fi
awk '{ p += $1; f += $2; s += $3 } END { printf "cases: %d passed, %d failed, %d skipped\n", p, f, s }' "$totals"
