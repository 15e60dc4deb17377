// Identifier texts: the kernel's UUID without its line feed, and the fallback of the same shape.
#include "foundation/sif/sif.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/common/pattern.h"

namespace {

// Lower-case hex groups of 8, 4, 4, 4 and 12 characters joined by hyphens; both the kernel text
// and the fallback text must match it.
const qivra_test::pattern uuid_shape("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

TEST(Uuid, KernelTextWithoutItsLineFeed) {
    char uuid[64];
    ASSERT_TRUE(sif_get_uuid(uuid, sizeof uuid));
    EXPECT_TRUE(uuid_shape.matches(uuid)) << uuid;
    EXPECT_EQ(std::strchr(uuid, '\n'), nullptr);
    char other[64];
    // A second read must give a different text, so a function that returns a fixed value would
    // fail.
    sif_get_uuid(other, sizeof other);
    EXPECT_STRNE(uuid, other);
}

TEST(Uuid, FallbackHasTheShapeDiffersAndLeavesRandAlone) {
    // Seeding with 42 twice around the first draw means the std::rand() call after the UUID calls
    // returns the same value only if sif_get_uuid_from neither reseeded nor drew from the
    // process-wide generator.
    std::srand(42);
    int first = std::rand();
    std::srand(42);
    char a[64];
    char b[64];
    ASSERT_TRUE(sif_get_uuid_from("/nonexistent/uuid", a, sizeof a));
    ASSERT_TRUE(sif_get_uuid_from("/nonexistent/uuid", b, sizeof b));
    EXPECT_EQ(std::rand(), first) << "the process-wide generator was not reseeded or drawn from";
    EXPECT_TRUE(uuid_shape.matches(a)) << a;
    EXPECT_STRNE(a, b) << "same second, same thread, still different";
    // Nine bytes hold eight characters plus the terminator, so the text is cut to its first hex
    // group.
    char small[9];
    sif_get_uuid_from("/nonexistent/uuid", small, sizeof small);
    EXPECT_EQ(std::strlen(small), 8u) << "cut to the buffer";
    // An empty file counts as unreadable.
    EXPECT_TRUE(sif_get_uuid_from("/dev/null", a, sizeof a));
    EXPECT_TRUE(uuid_shape.matches(a)) << a;
}

}  // namespace
