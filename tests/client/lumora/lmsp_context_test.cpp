// The lmsp context: creation checks, buffers, the frame header, the per-thread allocator and its
// wrappers, memory failures.
#include <cstdio>
#include <functional>
#include <thread>

#include "tests/client/lumora/lmsp_test_support.h"

namespace lmsp_test {
namespace {

// Each flag replaces one argument with null, and `size_delta` moves the storage size away from the
// smallest size that works. `result` and `lines` are the return code and the number of log lines
// expected.
struct creation_case {
    const char *name;
    bool null_out, null_storage, null_log;
    long size_delta; // against the context's own size
    bool null_malloc, null_free;
    int result;
    size_t lines;
};

// Creation rejects bad arguments with 2 and one log line, or with no line when no log function was
// given. On any failure the storage is left untouched, and on success two buffers are live.
TEST(LmspContext, CreationChecks) {
    // The smallest storage that works is found by trying, so the check is against the record.
    size_t record = 0;
    // Sizes are tried from 1 upward, and the loop stops at the first that succeeds. That smallest
    // size becomes `record`, and the cases below are measured against it.
    for (size_t size = 1; size <= LMSP_CONTEXT_STORAGE && record == 0; ++size) {
        alignas(16) unsigned char storage[LMSP_CONTEXT_STORAGE];
        lmsp_context_t *context = nullptr;
        log_capture log;
        // No allocator is passed here, and creation still succeeds this way, as the thread
        // allocator test also shows.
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
        // The 0xA5 fill makes any write into the storage by a failing create visible in the byte
        // scan below.
        std::memset(storage, 0xA5, sizeof storage);
        counting_allocator memory;
        lmsp_allocator_t allocator = memory.allocator();
        if (c.null_malloc) allocator.malloc = nullptr;
        if (c.null_free) allocator.free = nullptr;
        log_capture log;
        logging_setup setup = log.setup();
        if (c.null_log) setup.log = nullptr;
        lmsp_context_t *context = nullptr;
        // For example, "one byte short" passes `record - 1` bytes, while every other case passes
        // exactly `record`.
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
            // The context is placed at the start of the caller's storage and not in allocated
            // memory.
            EXPECT_EQ(static_cast<void *>(context), static_cast<void *>(storage));
            // A successful create takes exactly the send and receive buffers from the allocator.
            EXPECT_EQ(memory.live.size(), 2u) << "the send and receive buffers";
            EXPECT_EQ(lmsp_context_destroy(context), 0);
        } else {
            for (unsigned char byte : storage) ASSERT_EQ(byte, 0xA5) << "storage touched on failure";
        }
        // After both success and failure, every block taken must have been given back.
        EXPECT_TRUE(memory.live.empty());
    }
}

TEST(LmspContext, DestroyNullAndMemoryFailureAtCreation) {
    // Destroy with null returns 2, and there is no context here whose log could be written.
    EXPECT_EQ(lmsp_context_destroy(nullptr), 2);
    // `fail_after` 0 refuses the first buffer. With 1 the first buffer succeeds and the second is
    // refused, so the first must then be freed for `live` to be empty.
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

// Frame header checks and the send and receive buffer growth paths, using the fixture's counting
// allocator.
class LmspFraming : public context_fixture {};

TEST_F(LmspFraming, HeaderAndSendBufferGrowth) {
    ASSERT_EQ(lmsp_request_headpose_start(context, 5, &frame_sink::hook, &sent), 0);
    ASSERT_EQ(sent.frames.size(), 1u);
    const bytes &frame = last_frame();
    ASSERT_GT(frame.size(), 12u);
    // The header is 12 bytes: the magic word, the body size, and a check word. Everything after
    // those 12 bytes is the body.
    const uint32_t size = uint32_t(frame.size() - 12);
    EXPECT_EQ(get_le32(frame.data()), 0x70736D6Cu);
    EXPECT_EQ(std::string(frame.begin(), frame.begin() + 4), "lmsp");
    EXPECT_EQ(get_le32(frame.data() + 4), size);
    // The check word is the body size XORed with the magic, so a change to either word breaks it.
    EXPECT_EQ(get_le32(frame.data() + 8), size ^ 0x70736D6Cu);

    // A body past 4084 bytes grows the send buffer to max(2 x 4096, size + 12) once.
    const std::string long_text(5000, 'x');
    // Cleared first, so `memory.sizes` holds only the allocations made by this one build.
    memory.sizes.clear();
    ASSERT_EQ(lmsp_request_send_statistics(context, 6, long_text.c_str(), "b", &frame_sink::hook, &sent), 0);
    const size_t big = last_frame().size();
    ASSERT_GT(big, 4096u);
    bool grown = false;
    for (size_t s : memory.sizes) grown = grown || s == std::max<size_t>(8192, big);
    EXPECT_TRUE(grown) << "send buffer of max(8192, frame)";

    // A later frame that fits goes out of the grown buffer without a new allocation.
    ASSERT_EQ(lmsp_request_send_statistics(context, 7, long_text.c_str(), "c", &frame_sink::hook, &sent), 0);
    // The count taken after the second large message serves as a baseline. The third message of
    // the same size must add nothing to it.
    const size_t before = memory.sizes.size();
    ASSERT_EQ(lmsp_request_send_statistics(context, 8, long_text.c_str(), "d", &frame_sink::hook, &sent), 0);
    EXPECT_EQ(memory.sizes.size(), before) << "steady messages allocate nothing";
}

TEST_F(LmspFraming, BuilderMemoryFailureSendsNothingAndRecovers) {
    // `fail_after` 0, 1 and 2 refuse the first, second or third allocation of a 20000-byte build,
    // which needs several.
    for (long allowed : {0L, 1L, 2L}) {
        SCOPED_TRACE(allowed);
        // Fresh builder memory and a large message, so that allocations are needed.
        const std::string long_text(20000, 'y');
        memory.fail_after = allowed;
        log.lines.clear();
        const size_t frames = sent.frames.size();
        // Both texts are long so that the builder needs fresh memory while writing, not only at
        // the start.
        EXPECT_EQ(lmsp_request_send_statistics(context, 1, long_text.c_str(), long_text.c_str(), &frame_sink::hook,
                                               &sent),
                  2);
        EXPECT_EQ(sent.frames.size(), frames) << "nothing sent";
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].function, "lmsp_request_send_statistics");
        // -1 lifts the limit, so the initialize request right after must succeed on the same
        // context.
        memory.fail_after = -1;
        ASSERT_EQ(lmsp_request_initialize(context, 2, "u", 3, &frame_sink::hook, &sent), 0);
        ASSERT_EQ(parse(last_frame()), 0);
        // `out` keeps messages across iterations, so after the nth pass there are n, which is
        // `allowed + 1`.
        ASSERT_EQ(out.messages.size(), size_t(allowed) + 1);
        EXPECT_EQ(out.messages.back().type, uint32_t(LMSP_MESSAGE_REQUEST_INITIALIZE));
    }
}

// The first 3000 bytes of a 6000-byte frame return 1, meaning more bytes are needed. Growing the
// receive buffer then fails, but the bytes already received are kept for the retry.
TEST_F(LmspFraming, ReceiveGrowthFailureKeepsTheBuffer) {
    ASSERT_EQ(lmsp_request_send_statistics(context, 9, std::string(6000, 'z').c_str(), "s", &frame_sink::hook, &sent),
              0);
    const bytes frame = last_frame();
    const bytes head(frame.begin(), frame.begin() + 3000), tail(frame.begin() + 3000, frame.end());
    EXPECT_EQ(parse(head), 1);
    memory.fail = true;
    log.lines.clear();
    // The refused growth returns 2 and logs one line, and nothing is delivered.
    EXPECT_EQ(parse(tail), 2);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text, "LMSP_ERROR_INVALID_PARAMETER (00000002)");
    memory.fail = false;
    // Only the tail is sent again. A full parse therefore proves the head stayed in the buffer
    // across the failed growth.
    EXPECT_EQ(parse(tail), 0) << "the first 3000 bytes were kept";
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(std::string(out.messages[0].op.request_send_statistics.second_text), "s");
}

// The flatcc wrappers use whatever allocator the current thread has set. A context sets it on
// create and clears it on destroy.
TEST(LmspThreadAllocator, WrappersFollowTheThreadsAllocator) {
    // A thread where no context ran has no allocator.
    void *fresh = reinterpret_cast<void *>(1);
    // `fresh` starts non-null, so reading null after the join proves the wrapper itself returned
    // null on a thread with no allocator.
    std::thread([&] { fresh = lmsp_flatcc_malloc_wrapper(8); }).join();
    EXPECT_EQ(fresh, nullptr);

    counting_allocator memory;
    const lmsp_allocator_t allocator = memory.allocator();
    log_capture log;
    alignas(16) unsigned char storage[LMSP_CONTEXT_STORAGE];
    lmsp_context_t *context = nullptr;
    // All the steps run on one new thread, so its thread-local allocator starts unset.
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
        // Growing to 100 keeps the first 10 bytes, and shrinking to 4 keeps the first 4.
        block = static_cast<char *>(lmsp_flatcc_realloc_wrapper(block, 100));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(std::string(block, 10), "0123456789");
        block = static_cast<char *>(lmsp_flatcc_realloc_wrapper(block, 4));
        EXPECT_EQ(std::string(block, 4), "0123");
        lmsp_flatcc_free_wrapper(block);
        // 3 x 5 gives 15 zeroed bytes.
        auto *zeroed = static_cast<unsigned char *>(lmsp_flatcc_calloc_wrapper(3, 5));
        ASSERT_NE(zeroed, nullptr);
        for (int i = 0; i < 15; ++i) EXPECT_EQ(zeroed[i], 0);
        lmsp_flatcc_free_wrapper(zeroed);
        // `SIZE_MAX / 2` times 4 overflows `size_t`. The call returns null, and `live` is
        // unchanged afterwards.
        EXPECT_EQ(lmsp_flatcc_calloc_wrapper(SIZE_MAX / 2, 4), nullptr) << "count x size overflows";
        EXPECT_EQ(memory.live.size(), live);

        // Destroy leaves the thread without an allocator, never with a pointer into the storage.
        lmsp_context_destroy(context);
        EXPECT_EQ(lmsp_flatcc_malloc_wrapper(8), nullptr);
        // The allocator can also be set directly, and the final call with null unsets it again
        // before the thread ends.
        EXPECT_TRUE(lmsp_flatcc_set_custom_alloc_tls(&allocator));
        void *again = lmsp_flatcc_malloc_wrapper(8);
        EXPECT_NE(again, nullptr);
        lmsp_flatcc_free_wrapper(again);
        lmsp_flatcc_set_custom_alloc_tls(nullptr);
    }).join();
    EXPECT_TRUE(memory.live.empty());
}

// Every block the context's allocator gives is given back by the time the context is destroyed,
// whatever ran on it: builders, frames that grew the buffers, records whose arrays the parser
// lends, parses that failed part-way, and a frame left half received.
TEST(LmspAllocatorBalance, EveryPathGivesBackWhatItTook) {
    using empty_builder = int (*)(lmsp_context_t *, uint32_t, lmsp_send_hook_t, void *);
    using result_builder = int (*)(lmsp_context_t *, uint32_t, lmsp_op_error_t, lmsp_send_hook_t, void *);
    // Builders that take only an id, called with id 1 in the "every builder kind" case.
    const empty_builder empties[] = {
        lmsp_request_headpose_start, lmsp_request_headpose_stop, lmsp_request_get_display_info,
        lmsp_request_gaze_point_start, lmsp_request_gaze_point_stop, lmsp_request_list_devices,
        lmsp_request_list_profiles, lmsp_request_get_current_profile, lmsp_response_notify_stream_status,
        lmsp_request_wearable_start, lmsp_request_wearable_stop, lmsp_request_device_list_changes_start,
        lmsp_request_device_list_changes_stop, lmsp_request_user_presence_start, lmsp_request_user_presence_stop,
        lmsp_request_head_pose_v2_start, lmsp_request_head_pose_v2_stop};
    // Builders that take an id and a result, each given `LMSP_OP_ERROR_3`.
    const result_builder results[] = {
        lmsp_signal_invalid_operation, lmsp_response_headpose_start, lmsp_response_headpose_stop,
        lmsp_response_gaze_point_start, lmsp_response_gaze_point_stop, lmsp_response_launch_config_tool,
        lmsp_response_set_current_profile, lmsp_response_wearable_start, lmsp_response_wearable_stop,
        lmsp_response_device_list_changes_start, lmsp_response_device_list_changes_stop,
        lmsp_response_set_fw_upgrade_allowed, lmsp_response_user_presence_start, lmsp_response_user_presence_stop,
        lmsp_response_head_pose_v2_start, lmsp_response_head_pose_v2_stop, lmsp_response_send_statistics};

    const float v3[3] = {1, 2, 3}, area[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const int validity[3] = {1, 0, 1};
    const uint32_t flags[LMSP_FEATURE_FLAG_COUNT] = {1, 0, 1};
    // Forty devices, each with 100 bytes of text, are enough to force growth of both the send and
    // the receive buffer.
    std::vector<lmsp_device_entry_t> devices(40); // more than the first 4 KiB buffers hold
    for (size_t i = 0; i < devices.size(); ++i) {
        std::snprintf(devices[i].device_url, sizeof devices[i].device_url, "qivra-zvp://%zu", i);
        std::memset(devices[i].text_4, 'd', 100);
    }
    lmsp_profile_t profiles[3] = {{"a", 1, 2}, {"b", 2, 1}, {"c", 1, 1}};
    const lmsp_stream_t started[] = {LMSP_STREAM_GAZE_POINT, LMSP_STREAM_WEARABLE}, stopped[] = {LMSP_STREAM_IMAGE};
    lmsp_wearable_t wearable{};
    lmsp_advanced_gaze_t gaze{};
    lmsp_property_value_t text{};
    std::strcpy(text.text_value.text, "t");

    // Set by the loop to the running case's allocator so that a case closure can refuse memory in
    // the middle of a parse.
    counting_allocator *current_memory = nullptr; // the running case's, for the failure case
    struct balance_case {
        const char *name;
        std::function<void(lmsp_context_t *, frame_sink &, parsed &)> run;
    };
    const lmsp_send_hook_t hook = &frame_sink::hook;
    // Every parse delivers messages into the given `out` through `parsed::hook`.
    auto parse = [](lmsp_context_t *context, const bytes &data, parsed &out) {
        return lmsp_parse_message(context, data.data(), data.size(), &parsed::hook, &out);
    };
    const balance_case cases[] = {
        {"create and destroy", [](lmsp_context_t *, frame_sink &, parsed &) {}},
        {"every builder kind",
         [&](lmsp_context_t *c, frame_sink &s, parsed &) {
             // Each builder is called once on the same context, so the send buffer grows and is
             // then reused.
             for (empty_builder b : empties) EXPECT_EQ(b(c, 1, hook, &s), 0);
             for (result_builder b : results) EXPECT_EQ(b(c, 1, LMSP_OP_ERROR_3, hook, &s), 0);
             EXPECT_EQ(lmsp_request_initialize(c, 1, "qivra-zvp://x", 2, hook, &s), 0);
             EXPECT_EQ(lmsp_response_initialize(c, 1, LMSP_OP_ERROR_NO_ERROR, flags, hook, &s), 0);
             EXPECT_EQ(lmsp_subscription_headpose(c, 1, 5, v3, v3, 1, validity, hook, &s), 0);
             EXPECT_EQ(lmsp_subscription_head_pose_v2(c, 1, 5, v3, v3, 1, validity, hook, &s), 0);
             EXPECT_EQ(lmsp_response_get_display_info(c, 1, LMSP_OP_ERROR_NO_ERROR, "d", 1, 2, hook, &s), 0);
             EXPECT_EQ(lmsp_subscription_gaze_point(c, 1, 1, 5, 0.5f, 0.5f, hook, &s), 0);
             EXPECT_EQ(lmsp_legacy_subscription_wearable(c, 1, 5, 1, v3, 1, v3, hook, &s), 0);
             EXPECT_EQ(lmsp_response_list_devices(c, 1, LMSP_OP_ERROR_NO_ERROR, devices.data(), int(devices.size()), hook, &s), 0);
             EXPECT_EQ(lmsp_request_launch_config_tool(c, 1, 1, hook, &s), 0);
             EXPECT_EQ(lmsp_response_list_profiles(c, 1, LMSP_OP_ERROR_NO_ERROR, profiles, 3, hook, &s), 0);
             EXPECT_EQ(lmsp_response_get_current_profile(c, 1, LMSP_OP_ERROR_NO_ERROR, &profiles[0], hook, &s), 0);
             EXPECT_EQ(lmsp_request_set_current_profile(c, 1, &profiles[1], hook, &s), 0);
             EXPECT_EQ(lmsp_request_notify_stream_status(c, 1, started, 2, stopped, 1, hook, &s), 0);
             EXPECT_EQ(lmsp_subscription_device_list_change(c, 5, 1, "qivra-zvp://y", 1, 2, hook, &s), 0);
             EXPECT_EQ(lmsp_request_set_fw_upgrade_allowed(c, 1, true, hook, &s), 0);
             EXPECT_EQ(lmsp_subscription_user_presence(c, 1, 5, 1, hook, &s), 0);
             EXPECT_EQ(lmsp_request_send_statistics(c, 1, "a", "b", hook, &s), 0);
             EXPECT_EQ(lmsp_subscription_wearable(c, 1, &wearable, hook, &s), 0);
             EXPECT_EQ(lmsp_subscription_advanced_gaze(c, 1, &gaze, hook, &s), 0);
             EXPECT_EQ(lmsp_request_property_set(c, 1, LMSP_PROPERTY_TEXT_VALUE, &text, hook, &s), 0);
             EXPECT_EQ(lmsp_response_property_set(c, 1, LMSP_OP_ERROR_NO_ERROR, LMSP_PROPERTY_DISPLAY_AREA, hook, &s), 0);
             EXPECT_EQ(lmsp_request_property_get(c, 1, LMSP_PROPERTY_TEXT_VALUE, hook, &s), 0);
             EXPECT_EQ(lmsp_response_property_get(c, 1, LMSP_OP_ERROR_NO_ERROR, LMSP_PROPERTY_TEXT_VALUE, &text, hook, &s), 0);
             EXPECT_EQ(lmsp_response_property_get_display_area(c, 1, LMSP_OP_ERROR_NO_ERROR, area, hook, &s), 0);
             EXPECT_EQ(lmsp_request_command_stream_start(c, 1, 2, hook, &s), 0);
             EXPECT_EQ(lmsp_request_command_stream_stop(c, 1, 2, hook, &s), 0);
             EXPECT_EQ(lmsp_response_command_stream_start(c, 1, LMSP_OP_ERROR_NO_ERROR, 2, hook, &s), 0);
             EXPECT_EQ(lmsp_response_command_stream_stop(c, 1, LMSP_OP_ERROR_NO_ERROR, 2, hook, &s), 0);
         }},
        {"list records parsed and lent",
         [&](lmsp_context_t *c, frame_sink &s, parsed &out) {
             ASSERT_EQ(lmsp_response_list_devices(c, 1, LMSP_OP_ERROR_NO_ERROR, devices.data(), int(devices.size()), hook, &s), 0);
             ASSERT_EQ(lmsp_response_list_profiles(c, 2, LMSP_OP_ERROR_NO_ERROR, profiles, 3, hook, &s), 0);
             ASSERT_EQ(lmsp_request_notify_stream_status(c, 3, started, 2, stopped, 1, hook, &s), 0);
             ASSERT_EQ(lmsp_response_get_current_profile(c, 4, LMSP_OP_ERROR_NO_ERROR, &profiles[2], hook, &s), 0);
             // All in one call, then again split, so the receive buffer grows and reassembles.
             bytes all;
             // The four frames are joined into one byte run and parsed whole. Then the run is
             // split in half, so the receive buffer has to hold a partial frame and grow.
             for (const bytes &f : s.frames) all.insert(all.end(), f.begin(), f.end());
             EXPECT_EQ(parse(c, all, out), 0);
             const size_t half = all.size() / 2;
             // The first half returns 1, more needed, and the second half completes it. Four
             // messages from each pass give eight.
             EXPECT_EQ(parse(c, bytes(all.begin(), all.begin() + long(half)), out), 1);
             EXPECT_EQ(parse(c, bytes(all.begin() + long(half), all.end()), out), 0);
             EXPECT_EQ(out.messages.size(), 8u);
         }},
        {"failed parses",
         [&](lmsp_context_t *c, frame_sink &s, parsed &out) {
             ASSERT_EQ(lmsp_response_list_profiles(c, 1, LMSP_OP_ERROR_NO_ERROR, profiles, 3, hook, &s), 0);
             // The last frame is copied so each bad variant differs from the good one in a single
             // way.
             const bytes good = s.frames.back();
             bytes bad_magic = good, bad_check = good, bad_body = good;
             // Flipping a bit in byte 0 breaks the magic, and flipping one in byte 8 breaks the
             // check word. A body of all 0xFF cannot be read as a message.
             bad_magic[0] ^= 1;
             bad_check[8] ^= 1;
             for (size_t i = LMSP_FRAME_HEADER_SIZE; i < bad_body.size(); ++i) bad_body[i] = 0xFF;
             // A header that passes the magic and check word but declares a body one byte over
             // `LMSP_MAX_FRAME_BODY`.
             const bytes huge = qivra_test::cat({qivra_test::le32(LMSP_FRAME_MAGIC), qivra_test::le32(LMSP_MAX_FRAME_BODY + 1),
                                                 qivra_test::le32((LMSP_MAX_FRAME_BODY + 1) ^ LMSP_FRAME_MAGIC), bytes{0}});
             // Each behind a good frame whose lent arrays are live when the bad one is met.
             for (const bytes *b : std::initializer_list<const bytes *>{&bad_magic, &bad_check, &bad_body, &huge}) {
                 // Each run returns 3 for the bad frame, while the good frame ahead of it is still
                 // delivered. The four runs therefore leave four messages.
                 EXPECT_EQ(parse(c, qivra_test::cat({good, *b}), out), 3);
             }
             EXPECT_EQ(out.messages.size(), 4u);
         }},
        {"array memory refused mid-parse",
         [&](lmsp_context_t *c, frame_sink &s, parsed &out) {
             ASSERT_EQ(lmsp_response_list_devices(c, 1, LMSP_OP_ERROR_NO_ERROR, devices.data(), 2, hook, &s), 0);
             ASSERT_EQ(lmsp_response_list_profiles(c, 2, LMSP_OP_ERROR_NO_ERROR, profiles, 3, hook, &s), 0);
             const bytes frames = qivra_test::cat({s.frames[0], s.frames[1]});
             // Refused memory while the lists are read returns 2, and any arrays already lent must
             // still be freed at destroy.
             current_memory->fail = true;
             EXPECT_EQ(parse(c, frames, out), 2);
             current_memory->fail = false;
         }},
        {"frame left half received",
         [&](lmsp_context_t *c, frame_sink &s, parsed &out) {
             ASSERT_EQ(lmsp_request_send_statistics(c, 1, std::string(9000, 's').c_str(), "b", hook, &s), 0);
             // 6000 of the frame's bytes are parsed, returning 1, and the frame is never finished.
             // Destroy must free the buffer holding it.
             EXPECT_EQ(parse(c, bytes(s.frames[0].begin(), s.frames[0].begin() + 6000), out), 1);
         }},
    };
    // Each case gets a fresh allocator, log and zeroed storage, so the counts below belong to that
    // case alone.
    for (const balance_case &c : cases) {
        SCOPED_TRACE(c.name);
        counting_allocator memory;
        const lmsp_allocator_t allocator = memory.allocator();
        log_capture log;
        alignas(16) unsigned char storage[LMSP_CONTEXT_STORAGE]{};
        lmsp_context_t *context = nullptr;
        ASSERT_EQ(lmsp_context_create(&context, storage, sizeof storage, &allocator, log.setup()), 0);
        current_memory = &memory;
        frame_sink sent;
        parsed out;
        c.run(context, sent, out);
        EXPECT_EQ(lmsp_context_destroy(context), 0);
        current_memory = nullptr;
        // Creation alone takes the two buffers, so even the empty case allocates. Equal counts and
        // no live blocks mean every block was freed.
        EXPECT_GT(memory.allocations, 0);
        EXPECT_EQ(memory.allocations, memory.frees);
        EXPECT_TRUE(memory.live.empty()) << memory.live.size() << " blocks left";
    }
}

} // namespace
} // namespace lmsp_test
