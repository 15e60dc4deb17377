// Records of the platform module become PRP packages and notifications for the subscribers.
// Every callback takes one message from the device's pool, fills it field by field and queues
// it in the subscription ring; a validity word becomes a flag that is true when the word is 1.
// No lock is held while a record is copied, and only variable-length bytes are allocated, so the
// module may reuse its buffers as soon as the callback returns.
#include "ipc/device_forwarding.h"

#include <algorithm>
#include <cstring>

#include "ipc/device.h"

namespace {

// The opaque user pointer given to the platform module is read back as the device. A null pointer
// makes every forwarder below return before a message is taken, so nothing is queued or leaked.
device_t *device_of(void *user) { return static_cast<device_t *>(user); }

// Only exactly 1 counts as valid. A word of 0, 2 or 0xFFFFFFFF gives false, so any other code the
// module sends never reads as valid.
bool valid(uint32_t word) { return word == 1; }

// Template deduction needs both arrays to have the same element type and count. A layout mismatch
// between a module field and its PRP field therefore fails to compile instead of copying a short
// or long run, and sizeof to is the byte size of both arrays.
template <typename T, size_t N> void copy_array(T (&to)[N], const T (&from)[N]) { std::memcpy(to, from, sizeof to); }

// Bytes the message will own; an empty input gives {null, 0}. False when the block cannot be had.
bool copy_bytes(device_t *device, const void *data, uint64_t size, prp_binary_t *out) {
    *out = {nullptr, 0};
    // A zero size succeeds before data or the allocator is consulted. A record with no payload is
    // still published, with an empty binary.
    if (size == 0) return true;
    // The block is drawn from the allocator the server exposes, not from new or malloc, and is
    // called with that allocator's own user pointer.
    const zozo_custom_alloc_t *allocator = zozo_allocator(device->server);
    // The SIZE_MAX test stops a 64-bit size from being cut down by the size_t cast on a target
    // where size_t is narrower. A null source with a nonzero size, or an allocator without an
    // alloc function, also fails. In each case out stays {null, 0}.
    if (data == nullptr || size > SIZE_MAX || allocator->alloc == nullptr) return false;
    void *block = allocator->alloc(allocator->user, size_t(size));
    // On failure out still holds the {null, 0} written at the top, so the message gains no block
    // it would have to give back.
    if (block == nullptr) return false;
    std::memcpy(block, data, size_t(size));
    *out = {block, size};
    // Only here does out hold a block; its size keeps the caller's 64-bit value.
    return true;
}

// One package: `head` sets the message's operation and names the stream, then returns the record
// that `fill` writes; `fill` returns false to drop it (the message goes back to the pool with
// whatever it already owns).
template <typename Head, typename Fill>
void forward_package(void *user, const char *allocation_word, const char *write_word, const char *function,
                     Head &&head, Fill &&fill) {
    // Each forwarder starts from the device, because the pool, the allocator and the log all hang
    // off it.
    device_t *device = device_of(user);
    if (device == nullptr) return;
    // The allocation word and function name go with the request. A null message means this record
    // is simply dropped: nothing is queued and nothing is retried.
    prp_message_t *message = device_take_message_for_record(device, allocation_word, function);
    if (message == nullptr) return;
    // head runs first, so the operation and stream tag are set before fill writes into the union
    // member that head returned. fill also gets the device so it can allocate bytes and log.
    if (!fill(device, head(*message))) {
        device_return_message(device, message);
        return;
    }
    // Only a record whose fill returned true reaches device_publish, together with the write word
    // and the calling function's name.
    device_publish(device, message, write_word, function);
}

// The taking and writing words are passed in directly. custom_callback uses this path with
// "custom" for both, because its words do not come from the routing table.
template <typename Fill>
void forward_stream_as(void *user, prp_stream_enum_t stream, const char *allocation_word, const char *write_word,
                       const char *function, Fill &&fill) {
    // The head lambda captures the stream tag by value, so the same forward_package serves every
    // stream kind.
    forward_package(user, allocation_word, write_word, function,
                    [stream](prp_message_t &m) -> prp_stream_union_t & {
                        // The operation must match the union member that is filled; here that is
                        // stream_package.data.
                        m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
                        m.stream_package.stream = stream;
                        return m.stream_package.data;
                    },
                    fill);
}

// A routed stream logs with the words of its row.
template <typename Fill> void forward_stream(void *user, prp_stream_enum_t stream, const char *function, Fill &&fill) {
    // The stream's row supplies its taking word as the allocation word and its writing word as the
    // write word.
    const ipc_stream_words_t *words = ipc_stream_words(stream);
    forward_stream_as(user, stream, words->taking, words->writing, function, std::forward<Fill>(fill));
}

// Compound streams use one word for both allocation and writing, so each caller names a single
// word.
template <typename Fill>
void forward_compound(void *user, prp_compound_stream_enum_t compound, const char *word, const char *function,
                      Fill &&fill) {
    // The word is passed twice to forward_package: once as the allocation word and once as the
    // write word.
    forward_package(user, word, word, function,
                    [compound](prp_message_t &m) -> prp_compound_stream_union_t & {
                        // The operation is set to the compound package kind, so subscribers read
                        // compound_stream_package rather than stream_package.
                        m.operation = PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE;
                        m.compound_stream_package.compound_stream = compound;
                        return m.compound_stream_package.data;
                    },
                    fill);
}

// A property's first value is only cached: subscribers get it in the answer to their
// subscription. Later values go out as notifications.
template <typename Fill>
void forward_property(void *user, prp_property_enum_t property, const char *allocation_word, const char *write_word,
                      const char *function, Fill &&fill) {
    // Unlike forward_package, there is no head or drop path: every property message is filled and
    // then judged by the cache.
    device_t *device = device_of(user);
    if (device == nullptr) return;
    prp_message_t *message = device_take_message_for_record(device, allocation_word, function);
    if (message == nullptr) return;
    // The operation and property tag are set before fill, so the cache receives a complete
    // notification to compare and store.
    message->operation = PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION;
    message->property_notification.property = property;
    // Property fills return nothing, so unlike stream fills they cannot drop a record.
    fill(device, message->property_notification.value);
    // When the cache update returns true, the message goes back to the pool unpublished. When it
    // returns false, the notification is published to subscribers.
    if (property_cache_update(&device->property_cache, &message->property_notification)) {
        device_return_message(device, message);
        return;
    }
    device_publish(device, message, write_word, function);
}

// This takes out-pointers instead of one output struct, so the gaze origin, normalized eye
// position and user position guide records can share it even though each has its own PRP type.
// Coordinates are copied even when their validity word is not 1.
void copy_gaze_origin(const platmod_stream_gaze_origin_t &in, int64_t *timestamp, bool *left_valid,
                      float (&left)[3], bool *right_valid, float (&right)[3]) {
    *timestamp = in.timestamp_us;
    *left_valid = valid(in.left_validity);
    copy_array(left, in.left_xyz);
    *right_valid = valid(in.right_validity);
    copy_array(right, in.right_xyz);
}

// Four validity words guard six groups. origin_valid covers both gaze_origin and
// eye_position_in_track_box, and gaze_point_valid covers both gaze point arrays. All values are
// copied whatever their flags say.
void copy_advanced_eye(const platmod_advanced_gaze_eye_t &in, prp_advanced_gaze_eye_t &out) {
    out.origin_valid = valid(in.origin_validity);
    copy_array(out.gaze_origin, in.gaze_origin);
    copy_array(out.eye_position_in_track_box, in.eye_position_in_track_box);
    out.gaze_point_valid = valid(in.gaze_point_validity);
    copy_array(out.gaze_point_3d, in.gaze_point_3d);
    copy_array(out.gaze_point_on_display, in.gaze_point_on_display);
    out.eyeball_center_valid = valid(in.eyeball_center_validity);
    copy_array(out.eyeball_center, in.eyeball_center);
    out.pupil_valid = valid(in.pupil_validity);
    out.pupil_diameter = in.pupil_diameter;
}

// Shared by the low-frequency head position and rotation callbacks, which differ only in stream
// tag and union member.
void copy_low_frequency_head(const platmod_stream_low_frequency_head_t &in, prp_stream_low_frequency_head_t &out) {
    out.timestamp_us = in.timestamp_us;
    out.valid = valid(in.validity);
    copy_array(out.xyz, in.xyz);
}

// Module 0, 1, 2, 3 become PRP 1, 2, 3, 4 (face-id states); anything else `other`.
uint32_t shifted(uint32_t value, uint32_t last, uint32_t other) { return value <= last ? value + 1 : other; }

// The groups both wearable eye records carry, under the same names.
template <typename In, typename Out> void copy_wearable_groups(const In &in, Out &out) {
    // Works for both wearable eye kinds because the template needs only matching field names. Each
    // validity word becomes a flag beside its value, and the values are copied regardless.
    out.gaze_origin_valid = valid(in.gaze_origin_validity);
    copy_array(out.gaze_origin, in.gaze_origin);
    out.gaze_direction_valid = valid(in.gaze_direction_validity);
    copy_array(out.gaze_direction, in.gaze_direction);
    out.pupil_diameter_valid = valid(in.pupil_diameter_validity);
    out.pupil_diameter = in.pupil_diameter;
    out.pupil_position_valid = valid(in.pupil_position_validity);
    copy_array(out.pupil_position, in.pupil_position);
    out.position_guide_valid = valid(in.position_guide_validity);
    copy_array(out.position_guide, in.position_guide);
}

// The basic wearable eye adds eye openness, with its own validity, to the shared groups.
void copy_wearable_eye(const platmod_wearable_eye_t &in, prp_wearable_eye_t &out) {
    copy_wearable_groups(in, out);
    out.eye_openness_valid = valid(in.eye_openness_validity);
    out.eye_openness = in.eye_openness;
}

#if !QIVRA_IS_CLIENT_BUILD
// Here the two extra words become flags on any nonzero value, while the validity word still needs
// exactly 1. For example, a word_b of 2 gives flag_b true, but a validity of 2 gives valid_a
// false.
void copy_consumer_eye(const platmod_wearable_consumer_eye_t &in, prp_wearable_consumer_eye_t &out) {
    out.valid_a = valid(in.validity);
    copy_array(out.values, in.values);
    out.flag_b = in.word_b != 0;
    out.flag_c = in.word_c != 0;
}

// The advanced eye's own flags are also true on any nonzero word, unlike the group validities set
// by copy_wearable_groups.
void copy_advanced_wearable_eye(const platmod_wearable_advanced_eye_t &in, prp_wearable_advanced_eye_t &out) {
    copy_wearable_groups(in, out);
    out.flag_a = in.flag_a != 0;
    out.flag_b = in.flag_b != 0;
}
#endif

// Module diagnostics image types 0, 1, 2 become PRP 1, 2, 3; anything else 0, logged.
uint32_t diagnostics_image_type(device_t *device, uint32_t type) {
    // For example, module type 2 gives PRP 3, while type 7 logs a warning and gives 0.
    if (type <= 2) return type + 1;
    DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_WARNING, "diagnostics_image_callback",
                  "Received unknown diagnostics image type %u", type);
    return 0;
}

// Wraps copy_bytes with an error log naming the caller and the requested size, then returns false
// so the fill drops the message.
bool copy_image_bytes(device_t *device, const void *data, uint64_t size, prp_binary_t *out, const char *function) {
    if (copy_bytes(device, data, size, out)) return true;
    DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_ERROR, function, "MEMORY ALLOCATION FAILED %llu",
                  static_cast<unsigned long long>(size));
    return false;
}

} // namespace

// ---- streams ----

void gaze_point_callback(const platmod_stream_gaze_point_t *record, void *user) {
    // A null record is ignored before any message is taken from the pool.
    if (record == nullptr) return;
    // The module's separate x and y become the two entries of position_xy.
    forward_stream(user, PRP_STREAM_ENUM_GAZE_POINT, __func__,
                   [record](device_t *, prp_stream_union_t &out) {
                       out.gaze_point.timestamp_us = record->timestamp_us;
                       out.gaze_point.valid = valid(record->validity);
                       // Index 0 is x and index 1 is y.
                       out.gaze_point.position_xy[0] = record->x;
                       out.gaze_point.position_xy[1] = record->y;
                       return true;
                   });
}

void gaze_origin_callback(const platmod_stream_gaze_origin_t *record, void *user) {
    if (record == nullptr) return;
    // Left and right origins each keep their own validity flag.
    forward_stream(user, PRP_STREAM_ENUM_GAZE_ORIGIN, __func__,
                   [record](device_t *, prp_stream_union_t &out) {
                       auto &o = out.gaze_origin;
                       copy_gaze_origin(*record, &o.timestamp_us, &o.left_valid, o.left_xyz, &o.right_valid,
                                        o.right_xyz);
                       return true;
                   });
}

void eye_position_normalized_callback(const platmod_stream_eye_position_normalized_t *record, void *user) {
    if (record == nullptr) return;
    // The normalized eye position has the same shape as the gaze origin and goes through the same
    // copy into its own union member.
    forward_stream(user, PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED, __func__,
                   [record](device_t *, prp_stream_union_t &out) {
                       auto &o = out.eye_position_normalized;
                       copy_gaze_origin(*record, &o.timestamp_us, &o.left_valid, o.left_xyz, &o.right_valid,
                                        o.right_xyz);
                       return true;
                   });
}

void advanced_gaze_callback(const platmod_stream_advanced_gaze_t *record, void *user) {
    if (record == nullptr) return;
    // Left and right eyes are mapped separately; only the timestamp is shared.
    forward_stream(user, PRP_STREAM_ENUM_ADVANCED_GAZE, __func__,
                   [record](device_t *, prp_stream_union_t &out) {
                       out.advanced_gaze.timestamp_us = record->timestamp_us;
                       copy_advanced_eye(record->left, out.advanced_gaze.left);
                       copy_advanced_eye(record->right, out.advanced_gaze.right);
                       return true;
                   });
}

void head_pose_callback(const platmod_stream_head_pose_t *record, void *user) {
    if (record == nullptr) return;
    forward_stream(user, PRP_STREAM_ENUM_HEADPOSE, __func__,
                   [record](device_t *, prp_stream_union_t &out) {
                       auto &o = out.headpose;
                       o.timestamp_us = record->timestamp_us;
                       o.position_valid = valid(record->position_validity);
                       // An invalid position is not carried over.
                       if (o.position_valid) copy_array(o.position, record->position);
                       // Each of the three rotation axes has its own validity word. Unlike the
                       // position, the rotation values are copied whether or not they are valid.
                       for (int i = 0; i < 3; ++i) o.rotation_valid[i] = valid(record->rotation_validity[i]);
                       copy_array(o.rotation, record->rotation);
                       return true;
                   });
}

void low_frequency_head_position_callback(const platmod_stream_low_frequency_head_t *record, void *user) {
    if (record == nullptr) return;
    forward_stream(user, PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION, __func__,
                   [record](device_t *, prp_stream_union_t &out) {
                       copy_low_frequency_head(*record, out.low_frequency_head_position);
                       return true;
                   });
}

void low_frequency_head_rotation_callback(const platmod_stream_low_frequency_head_t *record, void *user) {
    if (record == nullptr) return;
    forward_stream(user, PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION, __func__,
                   [record](device_t *, prp_stream_union_t &out) {
                       copy_low_frequency_head(*record, out.low_frequency_head_rotation);
                       return true;
                   });
}

void multiple_faces_position_callback(const platmod_stream_multiple_faces_position_t *record, void *user) {
    if (record == nullptr) return;
    // A count the record cannot hold is a broken record, not one to cut short.
    if (record->face_count > PLATMOD_MAX_FACES) {
        // The warning is logged only when the user pointer yields a device. The record is rejected
        // before a message is taken, so nothing goes back to the pool.
        if (device_t *device = device_of(user))
            DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_WARNING, __func__, "No of faces are bigger than the array size");
        return;
    }
    forward_stream(user, PRP_STREAM_ENUM_MULTIPLE_FACES_POSITION, __func__,
                   [record](device_t *, prp_stream_union_t &out) {
                       auto &o = out.multiple_faces_position;
                       o.timestamp_us = record->timestamp_us;
                       o.face_count = record->face_count;
                       // Only face_count entries are copied. For example, a count of 2 copies
                       // exactly two face entries.
                       std::memcpy(o.faces, record->faces, sizeof o.faces[0] * o.face_count);
                       return true;
                   });
}

void custom_callback(const platmod_stream_custom_t *record, void *user) {
    // Size and data must agree. Size 0 with null passes, and a nonzero size with a pointer passes.
    // Size 0 with a pointer, or size 8 with null, drops the record before a message is taken.
    if (record == nullptr || (record->size == 0) != (record->data == nullptr)) return;
    // Custom data is not routed through the stream word table, so its words are given here
    // directly.
    forward_stream_as(user, PRP_STREAM_ENUM_CUSTOM, "custom", "custom", __func__,
                   [record](device_t *device, prp_stream_union_t &out) {
                       out.custom.custom_stream_id = record->custom_stream_id;
                       // A failed copy makes the fill return false, which sends the message back
                       // to the pool.
                       return copy_bytes(device, record->data, record->size, &out.custom.data);
                   });
}

void image_collection_callback(const platmod_stream_image_collection_t *record, void *user) {
    // The same size-and-pointer agreement as for custom data, checked on data_size.
    if (record == nullptr || (record->data_size == 0) != (record->data == nullptr)) return;
    forward_stream(user, PRP_STREAM_ENUM_IMAGE_COLLECTION, __func__,
                   [record](device_t *device, prp_stream_union_t &out) {
                       auto &o = out.image_collection;
                       o.timestamp_us = record->timestamp_us;
                       copy_array(o.header, record->header);
                       // A record claiming more regions than PRP_MAX_IMAGE_REGIONS has only the
                       // first PRP_MAX_IMAGE_REGIONS copied. The rest are dropped without a log.
                       o.region_count = std::min<uint32_t>(record->region_count, PRP_MAX_IMAGE_REGIONS);
                       for (uint32_t i = 0; i < o.region_count; ++i) {
                           const platmod_image_region_t &r = record->regions[i];
                           o.regions[i].camera_index = r.camera_index;
                           copy_array(o.regions[i].values, r.values);
                           // Two generic words, then width, height, row stride and data offset are
                           // packed in that order into the six-word PRP array. copy_array only
                           // compiles if the target also has six words.
                           const uint32_t words[6] = {r.words[0], r.words[1], r.width,
                                                      r.height,   r.row_stride, r.data_offset};
                           copy_array(o.regions[i].words, words);
                       }
                       copy_array(o.trailer, record->trailer);
                       // LEDs are clamped to PRP_MAX_IMAGE_LEDS the same way.
                       o.led_count = std::min<uint32_t>(record->led_count, PRP_MAX_IMAGE_LEDS);
                       for (uint32_t i = 0; i < o.led_count; ++i) {
                           copy_array(o.leds[i].words, record->leds[i].words);
                           o.leds[i].value = record->leds[i].value;
                       }
                       // The bytes are copied last, so an allocation failure drops a message whose
                       // fixed fields are already written.
                       return copy_bytes(device, record->data, record->data_size, &o.data);
                   });
}

void wearable_limited_image_callback(const platmod_stream_wearable_limited_image_t *record, void *user) {
    if (record == nullptr) return;
    forward_stream(user, PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE, __func__,
                   [record](device_t *device, prp_stream_union_t &out) {
                       auto &o = out.wearable_limited_image;
                       o.timestamp_us = record->timestamp_us;
                       o.bits_per_pixel = record->bits_per_pixel;
                       o.first_width = record->first.width;
                       o.first_height = record->first.height;
                       o.second_width = record->second.width;
                       o.second_height = record->second.height;
                       // The && stops early. If the first image's bytes fail, the second is not
                       // attempted. If the second fails, the first block stays with the message as
                       // it returns to the pool.
                       return copy_bytes(device, record->first.data, record->first.size, &o.first) &&
                              copy_bytes(device, record->second.data, record->second.size, &o.second);
                   });
}

void wearable_foveated_callback(const platmod_stream_wearable_foveated_gaze_t *record, void *user) {
    if (record == nullptr) return;
    forward_stream(user, PRP_STREAM_ENUM_WEARABLE_FOVEATED, __func__,
                   [record](device_t *device, prp_stream_union_t &out) {
                       auto &o = out.wearable_foveated;
                       o.timestamp_us = record->timestamp_us;
                       // States 0, 1 and 2 pass through unchanged, unlike the shifted mappings
                       // elsewhere. A larger state is logged, and the record is still published.
                       if (record->tracking_state <= 2) {
                           o.tracking_state = record->tracking_state;
                       } else {
                           DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_WARNING, "wearable_foveated_callback",
                                         "Received unknown wearable foveated tracking state %u",
                                         record->tracking_state);
                       }
                       copy_array(o.points, record->points);
                       o.value = record->value;
                       return true;
                   });
}

void diagnostics_image_callback(const platmod_stream_diagnostics_image_t *record, void *user) {
    if (record == nullptr) return;
    forward_stream(user, PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE, __func__,
                   [record](device_t *device, prp_stream_union_t &out) {
                       auto &o = out.diagnostics_image;
                       o.timestamp_us = record->timestamp_us;
#if QIVRA_IS_CLIENT_BUILD
                       o.bits_per_pixel = record->bits_per_pixel;
                       o.width = record->width;
                       o.height = record->height;
                       o.value = record->value;
#else
                       // Other builds carry reserved and up to PRP_MAX_DIAGNOSTICS_REGIONS region
                       // word arrays instead, clamped like the image collection.
                       o.bits_per_pixel = record->bits_per_pixel;
                       o.reserved = record->reserved;
                       o.region_count = std::min<uint32_t>(record->region_count, PRP_MAX_DIAGNOSTICS_REGIONS);
                       for (uint32_t i = 0; i < o.region_count; ++i)
                           copy_array(o.regions[i].words, record->regions[i].words);
#endif
                       // Both builds map the image type the same way, and an unknown type is
                       // published as 0.
                       o.image_type = diagnostics_image_type(device, record->image_type);
                       // A failed allocation is logged under this callback's name and drops the
                       // message.
                       return copy_image_bytes(device, record->data, record->data_size, &o.data,
                                               "diagnostics_image_callback");
                   });
}

// The image bytes arrive as separate arguments, not inside the record. They are captured with it
// and copied inside the fill.
void secondary_camera_image_callback(const platmod_stream_secondary_camera_image_t *record, void *user,
                                     const void *data, uint64_t size) {
    if (record == nullptr) return;
    forward_stream(user, PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE, __func__,
                   [record, data, size](device_t *device, prp_stream_union_t &out) {
                       auto &o = out.secondary_camera_image;
                       // The module timestamp is converted to the signed 64-bit PRP field.
                       o.timestamp_us = int64_t(record->timestamp_us);
                       o.bits_per_pixel = record->bits_per_pixel;
                       o.width = record->width;
                       o.height = record->height;
                       o.row_stride = record->row_stride;
                       return copy_image_bytes(device, data, size, &o.data, "secondary_camera_image_callback");
                   });
}

// ---- compound streams ----

uint32_t get_prp_tracking_improvements_from_platmod(platmod_wearable_tracking_improvement_t improvement) {
    // Module values 0 through 4 become PRP 1 through 5, and any value above 4 becomes 0. For
    // example, 4 gives 5 and 6 gives 0.
    return improvement <= 4 ? improvement + 1 : 0;
}

void wearable_callback(const platmod_compound_stream_wearable_t *record, void *user) {
    if (record == nullptr) return;
    forward_compound(user, PRP_COMPOUND_STREAM_ENUM_WEARABLE, "wearable", __func__,
                     [record](device_t *device, prp_compound_stream_union_t &out) {
                         // Unlike the face count, this count is checked inside the fill. A message
                         // is therefore taken first and then returned to the pool when the count
                         // is too large.
                         if (record->tracking_improvement_count > PLATMOD_MAX_TRACKING_IMPROVEMENTS) {
                             DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_WARNING, "wearable_callback",
                                           "No of tracking improvements are bigger than the array size");
                             return false;
                         }
                         auto &o = out.wearable;
                         o.timestamp_us = record->timestamp_us;
                         // The frame counter and LED mode are converted to the signed 32-bit PRP
                         // fields.
                         o.frame_counter = int32_t(record->frame_counter);
                         o.led_mode = int32_t(record->led_mode);
                         copy_wearable_eye(record->left, o.left);
                         copy_wearable_eye(record->right, o.right);
                         // The combined group carries only origin and direction, each with its own
                         // validity flag.
                         o.combined.gaze_origin_valid = valid(record->combined_origin_validity);
                         copy_array(o.combined.gaze_origin, record->combined_origin);
                         o.combined.gaze_direction_valid = valid(record->combined_direction_validity);
                         copy_array(o.combined.gaze_direction, record->combined_direction);
                         o.tracking_improvement_count = record->tracking_improvement_count;
                         // Each improvement is mapped on its own, so an unknown value becomes 0
                         // without affecting its neighbours.
                         for (uint32_t i = 0; i < o.tracking_improvement_count; ++i)
                             o.tracking_improvements[i] =
                                 get_prp_tracking_improvements_from_platmod(record->tracking_improvements[i]);
                         o.convergence_valid = valid(record->convergence_validity);
                         o.convergence_distance = record->convergence_distance;
                         // Both flags need exactly 1, like validity words.
                         o.improve_user_position = record->improve_user_position == 1;
                         o.increase_eye_relief = record->increase_eye_relief == 1;
                         return true;
                     });
}

void user_position_guide_callback(const platmod_compound_stream_user_position_guide_t *record, void *user) {
    if (record == nullptr) return;
    // The position guide reuses the gaze origin copy for its left and right positions.
    forward_compound(user, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ, "user_position_guide", __func__,
                     [record](device_t *, prp_compound_stream_union_t &out) {
                         auto &o = out.user_position_guide_xyz;
                         copy_gaze_origin(*record, &o.timestamp_us, &o.left_valid, o.left_xyz, &o.right_valid,
                                          o.right_xyz);
                         return true;
                     });
}

#if !QIVRA_IS_CLIENT_BUILD
void wearable_consumer_callback(const platmod_compound_stream_wearable_consumer_t *record, void *user) {
    if (record == nullptr) return;
    // The consumer and advanced compounds share the "wearable" word with wearable_callback.
    forward_compound(user, PRP_COMPOUND_STREAM_ENUM_WEARABLE_CONSUMER, "wearable", __func__,
                     [record](device_t *, prp_compound_stream_union_t &out) {
                         auto &o = out.wearable_consumer;
                         o.timestamp_us = record->timestamp_us;
                         copy_consumer_eye(record->left, o.left);
                         copy_consumer_eye(record->right, o.right);
                         o.combined_valid_a = valid(record->combined_validity_a);
                         copy_array(o.combined_a, record->combined_a);
                         o.combined_valid_b = valid(record->combined_validity_b);
                         copy_array(o.combined_b, record->combined_b);
                         o.combined_valid_c = valid(record->combined_validity_c);
                         o.combined_c = record->combined_c;
                         // These combined flags need exactly 1, while the per-eye flags in
                         // copy_consumer_eye accept any nonzero word.
                         o.combined_flag_d = record->combined_flag_d == 1;
                         o.combined_flag_e = record->combined_flag_e == 1;
                         return true;
                     });
}

void wearable_advanced_callback(const platmod_compound_stream_wearable_advanced_t *record, void *user) {
    if (record == nullptr) return;
    forward_compound(user, PRP_COMPOUND_STREAM_ENUM_WEARABLE_ADVANCED, "wearable", __func__,
                     [record](device_t *, prp_compound_stream_union_t &out) {
                         auto &o = out.wearable_advanced;
                         o.timestamp_us = record->timestamp_us;
                         // Each eye goes through the shared wearable groups plus its own two
                         // flags.
                         copy_advanced_wearable_eye(record->left, o.left);
                         copy_advanced_wearable_eye(record->right, o.right);
                         o.combined_origin_valid = valid(record->combined_origin_validity);
                         copy_array(o.combined_origin, record->combined_origin);
                         o.combined_direction_valid = valid(record->combined_direction_validity);
                         copy_array(o.combined_direction, record->combined_direction);
                         o.combined_value_valid = valid(record->combined_value_validity);
                         o.combined_value = record->combined_value;
                         // As with the consumer compound, the combined flags need exactly 1.
                         o.combined_flag_a = record->combined_flag_a == 1;
                         o.combined_flag_b = record->combined_flag_b == 1;
                         return true;
                     });
}
#endif

// ---- property notifications ----

void display_area_changed_callback(const platmod_display_area_t *area, void *user) {
    if (area == nullptr) return;
    // Only the top-left, top-right and bottom-left corners are carried.
    forward_property(user, PRP_PROPERTY_ENUM_DISPLAY_AREA, "display_area", "display_area", __func__,
                     [area](device_t *, prp_property_union_t &out) {
                         copy_array(out.display_area.top_left, area->top_left);
                         copy_array(out.display_area.top_right, area->top_right);
                         copy_array(out.display_area.bottom_left, area->bottom_left);
                     });
}

void power_save_active_callback(uint32_t value, void *user) {
    // A value of 1 is true; any other value is false.
    forward_property(user, PRP_PROPERTY_ENUM_POWER_SAVE_ACTIVE, "power_save_active", "power_save_active", __func__,
                     [value](device_t *, prp_property_union_t &out) { out.power_save_active = value == 1; });
}

void device_paused_changed_callback(uint32_t value, void *user) {
    forward_property(user, PRP_PROPERTY_ENUM_DEVICE_PAUSED, "device_paused", "device_paused", __func__,
                     [value](device_t *, prp_property_union_t &out) { out.device_paused = value == 1; });
}

void exclusive_mode_callback(uint32_t value, void *user) {
    forward_property(user, PRP_PROPERTY_ENUM_EXCLUSIVE_MODE, "exclusive_mode", "exclusive_mode", __func__,
                     [value](device_t *, prp_property_union_t &out) { out.exclusive_mode = value == 1; });
}

// The calibration id is passed through unchanged, with no validity check.
void calibration_id_callback(uint32_t value, void *user) {
    forward_property(user, PRP_PROPERTY_ENUM_CALIBRATION_ID, "calibration_id", "calibration_id", __func__,
                     [value](device_t *, prp_property_union_t &out) { out.calibration_id = value; });
}

void calibration_active_callback(uint32_t value, void *user) {
    forward_property(user, PRP_PROPERTY_ENUM_CALIBRATION_ACTIVE, "calibration_active", "calibration_active",
                     __func__,
                     [value](device_t *, prp_property_union_t &out) { out.calibration_active = value == 1; });
}

void user_presence_callback(const platmod_stream_user_presence_t *record, void *user) {
    if (record == nullptr) return;
    forward_property(user, PRP_PROPERTY_ENUM_USER_PRESENCE, "user_presence", "user_presence", __func__,
                     [record](device_t *device, prp_property_union_t &out) {
                         out.user_presence.timestamp_us = record->timestamp_us;
                         // Module statuses 0, 1 and 2 become PRP 1, 2 and 3. Any other status is
                         // logged and published as 1.
                         if (record->status <= 2) {
                             out.user_presence.status = record->status + 1;
                         } else {
                             DEVICE_LOG_AS(device, ZOZO_LOG_LEVEL_WARNING, "user_presence_callback",
                                           "Received unknown presence status %u", record->status);
                             out.user_presence.status = 1;
                         }
                     });
}

void face_id_state_callback(uint32_t state, const uint32_t *value, void *user) {
    // The allocation word and the write word differ here: face_id_state and face_id_status.
    forward_property(user, PRP_PROPERTY_ENUM_FACE_ID_STATE, "face_id_state", "face_id_status", __func__,
                     [state, value](device_t *, prp_property_union_t &out) {
                         // shifted maps 0 to 1 and 3 to 4. A state of 9 becomes 0.
                         out.face_id_state.state = shifted(state, 3, 0);
                         // A null value pointer publishes 0 instead of being dereferenced.
                         out.face_id_state.value = value != nullptr ? *value : 0;
                     });
}

void face_id_parameters_callback(const uint32_t *parameters, void *user) {
    // A null parameters pointer publishes 0; otherwise only the first word behind the pointer is
    // read.
    forward_property(user, PRP_PROPERTY_ENUM_FACE_ID_PARAMETERS, "face_id_status", "face_id_status", __func__,
                     [parameters](device_t *, prp_property_union_t &out) {
                         out.face_id_parameters = parameters != nullptr ? *parameters : 0;
                     });
}

void track_box_combined_gaze_callback(const platmod_track_box_t *box, void *user) {
    if (box == nullptr) return;
    // Both words are "track box", with a space, unlike the underscored words elsewhere.
    forward_property(user, PRP_PROPERTY_ENUM_TRACK_BOX_COMBINED_GAZE, "track box", "track box", __func__,
                     [box](device_t *, prp_property_union_t &out) {
                         copy_array(out.track_box_combined_gaze.corners, box->corners);
                     });
}

void enabled_eye_callback(uint32_t value, void *user) {
    forward_property(user, PRP_PROPERTY_ENUM_ENABLED_EYE, "enabled_eye", "enabled_eye", __func__,
                     [value](device_t *, prp_property_union_t &out) {
                         // Module 0 and 1 are one eye each, 2 both; PRP counts both as 0.
                         if (value <= 2) out.enabled_eye = value == 2 ? 0 : value + 1;
                     });
}
