// The main of every test program: GoogleTest's own, except that a run in which no case failed but
// some were skipped (GTEST_SKIP: no root, no mount namespace, no 32-bit tree, ...) ends with
// status 77, which CTest reports as skipped (the tests' SKIP_RETURN_CODE) rather than as passed.
// Failures still end with 1, whatever was skipped beside them.
#include <gtest/gtest.h>

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (result == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0) {
        return 77;
    }
    return result;
}
