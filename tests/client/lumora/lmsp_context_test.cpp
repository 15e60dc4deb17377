// The lmsp context: creation checks, buffers, the frame header, the per-thread allocator and its
// wrappers, memory failures.
#include <thread>

#include "tests/client/lumora/lmsp_test_support.h"

namespace lmsp_test {
namespace {

struct creation_case {
    const char *name;
    bool null_out, null_storage, null_log;
    long size_delta; // against the context's own size
    bool null_malloc, null_free;
    int result;
    size_t lines;
};

TEST(LmspContext, CreationChecks) {
    // The smallest storage that works is found by trying, so the check is against the record.
    size_t record = 0;
    for (size_t size = 1; size <= LMSP_CONTEXT_STORAGE && record == 0; ++size) {
        alignas(16) unsigned char storage[LMSP_CONTEXT_STORAGE];
        lmsp_context_t *context = nullptr;
        log_capture log;
        if (lmsp_context_create(&context, storage, size, nullptr, log.setup()) == 0) {
            record = size;
            lmsp_context_destroy(context);
        }
    }
    ASSERT_GT(record, 0u) << "512 bytes must hold a context";

    const creation_case cases[] = {
        {"exact size", false, false, false, 0, false, false, 0, 0},
        {"one byte short", false, false, false, -1, false, false, 2, 1},
        {"null result address", true, false, false, 0, false, false, 2, 1},
        {"null storage", false, true, false, 0, false, false, 2, 1},
        {"allocator without free", false, false, false, 0, false, true, 2, 1},
        {"allocator without malloc", false, false, false, 0, true, false, 2, 1},
        {"no log function", false, false, true, 0, false, false, 2, 0},
        {"no log function and no storage", false, true, true, 0, false, false, 2, 0},
    };
    for (const creation_case &c : cases) {
        SCOPED_TRACE(c.name);
        alignas(16) unsigned char storage[LMSP_CONTEXT_STORAGE];
        std::memset(storage, 0xA5, sizeof storage);
        counting_allocator memory;
        lmsp_allocator_t allocator = memory.allocator();
        if (c.null_malloc) allocator.malloc = nullptr;
        if (c.null_free) allocator.free = nullptr;
        log_capture log;
        logging_setup setup = log.setup();
        if (c.null_log) setup.log = nullptr;
        lmsp_context_t *context = nullptr;
        const int result = lmsp_context_create(c.null_out ? nullptr : &context, c.null_storage ? nullptr : storage,
                                               size_t(long(record) + c.size_delta), &allocator, setup);
        EXPECT_EQ(result, c.result);
        ASSERT_EQ(log.lines.size(), c.lines);
        if (c.lines > 0) {
            EXPECT_EQ(log.lines[0].text, "LMSP_ERROR_INVALID_PARAMETER (00000002)");
            EXPECT_EQ(log.lines[0].function, "lmsp_context_create");
            EXPECT_EQ(log.lines[0].tags, std::vector<std::string>{"LMSP"});
            EXPECT_EQ(log.lines[0].tag, "legacy service");
            EXPECT_EQ(log.lines[0].level, 0);
            EXPECT_EQ(log.lines[0].file.rfind("service_protocol(", 0), 0u) << log.lines[0].file;
        }
        if (result == 0) {
            EXPECT_EQ(static_cast<void *>(context), static_cast<void *>(storage));
            EXPECT_EQ(memory.live.size(), 2u) << "the send and receive buffers";
            EXPECT_EQ(lmsp_context_destroy(context), 0);
        } else {
            for (unsigned char byte : storage) ASSERT_EQ(byte, 0xA5) << "storage touched on failure";
        }
        EXPECT_TRUE(memory.live.empty());
    }
}

TEST(LmspContext, DestroyNullAndMemoryFailureAtCreation) {
    EXPECT_EQ(lmsp_context_destroy(nullptr), 2);
    for (long allowed : {0L, 1L}) { // the first or the second buffer cannot be had
        SCOPED_TRACE(allowed);
        counting_allocator memory;
        memory.fail_after = allowed;
        const lmsp_allocator_t allocator = memory.allocator();
        log_capture log;
        alignas(16) unsigned char storage[LMSP_CONTEXT_STORAGE];
        lmsp_context_t *context = nullptr;
        EXPECT_EQ(lmsp_context_create(&context, storage, sizeof storage, &allocator, log.setup()), 2);
        EXPECT_EQ(context, nullptr);
        EXPECT_EQ(log.lines.size(), 1u);
        EXPECT_TRUE(memory.live.empty()) << "a buffer that was had is given back";
    }
}

class LmspFraming : public context_fixture {};

TEST_F(LmspFraming, HeaderAndSendBufferGrowth) {
    ASSERT_EQ(lmsp_request_headpose_start(context, 5, &frame_sink::hook, &sent), 0);
    ASSERT_EQ(sent.frames.size(), 1u);
    const bytes &frame = last_frame();
    ASSERT_GT(frame.size(), 12u);
    const uint32_t size = uint32_t(frame.size() - 12);
    EXPECT_EQ(get_le32(frame.data()), 0x70736D6Cu);
    EXPECT_EQ(std::string(frame.begin(), frame.begin() + 4), "lmsp");
    EXPECT_EQ(get_le32(frame.data() + 4), size);
    EXPECT_EQ(get_le32(frame.data() + 8), size ^ 0x70736D6Cu);

    // A body past 4084 bytes grows the send buffer to max(2 x 4096, size + 12) once.
    const std::string long_text(5000, 'x');
    memory.sizes.clear();
    ASSERT_EQ(lmsp_request_send_statistics(context, 6, long_text.c_str(), "b", &frame_sink::hook, &sent), 0);
    const size_t big = last_frame().size();
    ASSERT_GT(big, 4096u);
    bool grown = false;
    for (size_t s : memory.sizes) grown = grown || s == std::max<size_t>(8192, big);
    EXPECT_TRUE(grown) << "send buffer of max(8192, frame)";

    // A later frame that fits goes out of the grown buffer without a new allocation.
    ASSERT_EQ(lmsp_request_send_statistics(context, 7, long_text.c_str(), "c", &frame_sink::hook, &sent), 0);
    const size_t before = memory.sizes.size();
    ASSERT_EQ(lmsp_request_send_statistics(context, 8, long_text.c_str(), "d", &frame_sink::hook, &sent), 0);
    EXPECT_EQ(memory.sizes.size(), before) << "steady messages allocate nothing";
}

TEST_F(LmspFraming, BuilderMemoryFailureSendsNothingAndRecovers) {
    for (long allowed : {0L, 1L, 2L}) {
        SCOPED_TRACE(allowed);
        // Fresh builder memory and a large message, so that allocations are needed.
        const std::string long_text(20000, 'y');
        memory.fail_after = allowed;
        log.lines.clear();
        const size_t frames = sent.frames.size();
        EXPECT_EQ(lmsp_request_send_statistics(context, 1, long_text.c_str(), long_text.c_str(), &frame_sink::hook,
                                               &sent),
                  2);
        EXPECT_EQ(sent.frames.size(), frames) << "nothing sent";
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].function, "lmsp_request_send_statistics");
        memory.fail_after = -1;
        ASSERT_EQ(lmsp_request_initialize(context, 2, "u", 3, &frame_sink::hook, &sent), 0);
        ASSERT_EQ(parse(last_frame()), 0);
        ASSERT_EQ(out.messages.size(), size_t(allowed) + 1);
        EXPECT_EQ(out.messages.back().type, uint32_t(LMSP_MESSAGE_REQUEST_INITIALIZE));
    }
}

TEST_F(LmspFraming, ReceiveGrowthFailureKeepsTheBuffer) {
    ASSERT_EQ(lmsp_request_send_statistics(context, 9, std::string(6000, 'z').c_str(), "s", &frame_sink::hook, &sent),
              0);
    const bytes frame = last_frame();
    const bytes head(frame.begin(), frame.begin() + 3000), tail(frame.begin() + 3000, frame.end());
    EXPECT_EQ(parse(head), 1);
    memory.fail = true;
    log.lines.clear();
    EXPECT_EQ(parse(tail), 2);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text, "LMSP_ERROR_INVALID_PARAMETER (00000002)");
    memory.fail = false;
    EXPECT_EQ(parse(tail), 0) << "the first 3000 bytes were kept";
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(std::string(out.messages[0].op.request_send_statistics.second_text), "s");
}

TEST(LmspThreadAllocator, WrappersFollowTheThreadsAllocator) {
    // A thread where no context ran has no allocator.
    void *fresh = reinterpret_cast<void *>(1);
    std::thread([&] { fresh = lmsp_flatcc_malloc_wrapper(8); }).join();
    EXPECT_EQ(fresh, nullptr);

    counting_allocator memory;
    const lmsp_allocator_t allocator = memory.allocator();
    log_capture log;
    alignas(16) unsigned char storage[LMSP_CONTEXT_STORAGE];
    lmsp_context_t *context = nullptr;
    std::thread([&] {
        // Created without an allocator: the wrappers have none either.
        ASSERT_EQ(lmsp_context_create(&context, storage, sizeof storage, nullptr, log.setup()), 0);
        EXPECT_EQ(lmsp_flatcc_malloc_wrapper(8), nullptr);
        lmsp_context_destroy(context);

        ASSERT_EQ(lmsp_context_create(&context, storage, sizeof storage, &allocator, log.setup()), 0);
        const size_t live = memory.live.size();
        auto *block = static_cast<char *>(lmsp_flatcc_malloc_wrapper(10));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(memory.live.size(), live + 1);
        std::memcpy(block, "0123456789", 10);
        block = static_cast<char *>(lmsp_flatcc_realloc_wrapper(block, 100));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(std::string(block, 10), "0123456789");
        block = static_cast<char *>(lmsp_flatcc_realloc_wrapper(block, 4));
        EXPECT_EQ(std::string(block, 4), "0123");
        lmsp_flatcc_free_wrapper(block);
        auto *zeroed = static_cast<unsigned char *>(lmsp_flatcc_calloc_wrapper(3, 5));
        ASSERT_NE(zeroed, nullptr);
        for (int i = 0; i < 15; ++i) EXPECT_EQ(zeroed[i], 0);
        lmsp_flatcc_free_wrapper(zeroed);
        EXPECT_EQ(lmsp_flatcc_calloc_wrapper(SIZE_MAX / 2, 4), nullptr) << "count x size overflows";
        EXPECT_EQ(memory.live.size(), live);

        // Destroy leaves the thread without an allocator, never with a pointer into the storage.
        lmsp_context_destroy(context);
        EXPECT_EQ(lmsp_flatcc_malloc_wrapper(8), nullptr);
        EXPECT_TRUE(lmsp_flatcc_set_custom_alloc_tls(&allocator));
        void *again = lmsp_flatcc_malloc_wrapper(8);
        EXPECT_NE(again, nullptr);
        lmsp_flatcc_free_wrapper(again);
        lmsp_flatcc_set_custom_alloc_tls(nullptr);
    }).join();
    EXPECT_TRUE(memory.live.empty());
}

} // namespace
} // namespace lmsp_test
