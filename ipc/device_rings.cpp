// Ring callbacks, payload release and result receivers of the device code.
#include "foundation/qivra_build.h"
#include "ipc/device_rings.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>

#include "ipc/zozo_log.h"

namespace {

// Frees only when the size is non-zero, so a binary whose size is 0 is left alone whatever its
// pointer holds; the free itself is skipped for a null pointer.
void free_block(const zozo_custom_alloc_t *allocator, const prp_binary_t &block) {
    if (block.size != 0) device_free_block(allocator, block.data);
}

// Only device-connect, custom-command and calibration-apply requests carry blocks here; any other
// command leaves the request untouched.
void release_request(prp_command_request_t &request, const zozo_custom_alloc_t *allocator) {
    switch (request.command) {
    case PRP_COMMAND_ENUM_DEVICE_CONNECT:
        free_block(allocator, request.request.device_connect.arguments);
        free_block(allocator, request.request.device_connect.executable_path);
        break;
    case PRP_COMMAND_ENUM_CUSTOM_COMMAND:
        free_block(allocator, request.request.custom_command.data);
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_APPLY:
        free_block(allocator, request.request.calibration_apply.data);
        break;
    default:
        break;
    }
}

// Each case frees the blocks of one response kind. The list kinds walk only as far as the record's
// count, clamped to the array's capacity.
void release_response(prp_command_response_t &response, const zozo_custom_alloc_t *allocator) {
    switch (response.command) {
    case PRP_COMMAND_ENUM_CUSTOM_COMMAND:
        free_block(allocator, response.response.custom_command.data);
        break;
    case PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE:
        free_block(allocator, response.response.calibration_retrieve.data);
        break;
    case PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE: {
        auto &images = response.response.diagnostic_images_retrieve;
        // The count is the record's own; never walk past its array.
        uint32_t count = std::min<uint32_t>(images.image_count, PRP_MAX_DIAGNOSTIC_IMAGES);
        for (const prp_diagnostic_image_t &image : std::span(images.images, count)) {
            free_block(allocator, image.data);
        }
        break;
    }
    case PRP_COMMAND_ENUM_LOGS_RETRIEVE: {
        auto &logs = response.response.logs_retrieve;
        uint32_t count = std::min<uint32_t>(logs.file_count, PRP_MAX_LOG_FILES);
        for (const prp_log_file_t &file : std::span(logs.files, count)) {
            free_block(allocator, file.data);
        }
        break;
    }
    default:
        break;
    }
}

// A wearable-limited image holds two blocks, first and second, and both are freed; the other
// listed streams hold one block each.
void release_stream(prp_stream_package_t &package, const zozo_custom_alloc_t *allocator) {
    switch (package.stream) {
    case PRP_STREAM_ENUM_CUSTOM:
        free_block(allocator, package.data.custom.data);
        break;
    case PRP_STREAM_ENUM_IMAGE_COLLECTION:
        free_block(allocator, package.data.image_collection.data);
        break;
    case PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE:
        free_block(allocator, package.data.wearable_limited_image.first);
        free_block(allocator, package.data.wearable_limited_image.second);
        break;
    case PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE:
        free_block(allocator, package.data.diagnostics_image.data);
        break;
    case PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE:
        free_block(allocator, package.data.secondary_camera_image.data);
        break;
    default:
        break;
    }
}

// The user pointer every ring callback receives is read back as the device's owner record; it may
// be null.
const device_ring_owner_t *ring_owner(void *user) { return static_cast<const device_ring_owner_t *>(user); }

// `function` names the calling callback, but the line number logged is this function's own, not
// the caller's.
void warn_discarded(void *user, const char *function, const char *text) {
    const device_ring_owner_t *owner = ring_owner(user);
    if (owner == nullptr) return;
    device_log_warning(owner->log, 0, owner->tag, nullptr, function, __LINE__, "%s", text);
}

// The removed entry's message owns its payload, so its blocks are freed before it goes back; a
// null owner, entry or message is ignored.
void remove_to_pool(const client_message_t *entry, void *user, const char *what) {
    const device_ring_owner_t *owner = ring_owner(user);
    if (owner == nullptr || entry == nullptr || entry->message == nullptr) return;
    return_message_to_pool(owner, entry->message, true, what);
}

} // namespace

// `size` arrives as 64 bits; the SIZE_MAX check turns a size that cannot be expressed as size_t
// into null before the cast. Null data, size 0 or a missing alloc hook also give null.
void *device_copy_block(const zozo_custom_alloc_t *allocator, const void *data, uint64_t size) {
    if (allocator == nullptr || allocator->alloc == nullptr || data == nullptr || size == 0 || size > SIZE_MAX) {
        return nullptr;
    }
    void *block = allocator->alloc(allocator->user, static_cast<size_t>(size));
    if (block != nullptr) std::memcpy(block, data, static_cast<size_t>(size));
    return block;
}

// The allocator itself is dereferenced and must be non-null; a null block or a missing free hook
// makes this a no-op.
void device_free_block(const zozo_custom_alloc_t *allocator, const void *block) {
    if (block != nullptr && allocator->free != nullptr) allocator->free(allocator->user, const_cast<void *>(block));
}

// With no free hook nothing is freed, yet the message is still re-initialised below.
void release_message_payload(prp_message_t *message, const zozo_custom_alloc_t *allocator) {
    if (message == nullptr || allocator == nullptr) return;
    if (allocator->free != nullptr) {
        switch (message->operation) {
        case PRP_OPERATION_ENUM_COMMAND_REQUEST:
            release_request(message->command_request, allocator);
            break;
        case PRP_OPERATION_ENUM_COMMAND_RESPONSE:
            release_response(message->command_response, allocator);
            break;
        case PRP_OPERATION_ENUM_STREAM_PACKAGE:
            release_stream(message->stream_package, allocator);
            break;
        default:
            break;
        }
    }
    // Runs on every path past the null checks, so the message no longer points at the blocks just
    // freed.
    prp_init_message(message);
}

// Only requests for logs or diagnostic images count as bulky; responses and every other operation
// give false.
bool device_is_bulky(const prp_message_t *request) {
    if (request == nullptr || request->operation != PRP_OPERATION_ENUM_COMMAND_REQUEST) return false;
    const prp_command_enum_t command = request->command_request.command;
    return command == PRP_COMMAND_ENUM_LOGS_RETRIEVE || command == PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE;
}

// Under the lock, one scan finds the first free place and counts the places this user already
// holds. Worked case: a user holding device_bulky_per_user places is refused even when free places
// remain.
prp_message_t *device_bulky_keep(device_bulky_store_t *store, uint32_t user, const prp_message_t *request) {
    if (store == nullptr || request == nullptr) return nullptr;
    int place = -1;
    {
        sif_mutex_guard lock(store->mutex);
        int held = 0;
        for (int i = 0; i < device_bulky_places; ++i) {
            if (!store->taken[i]) {
                if (place < 0) place = i;
            } else if (store->users[i] == user) {
                ++held;
            }
        }
        // Refused when no place is free or the user is at its limit; no place is taken in either
        // case.
        if (place < 0 || held >= device_bulky_per_user) return nullptr;
        store->taken[place] = true;
        store->users[place] = user;
    }
    // The copy is made after the lock is released. This works because the place was already marked
    // taken, so no other caller can choose it.
    store->messages[place] = *request;
    return &store->messages[place];
}

// std::less gives a total order even for pointers outside the array, so any message can be tested
// against [messages, messages + device_bulky_places).
bool device_bulky_holds(const device_bulky_store_t *store, const prp_message_t *message) {
    return store != nullptr && !std::less<const prp_message_t *>()(message, store->messages) &&
           std::less<const prp_message_t *>()(message, store->messages + device_bulky_places);
}

void return_message_to_pool(const device_ring_owner_t *owner, prp_message_t *message,
                            bool owns_payload, const char *what) {
    // The payload is released (or the message only re-initialised) before the pool or store sees
    // it again, so a reused message never carries old blocks.
    if (owner == nullptr || message == nullptr) return;
    if (owns_payload) {
        release_message_payload(message, &owner->allocator);
    } else {
        prp_init_message(message);
    }
    // A store message goes back to its place, not the pool: its index is its offset from
    // `messages`, and its flag is cleared under the store's mutex.
    if (device_bulky_holds(owner->bulky, message)) {
        sif_mutex_guard lock(owner->bulky->mutex);
        owner->bulky->taken[message - owner->bulky->messages] = false;
        return;
    }
    // Pool entries carry the invalid handle; only the message matters to the pool.
    client_message_t back{invalid_handle, message};
    // The write returns true once the message is in the pool; otherwise the failure is only
    // logged.
    if (circular_buffer_write(owner->pool, &back)) return;
    if (what != nullptr) {
        device_log_error(owner->log, 0, owner->tag, nullptr, __func__, __LINE__,
                         "Failed to return message (%s) to message pool", what);
    } else {
        device_log_error(owner->log, 0, owner->tag, nullptr, __func__, __LINE__,
                         "Failed to return message to message pool");
    }
}

// Every discard callback ignores the entry and logs a single warning through warn_discarded.
void on_discarded_message_pool(const client_message_t *, void *owner) {
    warn_discarded(owner, __func__, "Message pool overflow");
}
void on_discarded_subscription(const client_message_t *, void *owner) {
    warn_discarded(owner, __func__, "Dropped subscription package");
}
void on_discarded_request(const client_message_t *, void *owner) {
    warn_discarded(owner, __func__, "Dropped request package");
}
void on_discarded_response(const client_message_t *, void *owner) {
    warn_discarded(owner, __func__, "Dropped response package");
}
void on_discarded_timesync_request(const client_message_t *, void *owner) {
    warn_discarded(owner, __func__, "Dropped timesync request");
}
void on_discarded_timesync_response(const client_message_t *, void *owner) {
    warn_discarded(owner, __func__, "Dropped timesync response");
}
void on_discarded_invalid_handle(const client_message_t *, void *owner) {
    warn_discarded(owner, __func__, "Dropped invalid handle (possible dangling subscription)");
}

// Every remove callback passes a fixed name that appears in the pool error if the pool refuses the
// message.
void on_removed_subscription(const client_message_t *entry, void *owner) {
    remove_to_pool(entry, owner, "subscription");
}
void on_removed_request(const client_message_t *entry, void *owner) {
    remove_to_pool(entry, owner, "command_request");
}
void on_removed_response(const client_message_t *entry, void *owner) {
    remove_to_pool(entry, owner, "command_response");
}
void on_removed_timesync_request(const client_message_t *entry, void *owner) {
    remove_to_pool(entry, owner, "timesync_request");
}
void on_removed_timesync_response(const client_message_t *entry, void *owner) {
    remove_to_pool(entry, owner, "timesync_response");
}

// The response starts as INTERNAL with no data, so every early return leaves that state. Worked
// case: size 0 gives NO_ERROR with an empty answer; non-zero size with null data, or a failed
// copy, stays INTERNAL.
void custom_command_receiver(const void *data, uint32_t size, void *context) {
    auto *receiver = static_cast<response_receiver_context_t *>(context);
    if (receiver == nullptr || receiver->response == nullptr) return;
    prp_command_response_t &response = *receiver->response;
    response.error = PRP_ERROR_ENUM_INTERNAL;
    response.response.custom_command.data = {nullptr, 0};
    if (size == 0) {
        response.error = PRP_ERROR_ENUM_NO_ERROR;
        return;
    }
    if (data == nullptr) return;
    void *copy = device_copy_block(receiver->allocator, data, size);
    if (copy == nullptr) return;
    response.response.custom_command.data = {copy, size};
    response.error = PRP_ERROR_ENUM_NO_ERROR;
}

// The count is reset before anything else, so a list with null entries yields an empty list; a
// null list leaves the response untouched.
void diagnostic_images_receiver(const platmod_diagnostic_image_list_t *list, void *context) {
    auto *receiver = static_cast<response_receiver_context_t *>(context);
    if (receiver == nullptr || receiver->response == nullptr || list == nullptr) return;
    auto &images = receiver->response->response.diagnostic_images_retrieve;
    images.image_count = 0;
    if (list->entries == nullptr) return;
    for (const platmod_diagnostic_image_t &image : std::span(list->entries, list->count)) {
        if (images.image_count == PRP_MAX_DIAGNOSTIC_IMAGES) break;
        // An image of size 0, or one with null data, gets an entry with an empty block.
        void *copy = image.size != 0 && image.data != nullptr
                         ? device_copy_block(receiver->allocator, image.data, image.size)
                         : nullptr;
        // An image whose copy fails is skipped and not counted. Worked case: three images where
        // the second copy fails give image_count 2.
        if (copy == nullptr && image.size != 0) continue;
        prp_diagnostic_image_t &out = images.images[images.image_count++];
        out.data = {copy, copy != nullptr ? image.size : 0};
        // The name is copied at most to the field's size minus one and then terminated, so a
        // longer type is cut short.
        std::strncpy(out.name, image.type, sizeof out.name - 1);
        out.name[sizeof out.name - 1] = '\0';
    }
}

// The property is set even when the value is dropped. A negative count, or one already at
// PRP_MAX_ENUMERABLE_VALUES, stores nothing and leaves the count as it is.
void enumeration_receiver_advanced_gaze_output_frequency(float value, void *response) {
    auto *enumeration = static_cast<prp_property_enumeration_response_t *>(response);
    if (enumeration == nullptr) return;
    enumeration->property = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
    if (enumeration->value_count < 0 || enumeration->value_count >= PRP_MAX_ENUMERABLE_VALUES) return;
    enumeration->values[enumeration->value_count++].advanced_gaze_output_frequency = value;
}
