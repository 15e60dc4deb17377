#!/usr/bin/env bash
# Closes a test run with what it did not check: every GoogleTest case that was skipped in the
# last CTest run of each build tree given, with the reason its GTEST_SKIP gave, then the count
# of cases that passed, failed and were skipped over all those runs (a case that runs in two
# trees counts twice).
# Usage: test-summary.sh BUILD_TREE...
set -euo pipefail
totals=$(mktemp)
trap 'rm -f "$totals"' EXIT
echo "== GoogleTest cases skipped (build tree, case, reason)"
for tree in "$@"; do
  log=$tree/Testing/Temporary/LastTest.log
  [ -f "$log" ] || continue
  awk -v tree="$(basename "$tree")" -v totals="$totals" '
    /^\[       OK \] .* \([0-9]+ ms\)$/ { passed++ }
    /^\[  FAILED  \] .* \([0-9]+ ms\)$/ { failed++ }
    /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ { skipped++; printf "  %-5s %s: %s\n", tree, $4, reason; reason = "" }
    # GTEST_SKIP prints "file:line: Skipped", then its message (possibly after a blank line).
    want && NF { reason = $0; want = 0 }
    /: Skipped$/ { want = 1; reason = "(no reason given)" }
    END { printf "%d %d %d\n", passed, failed, skipped >> totals }' "$log"
done
awk '{ p += $1; f += $2; s += $3 } END {
  if (s == 0) print "  none"
  printf "cases: %d passed, %d failed, %d skipped\n", p, f, s }' "$totals"
