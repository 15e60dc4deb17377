#!/usr/bin/env bash
# Runs every test: the threaded suites under ThreadSanitizer, each fuzz target for a few seconds
# (clang, libFuzzer), the client library's 32-bit tree with its suites, the runtime end to end in
# a release build, then the whole suite built with AddressSanitizer and UBSan (last, so its
# summary closes the output; its end-to-end test also runs the 32-bit example application against
# the 64-bit daemon).
set -euo pipefail
cd "$(dirname "$0")"
./tools/setup-deps.sh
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

echo "== ThreadSanitizer build of the threaded suites"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQIVRA_SANITIZE=thread -DQIVRA_WERROR=ON "${ci_flags[@]}" >/dev/null
cmake --build build/tsan -j "$jobs" --target threaded_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan -L threaded --output-on-failure -j "$test_jobs" --timeout 300

echo "== Fuzz targets (libFuzzer, a few seconds each)"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQIVRA_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQIVRA_WERROR=ON "${ci_flags[@]}" >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzz_targets
ctest --test-dir build/fuzz -L fuzz --output-on-failure -j "$jobs"

echo "== 32-bit client library (i386): AddressSanitizer + UBSan build of the client-build suites"
cmake -S . -B build/i386 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake -DCMAKE_BUILD_TYPE=Debug \
  -DQIVRA_SANITIZE=address,undefined -DQIVRA_WERROR=ON "${ci_flags[@]}" >/dev/null
cmake --build build/i386 -j "$jobs"
ctest --test-dir build/i386 --output-on-failure -j "$jobs" --timeout 300

echo "== Release build (RelWithDebInfo) of the runtime end to end"
# The daemon's memory after hostile peers is measured where the sanitizers' allocators do not
# stand in for glibc's: only the end-to-end test and the programs it runs are built.
cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build/rel -j "$jobs" --target runtime_end_to_end_test
ctest --test-dir build/rel -R '^runtime_end_to_end_test$' --output-on-failure --timeout 300

echo "== AddressSanitizer + UBSan build and every test"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQIVRA_SANITIZE=address,undefined -DQIVRA_WERROR=ON \
  -DQIVRA_I386_TREE=build/i386 "${ci_flags[@]}" >/dev/null
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure -j "$test_jobs" --timeout 300

# What the run did not check: the skipped GoogleTest cases of every tree with their reasons (CTest
# lists their programs as skipped, not passed), and the cases' count.
./tools/test-summary.sh build/tsan build/fuzz build/i386 build/rel build/asan
