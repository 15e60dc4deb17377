// Packages kept by reference for lagging subscribers: each package is copied once, whatever the
// number of subscribers that keep it, and goes with the last of them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ipc/package_backlog.h"
#include "tests/ipc/ipc_test_support.h"

namespace {

TEST(PackageBacklog, APackageKeptByManySubscribersIsCopiedOnceAndGoesWithTheLast) {
    ipc_test::counting_allocator counter;
    const zozo_custom_alloc_t allocator = counter.hooks();
    const std::vector<uint8_t> older(1000, 0x11), newer(3000, 0x22);
    const transport_piece_t pieces[] = {{older.data(), unsigned(older.size())}, {newer.data(), unsigned(newer.size())}};
    shared_package_t *shared[2] = {nullptr, nullptr};
    package_backlog_t lagging[3] = {};
    // The first took 400 bytes of its pieces already; the others none.
    ASSERT_TRUE(package_backlog_keep(&lagging[0], allocator, pieces, shared, 2, 400));
    for (int i = 1; i < 3; ++i) ASSERT_TRUE(package_backlog_keep(&lagging[i], allocator, pieces, shared, 2, 0));
    // The run lets go of its own references: the subscribers' keep the blocks.
    for (shared_package_t *package : shared) shared_package_release(package, allocator);

    EXPECT_EQ(lagging[0].count, 2u);
    EXPECT_EQ(lagging[0].written, 400u);
    EXPECT_EQ(lagging[0].bytes, older.size() + newer.size() - 400);
    EXPECT_EQ(lagging[1].bytes, older.size() + newer.size());
    EXPECT_EQ(std::memcmp(shared_package_bytes(lagging[2].packages[0]), older.data(), older.size()), 0);
    EXPECT_EQ(lagging[1].packages[1], lagging[2].packages[1]) << "one copy, referenced by each";
    size_t package_blocks = 0;
    {
        std::lock_guard<std::mutex> lock(counter.mutex);
        for (const auto &[block, size] : counter.sizes) package_blocks += size >= older.size();
    }
    EXPECT_EQ(package_blocks, 2u);

    package_backlog_free(&lagging[0], allocator);
    package_backlog_free(&lagging[1], allocator);
    EXPECT_EQ(lagging[2].packages[0]->references, 1u);
    EXPECT_EQ(std::memcmp(shared_package_bytes(lagging[2].packages[1]), newer.data(), newer.size()), 0);
    package_backlog_free(&lagging[2], allocator);
    EXPECT_EQ(lagging[2].count, 0u);
    EXPECT_EQ(lagging[2].packages, nullptr);
    EXPECT_TRUE(counter.live.empty()) << counter.live.size() << " blocks left";
}

// A piece taken whole is not kept; one taken in part is kept from where the write stopped, and
// only as the older of a backlog that was empty.
TEST(PackageBacklog, OnlyWhatWasNotTakenIsKept) {
    ipc_test::counting_allocator counter;
    const zozo_custom_alloc_t allocator = counter.hooks();
    std::vector<uint8_t> bytes(300);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
    const transport_piece_t pieces[] = {{bytes.data(), 100}, {bytes.data() + 100, 100}, {bytes.data() + 200, 100}};
    shared_package_t *shared[3] = {nullptr, nullptr, nullptr};
    package_backlog_t backlog{};
    ASSERT_TRUE(package_backlog_keep(&backlog, allocator, pieces, shared, 3, 150));
    EXPECT_EQ(shared[0], nullptr) << "taken whole: never copied";
    EXPECT_EQ(backlog.count, 2u);
    EXPECT_EQ(backlog.written, 50u);
    EXPECT_EQ(backlog.bytes, 150u);
    EXPECT_EQ(shared_package_bytes(backlog.packages[0])[backlog.written], 150);
    for (shared_package_t *package : shared) shared_package_release(package, allocator);
    package_backlog_free(&backlog, allocator);
    EXPECT_TRUE(counter.live.empty());
}

} // namespace
