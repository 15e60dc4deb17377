# The fixture tree's CTest file, as CMake writes it: the properties the summary reads.
add_test([=[api_test]=] "@PROGRAM@" "api")
set_tests_properties([=[api_test]=] PROPERTIES  LABELS "" SKIP_RETURN_CODE "77" TIMEOUT "120" _BACKTRACE_TRIPLES "x;1;add_test")
add_test([=[slow_test]=] "/usr/bin/env" "QIVRA_EMULATED=1" "@PROGRAM@" "slow")
set_tests_properties([=[slow_test]=] PROPERTIES  LABELS "threaded" SKIP_RETURN_CODE "77" TIMEOUT "120" _BACKTRACE_TRIPLES "x;1;add_test")
add_test([=[freed_test]=] "@PROGRAM@" "freed")
set_tests_properties([=[freed_test]=] PROPERTIES  LABELS "" SKIP_RETURN_CODE "77" TIMEOUT "120" _BACKTRACE_TRIPLES "x;1;add_test")
add_test([=[quiet_test]=] "@PROGRAM@" "quiet")
set_tests_properties([=[quiet_test]=] PROPERTIES  LABELS "" SKIP_RETURN_CODE "77" TIMEOUT "120" _BACKTRACE_TRIPLES "x;1;add_test")
