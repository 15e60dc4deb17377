# Build helpers shared by every folder: one module source list builds for the runtime, for the
# client library, or for both (the same files compiled twice under different definitions).
include_guard(GLOBAL)

set_property(GLOBAL PROPERTY QIVRA_RUNTIME_LIBS "")
set_property(GLOBAL PROPERTY QIVRA_CLIENT_LIBS "")
add_custom_target(threaded_tests)
add_custom_target(fuzz_targets)

# The builds a module is made for: rt (runtime) and cl (client library); a 32-bit tree holds the
# client build only. Folders that make one library per build loop over QIVRA_BUILDS.
if(QIVRA_I386)
  set(QIVRA_BUILDS cl)
else()
  set(QIVRA_BUILDS rt cl)
endif()
# Test support on the runtime's side, beside the runtime build's modules (*_rt): a test that links
# any of them is not built in a 32-bit tree.
set(QIVRA_RUNTIME_SIDE_SUPPORT transport_test_support transport_prp_test_support fake_tracker fake_usbman
    fake_usbdevfs platmod_rig usbsim usbsim_tracker)

# How many times longer than in a plain native build this tree's tests may take before CTest kills
# them: a time-out is set for a loaded machine running the native build, and a sanitizer or the
# emulator (a 32-bit tree where the kernel runs no 32-bit program) multiplies each program's time
# on top of that. AddressSanitizer doubles it, ThreadSanitizer takes about four times as long, and
# the emulator five times more (an idle machine ran the sanitized prp_client_test in 3.9 s
# natively and in 17.7 s as a 32-bit program under qemu-user). A kill is a failure the run's
# summary names with the cases not reached.
set(QIVRA_TEST_TIME_SCALE 1)
if(QIVRA_SANITIZE MATCHES "thread")
  set(QIVRA_TEST_TIME_SCALE 4)
elseif(QIVRA_SANITIZE MATCHES "address")
  set(QIVRA_TEST_TIME_SCALE 2)
endif()
if(QIVRA_I386 AND QIVRA_I386_RUNNER)
  math(EXPR QIVRA_TEST_TIME_SCALE "${QIVRA_TEST_TIME_SCALE} * 5")
endif()

# qivra_test_timeout(TEST seconds...): each test's time-out, `seconds` in a plain native build,
# scaled for this tree (QIVRA_TEST_TIME_SCALE). Every test's TIMEOUT is set through it.
function(qivra_test_timeout seconds)
  math(EXPR scaled "${seconds} * ${QIVRA_TEST_TIME_SCALE}")
  set_tests_properties(${ARGN} PROPERTIES TIMEOUT ${scaled})
endfunction()

# qivra_module(NAME n SOURCES ... [RUNTIME] [CLIENT] [DEPENDS mod ...] [LIBS target ...])
# RUNTIME builds n_rt (QIVRA_BUILD_RUNTIME), CLIENT builds n_cl (QIVRA_BUILD_CLIENT); with
# neither, both. DEPENDS names other qivra modules (linked with the same suffix); LIBS are
# ordinary link targets. A module with no sources yet is allowed (header-only contract).
function(qivra_module)
  cmake_parse_arguments(M "RUNTIME;CLIENT" "NAME" "SOURCES;DEPENDS;LIBS" ${ARGN})
  if(NOT M_RUNTIME AND NOT M_CLIENT)
    set(M_RUNTIME ON)
    set(M_CLIENT ON)
  endif()
  set(variants "")
  if(M_RUNTIME AND NOT QIVRA_I386)
    list(APPEND variants rt)
  endif()
  if(M_CLIENT)
    list(APPEND variants cl)
  endif()
  foreach(v ${variants})
    set(t ${M_NAME}_${v})
    if(M_SOURCES)
      add_library(${t} STATIC ${M_SOURCES})
      # A module's sources compile as one unit: the headers they share (and, in the sanitizer
      # builds, their instrumentation) are compiled once instead of once per source, which halves
      # a module's build. Names at file scope must differ between its sources; a folder may set
      # UNITY_BUILD_MODE GROUP to split a module where programs link only a part of it.
      set_target_properties(${t} PROPERTIES POSITION_INDEPENDENT_CODE ON UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
      set(scope PUBLIC)
    else()
      add_library(${t} INTERFACE)
      set(scope INTERFACE)
    endif()
    if(v STREQUAL rt)
      target_compile_definitions(${t} ${scope} QIVRA_BUILD_RUNTIME=1)
      set_property(GLOBAL APPEND PROPERTY QIVRA_RUNTIME_LIBS ${t})
    else()
      target_compile_definitions(${t} ${scope} QIVRA_BUILD_CLIENT=1)
      set_property(GLOBAL APPEND PROPERTY QIVRA_CLIENT_LIBS ${t})
    endif()
    target_include_directories(${t} ${scope} ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
    foreach(d ${M_DEPENDS})
      target_link_libraries(${t} ${scope} ${d}_${v})
    endforeach()
    if(M_LIBS)
      target_link_libraries(${t} ${scope} ${M_LIBS})
    endif()
    target_link_libraries(${t} ${scope} Threads::Threads)
  endforeach()
endfunction()

# What every test program's own sources compile with; the precompiled header is built with the
# same, or the compiler would pass it over.
function(_qivra_test_flags t)
  target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${t} PRIVATE GTest::gtest Threads::Threads)
  if(NOT QIVRA_TEST_BODIES_UBSAN AND QIVRA_SANITIZE MATCHES "undefined")
    # The modules, fakes and simulators a test links keep UBSan; only the test's own bodies
    # (assertion macros, mostly) are compiled without it, which costs a quarter of their build.
    target_compile_options(${t} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

# One precompiled header per build, shared by every test program (REUSE_FROM): GoogleTest and
# the standard headers, parsed once instead of once per test source. C sources do without, and
# a source that checks a header compiles on its own sets SKIP_PRECOMPILE_HEADERS.
function(_qivra_test_pch)
  if(TARGET qivra_test_pch)
    return()
  endif()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/qivra_test_pch.cpp CONTENT "")
  add_library(qivra_test_pch OBJECT ${PROJECT_BINARY_DIR}/qivra_test_pch.cpp)
  _qivra_test_flags(qivra_test_pch)
  target_precompile_headers(qivra_test_pch PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/tests/support/common/precompiled.h>")
endfunction()

# qivra_fixed_name_tests(LOCK name TESTS t ...): test programs that use an abstract socket name
# the product fixes. Run as root, each enters a network namespace of its own
# (tests/support/common/private_network.h) and they run beside each other; without root they
# share the machine's names and take turns under CTest's RESOURCE_LOCK `name` (which orders only
# the tests of one tree; the programs skip a case whose name another process has).
execute_process(COMMAND id -u OUTPUT_VARIABLE _qivra_configuring_user OUTPUT_STRIP_TRAILING_WHITESPACE)
function(qivra_fixed_name_tests)
  cmake_parse_arguments(F "" "LOCK" "TESTS" ${ARGN})
  if(_qivra_configuring_user STREQUAL "0")
    return()
  endif()
  foreach(t ${F_TESTS})
    if(TEST ${t})
      set_tests_properties(${t} PROPERTIES RESOURCE_LOCK ${F_LOCK})
    endif()
  endforeach()
endfunction()

# qivra_test(NAME n SOURCES ... [LIBS ...] [THREADED] [UMOCKDEV] [RUNTIME] [TIMEOUT s] [LABELS ...])
# THREADED: also built and run in the ThreadSanitizer build (target threaded_tests, label
# "threaded"). UMOCKDEV: runs under umockdev-wrapper; never in the ThreadSanitizer build,
# since GLib's locking is invisible to it. A 32-bit tree builds the tests of the client build: those
# that link a client-build module (*_cl) and nothing of the runtime's side, and those that link
# nothing; RUNTIME marks a test of the runtime that links nothing of it (its programs, say).
function(qivra_test)
  cmake_parse_arguments(T "THREADED;UMOCKDEV;RUNTIME" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(QIVRA_FUZZ)
    return()
  endif()
  if(QIVRA_I386)
    if(T_RUNTIME OR T_UMOCKDEV)
      return()
    endif()
    set(client_side OFF)
    foreach(l ${T_LIBS})
      if(l MATCHES "_rt$" OR l IN_LIST QIVRA_RUNTIME_SIDE_SUPPORT)
        return()
      elseif(l MATCHES "_cl$")
        set(client_side ON)
      endif()
    endforeach()
    if(T_LIBS AND NOT client_side)
      return()  # tests of test support alone
    endif()
  endif()
  if(QIVRA_SANITIZE STREQUAL "thread" AND (NOT T_THREADED OR T_UMOCKDEV))
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  _qivra_test_flags(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} test_pattern test_main GTest::gmock GTest::gtest)
  # The C++ sources of one program compile as one unit (their anonymous namespaces must not
  # collide): GoogleTest's and the fixtures' templates are then instantiated and compiled once
  # per program rather than once per source, which is most of a test program's build. A program
  # of one source stays as it is (in a unity unit GCC would refuse a named class holding a type
  # of the file's anonymous namespace). C sources in test programs check that a header compiles
  # as C on its own: neither merged nor given the C++ precompiled header.
  set(cxx_sources 0)
  foreach(s ${T_SOURCES})
    if(s MATCHES "\\.c$")
      set_source_files_properties(${s} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
    else()
      math(EXPR cxx_sources "${cxx_sources} + 1")
    endif()
  endforeach()
  if(cxx_sources GREATER 1)
    set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  if(QIVRA_TEST_PCH)
    _qivra_test_pch()
    target_precompile_headers(${T_NAME} REUSE_FROM qivra_test_pch)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(labels ${T_LABELS})
  if(T_UMOCKDEV)
    add_test(NAME ${T_NAME} COMMAND umockdev-wrapper $<TARGET_FILE:${T_NAME}>)
    set_property(TEST ${T_NAME} APPEND PROPERTY ENVIRONMENT
                 "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1")
    list(APPEND labels umockdev)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  endif()
  if(T_THREADED)
    list(APPEND labels threaded)
    add_dependencies(threaded_tests ${T_NAME})
  endif()
  # A program that skipped cases and failed none ends with 77 (tests/support/common/test_main.cpp):
  # CTest lists it as skipped, so a green run shows what it did not check.
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${labels}" SKIP_RETURN_CODE 77)
  qivra_test_timeout(${T_TIMEOUT} ${T_NAME})
endfunction()

# qivra_fuzz(NAME n SOURCES ... LIBS ... CORPUS dir [MAX_LEN bytes])
# Under QIVRA_FUZZ (clang) a libFuzzer binary that CTest runs for a few seconds over its seed
# corpus; in every other build the same entry point linked to a small driver that replays the
# corpus, so the target never rots and the seeds stay regression tests. Inputs grow up to
# MAX_LEN: by default 64 KiB, or the largest seed when that is larger, so the fuzzer reaches
# the sizes the decoders take (libFuzzer's own default stops at 4 KiB).
function(qivra_fuzz)
  cmake_parse_arguments(F "" "NAME;CORPUS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 65536)
    file(GLOB seeds ${F_CORPUS}/*)
    foreach(seed ${seeds})
      file(SIZE ${seed} seed_size)
      if(seed_size GREATER F_MAX_LEN)
        set(F_MAX_LEN ${seed_size})
      endif()
    endforeach()
  endif()
  if(QIVRA_SANITIZE STREQUAL "thread")
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_include_directories(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  add_dependencies(fuzz_targets ${F_NAME})
  if(QIVRA_FUZZ)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    add_test(NAME ${F_NAME}
             COMMAND ${F_NAME} -max_total_time=${QIVRA_FUZZ_SECONDS} -max_len=${F_MAX_LEN} -rss_limit_mb=2048
                     -close_fd_mask=1
                     -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}-
                     ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}-corpus ${F_CORPUS})
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}-corpus)
    set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 300)
  else()
    # One replay driver for every target (it is the same source each time).
    if(NOT TARGET qivra_fuzz_replay)
      add_library(qivra_fuzz_replay OBJECT ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
      target_include_directories(qivra_fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
    endif()
    target_link_libraries(${F_NAME} PRIVATE qivra_fuzz_replay)
    add_test(NAME ${F_NAME}_replay COMMAND ${F_NAME} ${F_CORPUS})
    set_tests_properties(${F_NAME}_replay PROPERTIES LABELS fuzz-replay)
    qivra_test_timeout(120 ${F_NAME}_replay)
  endif()
endfunction()

# qivra_bench(NAME n SOURCES ... LIBS ...): Google Benchmark programs, built everywhere, run by hand.
function(qivra_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(QIVRA_FUZZ OR QIVRA_SANITIZE STREQUAL "thread")
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_include_directories(${B_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# Adds every folder below `root` that has a CMakeLists.txt, parents before children.
function(qivra_add_tree root)
  file(GLOB_RECURSE lists RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(d ${l} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endfunction()
