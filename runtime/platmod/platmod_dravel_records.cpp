// Tracker stream records to the module's records, delivered to the device's subscribers on the
// tracker library's threads, each slot under the callback mutex.
#include <cstring>

#include "runtime/platmod/platmod_internal.h"

namespace platmod {

namespace {

// A gaze eye is valid when the tracker rates it 0 or 1.
uint32_t eye_valid(const tracker_gaze_eye_t &e) { return e.validity <= 1 ? 1 : 0; }

// Clamps to the range 0..1, so -0.2 gives 0 and 1.3 gives 1. A NaN fails both comparisons and
// comes back unchanged.
float clamp01(float v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

// Copies x, y and z into the array in that order, which is the layout every three-float field
// below expects.
void copy3(float (&to)[3], const tracker_point3_t &p) {
    to[0] = p.x;
    to[1] = p.y;
    to[2] = p.z;
}

// A single tracker validity rating governs origin, gaze point and pupil alike. The eyeball centre
// also needs its present flag to equal exactly 1, and its value is copied even when it is marked
// invalid.
void fill_advanced_eye(platmod_advanced_gaze_eye_t &to, const tracker_gaze_eye_t &e,
                       const tracker_present_point3_t &eyeball_center) {
    const uint32_t valid = eye_valid(e);
    to.origin_validity = valid;
    copy3(to.gaze_origin, e.gaze_origin);
    copy3(to.eye_position_in_track_box, e.eye_position_norm);
    to.gaze_point_validity = valid;
    copy3(to.gaze_point_3d, e.gaze_point_3d);
    to.gaze_point_on_display[0] = e.gaze_point_display.x;
    to.gaze_point_on_display[1] = e.gaze_point_display.y;
    to.eyeball_center_validity = valid && eyeball_center.present == 1 ? 1 : 0;
    copy3(to.eyeball_center, eyeball_center.value);
    to.pupil_validity = valid;
    to.pupil_diameter = e.pupil_diameter;
}

// Validity flags with any nonzero tracker value become 1, others 0. Pupil diameter, eye openness
// and pupil position have no tracker flag, so a negative value marks them invalid, and pupil
// position needs both coordinates non-negative. The position guide is clamped to 0..1 whatever its
// validity.
void fill_wearable_eye(platmod_wearable_eye_t &to, const tracker_wearable_eye_t &e) {
    to.gaze_origin_validity = e.gaze_origin_validity != 0 ? 1 : 0;
    copy3(to.gaze_origin, e.gaze_origin);
    to.gaze_direction_validity = e.gaze_direction_validity != 0 ? 1 : 0;
    copy3(to.gaze_direction, e.gaze_direction);
    to.pupil_diameter_validity = e.pupil_diameter >= 0 ? 1 : 0;
    to.pupil_diameter = e.pupil_diameter;
    to.eye_openness_validity = e.eye_openness >= 0 ? 1 : 0;
    to.eye_openness = e.eye_openness;
    to.pupil_position_validity = e.pupil_position.x >= 0 && e.pupil_position.y >= 0 ? 1 : 0;
    to.pupil_position[0] = e.pupil_position.x;
    to.pupil_position[1] = e.pupil_position.y;
    to.position_guide_validity = e.position_guide_validity != 0 ? 1 : 0;
    to.position_guide[0] = clamp01(e.position_guide.x);
    to.position_guide[1] = clamp01(e.position_guide.y);
}

}  // namespace

// One tracker gaze record fans out into four module records, delivered in this order: combined
// gaze point, gaze origins, advanced gaze, user position guide. Returns 0 and delivers nothing
// when the device or the record is null, 1 otherwise.
int receive_gaze_data(void *user, const tracker_gaze_data_t *g) {
    auto *d = static_cast<platmod_device_t *>(user);
    if (!d || !g) return 0;
    // Any nonzero combined validity becomes 1, and only the display x and y are carried.
    platmod_stream_gaze_point_t point{g->timestamp_us, g->combined_gaze_point_validity != 0 ? 1u : 0u,
                                       g->combined_gaze_point_display.x, g->combined_gaze_point_display.y};
    deliver(d, d->on_gaze_point, static_cast<const platmod_stream_gaze_point_t *>(&point));

    platmod_stream_gaze_origin_t origin{};
    origin.timestamp_us = g->timestamp_us;
    origin.left_validity = eye_valid(g->left);
    copy3(origin.left_xyz, g->left.gaze_origin);
    origin.right_validity = eye_valid(g->right);
    copy3(origin.right_xyz, g->right.gaze_origin);
    deliver(d, d->on_gaze_origin, static_cast<const platmod_stream_gaze_origin_t *>(&origin));

    platmod_stream_advanced_gaze_t advanced{};
    advanced.timestamp_us = g->timestamp_us;
    fill_advanced_eye(advanced.left, g->left, g->left_eyeball_center);
    fill_advanced_eye(advanced.right, g->right, g->right_eyeball_center);
    deliver(d, d->on_advanced_gaze, static_cast<const platmod_stream_advanced_gaze_t *>(&advanced));

    platmod_compound_stream_user_position_guide_t guide{};
    guide.timestamp_us = g->timestamp_us;
    guide.left_validity = eye_valid(g->left);
    guide.right_validity = eye_valid(g->right);
    // The guide reuses the normalized eye position with each axis clamped to 0..1, so an x of 1.05
    // goes out as 1; validity follows the same rating as the gaze eyes.
    const tracker_point3_t &l = g->left.eye_position_norm, &r = g->right.eye_position_norm;
    guide.left_xyz[0] = clamp01(l.x);
    guide.left_xyz[1] = clamp01(l.y);
    guide.left_xyz[2] = clamp01(l.z);
    guide.right_xyz[0] = clamp01(r.x);
    guide.right_xyz[1] = clamp01(r.y);
    guide.right_xyz[2] = clamp01(r.z);
    deliver(d, d->on_user_position_guide, static_cast<const platmod_compound_stream_user_position_guide_t *>(&guide));
    return 1;
}

// Delivers the compound wearable record first, then a user position guide derived from it. Returns
// 0 and delivers nothing when the device or the record is null.
int receive_wearable_data(void *user, const tracker_wearable_data_t *w) {
    auto *d = static_cast<platmod_device_t *>(user);
    if (!d || !w) return 0;
    // Value-initialization starts tracking_improvement_count at 0, so the two checks below append
    // at most two entries, user position before eye relief.
    platmod_compound_stream_wearable_t record{};
    record.timestamp_us = w->timestamp_us;
    record.frame_counter = w->frame_counter;
    record.led_mode = w->led_mode;
    fill_wearable_eye(record.left, w->left);
    fill_wearable_eye(record.right, w->right);
    record.combined_origin_validity = w->combined_origin_validity != 0 ? 1 : 0;
    copy3(record.combined_origin, w->combined_origin);
    record.combined_direction_validity = w->combined_direction_validity != 0 ? 1 : 0;
    copy3(record.combined_direction, w->combined_direction);
    record.convergence_validity = w->convergence_validity != 0 ? 1 : 0;
    record.convergence_distance = w->convergence_distance;
    record.improve_user_position = w->improve_user_position != 0 ? 1 : 0;
    record.increase_eye_relief = w->increase_eye_relief != 0 ? 1 : 0;
    if (record.improve_user_position)
        record.tracking_improvements[record.tracking_improvement_count++] =
            PLATMOD_WEARABLE_TRACKING_IMPROVEMENT_USER_POSITION_HMD;
    if (record.increase_eye_relief)
        record.tracking_improvements[record.tracking_improvement_count++] =
            PLATMOD_WEARABLE_TRACKING_IMPROVEMENT_INCREASE_EYE_RELIEF;
    deliver(d, d->on_wearable, static_cast<const platmod_compound_stream_wearable_t *>(&record));

    // Built from the filled record rather than the tracker data, so it reuses the record's
    // normalized flags and already-clamped guide coordinates.
    platmod_compound_stream_user_position_guide_t guide{};
    guide.timestamp_us = w->timestamp_us;
    guide.left_validity = record.left.position_guide_validity;
    guide.left_xyz[0] = record.left.position_guide[0];
    guide.left_xyz[1] = record.left.position_guide[1];
    // The wearable guide has only two axes; depth is set to 0.5, the middle of the 0..1 range, for
    // a valid eye and 0 for an invalid one.
    guide.left_xyz[2] = record.left.position_guide_validity ? 0.5f : 0.0f;
    guide.right_validity = record.right.position_guide_validity;
    guide.right_xyz[0] = record.right.position_guide[0];
    guide.right_xyz[1] = record.right.position_guide[1];
    guide.right_xyz[2] = record.right.position_guide_validity ? 0.5f : 0.0f;
    deliver(d, d->on_user_position_guide, static_cast<const platmod_compound_stream_user_position_guide_t *>(&guide));
    return 1;
}

// Presence values 0, 1 and 2 pass through as the status. Any other value, such as 3, is logged as
// a warning and the record still goes out with status 0.
int receive_presence_data(void *user, const tracker_presence_t *p) {
    auto *d = static_cast<platmod_device_t *>(user);
    if (!d || !p) return 0;
    platmod_stream_user_presence_t record{p->timestamp_us, 0};
    if (p->presence >= 0 && p->presence <= 2)
        record.status = uint32_t(p->presence);
    else
        PLATMOD_LOG_UNIT(d->module, k_unit_core, WARNING, "Unknown presence : %d", int(p->presence));
    deliver(d, d->on_user_presence, static_cast<const platmod_stream_user_presence_t *>(&record));
    return 1;
}

// Copies the timestamp, tracking state, value and the three points unchanged; only a null device
// or record stops delivery.
int receive_wearable_foveated_gaze(void *user, const tracker_wearable_foveated_t *f) {
    auto *d = static_cast<platmod_device_t *>(user);
    if (!d || !f) return 0;
    platmod_stream_wearable_foveated_gaze_t record{};
    record.timestamp_us = f->timestamp_us;
    record.tracking_state = f->tracking_state;
    for (size_t i = 0; i < 3; ++i) copy3(record.points[i], f->points[i]);
    record.value = f->value;
    deliver(d, d->on_wearable_foveated_gaze, static_cast<const platmod_stream_wearable_foveated_gaze_t *>(&record));
    return 1;
}

// Frame and data must both be non-null, yet a zero data_size passes a null data pointer on. Region
// 0 carries value in word 0 and width and height in words 3 and 4, other words staying zero. Any
// nonzero image type becomes 1.
int receive_diagnostics_image(void *user, const tracker_diagnostics_image_t *frame, const void *data) {
    auto *d = static_cast<platmod_device_t *>(user);
    if (!d) return 0;
    if (!frame || !data) {
        PLATMOD_LOG(d->module, ERROR, "Invalid paramter : frame = %p data = %p", static_cast<const void *>(frame), data);
        return 0;
    }
    platmod_stream_diagnostics_image_t record{};
    record.timestamp_us = frame->timestamp_us;
    record.bits_per_pixel = frame->bits_per_pixel;
    record.regions[0].words[0] = frame->value;
    record.regions[0].words[3] = frame->width;
    record.regions[0].words[4] = frame->height;
    record.image_type = frame->image_type != 0 ? 1 : 0;
    record.data_size = frame->data_size;
    record.data = frame->data_size ? data : nullptr;
    deliver(d, d->on_diagnostics_image, static_cast<const platmod_stream_diagnostics_image_t *>(&record));
    return 1;
}

// Only 8-bit frames whose size is exactly width times height pass; a 640 by 480 frame needs
// data_size 307200. This receiver calls the slot itself under the callback mutex, handing the
// pixel buffer and its size beside the record.
int receive_image(void *user, const tracker_image_t *frame, const void *data) {
    auto *d = static_cast<platmod_device_t *>(user);
    if (!d) return 0;
    if (!frame || !data) {
        PLATMOD_LOG(d->module, ERROR, "Invalid parameter : frame = %p data = %p", static_cast<const void *>(frame), data);
        return 0;
    }
    // Width times height in 64 bits: a 32-bit product could wrap onto a short frame's size.
    if (frame->bits_per_pixel != 8 || uint64_t(frame->width) * frame->height != frame->data_size) {
        PLATMOD_LOG(d->module, ERROR,
                    "Unsupported image format: bits_per_pixel = %d data_size = %d width = %d height = %d",
                    int(frame->bits_per_pixel), int(frame->data_size), int(frame->width), int(frame->height));
        return 0;
    }
    // The stride equals the width because each pixel is one byte.
    const platmod_stream_secondary_camera_image_t record{uint64_t(frame->timestamp_us), frame->bits_per_pixel,
                                                         frame->width,   frame->height,
                                                         frame->width,   frame->data_size};
    sif_mutex_guard g(d->callback_mutex);
    const auto &slot = d->on_secondary_camera_image;
    // With no subscriber the frame is dropped, but 1 is still returned.
    if (slot.callback) slot.callback(&record, slot.user, data, frame->data_size);
    return 1;
}

// The converters above as the tracker's record callbacks.
void set_record_receivers(tracker_config_t &config) {
    // Only these seven record callback fields of the config are written; everything else is left
    // as the caller set it.
    config.on_gaze_data = receive_gaze_data;
    config.on_presence = receive_presence_data;
    config.on_image = receive_image;
    config.on_wearable = receive_wearable_data;
    config.on_diagnostics_image = receive_diagnostics_image;
    config.on_wearable_foveated = receive_wearable_foveated_gaze;
    config.on_image_collection = image_collection_receive;
}

}  // namespace platmod
