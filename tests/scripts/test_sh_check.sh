#!/bin/sh
# ./test.sh's own control flow, with cmake, ctest and the package check stubbed: a stage that
# fails leaves the later stages to run, the run still closes with the summary of the trees whose
# tests ran and each stage's result, and exits non-zero; a run whose stages all pass exits 0. The
# summary names every skipped case, every test not run and every part of a test not run, each with
# its reason, and a stage none of whose tests ran says so.
# Usage: test_sh_check.sh SOURCE_DIR
set -eu
source=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "test.sh check: $*" >&2; exit 1; }

# A copy of the scripts in a tree of their own, and stubs of what they call. The cmake stub fails
# the configure or build of the tree named in $FAIL_TREE. The ctest stub leaves a CTest log as CTest
# writes it: a test program with one skipped case and one passed, a script test that skipped itself
# whole and one that skipped a part of itself; in the tree named in $NOTHING_TREE only the skipped
# case and the script test that skipped itself whole, so none of its tests ran.
mkdir -p "$scratch/src/tools" "$scratch/bin"
cp "$source/test.sh" "$scratch/src/"
cp "$source/tools/test-summary.sh" "$scratch/src/tools/"
printf '#!/bin/sh\nexit 0\n' >"$scratch/src/tools/setup-deps.sh"
cat >"$scratch/bin/cmake" <<'STUB'
#!/bin/sh
for a in "$@"; do
  case $a in build/*) [ "${a#build/}" = "${FAIL_TREE:-}" ] && { echo "stub cmake: $a fails" >&2; exit 1; } ;; esac
done
exit 0
STUB
cat >"$scratch/bin/ctest" <<'STUB'
#!/bin/sh
while [ "$1" != --test-dir ]; do shift; done
mkdir -p "$2/Testing/Temporary"
test_output() {  # test_output N NAME: the lines before a test's output
  printf -- '----------------------------------------------------------\n%s/3 Testing: %s\n%s/3 Test: %s\n' "$1" "$2" "$1" "$2"
  printf 'Command: "%s"\nOutput:\n----------------------------------------------------------\n' "$2"
}
test_end() { printf '<end of output>\nTest time =   0.01 sec\n----------------------------------------------------------\nTest Passed.\n'; }
{
  test_output 1 unit_test
  printf 'case.cpp:1: Skipped\nno rig in %s\n[  SKIPPED ] Suite.Case (0 ms)\n' "$2"
  [ "${2#build/}" = "${NOTHING_TREE:-}" ] || printf '[       OK ] Suite.Other (1 ms)\n'
  test_end
  test_output 2 script_check
  printf 'looked for the tool\nskipped: no tool in %s\n' "$2"
  test_end
  if [ "${2#build/}" != "${NOTHING_TREE:-}" ]; then
    test_output 3 partial_check
    printf 'skipped part: the half: no rig in %s\nthe other half: ok\n' "$2"
    test_end
  fi
} >"$2/Testing/Temporary/LastTest.log"
STUB
chmod +x "$scratch/src/test.sh" "$scratch/src/tools/"*.sh "$scratch/bin/"*

# run FAIL_TREE NOTHING_TREE: runs the copy with that tree's build failing and none of the other
# tree's tests running ("" for none); leaves its output in $scratch/out and its exit status in
# $status.
run() {
  rm -rf "$scratch/src/build"
  status=0
  (cd "$scratch/src" && PATH="$scratch/bin:$PATH" FAIL_TREE=$1 NOTHING_TREE=$2 ./test.sh) >"$scratch/out" 2>&1 || status=$?
}
has() { grep -qxF "$1" "$scratch/out" || { cat "$scratch/out"; fail "$2"; }; }

# Whatever stages test.sh has, each tree whose tests ran gives one passed and one skipped case.
# check FAILED_TREE NOTHING_TREE: the output names that tree's stage failed ("" for none), the
# other's passed with nothing run ("" for none) and every other stage passed, and the summary holds
# each passed tree's skipped case, its test not run and its part of a test not run, and counts
# exactly those trees' cases.
check() {
  passed=$(grep -c '^  [a-z0-9_]*: passed$' "$scratch/out" || true)
  [ "$passed" -gt 0 ] || { cat "$scratch/out"; fail "no stage passed"; }
  nothing=0
  if [ -n "$2" ]; then
    has "  $2: passed, nothing run" "the $2 stage, none of whose tests ran, is not said to have run nothing"
    nothing=1
  fi
  grep -qF "cases: $passed passed, 0 failed, $((passed + nothing)) skipped" "$scratch/out" ||
    { cat "$scratch/out"; fail "the summary does not count the $((passed + nothing)) trees whose tests ran"; }
  for tree in $(sed -n 's/^  \([a-z0-9_]*\): passed\(, nothing run\)\{0,1\}$/\1/p' "$scratch/out"); do
    padded=$(printf '%-5s' "$tree")
    has "  $padded Suite.Case: no rig in build/$tree" "the summary lacks $tree's skipped case"
    has "  $padded script_check: not run: no tool in build/$tree" "the summary lacks $tree's script test not run"
    if [ "$tree" = "$2" ]; then
      has "  $padded unit_test: not run: every case skipped, each listed above" "the summary lacks $tree's test program none of whose cases ran"
    else
      has "  $padded partial_check: part not run: the half: no rig in build/$tree" "the summary lacks $tree's part of a test not run"
    fi
  done
  if [ -n "$1" ]; then
    grep -qx "  $1: FAILED (status [0-9]*)" "$scratch/out" || { cat "$scratch/out"; fail "the $1 stage is not reported failed"; }
    grep -qF "in build/$1" "$scratch/out" && { cat "$scratch/out"; fail "the failed stage's tree is in the summary"; }
  fi
  failed=0
  [ -z "$1" ] || failed=1
  [ "$(grep -c '^  [a-z0-9_]*: ' "$scratch/out")" -eq "$((passed + nothing + failed))" ] ||
    { cat "$scratch/out"; fail "a stage is neither passed nor failed"; }
}

run fuzz rel
[ "$status" -ne 0 ] || { cat "$scratch/out"; fail "a failed stage left the exit status 0"; }
grep -qF "== Stages" "$scratch/out" || { cat "$scratch/out"; fail "after a failed stage the run does not close with the stages"; }
check fuzz rel

run "" ""
[ "$status" -eq 0 ] || { cat "$scratch/out"; fail "a run of passing stages exits $status"; }
check "" ""
# Stages named on the command line: those run, in the script's order, and no other; a name that
# is no stage runs nothing and exits 2.
status=0
(cd "$scratch/src" && rm -rf build && PATH="$scratch/bin:$PATH" ./test.sh rel fuzz) >"$scratch/out" 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat "$scratch/out"; fail "./test.sh rel fuzz exits $status"; }
[ "$(grep '^  [a-z0-9_]*: ' "$scratch/out" | tr -d '\n')" = "  fuzz: passed  rel: passed" ] ||
  { cat "$scratch/out"; fail "./test.sh rel fuzz did not run just those two stages, in order"; }
status=0
(cd "$scratch/src" && PATH="$scratch/bin:$PATH" ./test.sh rel nosuch) >"$scratch/out" 2>&1 || status=$?
[ "$status" -eq 2 ] && grep -q "no stage 'nosuch'" "$scratch/out" && ! grep -q '^== ' "$scratch/out" ||
  { cat "$scratch/out"; fail "an unknown stage was not refused before any ran (status $status)"; }
# A run none of whose trees was tested (its one stage failed to build) has no summary to give,
# and still closes with the stage's result.
status=0
(cd "$scratch/src" && rm -rf build && PATH="$scratch/bin:$PATH" FAIL_TREE=rel ./test.sh rel) >"$scratch/out" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -qx "  rel: FAILED (status [0-9]*)" "$scratch/out" ||
  { cat "$scratch/out"; fail "a run whose only stage failed does not close with its result (status $status)"; }
echo "test.sh check: ok"
