#!/usr/bin/env bash
# Closes a test run with what failed and what it did not check, from the last CTest run of each
# build tree given: every GoogleTest case that failed, with its failed assertion and the values
# GoogleTest printed for it (expected and actual), on one line; every
# test program that ended before its cases were done (killed by its time-out, or a crash), with
# the case it was running and the cases it never reached; every other failed test, with the first
# line of a sanitizer's report or its last line; every case that was skipped, with the reason its
# GTEST_SKIP gave; every test that did not run at all and every part of a test that the test left
# out, with the reasons; then the count of cases that passed, failed, were skipped and were not
# reached over all those runs (a case that runs in two trees counts twice).
# A script test says so itself, as CTest's log says "Test Passed." of a test it skipped: one that
# does not run at all prints a line "skipped: REASON" (and ends with its SKIP_RETURN_CODE), one
# that leaves out part of itself a line "skipped part: WHAT: REASON"; a GoogleTest case that leaves
# out part of itself prints the latter too. A test program all of whose cases were skipped did
# not run at all either.
# The cases a program never reached are those its own list (--gtest_list_tests, run by the command
# the log names) has beyond the ones it started; CTest's log does not say that a test was killed
# by its time-out, so a program that ended early is said to be when it ran for its TIMEOUT.
# Usage: test-summary.sh BUILD_TREE...
#        test-summary.sh --ran BUILD_TREE   prints how many of the tree's tests ran (not skipped whole)
# A tree that is not there, or (for the summary) has no CTest log, is refused with status 2.
set -euo pipefail

# time_outs TREE: each test's name and TIMEOUT property, one "NAME SECONDS" a line.
time_outs() {
  find "$1" -name CTestTestfile.cmake -exec sed -n \
    's/^set_tests_properties(\[=\[\([^]]*\)\]=\] PROPERTIES .* TIMEOUT "\([0-9.]*\)".*/\1 \2/p' {} + 2>/dev/null || true
}

# read_log TREE MODE: reads the tree's last CTest log. MODE "ran" prints the count of tests that
# ran; MODE "summary" prints the skipped cases, appends the failures to $failures, the tests
# skipped whole or in part to $parts and the counts of cases to $totals.
read_log() {
  local log=$1/Testing/Temporary/LastTest.log
  if [ ! -f "$log" ]; then
    [ "$2" = ran ] && echo 0
    return 0
  fi
  local limits
  limits=$(mktemp)
  time_outs "$1" >"$limits"
  awk -v tree="$(basename "$1")" -v mode="$2" -v totals="${totals:-}" -v parts="${parts:-}" \
      -v failures="${failures:-}" -v limits="$limits" '
    BEGIN { while ((getline line < limits) > 0) { split(line, f, " "); limit[f[1]] = f[2] } }
    function note(text) { if (mode == "summary") printf "  %-5s %s: %s\n", tree, test, text >> parts }
    function fail(text) { if (mode == "summary") printf "  %-5s %s\n", tree, text >> failures }
    function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
    # Adds a line of the current failure to its summary, after SEP ("": a value, in brackets); a
    # summary grown past 400 characters ends there, with " ...".
    function add_fail(text, sep) {
      first_line[current] = first_line[current] (sep == "" ? " (" text ")" : sep text)
      if (length(first_line[current]) > 400) {
        first_line[current] = substr(first_line[current], 1, 400) " ..."
        want_fail = 0
      }
    }
    # The cases the test program lists, in its order, into listed[1..n]; n.
    function list_cases(   cmd, line, suite, n) {
      n = 0
      if (command == "") return 0
      cmd = "timeout 300 " command " --gtest_list_tests 2>/dev/null"
      while ((cmd | getline line) > 0) {
        sub(/  #.*/, "", line)
        if (line ~ /^[^ ]/) suite = trim(line)
        else if (trim(line) != "") listed[++n] = suite trim(line)
      }
      close(cmd)
      return n
    }
    # A test ends: it ran unless it said it skipped itself, or every case it has was skipped. A
    # failed one names its failed cases, and a program that ended before its cases were done
    # names the cases it did not reach.
    function end_test(   i, n, missing, count, why, cut) {
      if (test == "") return
      if (said != "") note("not run: " said)
      else if (cases_skipped && !cases_ran) note("not run: every case skipped, each listed above")
      else ran++
      if (status == "Failed") {
        for (i = 1; i <= failed_n; i++) fail(test " " failed_case[i] ": " first_line[failed_case[i]])
        if (declared > 0 && !finished) {
          why = (test in limit && seconds + 1 >= limit[test]) ? "killed by its time-out of " limit[test] " s" \
                : "ended after " seconds " s before its cases were done"
          # What the program said last, when not a GoogleTest line: a harness that ends the
          # program at once names the case and why ("deadlock: ... did not end within ...").
          if (report != "") why = why " (" report ")"
          else if (last != "" && last !~ /^\[/) why = why " (" trim(last) ")"
          if (running != "") { failed++; fail(test " " running ": " why " while it ran") }
          n = list_cases(); missing = ""; count = 0
          for (i = 1; i <= n; i++) if (!(listed[i] in started)) { count++; missing = missing (count > 1 ? ", " : "") listed[i] }
          if (n == 0) count = declared - started_n
          not_reached += count
          cut = count " of " declared " cases not reached"
          fail(test ": " why "; " cut (missing != "" ? ", each listed above" : ""))
          note("part not run: " why ": " cut (missing != "" ? ": " missing : ""))
        } else if (failed_n == 0)
          fail(test ": failed: " (report != "" ? report : last == "" ? "(no output)" : last))
      }
      test = ""; said = ""; cases_skipped = 0; cases_ran = 0; status = ""; command = ""; seconds = 0
      declared = 0; finished = 0; running = ""; report = ""; last = ""; failed_n = 0; started_n = 0
      current = ""; want_fail = 0; output = 0
      split("", started); split("", first_line); split("", failed_case); split("", listed)
    }
    /^[0-9]+\/[0-9]+ Testing: / { end_test(); test = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", test); next }
    test != "" && !output && /^Command: / { command = substr($0, 10); next }
    test != "" && !output && /^Output:$/ { output = 1; next }
    /^<end of output>$/ { output = 0; next }
    test != "" && !output && /^Test time = / { seconds = $4 + 0; next }
    test != "" && !output && /^Test (Passed|Failed)\.$/ { status = $2; sub(/\.$/, "", status); end_test(); next }
    !output { next }
    /^-+$/ && !last { next }
    NF { last = $0 }
    /^skipped: / { said = $0; sub(/^skipped: /, "", said) }
    /^skipped part: / { part = $0; sub(/^skipped part: /, "", part); note("part not run: " part) }
    /^\[==========\] Running [0-9]+ tests? from / { declared = $3 + 0 }
    /^\[==========\] [0-9]+ tests? from .* ran\./ { finished = 1 }
    /^\[ RUN      \] / { current = $4; running = current; started[current] = 1; started_n++ }
    /^\[       OK \] .* \([0-9]+ ms\)$/ { passed++; cases_ran++; running = "" }
    /^\[  FAILED  \] .* \([0-9]+ ms\)$/ {
      failed++; cases_ran++; running = ""
      name = $4; sub(/,$/, "", name)  # a parameterized case: "Name/0, where GetParam() = ..."
      failed_case[++failed_n] = name
      if (!(name in first_line)) first_line[name] = "(no failure line)"
    }
    /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
      skipped++; cases_skipped++; running = ""
      if (mode == "summary") printf "  %-5s %s: %s\n", tree, $4, reason
      reason = ""
    }
    # GoogleTest prints "file:line: Failure", then the assertion: its first line, then its
    # operands with their values on lines of their own ("  got", "    Which is: 3", "  Actual:
    # false", "Expected: true", "a evaluates to 4,"), then the message of the case; a diff of two
    # texts follows "With diff:". The assertion with its values, on one line, says what failed;
    # for FAIL() ("Failed") the message is what says it, its first line.
    want_fail == 3 { if (NF) add_fail(trim($0), ": "); want_fail = 0 }
    want_fail == 2 {
      fl = trim($0)
      if (NF && ($0 ~ /^[ \t]/ || fl ~ /^(Expected|Actual|Which is|Value of):/ || fl ~ / evaluates to /) && fl !~ /^With diff:/)
        add_fail(fl, fl ~ /^Which is: / ? "" : first_line[current] ~ /(:|,| where| and)$/ ? " " : ", ")
      else want_fail = 0
    }
    want_fail == 1 && NF {
      first_line[current] = first_line[current] trim($0)
      want_fail = trim($0) == "Failed" ? 3 : 2
    }
    /: Failure$/ && current != "" && !(current in first_line) {
      loc = $1; sub(/.*\//, "", loc); first_line[current] = loc " "; want_fail = 1
    }
    report == "" && (/^==[0-9]+== ?ERROR: / || /^WARNING: ThreadSanitizer: / || / runtime error: /) { report = trim($0) }
    # GTEST_SKIP prints "file:line: Skipped", then its message (possibly after a blank line).
    want && NF { reason = $0; want = 0 }
    /: Skipped$/ { want = 1; reason = "(no reason given)" }
    END {
      end_test()
      if (mode == "ran") print ran + 0
      else printf "%d %d %d %d\n", passed, failed, skipped, not_reached >> totals
    }' "$log"
  rm -f "$limits"
}

usage() {
  echo "usage: test-summary.sh BUILD_TREE...   what the last CTest run of each tree failed, skipped and left out"
  echo "       test-summary.sh --ran BUILD_TREE how many of the tree's tests ran (0 when it has no CTest log)"
}
# refuse WHY: a summary of what was not read would read as a clean run.
refuse() {
  echo "test-summary.sh: $1" >&2
  usage >&2
  exit 2
}
case ${1:-} in
  --help | -h) usage; exit 0 ;;
  --ran)
    [ $# = 2 ] || refuse "--ran takes one build tree"
    [ -d "$2" ] || refuse "no build tree '$2'"
    read_log "$2" ran
    exit 0 ;;
esac
[ $# -gt 0 ] || refuse "no build tree given"
for tree in "$@"; do
  case $tree in -*) refuse "unknown option '$tree'" ;; esac
  [ -d "$tree" ] || refuse "no build tree '$tree'"
  [ -f "$tree/Testing/Temporary/LastTest.log" ] || refuse "no CTest log in '$tree' (its tests never ran)"
done

totals=$(mktemp)
parts=$(mktemp)
failures=$(mktemp)
trap 'rm -f "$totals" "$parts" "$failures"' EXIT
echo "== GoogleTest cases skipped (build tree, case, reason)"
for tree in "$@"; do read_log "$tree" summary; done
awk '{ s += $3 } END { if (s == 0) print "  none" }' "$totals"
echo "== Tests not run, whole or in part (build tree, test, what was not run and why)"
if [ -s "$parts" ]; then cat "$parts"; else echo "  none"; fi
echo "== Failed (build tree, test, case: its failed assertion with the values, or what ended it)"
if [ -s "$failures" ]; then cat "$failures"; else echo "  none"; fi
awk '{ p += $1; f += $2; s += $3; n += $4 }
     END { printf "cases: %d passed, %d failed, %d skipped, %d not reached\n", p, f, s, n }' "$totals"
