// The older trackers' platform module: the processing tick. It lets the tracker and service
// clients deliver into the rings, then drains every ring to the subscribers on the caller's
// thread, building the platform's records: the gaze point filtered and combined over both eyes,
// gaze origin and eye position averaged over 50 ms, and the rest converted field by field.
#include "foundation/qivra_build.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

#include "client/context/time_stamps.h"
#include "client/legacy/platmod_legacy_internal.h"

extern "C" void transform_position(const float matrix[4][4], const float position[3], float out[3]) {
    const double w = double(matrix[3][0]) * position[0] + double(matrix[3][1]) * position[1] +
                     double(matrix[3][2]) * position[2] + matrix[3][3];
    for (int i = 0; i < 3; ++i) {
        const double v = double(matrix[i][0]) * position[0] + double(matrix[i][1]) * position[1] +
                         double(matrix[i][2]) * position[2] + matrix[i][3];
        out[i] = float(v / w);
    }
}

namespace platmod_legacy {

namespace {

constexpr double k_two_pi = 6.283185307179586;

// Smoothing factor of a cutoff frequency at the sample period `te`.
double smoothing(float cutoff, double te) {
    const float omega = float(k_two_pi * cutoff);
    const double tau = 1.0 / double(omega);
    return 1.0 / (1.0 + tau / te);
}

float filtered(platmod_t *m, filter_index_t which, int64_t timestamp_us, float x) {
    one_euro_t &f = m->filters[which];
    advance_filter_time(f, timestamp_us);
    return one_euro_filter_apply(f, x);
}

void deliver_gaze_point(platmod_t *m, const tracker_gaze_data_t &e) {
    platmod_stream_gaze_point_t r{};
    r.timestamp_us = e.timestamp_us;
    const bool left = eye_valid(e.left_validity), right = eye_valid(e.right_validity);
    if (left && right) {
        r.x = (filtered(m, FILTER_LEFT_X, e.timestamp_us, e.left_gaze_point_2d[0]) +
               filtered(m, FILTER_RIGHT_X, e.timestamp_us, e.right_gaze_point_2d[0])) *
              0.5f;
        r.y = (filtered(m, FILTER_LEFT_Y, e.timestamp_us, e.left_gaze_point_2d[1]) +
               filtered(m, FILTER_RIGHT_Y, e.timestamp_us, e.right_gaze_point_2d[1])) *
              0.5f;
        r.validity = 1;
    } else if (left) {
        r.x = filtered(m, FILTER_LEFT_X, e.timestamp_us, e.left_gaze_point_2d[0]);
        r.y = filtered(m, FILTER_LEFT_Y, e.timestamp_us, e.left_gaze_point_2d[1]);
        r.validity = 1;
    } else if (right) {
        r.x = filtered(m, FILTER_RIGHT_X, e.timestamp_us, e.right_gaze_point_2d[0]);
        r.y = filtered(m, FILTER_RIGHT_Y, e.timestamp_us, e.right_gaze_point_2d[1]);
        r.validity = 1;
    }
    const slot_t &s = m->streams[STREAM_GAZE_POINT];
    callback_of<platmod_stream_gaze_point_callback_t>(s)(&r, s.user);
}

// Means of both eyes' values over the 50 ms before the entry at `index` (that entry included).
void average_eyes(const platmod_t *m, uint32_t index, float (tracker_gaze_data_t::*left)[3],
                  float (tracker_gaze_data_t::*right)[3], platmod_stream_gaze_origin_t &r) {
    constexpr uint32_t N = decltype(m->gaze)::capacity;
    const int64_t now = m->gaze.entries[index].timestamp_us;
    double sum_left[3] = {}, sum_right[3] = {};
    uint32_t n_left = 0, n_right = 0;
    uint32_t at = index;
    for (uint32_t steps = 0; steps < N; ++steps) {
        const tracker_gaze_data_t &e = m->gaze.entries[at];
        // Compared as an unsigned age: near the low end of the range `now - 50000` has no value.
        if (e.timestamp_us > now || uint64_t(now) - uint64_t(e.timestamp_us) >= 50000) break;
        if (eye_valid(e.left_validity)) {
            ++n_left;
            for (int i = 0; i < 3; ++i) sum_left[i] += (e.*left)[i];
        }
        if (eye_valid(e.right_validity)) {
            ++n_right;
            for (int i = 0; i < 3; ++i) sum_right[i] += (e.*right)[i];
        }
        at = (at + N - 1) % N;
    }
    r.timestamp_us = now;
    r.left_validity = n_left ? 1 : 0;
    r.right_validity = n_right ? 1 : 0;
    for (int i = 0; i < 3; ++i) {
        r.left_xyz[i] = n_left ? float(sum_left[i] / n_left) : 0.0f;
        r.right_xyz[i] = n_right ? float(sum_right[i] / n_right) : 0.0f;
    }
}

void advanced_eye(platmod_advanced_gaze_eye_t &out, uint32_t validity, const float origin[3], const float position[3],
                  const float point_3d[3], const float point_2d[2], uint32_t centre_present, const float centre[3],
                  float scalar) {
    const uint32_t valid = eye_valid(validity) ? 1 : 0;
    out.origin_validity = valid;
    std::memcpy(out.gaze_origin, origin, sizeof out.gaze_origin);
    std::memcpy(out.eye_position_in_track_box, position, sizeof out.eye_position_in_track_box);
    out.gaze_point_validity = valid;
    std::memcpy(out.gaze_point_3d, point_3d, sizeof out.gaze_point_3d);
    std::memcpy(out.gaze_point_on_display, point_2d, sizeof out.gaze_point_on_display);
    out.eyeball_center_validity = valid && centre_present == 1 ? 1 : 0;
    std::memcpy(out.eyeball_center, centre, sizeof out.eyeball_center);
    out.pupil_validity = valid;
    out.pupil_diameter = scalar;
}

void deliver_advanced_gaze(platmod_t *m, const tracker_gaze_data_t &e) {
    platmod_stream_advanced_gaze_t r{};
    r.timestamp_us = e.timestamp_us;
    advanced_eye(r.left, e.left_validity, e.left_gaze_origin, e.left_eye_position_normalized, e.left_gaze_point_3d,
                 e.left_gaze_point_2d, e.left_eyeball_center_present, e.left_eyeball_center, e.left_pupil_diameter);
    advanced_eye(r.right, e.right_validity, e.right_gaze_origin, e.right_eye_position_normalized,
                 e.right_gaze_point_3d, e.right_gaze_point_2d, e.right_eyeball_center_present, e.right_eyeball_center,
                 e.right_pupil_diameter);
    const slot_t &s = m->streams[STREAM_ADVANCED_GAZE];
    callback_of<platmod_stream_advanced_gaze_callback_t>(s)(&r, s.user);
}

void deliver_gaze_raw(platmod_t *m, const tracker_gaze_data_t &e) {
    static_assert(sizeof(qivra_gaze_raw_t) == sizeof(tracker_gaze_data_t), "the raw record is the gaze row as is");
    qivra_gaze_raw_t r;
    std::memcpy(&r, &e, sizeof r);
    for (uint32_t *present : {&r.sync_port_present, &r.unfilled_a_present, &r.unfilled_b_present, &r.value_17_present,
                              &r.unfilled_c_present, &r.unfilled_d_present, &r.value_20_present, &r.value_22_present,
                              &r.value_21_present, &r.left_eyeball_center_present, &r.right_eyeball_center_present})
        *present = *present == 1 ? 1 : 0;
    const slot_t &s = m->streams[STREAM_GAZE_RAW];
    callback_of<qivra_gaze_raw_callback_t>(s)(&r, s.user);
}

// The application-clock stamp of a record of `stream` with tracker time `tracker_us`, drained
// by a tick that began at `tick_us` (after every row it drains arrived): the offset the device
// hands the tick, held so that the stream never goes back.
int64_t system_time(platmod_t *m, stream_slot_t stream, int64_t tracker_us, int64_t offset_us, int64_t tick_us) {
    return qivra_api::held_time(m->stamp_holds[stream], qivra_api::shifted_time(tracker_us, offset_us), tick_us);
}

void deliver_foveated(platmod_t *m, const tracker_gaze_data_t &e, int64_t offset_us, int64_t tick_us) {
    qivra_foveated_rendering_gaze_point_t r{};
    r.timestamp_us = system_time(m, STREAM_FOVEATED_GAZE_POINT, e.timestamp_us, offset_us, tick_us);
    const bool left = eye_valid(e.left_validity), right = eye_valid(e.right_validity);
    if (left || right) {
        float x, y;
        if (left && right) {
            x = (e.left_gaze_point_2d[0] + e.right_gaze_point_2d[0]) * 0.5f;
            y = (e.left_gaze_point_2d[1] + e.right_gaze_point_2d[1]) * 0.5f;
        } else {
            const float *p = left ? e.left_gaze_point_2d : e.right_gaze_point_2d;
            x = p[0];
            y = p[1];
        }
        const double dx = double(x) - m->foveated_last[0], dy = double(y) - m->foveated_last[1];
        if (std::sqrt(dx * dx + dy * dy) > 0.02) {
            m->foveated_last[0] = x;
            m->foveated_last[1] = y;
        }
        r.validity = 1;
    }
    r.position_xy[0] = m->foveated_last[0];
    r.position_xy[1] = m->foveated_last[1];
    const slot_t &s = m->streams[STREAM_FOVEATED_GAZE_POINT];
    callback_of<qivra_foveated_rendering_gaze_point_callback_t>(s)(&r, s.user);
}

// Packages one tick hands the embedded server from each of its fast rings. The server's pool of
// 192 messages also serves requests and responses, and it moves at most 128 packages a turn:
// a tick's worth must fit beside what is still queued, or the server drops what it cannot
// allocate. The caller ticks again while rows remain, so a full ring still goes in one call.
constexpr uint32_t k_tick_packages = 48;

// Rows of the gaze ring one tick delivers: each row makes one package per subscribed stream.
uint32_t gaze_rows_per_tick(const slot_t *st) {
    uint32_t streams = 0;
    for (stream_slot_t s : {STREAM_GAZE_POINT, STREAM_ADVANCED_GAZE, STREAM_GAZE_ORIGIN,
                            STREAM_EYE_POSITION_NORMALIZED, STREAM_GAZE_RAW, STREAM_FOVEATED_GAZE_POINT})
        streams += st[s].callback != nullptr;
    return streams ? k_tick_packages / streams : decltype(platmod_t::gaze)::capacity;
}

// How long a count of lost rows waits for the rings to catch up before it is told anyway.
constexpr int64_t k_lost_rows_wait_us = 5000000;

// Rows a full ring dropped are gone for good: the application hears of them through its own log,
// once per stall. The ticks that catch up on a stall read what piled up behind it a read at a
// time and overflow the ring again, over as many ticks and processing calls as the backlog takes,
// so the count is told when a tick leaves the rings empty, or every 5 s should they never empty.
void report_lost_rows(platmod_t *m) {
    struct {
        uint32_t platmod_t::*lost;
        const char *ring;
        uint32_t count;
    } rings[] = {{&platmod_t::gaze_rows_lost, "gaze", 0}, {&platmod_t::wearable_rows_lost, "wearable", 0}};
    {
        sif_mutex_guard held(m->ring_mutex);
        if (m->gaze_rows_lost == 0 && m->wearable_rows_lost == 0) return;
        const bool caught_up = m->gaze.empty() && m->wearable.empty();
        if (!caught_up) {
            int64_t now = 0;
            if (m->api != nullptr) internal_system_clock(m->api, &now);
            if (m->lost_rows_since_us == 0) m->lost_rows_since_us = now;
            if (now - m->lost_rows_since_us < k_lost_rows_wait_us) return;
        }
        m->lost_rows_since_us = 0;
        for (auto &r : rings) r.count = std::exchange(m->*r.lost, 0u);
    }
    // Logged without the ring mutex: the hook is the application's.
    for (const auto &r : rings)
        if (r.count != 0)
            internal_logf(m->api, QIVRA_LOG_LEVEL_WARNING,
                          "%u %s rows of \"%s\" were lost: its ring of %u rows overflowed before the application "
                          "processed callbacks again",
                          r.count, r.ring, m->url, decltype(platmod_t::gaze)::capacity - 1);
}

void drain_gaze(platmod_t *m, const float transform[4][4], int64_t offset_us, int64_t tick_us) {
    const slot_t *st = m->streams;
    const bool origin = st[STREAM_GAZE_ORIGIN].callback, position = st[STREAM_EYE_POSITION_NORMALIZED].callback;
    m->gaze.drain([&](const tracker_gaze_data_t &e, uint32_t index) {
        if (st[STREAM_GAZE_POINT].callback) deliver_gaze_point(m, e);
        if (st[STREAM_ADVANCED_GAZE].callback) deliver_advanced_gaze(m, e);
        if (origin) {
            platmod_stream_gaze_origin_t r{};
            average_eyes(m, index, &tracker_gaze_data_t::left_gaze_origin, &tracker_gaze_data_t::right_gaze_origin, r);
            if (r.left_validity) transform_position(transform, r.left_xyz, r.left_xyz);
            if (r.right_validity) transform_position(transform, r.right_xyz, r.right_xyz);
            callback_of<platmod_stream_gaze_origin_callback_t>(st[STREAM_GAZE_ORIGIN])(&r, st[STREAM_GAZE_ORIGIN].user);
        }
        if (position) {
            platmod_stream_eye_position_normalized_t r{};
            average_eyes(m, index, &tracker_gaze_data_t::left_eye_position_normalized,
                               &tracker_gaze_data_t::right_eye_position_normalized, r);
            callback_of<platmod_stream_eye_position_normalized_callback_t>(st[STREAM_EYE_POSITION_NORMALIZED])(
                &r, st[STREAM_EYE_POSITION_NORMALIZED].user);
        }
        if (st[STREAM_GAZE_RAW].callback) deliver_gaze_raw(m, e);
        if (st[STREAM_FOVEATED_GAZE_POINT].callback) deliver_foveated(m, e, offset_us, tick_us);
    }, gaze_rows_per_tick(st));
}

void wearable_eye(platmod_wearable_eye_t &out, const tracker_wearable_eye_t &in) {
    out.gaze_origin_validity = in.gaze_origin_validity != 0;
    std::memcpy(out.gaze_origin, in.gaze_origin, sizeof out.gaze_origin);
    out.gaze_direction_validity = in.gaze_direction_validity != 0;
    std::memcpy(out.gaze_direction, in.gaze_direction, sizeof out.gaze_direction);
    out.pupil_diameter_validity = in.pupil_diameter >= 0;
    out.pupil_diameter = in.pupil_diameter;
    out.eye_openness_validity = in.eye_openness >= 0;
    out.eye_openness = in.eye_openness;
    out.pupil_position_validity = in.pupil_position[0] >= 0 && in.pupil_position[1] >= 0;
    std::memcpy(out.pupil_position, in.pupil_position, sizeof out.pupil_position);
}

void deliver_wearable_data(platmod_t *m, const tracker_wearable_data_t &e) {
    static_assert(offsetof(platmod_compound_stream_wearable_t, increase_eye_relief) + 4 == 63 * 4);
    platmod_compound_stream_wearable_t r{};
    r.timestamp_us = e.timestamp_us;
    r.frame_counter = e.frame_counter;
    r.led_mode = e.led_mode;
    wearable_eye(r.left, e.left);
    wearable_eye(r.right, e.right);
    r.combined_origin_validity = e.combined_origin_validity != 0;
    std::memcpy(r.combined_origin, e.combined_origin, sizeof r.combined_origin);
    r.combined_direction_validity = e.combined_direction_validity != 0;
    std::memcpy(r.combined_direction, e.combined_direction, sizeof r.combined_direction);
    const slot_t &s = m->streams[STREAM_WEARABLE];
    callback_of<platmod_compound_stream_wearable_callback_t>(s)(&r, s.user);
}

void deliver_image_collection_entry(platmod_t *m, const image_collection_entry_t &e) {
    static_assert(sizeof(platmod_image_region_t) == sizeof(etp_region_group_conf_t));
    static_assert(sizeof(platmod_image_led_t) == sizeof(etp_led_conf_t));
    platmod_stream_image_collection_t r{};
    const tracker_image_collection_t &t = e.record;
    r.timestamp_us = t.timestamp_us;
    std::memcpy(r.header, t.header, sizeof r.header);
    // The counts are the tracker's own: only what the record holds is carried.
    r.region_count = std::min<uint32_t>(t.region_group_count, PLATMOD_MAX_IMAGE_REGIONS);
    std::memcpy(r.regions, t.region_groups, r.region_count * sizeof r.regions[0]);
    std::memcpy(r.trailer, t.trailer, sizeof r.trailer);
    r.led_count = std::min<uint32_t>(t.led_count, PLATMOD_MAX_IMAGE_LEDS);
    std::memcpy(r.leds, t.leds, r.led_count * sizeof r.leds[0]);
    r.data_size = e.image ? t.image_size : 0;
    r.data = e.image;
    const slot_t &s = m->streams[STREAM_IMAGE_COLLECTION];
    callback_of<platmod_stream_image_collection_callback_t>(s)(&r, s.user);
}

qivra_notification_t notification_of(uint32_t type, uint32_t kind) {
    qivra_notification_t n;
    std::memset(&n, 0, sizeof n);
    n.type = int32_t(type);
    n.value_type = int32_t(kind);
    return n;
}

void deliver_property_notification(platmod_t *m, const tracker_notification_t &n) {
    const slot_t *p = m->properties;
    const auto value = [&](property_slot_t which, uint32_t v) {
        if (p[which].callback) callback_of<platmod_value_callback_t>(p[which])(v, p[which].user);
    };
    const slot_t &ns = m->streams[STREAM_NOTIFICATIONS];
    const auto notify = [&](const qivra_notification_t &q) {
        if (ns.callback) callback_of<qivra_notifications_callback_t>(ns)(&q, ns.user);
    };
    switch (n.type) {
    case 0: value(PROP_CALIBRATION_ACTIVE, 1); break;
    case 1: value(PROP_CALIBRATION_ACTIVE, 0); break;
    case 3: value(PROP_EXCLUSIVE_MODE, 1); break;
    case 4: value(PROP_EXCLUSIVE_MODE, 0); break;
    case 5: notify(notification_of(QIVRA_NOTIFICATION_TYPE_CALIBRATION_CHANGED, QIVRA_NOTIFICATION_VALUE_TYPE_NO_VALUE)); break;
    case 6:
        if (p[PROP_DISPLAY_AREA].callback) {
            platmod_display_area_t area;
            std::memcpy(&area, n.value.points, sizeof area);
            callback_of<platmod_display_area_callback_t>(p[PROP_DISPLAY_AREA])(&area, p[PROP_DISPLAY_AREA].user);
        }
        break;
    case 7: {
        qivra_notification_t q = notification_of(QIVRA_NOTIFICATION_TYPE_FRAMERATE_CHANGED, QIVRA_NOTIFICATION_VALUE_TYPE_FLOAT);
        q.value.float_value = n.value.f;
        notify(q);
        break;
    }
    case 8:
    case 9: {
        qivra_notification_t q =
            notification_of(QIVRA_NOTIFICATION_TYPE_POWER_SAVE_STATE_CHANGED, QIVRA_NOTIFICATION_VALUE_TYPE_STATE);
        q.value.state = n.type == 8 ? 1 : 0;
        notify(q);
        break;
    }
    case 10: value(PROP_DEVICE_PAUSED, 0); break;
    case 11: value(PROP_DEVICE_PAUSED, 1); break;
    case 12: {
        qivra_notification_t q = notification_of(QIVRA_NOTIFICATION_TYPE_COMBINED_GAZE_EYE_SELECTION_CHANGED,
                                                 QIVRA_NOTIFICATION_VALUE_TYPE_ENABLED_EYE);
        q.value.enabled_eye = n.value.u32 == 1 ? 0 : n.value.u32 == 2 ? 1 : 2;
        notify(q);
        break;
    }
    case 13: value(PROP_CALIBRATION_ID, n.value.u32); break;
    case 14:
    case 15:
    case 16: {
        qivra_notification_t q = notification_of(n.type - 4, QIVRA_NOTIFICATION_VALUE_TYPE_STRING);
        std::memcpy(q.value.string_value, n.value.text, sizeof q.value.string_value);
        q.value.string_value[sizeof q.value.string_value - 1] = '\0';
        notify(q);
        break;
    }
    default: break;
    }
}

// Width and height as the tracker gives them; bits per pixel from the bytes that came.
template <class Record, class Image>
void fill_image(const Record &e, const void *pixels, int64_t stamp_us, Image &r) {
    r.timestamp_us = stamp_us;
    r.width = e.width;
    r.height = e.height;
    const uint64_t pixels_count = uint64_t(e.width) * e.height;
    const uint64_t stored = pixels_count ? uint64_t(e.image_size) * 8 / pixels_count : 0;
    r.bits_per_pixel = pixels_count ? e.bits_per_pixel : 0;
    r.padding_per_pixel = stored > e.bits_per_pixel ? uint32_t(stored - e.bits_per_pixel) : 0;
    r.data = pixels;
}

// The ring mutex held. The slots are the stream's room while it is taken (sized by the tracker's
// images); a stream no one takes gives them back once its images are drained.
template <class Record, uint32_t N, class Deliver>
void drain_images(platmod_t *m, ring_t<Record, N> &ring, image_slots_t &slots, const slot_t &slot,
                  Deliver &&deliver) {
    ring.drain([&](const Record &e, uint32_t index) {
        if (!slot.callback) return;
        const void *pixels = slots.buffer && slots.slot_size ? slots.buffer + size_t(index) * slots.slot_size : nullptr;
        deliver(e, pixels);
    });
    if (slot.callback || !slots.sized) return;
    module_free(m, slots.buffer);
    slots = image_slots_t{};
}

} // namespace

float one_euro_filter_apply(one_euro_t &f, float x) {
    if (f.last_timestamp_us == 0) f.rate = f.default_rate;
    const double te = 1.0 / double(f.rate);
    const double dx = f.value_initialized ? (double(x) - f.previous_input) * f.rate : 0.0;
    const double alpha_d = smoothing(f.derivative_cutoff, te);
    const double derivative = f.derivative_initialized ? alpha_d * dx + (1.0 - alpha_d) * f.derivative : dx;
    const float cutoff = float(double(f.min_cutoff) + double(f.beta) * std::fabs(derivative));
    const double alpha = smoothing(cutoff, te);
    const double out = f.value_initialized ? alpha * x + (1.0 - alpha) * f.value : double(x);
    // A value that is not finite would poison every later output: it is passed on, not kept.
    if (!std::isfinite(out) || !std::isfinite(derivative)) return float(out);
    f.raw_derivative = float(dx);
    f.derivative = float(derivative);
    f.derivative_initialized = true;
    f.value = float(out);
    f.previous_input = x;
    f.value_initialized = true;
    return f.value;
}

void advance_filter_time(one_euro_t &f, int64_t timestamp_us) {
    if (f.last_timestamp_us != 0) {
        // A sample not later than the last would give an infinite or negative rate: the rate
        // stays, and so does the time it is measured from. Compared as integers: a double kept
        // in an x87 register and one stored to memory can differ for one time stamp.
        if (timestamp_us <= f.last_timestamp_us) return;
        // The tracker's stamps may lie further apart than a signed difference holds; the later
        // is the larger, so the unsigned difference is exact.
        const uint64_t step_us = uint64_t(timestamp_us) - uint64_t(f.last_timestamp_us);
        f.rate = float(1000000.0 / double(step_us));
    }
    f.last_timestamp_us = timestamp_us;
}

void reset_filters(platmod_t *m) {
    for (one_euro_t &f : m->filters) {
        f.default_rate = 120.0f;
        f.rate = 120.0f;
        f.min_cutoff = 1.0f;
        f.beta = 1.0f;
        f.derivative_cutoff = 1.0f;
    }
}

void display_area_to_transform(const tracker_display_area_t &area, float out[4][4]) {
    const float *tl = area.top_left, *tr = area.top_right, *bl = area.bottom_left;
    const double a = std::atan2(double(tl[2]) - bl[2], double(tl[1]) - bl[1]);
    const double c[3] = {(double(bl[0]) + tr[0]) / 2, (double(bl[1]) + tr[1]) / 2, (double(bl[2]) + tr[2]) / 2};
    const double rows[4][4] = {{1, 0, 0, -c[0]},
                               {0, std::cos(a), std::sin(a), -c[1]},
                               {0, -std::sin(a), std::cos(a), -c[2]},
                               {0, 0, 0, 1}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out[i][j] = float(rows[i][j]);
}

} // namespace platmod_legacy

using namespace platmod_legacy;

extern "C" platmod_error_t platmod_process(platmod_t *m, int64_t timesync_offset_us) {
    const char *fn = "platmod_process";
    if (!m) return PLATMOD_ERROR_INVALID_PARAMETER;
    set_offset(m, timesync_offset_us);
    if (m->tracker && tracker_process_data(m->tracker) != TRACKER_ERROR_NO_ERROR) {
        const platmod_error_t e = PLATMOD_FAIL(m, PLATMOD_ERROR_CONNECTION_FAILED, fn);
        set_tracker_lost(m, true);
        return e;
    }
    // A lost service ends head poses only: the tracker's rows keep coming.
    service_tick(m);

    float transform[4][4];
    {
        sif_mutex_guard state(m->state_mutex);
        std::memcpy(transform, m->state.display_transform, sizeof transform);
    }
    sif_mutex_releasable_guard subscribers(m->subscriber_mutex);
    sif_mutex_releasable_guard rings(m->ring_mutex);
    const slot_t *st = m->streams;
    const int64_t offset_us = timesync_offset_us;
    // Read with the rings held: every row drained below arrived before it.
    const int64_t tick_us = system_now_us(m);

    drain_gaze(m, transform, offset_us, tick_us);

    // The service's poses have a share of their own: they never take the room of the tracker's rows.
    m->head_pose.drain([&](const lmsp_op_subscription_headpose_t &e, uint32_t) {
        const slot_t &s = st[STREAM_HEAD_POSE];
        if (!s.callback) return;
        platmod_stream_head_pose_t r{};
        // The service stamps on this machine's monotonic clock, the application's; what leaves
        // here is read as tracker time and given the offset again on the way out. A stamp too
        // far out to be told as tracker time is refused with its pose: the service sent nonsense.
        if (__builtin_sub_overflow(e.timestamp, offset_us, &r.timestamp_us)) return;
        r.position_validity = e.position_validity == 1;
        std::memcpy(r.position, e.position, sizeof r.position);
        for (int i = 0; i < 3; ++i) r.rotation_validity[i] = e.rotation_validity[i] == 1;
        std::memcpy(r.rotation, e.rotation, sizeof r.rotation);
        reinterpret_cast<platmod_stream_head_pose_callback_t>(s.callback)(&r, s.user);
    }, k_tick_head_poses);

    m->presence.drain([&](const presence_entry_t &e, uint32_t) {
        const slot_t &s = st[STREAM_USER_PRESENCE];
        if (!s.callback || e.status == m->last_delivered_presence) return;
        m->last_delivered_presence = e.status;
        const platmod_stream_user_presence_t r{e.timestamp_us, e.status == 2 ? 2u : e.status == 1 ? 1u : 0u};
        reinterpret_cast<platmod_stream_user_presence_callback_t>(s.callback)(&r, s.user);
    });

    m->wearable.drain(
        [&](const tracker_wearable_data_t &e, uint32_t) {
            if (st[STREAM_WEARABLE].callback) deliver_wearable_data(m, e);
        },
        k_tick_packages);

    m->custom.drain([&](custom_entry_t &e, uint32_t) {
        const slot_t &s = st[STREAM_CUSTOM];
        if (s.callback) {
            const platmod_stream_custom_t r{e.reserved, e.size, e.data};
            reinterpret_cast<platmod_stream_custom_callback_t>(s.callback)(&r, s.user);
        }
        module_free(m, e.data);
        e.data = nullptr;
    });

    m->image_collection.drain([&](image_collection_entry_t &e, uint32_t) {
        if (st[STREAM_IMAGE_COLLECTION].callback) deliver_image_collection_entry(m, e);
        module_free(m, e.image);
        e.image = nullptr;
    });

    m->state_change.drain([&](const tracker_notification_t &n, uint32_t) { deliver_property_notification(m, n); });

    m->sync_port.drain([&](const sync_port_entry_t &e, uint32_t) {
        const slot_t &s = st[STREAM_DIGITAL_SYNCPORT];
        if (s.callback)
            reinterpret_cast<qivra_digital_syncport_callback_t>(s.callback)(
                e.value, e.timestamp_us,
                system_time(m, STREAM_DIGITAL_SYNCPORT, e.timestamp_us, offset_us, tick_us), s.user);
    });

    drain_images(m, m->image, m->image_slots, st[STREAM_IMAGE], [&](const tracker_image_data_t &e, const void *px) {
        qivra_image_t r{};
        fill_image(e, px, system_time(m, STREAM_IMAGE, e.timestamp_us, offset_us, tick_us), r);
        reinterpret_cast<qivra_image_callback_t>(st[STREAM_IMAGE].callback)(&r, st[STREAM_IMAGE].user);
    });
    drain_images(m, m->diagnostics, m->diagnostics_slots, st[STREAM_DIAGNOSTICS_IMAGE],
                 [&](const tracker_diagnostics_image_data_t &e, const void *px) {
                     platmod_stream_diagnostics_image_t r{};
                     r.timestamp_us = e.timestamp_us;
                     r.bits_per_pixel = e.bits_per_pixel;
                     r.width = e.width;
                     r.height = e.height;
                     r.value = e.value;
                     r.image_type = e.image_type == 1;
                     r.data_size = px ? e.image_size : 0;
                     r.data = px;
                     reinterpret_cast<platmod_stream_diagnostics_image_callback_t>(
                         st[STREAM_DIAGNOSTICS_IMAGE].callback)(&r, st[STREAM_DIAGNOSTICS_IMAGE].user);
                 });
    drain_images(m, m->clean_ir, m->clean_ir_slots, st[STREAM_CLEAN_IR],
                 [&](const tracker_clean_ir_data_t &e, const void *px) {
                     qivra_clean_ir_image_t r{};
                     fill_image(e, px, system_time(m, STREAM_CLEAN_IR, e.timestamp_us, offset_us, tick_us), r);
                     r.flag = e.flag;
                     reinterpret_cast<qivra_clean_ir_image_callback_t>(st[STREAM_CLEAN_IR].callback)(
                         &r, st[STREAM_CLEAN_IR].user);
                 });
    rings.release();
    subscribers.release();
    report_lost_rows(m);
    return PLATMOD_ERROR_NO_ERROR;
}
