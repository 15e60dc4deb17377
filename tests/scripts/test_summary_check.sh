#!/bin/sh
# The closing summary of a test run (tools/test-summary.sh) read over a fixture tree's CTest log
# (summary_fixture/): a failed case is named with its failed assertion and the values GoogleTest
# printed for it (expected and actual, the forms of EXPECT_EQ, EXPECT_TRUE, EXPECT_LE,
# EXPECT_NEAR, a text with its diff, FAIL()); a program killed
# by its time-out is named with the case it was running and every case it never reached (its own
# list, by the command the log names), and counts among the tests not run in part; a program
# that failed after its cases (a sanitizer's report at exit) is named with the report's first
# line; a program that ended itself early is named with what it said last; a skipped case keeps
# its reason; the count holds the cases not reached.
# Usage: test_summary_check.sh SOURCE_DIR
set -eu
source=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { cat "$scratch/out"; echo "test-summary check: $*" >&2; exit 1; }

# The fixture's test programs: one script that lists the cases of the program its first argument
# names, as GoogleTest's --gtest_list_tests does (a parameterized case with its comment).
tree=$scratch/i386
mkdir -p "$tree/Testing/Temporary"
cat >"$scratch/program" <<'PROGRAM'
#!/bin/sh
[ "${2:-}" = --gtest_list_tests ] || exit 1
case $1 in
  slow) printf 'Slow.\n  First\n  Second\n  Third\nEach/Slow.\n  Row/0  # GetParam() = 4\n' ;;
  api) printf 'Api.\n  Passes\n  Breaks\n' ;;
  hung) printf 'Hung.\n  First\n  Second\n  Third\n' ;;
  *) exit 1 ;;
esac
PROGRAM
chmod +x "$scratch/program"
for f in LastTest.log CTestTestfile.cmake; do
  sed -e "s|@PROGRAM@|$scratch/program|g" -e "s|@TREE@|$tree|g" "$source/tests/scripts/summary_fixture/$f" >"$scratch/$f"
done
mv "$scratch/LastTest.log" "$tree/Testing/Temporary/"
mv "$scratch/CTestTestfile.cmake" "$tree/"

"$source/tools/test-summary.sh" "$tree" >"$scratch/out" 2>&1 || fail "the summary ended with status $?"
has() { grep -qxF "$1" "$scratch/out" || fail "$2"; }
# A failed case: its assertion with the values GoogleTest printed for it, on one line, without
# the case's own message (which may be a program's whole output) or a diff of two texts.
while IFS='|' read -r case said; do
  has "  i386  $case: $said" "the failed case $case is not named with its assertion and values"
done <<'FAILURES'
api_test Api.Breaks|api_test.cpp:42: Expected equality of these values: qivra_device_create(api, url, &device) (Which is: 6), QIVRA_ERROR_NO_ERROR
checks_test Checks.Equality|checks_test.cpp:10: Expected equality of these values: got (Which is: 3), want (Which is: 4)
checks_test Checks.Truth|checks_test.cpp:20: Value of: client->wait_for_output("reconnected", wait_limit), Actual: false, Expected: true
checks_test Checks.Order|checks_test.cpp:30: Expected: (records) <= (made + 2), actual: 2402 vs 2321
checks_test Checks.Near|checks_test.cpp:40: The difference between age_ms and 1000.0 is 250, which exceeds 100.0, where age_ms evaluates to 1250, 1000.0 evaluates to 1000, and 100.0 evaluates to 100.
checks_test Checks.Text|checks_test.cpp:50: Expected equality of these values: line (Which is: "[E] clock read failed"), "[I] Device removed"
checks_test Checks.Gives|checks_test.cpp:60: Failed: the runtime ended before serving: exit status 3
FAILURES
has "  i386  slow_test Slow.Second: killed by its time-out of 120 s while it ran" \
  "the case the time-out killed is not named"
has "  i386  slow_test: killed by its time-out of 120 s; 2 of 4 cases not reached, each listed above" \
  "the killed program is not named with the cases it did not reach"
has "  i386  slow_test: part not run: killed by its time-out of 120 s: 2 of 4 cases not reached: Slow.Third, Each/Slow.Row/0" \
  "the killed program is not among the tests not run"
has "  i386  freed_test: failed: ==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x6210000 at pc 0x55e9 bp 0x7fa1 sp 0x7fa0" \
  "the program that failed after its cases is not named with its sanitizer's report"
has "  i386  hung_test Hung.Second: ended after 60.12 s before its cases were done (deadlock: \"two calls on one device\" did not end within 60000 ms) while it ran" \
  "the program that ended itself early is not named with what it said last"
has "  i386  Quiet.Skips: no rig here" "the skipped case lost its reason"
has "cases: 5 passed, 9 failed, 1 skipped, 3 not reached" "the count is not the fixture's"
grep -qx "  none" "$scratch/out" && fail "a section says none"
# --ran counts the tests that ran, killed or failed alike.
[ "$("$source/tools/test-summary.sh" --ran "$tree")" = 6 ] || fail "--ran does not count the 6 tests that ran"

# What it cannot read it refuses, naming it, rather than close a run with a clean summary of
# nothing: a tree that is not there, a tree with no CTest log, no tree at all, an unknown option.
# --help says how to use it and summarises nothing.
mkdir "$scratch/never-tested"
while IFS='|' read -r args said; do
  # shellcheck disable=SC2086 # the arguments are words
  if (cd "$scratch" && "$source/tools/test-summary.sh" $args) >"$scratch/out" 2>&1; then
    fail "'test-summary.sh $args' ended with status 0"
  fi
  grep -qF "$said" "$scratch/out" || fail "'test-summary.sh $args' does not say \"$said\""
  if grep -q "^== \|^cases: " "$scratch/out"; then fail "'test-summary.sh $args' printed a summary"; fi
done <<'CASES'
no-such-tree|no-such-tree
i386 no-such-tree|no-such-tree
never-tested|never-tested
--ran no-such-tree|no-such-tree
|usage:
--ran|usage:
--verbose i386|usage:
CASES
"$source/tools/test-summary.sh" --help >"$scratch/out" 2>&1 || fail "--help ended with status $?"
grep -q "^usage: " "$scratch/out" || fail "--help does not say how to use it"
if grep -q "^== \|^cases: " "$scratch/out"; then fail "--help printed a summary"; fi
# A tree whose stage ran no test has no log to read: --ran counts 0 there, as test.sh asks.
[ "$("$source/tools/test-summary.sh" --ran "$scratch/never-tested")" = 0 ] || fail "--ran does not count 0 in a tree never tested"
echo "test-summary check: ok"
