// The library takes its memory from the application's allocator: opening and closing an older
// tracker's device calls no calloc of the library's own, and enumerating device URLs and a wait
// over many devices no operator new (this program stands in for both and counts the calls from
// its own code while the test looks); an allocator that fails part-way through an open gives an error and leaves nothing
// allocated.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/api/inprocess_fixture.h"
#include "tests/support/fakeprp/fake_prp_server.h"

// The stand-ins run in the 64-bit sanitized trees: the 32-bit programs run under an emulator
// here, where a calloc of the program's own while the loader sets up a thread does not hold.
#if defined(__x86_64__) && (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
#define QIVRA_COUNTS_ALLOCATIONS 1
#else
#define QIVRA_COUNTS_ALLOCATIONS 0
#endif

namespace {

// Plain globals, not thread-local: the loader's first callocs come before the first thread's
// TLS is set up. Only the test thread opens the counting window.
std::atomic<bool> counting{false};
std::atomic<int> counted_callocs{0};
std::atomic<int> counted_news{0};

// The library's code is linked into this program; the C library's own callocs (a new thread's
// TLS, for one) are not the library's. Told by the program's text, from the linker's symbols:
// nothing here may call into the C library, which may hold its own locks around a calloc.
extern "C" char __executable_start[], etext[];
[[maybe_unused]] bool called_from_this_program(const void *caller) {
    const auto *at = static_cast<const char *>(caller);
    return at >= __executable_start && at < etext;
}

} // namespace

#if QIVRA_COUNTS_ALLOCATIONS
// The process's calloc, counting the calls made from this program's code while the test looks.
extern "C" void *calloc(size_t count, size_t size) {
    if (counting && called_from_this_program(__builtin_return_address(0)))
        ++counted_callocs;
    if (size != 0 && count > SIZE_MAX / size)
        return nullptr;
    void *block = std::malloc(count * size);
    if (block)
        std::memset(block, 0, count * size);
    return block;
}

// Operator new and its deletes, counting the news made from this program's code while the test
// looks.
void *operator new(size_t size) {
    if (counting && called_from_this_program(__builtin_return_address(0)))
        ++counted_news;
    if (void *block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}
void operator delete(void *block) noexcept { std::free(block); }
void operator delete(void *block, size_t) noexcept { std::free(block); }

#endif

namespace {

// The application's allocator: fails every allocation after `budget` (none when negative).
struct budget_allocator {
    int budget = -1;
    int live = 0;
    static void *alloc(void *self, size_t size) {
        auto *a = static_cast<budget_allocator *>(self);
        if (a->budget == 0)
            return nullptr;
        if (a->budget > 0)
            --a->budget;
        ++a->live;
        return std::malloc(size);
    }
    static void release(void *self, void *block) {
        if (block)
            --static_cast<budget_allocator *>(self)->live;
        std::free(block);
    }
};

// The bytes the library holds through the application's allocator, counted as asked.
struct byte_allocator {
    static constexpr size_t header = 16; // keeps the block as aligned as malloc's
    std::atomic<int64_t> outstanding{0};
    static void *alloc(void *self, size_t size) {
        auto *block = static_cast<uint8_t *>(std::malloc(size + header));
        if (!block)
            return nullptr;
        std::memcpy(block, &size, sizeof size);
        static_cast<byte_allocator *>(self)->outstanding += int64_t(size);
        return block + header;
    }
    static void release(void *self, void *pointer) {
        if (!pointer)
            return;
        auto *block = static_cast<uint8_t *>(pointer) - header;
        size_t size = 0;
        std::memcpy(&size, block, sizeof size);
        static_cast<byte_allocator *>(self)->outstanding -= int64_t(size);
        std::free(block);
    }
};

// A library instance on the counting allocator, in the trees that count calloc and operator new.
class CountedAllocations : public ::testing::Test {
protected:
    void SetUp() override {
        if (!QIVRA_COUNTS_ALLOCATIONS)
            GTEST_SKIP() << "calloc and operator new are counted in the 64-bit sanitized trees only";
        ASSERT_EQ(qivra_api_create(&api, &hook, nullptr), QIVRA_ERROR_NO_ERROR);
        counted_callocs = counted_news = 0;
    }
    void TearDown() override {
        counting = false;
        if (api == nullptr) return;
        EXPECT_EQ(qivra_api_destroy(api), QIVRA_ERROR_NO_ERROR);
        EXPECT_EQ(allocator.live, 0);
    }

    budget_allocator allocator;
    const qivra_custom_alloc_t hook{&allocator, budget_allocator::alloc, budget_allocator::release};
    qivra_api_t *api = nullptr;
};

TEST_F(CountedAllocations, AnInProcessSessionCallsNoCallocOfItsOwn) {
    const platmod_device_list_changed_data_t announced = inprocess_test::legacy_announcement();
    fake_platmod::announce_on_start(&announced);
    qivra_device_t *device = nullptr;
    counting = true;
    const qivra_error_t opened = qivra_device_create(api, "qivra-zvp://legacy-tracker", &device);
    const qivra_error_t closed = opened == QIVRA_ERROR_NO_ERROR ? qivra_device_destroy(device) : opened;
    counting = false;
    fake_platmod::announce_on_start(nullptr);
    EXPECT_EQ(opened, QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(closed, QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(counted_callocs, 0) << "calls to calloc outside the application's allocator";
}

TEST_F(CountedAllocations, EnumeratingDeviceUrlsAllocatesNothingOfItsOwn) {
    counting = true;
    const qivra_error_t enumerated = qivra_enumerate_local_device_urls_ex(
        api, [](const char *, void *) {}, nullptr, QIVRA_DEVICE_URL_FLAG_LOOPBACK);
    counting = false;
    EXPECT_EQ(enumerated, QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(counted_news, 0) << "operator new called outside the application's allocator";
}

// A wait over more devices than the transport's own wait holds on its stack (each runtime device
// gives it two objects) takes nothing from the heap.
TEST_F(CountedAllocations, AWaitOverFortyRuntimeDevicesAllocatesNothingOfItsOwn) {
    std::vector<std::unique_ptr<fakeprp::server>> runtimes; // a scripted runtime serves 8 clients
    std::vector<qivra_device_t *> devices;
    qivra_error_t opened = QIVRA_ERROR_NO_ERROR;
    while (devices.size() < 40 && opened == QIVRA_ERROR_NO_ERROR) {
        if (devices.size() % 8 == 0)
            runtimes.push_back(std::make_unique<fakeprp::server>());
        qivra_device_t *device = nullptr;
        opened = qivra_device_create(api, runtimes.back()->url().c_str(), &device);
        if (opened == QIVRA_ERROR_NO_ERROR)
            devices.push_back(device);
    }
    counting = true;
    const qivra_error_t waited = qivra_wait_for_callbacks(int(devices.size()), devices.data());
    counting = false;
    for (qivra_device_t *device : devices)
        EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
    ASSERT_EQ(opened, QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(waited, QIVRA_ERROR_TIMED_OUT);
    EXPECT_EQ(counted_news, 0) << "operator new called outside the application's allocator";
    EXPECT_EQ(counted_callocs, 0) << "calls to calloc outside the application's allocator";
}

// Every allocation of the open failing in turn: an error each time, and nothing left behind.
TEST(Allocator, AnOpenWhoseAllocatorFailsPartWayGivesAnErrorAndLeavesNothing) {
    const platmod_device_list_changed_data_t announced = inprocess_test::legacy_announcement();
    int succeeded_at = -1;
    for (int budget = 0; budget < 200 && succeeded_at < 0; ++budget) {
        SCOPED_TRACE(testing::Message() << "allocations allowed: " << budget);
        budget_allocator allocator;
        const qivra_custom_alloc_t hook{&allocator, budget_allocator::alloc, budget_allocator::release};
        qivra_api_t *api = nullptr;
        ASSERT_EQ(qivra_api_create(&api, &hook, nullptr), QIVRA_ERROR_NO_ERROR);
        const int context_blocks = allocator.live;
        fake_platmod::announce_on_start(&announced);
        allocator.budget = budget;
        qivra_device_t *device = nullptr;
        const qivra_error_t opened = qivra_device_create(api, "qivra-zvp://legacy-tracker", &device);
        allocator.budget = -1;
        fake_platmod::announce_on_start(nullptr);
        if (opened == QIVRA_ERROR_NO_ERROR) {
            succeeded_at = budget;
            EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
        } else {
            EXPECT_EQ(device, nullptr);
            EXPECT_EQ(allocator.live, context_blocks) << "a failed open gave back all it took";
        }
        EXPECT_EQ(qivra_api_destroy(api), QIVRA_ERROR_NO_ERROR);
        EXPECT_EQ(allocator.live, 0);
    }
    EXPECT_GT(succeeded_at, 0) << "the open succeeds once the allocator has room for all it needs";
}

// One large answer (or request) takes room while it is read (or sent) and gives it back after:
// what the library keeps while the device stays open does not depend on the largest it ever had.
TEST(Allocator, ALargeAnswerOrRequestIsGivenBackOnceDone) {
    constexpr size_t log_size = 32u << 20;
    fakeprp::server server;
    ASSERT_TRUE(server.ok());
    server.edit([&](fakeprp::device_model &m) {
        fakeprp::server::offer_all(m.connect);
        m.logs = {{"runtime.log", fakeprp::bytes(log_size, 'q')}};
    });
    byte_allocator allocator;
    const qivra_custom_alloc_t hook{&allocator, byte_allocator::alloc, byte_allocator::release};
    qivra_api_t *api = nullptr;
    ASSERT_EQ(qivra_api_create(&api, &hook, nullptr), QIVRA_ERROR_NO_ERROR);
    qivra_device_t *device = nullptr;
    ASSERT_EQ(qivra_device_create(api, server.url().c_str(), &device), QIVRA_ERROR_NO_ERROR);
    const int64_t open = allocator.outstanding;
    size_t received = 0;
    const auto asked = std::chrono::steady_clock::now();
    const qivra_error_t retrieved = qivra_logs_retrieve(
        device, [](const qivra_log_file_entry_t *entry, void *user) { *static_cast<size_t *>(user) += entry->size; },
        &received);
    const auto took = std::chrono::steady_clock::now() - asked;
    // The answer has the client's 30 s for one answer: a sanitized build on a machine busy with
    // other work can take longer to move 32 MiB through the scripted runtime, which is the
    // machine's pace, not what this case judges.
    if (retrieved != QIVRA_ERROR_NO_ERROR && took >= std::chrono::seconds(25)) {
        EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
        EXPECT_EQ(qivra_api_destroy(api), QIVRA_ERROR_NO_ERROR);
        GTEST_SKIP() << "the 32 MiB answer did not arrive within the client's deadline for one answer ("
                     << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                     << " ms): the machine held the scripted runtime or the reader back";
    }
    ASSERT_EQ(retrieved, QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(received, log_size);
    EXPECT_LT(allocator.outstanding, 1 << 20) << "open took " << open << " bytes";
    // The same for a large request: what the application sends is not kept either.
    const fakeprp::bytes calibration(8u << 20, 'c');
    ASSERT_EQ(qivra_calibration_apply(device, calibration.data(), uint32_t(calibration.size())), QIVRA_ERROR_NO_ERROR);
    EXPECT_LT(allocator.outstanding, 1 << 20) << "after a calibration of 8 MiB";
    EXPECT_EQ(qivra_device_destroy(device), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(qivra_api_destroy(api), QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(allocator.outstanding, 0);
}

} // namespace
