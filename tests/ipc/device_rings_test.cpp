// Payload release by operation and id, the ring callbacks returning messages to the pool, and
// the result receivers copying module results into responses.
#include "ipc/device_rings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/ipc/ipc_test_support.h"

namespace {

using ipc_test::counting_allocator;
using ipc_test::log_recorder;

// Allocates `size` bytes through the counting allocator and pairs the pointer with that size, as a
// message payload that must be freed.
prp_binary_t block(counting_allocator &allocator, size_t size = 8) {
    return {counting_allocator::alloc(&allocator, size), size};
}

// `what` names the case in failure messages. `fill` builds a message that owns `blocks`
// allocations.
struct release_row {
    const char *what;
    int blocks; // owned blocks the message is given, all of which must be freed
    void (*fill)(prp_message_t &, counting_allocator &);
};

// Every row builds a message that owns `blocks` blocks; releasing frees exactly those.
const release_row release_rows[] = {
    {"device connect request", 2,
     [](prp_message_t &m, counting_allocator &a) {
         m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
         m.command_request.command = PRP_COMMAND_ENUM_DEVICE_CONNECT;
         // A device connect request owns two blocks, its arguments and its executable path.
         m.command_request.request.device_connect.arguments = block(a);
         m.command_request.request.device_connect.executable_path = block(a);
     }},
    {"custom command request", 1,
     [](prp_message_t &m, counting_allocator &a) {
         m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
         m.command_request.command = PRP_COMMAND_ENUM_CUSTOM_COMMAND;
         m.command_request.request.custom_command.data = block(a);
     }},
    {"calibration apply request", 1,
     [](prp_message_t &m, counting_allocator &a) {
         m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
         m.command_request.command = PRP_COMMAND_ENUM_CALIBRATION_APPLY;
         m.command_request.request.calibration_apply.data = block(a);
     }},
    {"custom command response", 1,
     [](prp_message_t &m, counting_allocator &a) {
         m.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
         m.command_response.command = PRP_COMMAND_ENUM_CUSTOM_COMMAND;
         m.command_response.response.custom_command.data = block(a);
     }},
    {"calibration retrieve response", 1,
     [](prp_message_t &m, counting_allocator &a) {
         m.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
         m.command_response.command = PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE;
         m.command_response.response.calibration_retrieve.data = block(a);
     }},
    {"diagnostic images response", 4,
     [](prp_message_t &m, counting_allocator &a) {
         m.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
         m.command_response.command = PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE;
         // The count tells the release how many of the image entries to walk, and it matches the
         // four blocks below.
         m.command_response.response.diagnostic_images_retrieve.image_count = 4;
         for (int i = 0; i < 4; ++i) m.command_response.response.diagnostic_images_retrieve.images[i].data = block(a);
     }},
    {"logs response with three files", 3,
     [](prp_message_t &m, counting_allocator &a) {
         m.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
         m.command_response.command = PRP_COMMAND_ENUM_LOGS_RETRIEVE;
         // Three files with one block each. The release must free exactly the counted entries.
         m.command_response.response.logs_retrieve.file_count = 3;
         for (int i = 0; i < 3; ++i) m.command_response.response.logs_retrieve.files[i].data = block(a);
     }},
    {"custom stream package", 1,
     [](prp_message_t &m, counting_allocator &a) {
         m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
         m.stream_package.stream = PRP_STREAM_ENUM_CUSTOM;
         m.stream_package.data.custom.data = block(a);
     }},
    {"image collection package", 1,
     [](prp_message_t &m, counting_allocator &a) {
         m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
         m.stream_package.stream = PRP_STREAM_ENUM_IMAGE_COLLECTION;
         m.stream_package.data.image_collection.data = block(a);
     }},
    {"wearable limited image package", 2,
     [](prp_message_t &m, counting_allocator &a) {
         m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
         m.stream_package.stream = PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE;
         // The wearable limited image owns two blocks, `first` and `second`.
         m.stream_package.data.wearable_limited_image.first = block(a);
         m.stream_package.data.wearable_limited_image.second = block(a);
     }},
    {"diagnostics image package", 1,
     [](prp_message_t &m, counting_allocator &a) {
         m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
         m.stream_package.stream = PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE;
         m.stream_package.data.diagnostics_image.data = block(a);
     }},
    {"secondary camera image package", 1,
     [](prp_message_t &m, counting_allocator &a) {
         m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
         m.stream_package.stream = PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE;
         m.stream_package.data.secondary_camera_image.data = block(a);
     }},
    {"gaze point package owns nothing", 0,
     [](prp_message_t &m, counting_allocator &) {
         m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
         m.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
         // A plain gaze point holds no allocation, so its release must free nothing.
         m.stream_package.data.gaze_point.timestamp_us = 5;
     }},
    {"property notification owns nothing", 0,
     [](prp_message_t &m, counting_allocator &) {
         m.operation = PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION;
         m.property_notification.property = PRP_PROPERTY_ENUM_DEVICE_NAME;
     }},
};

TEST(ReleaseMessagePayload, FreesExactlyTheBlocksEachMessageOwnsAndReinitialises) {
    for (const release_row &row : release_rows) {
        // A fresh allocator for each row, so `frees` and `live` count only that row's blocks.
        counting_allocator allocator;
        auto message = std::make_unique<prp_message_t>();
        prp_init_message(message.get());
        row.fill(*message, allocator);
        // The hooks route the release's frees back into `allocator`, which records each one.
        zozo_custom_alloc_t hooks = allocator.hooks();
        release_message_payload(message.get(), &hooks);
        EXPECT_EQ(allocator.frees, row.blocks) << row.what;
        EXPECT_TRUE(allocator.live.empty()) << row.what;
        // A foreign free is a free of a pointer this allocator never handed out.
        EXPECT_EQ(allocator.foreign_frees, 0) << row.what;
        // INVALID_OPERATION is the value `prp_init_message` leaves, showing the message was
        // reinitialised after its payload was freed.
        EXPECT_EQ(message->operation, PRP_OPERATION_ENUM_INVALID_OPERATION)
            << row.what << ": released and re-initialised in one step";
    }
}

TEST(ReleaseMessagePayload, CountsBeyondTheRecordAndEmptyBlocksAreSafe) {
    counting_allocator allocator;
    zozo_custom_alloc_t hooks = allocator.hooks();
    auto message = std::make_unique<prp_message_t>();
    prp_init_message(message.get());
    message->operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
    message->command_response.command = PRP_COMMAND_ENUM_LOGS_RETRIEVE;
    auto &logs = message->command_response.response.logs_retrieve;
    // 1000 is far above the record's capacity, so the release walks only `PRP_MAX_LOG_FILES`
    // entries.
    logs.file_count = 1000; // never walk past the 16 entries
    for (int i = 0; i < PRP_MAX_LOG_FILES; ++i) logs.files[i].data = block(allocator);
    // An entry with size 0 is skipped even though it holds a pointer. One fewer block is freed
    // than was allocated.
    logs.files[3].data.size = 0; // a pointer without a size is not freed
    void *kept = const_cast<void *>(logs.files[3].data.data);
    release_message_payload(message.get(), &hooks);
    EXPECT_EQ(allocator.frees, PRP_MAX_LOG_FILES - 1);
    // The skipped block is freed by hand so the allocator ends with nothing live.
    counting_allocator::release(&allocator, kept);
    // A null message and null hooks are both accepted. These two calls need only return.
    release_message_payload(nullptr, &hooks);
    release_message_payload(message.get(), nullptr);
}

// A device's pool and subscription ring wired as the device wires them.
struct device_rings {
    counting_allocator allocator;
    log_recorder log;
    zozo_log_t hooks = log.hooks();
    circular_buffer_t pool{};
    circular_buffer_t subscriptions{};
    device_ring_owner_t owner{};
    std::vector<std::unique_ptr<prp_message_t>> messages;

    explicit device_rings(int message_count) {
        // The owner carries the log hooks, the device id used to tag warnings, the allocator
        // hooks, the pool to return messages to, and no bulky store.
        owner = {&hooks, "KX9Q1-0042", allocator.hooks(), &pool, nullptr};
        // The pool has no remove callback. When it overflows, its discard callback logs "Message
        // pool overflow".
        circular_buffer_init(&pool, nullptr, on_discarded_message_pool, &owner);
        // Removing a subscription entry returns its message to the pool. Discarding one also logs
        // a warning.
        circular_buffer_init(&subscriptions, on_removed_subscription, on_discarded_subscription, &owner);
        // The pool is filled with `message_count` empty messages, each with an invalid handle.
        for (int i = 0; i < message_count; ++i) {
            messages.push_back(std::make_unique<prp_message_t>());
            prp_init_message(messages.back().get());
            client_message_t entry{invalid_handle, messages.back().get()};
            circular_buffer_write(&pool, &entry);
        }
    }
    // The subscriptions are terminated first so their messages can still be returned to the live
    // pool.
    ~device_rings() {
        circular_buffer_term(&subscriptions);
        circular_buffer_term(&pool);
    }
    // Takes a message from the pool and queues it as an image-collection package with an image.
    void queue_image() {
        client_message_t entry{};
        ASSERT_TRUE(circular_buffer_read(&pool, &entry));
        entry.message->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
        entry.message->stream_package.stream = PRP_STREAM_ENUM_IMAGE_COLLECTION;
        entry.message->stream_package.data.image_collection.data = block(allocator, 64);
        // A handle that is not none, so the returned entries show that the pool reset it.
        entry.handle = {3, 4};
        circular_buffer_write(&subscriptions, &entry);
    }
};

TEST(DeviceRingCallbacks, TermWithFiveImagePackagesFreesFiveAndRefillsThePool) {
    device_rings rings(8);
    for (int i = 0; i < 5; ++i) rings.queue_image();
    // Five of the eight messages are in the subscriptions ring and three remain in the pool.
    EXPECT_EQ(circular_buffer_count(&rings.pool), 3);
    // Terminating the ring runs the remove callback for each entry. The callback frees the image
    // and puts the message back in the pool.
    circular_buffer_term(&rings.subscriptions);
    EXPECT_EQ(rings.allocator.frees, 5);
    EXPECT_EQ(circular_buffer_count(&rings.pool), 8);
    client_message_t entry{};
    // Every message in the pool must have no handle, a reinitialised operation and no image
    // pointer.
    while (circular_buffer_read(&rings.pool, &entry)) {
        EXPECT_TRUE(handle_is_none(entry.handle));
        EXPECT_EQ(entry.message->operation, PRP_OPERATION_ENUM_INVALID_OPERATION);
        EXPECT_EQ(entry.message->stream_package.data.image_collection.data.data, nullptr);
    }
    // The ring is initialised again, empty and without callbacks, so the destructor's term has a
    // valid ring and frees nothing twice.
    circular_buffer_init(&rings.subscriptions, nullptr, nullptr, nullptr); // for the destructor
}

TEST(DeviceRingCallbacks, OverflowDiscardsWithItsWarningAndReturnsTheMessage) {
    device_rings rings(255);
    // Queue 256 packages: the 256th write drops the first, whose image is freed and whose
    // message goes back to the pool.
    for (int i = 0; i < 255; ++i) rings.queue_image();
    // All 255 pool messages are now in the subscriptions ring and none has been discarded.
    EXPECT_EQ(circular_buffer_count(&rings.pool), 0);
    EXPECT_EQ(rings.log.count("Dropped subscription package"), 0);

    auto spare = std::make_unique<prp_message_t>();
    prp_init_message(spare.get());
    client_message_t extra{{1, 1}, spare.get()};
    extra.message->operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    extra.message->stream_package.stream = PRP_STREAM_ENUM_IMAGE_COLLECTION;
    extra.message->stream_package.data.image_collection.data = block(rings.allocator, 64);
    // The write still reports success while it discards the oldest entry.
    EXPECT_TRUE(circular_buffer_write(&rings.subscriptions, &extra));
    EXPECT_EQ(rings.log.count("Dropped subscription package"), 1);
    // The warning carries the owner's device id in brackets and the name of the discarding
    // function.
    EXPECT_EQ(rings.log.count("[KX9Q1-0042]"), 1) << "tagged with the device id";
    EXPECT_EQ(rings.log.count("in function \"on_discarded_subscription\""), 1);
    // Only the dropped entry's image is freed, and its message goes back into the otherwise empty
    // pool.
    EXPECT_EQ(rings.allocator.frees, 1);
    EXPECT_EQ(circular_buffer_count(&rings.pool), 1);
    circular_buffer_clear(&rings.subscriptions); // before `spare` goes
}

TEST(DeviceRingCallbacks, DiscardTextsAndAFullPool) {
    struct row {
        circular_buffer_callback_t discard;
        const char *text;
    };
    const row rows[] = {
        {on_discarded_message_pool, "Message pool overflow"},
        {on_discarded_subscription, "Dropped subscription package"},
        {on_discarded_request, "Dropped request package"},
        {on_discarded_response, "Dropped response package"},
        {on_discarded_timesync_request, "Dropped timesync request"},
        {on_discarded_timesync_response, "Dropped timesync response"},
        {on_discarded_invalid_handle, "Dropped invalid handle (possible dangling subscription)"},
    };
    // Each discard callback is called once with the owner and once with no owner. Exactly one
    // warning line is expected, because the call with no owner logs nothing.
    for (const row &r : rows) {
        device_rings rings(0);
        client_message_t entry{};
        r.discard(&entry, &rings.owner);
        r.discard(&entry, nullptr); // no device: nothing
        ASSERT_EQ(rings.log.lines.size(), 1u) << r.text;
        EXPECT_EQ(rings.log.lines[0].first, ZOZO_LOG_LEVEL_WARNING);
        EXPECT_NE(rings.log.lines[0].second.find(r.text), std::string::npos) << r.text;
    }
    // A pool that refuses the message: the remove callback says which message.
    const std::pair<circular_buffer_callback_t, const char *> removes[] = {
        {on_removed_subscription, "subscription"},
        {on_removed_request, "command_request"},
        {on_removed_response, "command_response"},
        {on_removed_timesync_request, "timesync_request"},
        {on_removed_timesync_response, "timesync_response"},
    };
    for (const auto &[remove, what] : removes) {
        device_rings rings(0);
        // With no pool to return to, the return fails and each remove callback logs which kind of
        // message it could not return.
        rings.owner.pool = nullptr;
        prp_message_t message;
        prp_init_message(&message);
        client_message_t entry{{1, 2}, &message};
        remove(&entry, &rings.owner);
        EXPECT_EQ(rings.log.count(std::string("Failed to return message (") + what + ") to message pool"), 1)
            << what;
    }
}

TEST(ReturnMessageToPool, AMessagePointingIntoAReceiveBufferIsNeverReleased) {
    device_rings rings(0);
    uint8_t receive_buffer[32] = {};
    prp_message_t message;
    prp_init_message(&message);
    message.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    message.command_request.command = PRP_COMMAND_ENUM_CUSTOM_COMMAND;
    message.command_request.request.custom_command.data = {receive_buffer, sizeof receive_buffer};
    // With `false` as the third argument, the payload that points into the stack buffer is not
    // given to the allocator. The message is still reinitialised and put back in the pool with no
    // handle.
    return_message_to_pool(&rings.owner, &message, false, "incoming_request");
    EXPECT_EQ(rings.allocator.foreign_frees, 0);
    EXPECT_EQ(message.operation, PRP_OPERATION_ENUM_INVALID_OPERATION);
    client_message_t back{};
    ASSERT_TRUE(circular_buffer_read(&rings.pool, &back));
    EXPECT_EQ(back.message, &message);
    EXPECT_TRUE(handle_is_none(back.handle));
}

struct receiver_fixture {
    counting_allocator allocator;
    zozo_custom_alloc_t hooks = allocator.hooks();
    std::unique_ptr<prp_message_t> message = std::make_unique<prp_message_t>();
    // The context points the receiver at the message's command response and gives it the allocator
    // hooks for its copies.
    response_receiver_context_t context{&hooks, &message->command_response};
    explicit receiver_fixture(prp_command_enum_t command) {
        prp_init_message(message.get());
        message->operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
        message->command_response.command = command;
        // The response starts as NO_ERROR for `command`, so any error it holds afterwards came
        // from the receiver.
        message->command_response.error = PRP_ERROR_ENUM_NO_ERROR;
    }
};

// Places for bulky requests: each user has its share, the store its number of places, and a
// message given back through the pool's path returns to its place, not to the pool.
TEST(BulkyStore, SharesPerUserPlacesInAllAndGivingBack) {
    device_rings rings(1);
    // A synchronization context is needed only to create the store's mutex.
    sif_ctx *context = sif_context_create(1, 0, 0, nullptr, 0);
    ASSERT_NE(context, nullptr);
    auto store = std::make_unique<device_bulky_store_t>();
    store->mutex = sif_mutex_create(context);
    // With the store attached to the owner, `return_message_to_pool` can recognise the store's
    // messages and send them back to their place.
    rings.owner.bulky = store.get();
    prp_message_t request{};
    prp_init_message(&request);
    request.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    request.command_request.command = PRP_COMMAND_ENUM_LOGS_RETRIEVE;
    request.transaction_id = 77;
    EXPECT_TRUE(device_is_bulky(&request));
    std::vector<prp_message_t *> kept;
    // The number of users whose shares together fill every place in the store.
    constexpr uint32_t users = device_bulky_places / device_bulky_per_user;
    for (uint32_t user = 0; user < users; ++user) {
        for (int i = 0; i < device_bulky_per_user; ++i) {
            // `keep` returns a place holding a copy of the request, carrying its transaction id
            // 77, and not the request itself.
            kept.push_back(device_bulky_keep(store.get(), user, &request));
            ASSERT_NE(kept.back(), nullptr) << "user " << user << " place " << i;
            EXPECT_TRUE(device_bulky_holds(store.get(), kept.back()));
            EXPECT_EQ(kept.back()->transaction_id, 77u);
        }
        // A user past its share gets null even though other users' places are still free at this
        // point.
        EXPECT_EQ(device_bulky_keep(store.get(), user, &request), nullptr) << "user " << user << " past its share";
    }
    // A further user gets null because every place in the store is taken.
    EXPECT_EQ(device_bulky_keep(store.get(), users, &request), nullptr) << "every place taken";
    EXPECT_FALSE(device_bulky_holds(store.get(), &request));
    // Returning a kept message through the pool path frees its place. The pool still holds only
    // its one original message.
    return_message_to_pool(&rings.owner, kept[0], true, "bulky");
    EXPECT_EQ(circular_buffer_count(&rings.pool), 1);
    EXPECT_EQ(kept[0]->operation, PRP_OPERATION_ENUM_INVALID_OPERATION);
    // The freed place is handed out again, this time to the previously refused user.
    EXPECT_EQ(device_bulky_keep(store.get(), users, &request), kept[0]);
    EXPECT_EQ(rings.log.count("Failed to return message"), 0);
    sif_context_destroy(context);
}

TEST(CustomCommandReceiver, AnswerCases) {
    const uint8_t answer[] = {1, 2, 3};
    struct row {
        const char *what;
        const void *data;
        uint32_t size;
        int fail_after;
        prp_error_enum_t error;
        uint64_t stored;
    };
    const row rows[] = {
        {"bytes copied", answer, 3, -1, PRP_ERROR_ENUM_NO_ERROR, 3},
        {"no bytes, size 0", nullptr, 0, -1, PRP_ERROR_ENUM_NO_ERROR, 0},
        {"null bytes with a size", nullptr, 3, -1, PRP_ERROR_ENUM_INTERNAL, 0},
        {"copy cannot be allocated", answer, 3, 0, PRP_ERROR_ENUM_INTERNAL, 0},
    };
    for (const row &r : rows) {
        receiver_fixture f(PRP_COMMAND_ENUM_CUSTOM_COMMAND);
        // -1 means no allocation fails, 0 makes the first and only copy fail.
        f.allocator.fail_after = r.fail_after;
        custom_command_receiver(r.data, r.size, &f.context);
        const auto &out = f.message->command_response.response.custom_command.data;
        EXPECT_EQ(f.message->command_response.error, r.error) << r.what;
        EXPECT_EQ(out.size, r.stored) << r.what;
        if (r.stored != 0) {
            EXPECT_NE(out.data, answer) << "a copy, not the module's bytes";
            EXPECT_EQ(std::memcmp(out.data, answer, 3), 0);
        } else {
            EXPECT_EQ(out.data, nullptr) << r.what;
        }
        // Releasing the response frees the copy where one was made, and the check shows nothing
        // else was allocated.
        release_message_payload(f.message.get(), &f.hooks);
        EXPECT_TRUE(f.allocator.live.empty()) << r.what;
    }
}

TEST(DiagnosticImagesReceiver, StopsAtThirtyTwoAndLeavesOutFailedCopies) {
    // There are 40 images of 16 bytes each, and byte 0 holds the image's index.
    std::vector<std::vector<uint8_t>> pixels(40, std::vector<uint8_t>(16));
    std::vector<platmod_diagnostic_image_t> images(40);
    for (size_t i = 0; i < images.size(); ++i) {
        pixels[i][0] = uint8_t(i);
        images[i] = {16, pixels[i].data(), {}};
        std::snprintf(images[i].type, sizeof images[i].type, "type%u-longname", unsigned(i % 100));
    }
    platmod_diagnostic_image_list_t list{40, images.data()};
    {
        receiver_fixture f(PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE);
        diagnostic_images_receiver(&list, &f.context);
        const auto &out = f.message->command_response.response.diagnostic_images_retrieve;
        // 40 images are offered, but only 32 fit. The count matches the entries actually listed.
        EXPECT_EQ(out.image_count, 32u) << "count included, the record's capacity holds";
        EXPECT_EQ(static_cast<const uint8_t *>(out.images[31].data.data)[0], 31);
        // "type2-longname" is cut to its first 9 characters, "type2-lon", followed by a NUL.
        EXPECT_STREQ(out.images[2].name, "type2-lon") << "cut to 9 characters and a NUL";
        release_message_payload(f.message.get(), &f.hooks);
        // One free for each of the 32 copies.
        EXPECT_EQ(f.allocator.frees, 32);
    }
    {
        receiver_fixture f(PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE);
        // The first copy succeeds and the second fails, so only the first image is listed.
        // Releasing then leaves nothing live.
        f.allocator.fail_after = 1; // the second copy fails
        platmod_diagnostic_image_list_t three{3, images.data()};
        diagnostic_images_receiver(&three, &f.context);
        const auto &out = f.message->command_response.response.diagnostic_images_retrieve;
        EXPECT_EQ(out.image_count, 1u) << "only the first; the rest could not be copied";
        release_message_payload(f.message.get(), &f.hooks);
        EXPECT_TRUE(f.allocator.live.empty());
    }
}

TEST(FrequencyEnumerationReceiver, StopsAtThirtyTwoValues) {
    auto message = std::make_unique<prp_message_t>();
    prp_init_message(message.get());
    auto &response = message->property_enumeration_response;
    // 40 values from 30 to 69 are offered, one per call.
    for (int i = 0; i < 40; ++i) enumeration_receiver_advanced_gaze_output_frequency(30.0f + i, &response);
    EXPECT_EQ(response.property, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY);
    EXPECT_EQ(response.value_count, 32) << "count included";
    // The 32nd value kept is 30 + 31 = 61. Values after it are not stored.
    EXPECT_FLOAT_EQ(response.values[31].advanced_gaze_output_frequency, 61.0f);
}

} // namespace
