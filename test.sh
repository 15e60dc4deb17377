#!/usr/bin/env bash
# Runs every test: the threaded suites under ThreadSanitizer, each fuzz target for a few seconds
# (clang, libFuzzer), the client library's 32-bit trees (sanitized, and optimized as it ships)
# with their suites, the runtime end to end in
# a release build, then the whole suite built with AddressSanitizer and UBSan (last, so its
# summary closes the output; its end-to-end test also runs the 32-bit example application against
# the 64-bit daemon, and its rig runs the ThreadSanitizer tree's runtime with the rig's
# suppressions, tools/tsan.supp). A stage that fails does not stop the others; the run closes
# with each stage's result and what was skipped, and exits non-zero when any stage failed.
# `./test.sh STAGE...` runs only the stages named (tsan fuzz i386 i386rel rel asan), in this order.
set -euo pipefail
cd "$(dirname "$0")"
all_stages=" tsan fuzz i386 i386rel rel asan "
for s in "$@"; do
  [[ $all_stages == *" $s "* ]] || { echo "test.sh: no stage '$s' (stages:$all_stages)" >&2; exit 2; }
done
chosen=" $* "
# wanted STAGE: true when STAGE runs this time (every stage when none was named).
wanted() { [[ $chosen == "  " || $chosen == *" $1 "* ]]; }
jobs=$(nproc)
# Most test programs spend their time waiting (child processes, sockets, time-outs) rather than
# computing: running twice as many as there are cores shortens the ASan and TSan test stages by a
# third to a half on two cores. The fuzz targets compute all the time, and the 32-bit suites may
# run under an emulator: those run one per core.
test_jobs=$((2 * jobs))
# Line tables are all a sanitizer report needs (file:line in every frame), at a fraction of full
# debug information's build time; likewise the test programs' own bodies skip UBSan (the modules,
# fakes and simulators they link keep it). A CI run has to fit in 20 minutes on 2 cores.
ci_flags=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DQIVRA_TEST_BODIES_UBSAN=OFF)

# The tsan stage's target also builds the runtime and a race on purpose, which the asan stage's
# rig runs (tests/scripts/tsan_rig_check.sh): the rig itself cannot be built for TSan.
tsan() {
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQIVRA_SANITIZE=thread -DQIVRA_WERROR=ON "${ci_flags[@]}" >/dev/null
  cmake --build build/tsan -j "$jobs" --target threaded_tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build/tsan -L threaded --output-on-failure -j "$test_jobs" --timeout 300
}

fuzz() {
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQIVRA_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQIVRA_WERROR=ON "${ci_flags[@]}" >/dev/null
  cmake --build build/fuzz -j "$jobs" --target fuzz_targets
  ctest --test-dir build/fuzz -L fuzz --output-on-failure -j "$jobs"
}

i386() {
  cmake -S . -B build/i386 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake -DCMAKE_BUILD_TYPE=Debug \
    -DQIVRA_SANITIZE=address,undefined -DQIVRA_WERROR=ON "${ci_flags[@]}" >/dev/null
  cmake --build build/i386 -j "$jobs"
  ctest --test-dir build/i386 --output-on-failure -j "$jobs" --timeout 300
}

# The library ships optimized, and there x87 registers keep more precision than memory: a result
# can change between a Debug and an optimized build. No sanitizers: this tree is for the code as
# it ships, and builds and runs in a fraction of the time of the sanitized one. Warnings do not
# stop it, as in the release tree: -O2 adds flow warnings (format truncation of log lines cut on
# purpose) that the Debug trees, which fail on warnings, do not give.
i386rel() {
  cmake -S . -B build/i386rel -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQIVRA_WERROR=OFF -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
  cmake --build build/i386rel -j "$jobs"
  ctest --test-dir build/i386rel --output-on-failure -j "$jobs" --timeout 300
}

rel() {
  # The daemon's memory after hostile peers is measured where the sanitizers' allocators do not
  # stand in for glibc's: only the end-to-end test and the programs it runs are built.
  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
  cmake --build build/rel -j "$jobs" --target runtime_end_to_end_test
  ctest --test-dir build/rel -R '^runtime_end_to_end_test$' --output-on-failure --timeout 300
}

asan() {
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQIVRA_SANITIZE=address,undefined -DQIVRA_WERROR=ON \
    -DQIVRA_I386_TREE=build/i386 -DQIVRA_TSAN_TREE=build/tsan "${ci_flags[@]}" >/dev/null
  cmake --build build/asan -j "$jobs"
  ctest --test-dir build/asan --output-on-failure -j "$test_jobs" --timeout 300
}

# stage TREE TITLE: runs the function named TREE with errexit in a subshell of its own, so a
# failure ends that stage only, and notes the result: a stage that passed with none of its tests
# run (every one skipped, or none there) says so. A tree whose tests did not run this time is left
# out of the summary: its last CTest log would be an earlier run's.
results=()
tested=()
failed=0
stage() {
  echo "== $2"
  rm -f "build/$1/Testing/Temporary/LastTest.log"
  local status=0
  set +e
  (set -e; "$1")
  status=$?
  set -e
  if ((status != 0)); then
    results+=("  $1: FAILED (status $status)")
    failed=1
  elif (($(./tools/test-summary.sh --ran "build/$1") == 0)); then
    results+=("  $1: passed, nothing run")
  else
    results+=("  $1: passed")
  fi
  [ -f "build/$1/Testing/Temporary/LastTest.log" ] && tested+=("build/$1")
  return 0
}

if ./tools/setup-deps.sh --test; then
  wanted tsan && stage tsan "ThreadSanitizer build of the threaded suites"
  wanted fuzz && stage fuzz "Fuzz targets (libFuzzer, a few seconds each)"
  wanted i386 && stage i386 "32-bit client library (i386): AddressSanitizer + UBSan build of the client-build suites"
  wanted i386rel && stage i386rel "32-bit client library (i386) as shipped: optimized build of the client-build suites"
  wanted rel && stage rel "Release build (RelWithDebInfo) of the runtime end to end"
  wanted asan && stage asan "AddressSanitizer + UBSan build and every test"
else
  results+=("  setup-deps: FAILED, no stage ran")
  failed=1
fi

# What the run did not check and what failed: the skipped GoogleTest cases of every tree with their
# reasons (CTest lists their programs as skipped, not passed), the tests not run whole or in part
# with theirs (a program killed by its time-out with the cases it did not reach), the failed cases
# and tests with the first line of each failure, and the cases' count; then each stage's result.
if ((${#tested[@]} > 0)); then
  ./tools/test-summary.sh "${tested[@]}" || failed=1
else
  echo "== No build tree was tested: no cases to summarise"
fi
echo "== Stages"
printf '%s\n' "${results[@]}"
exit "$failed"
