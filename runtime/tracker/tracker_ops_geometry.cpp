// Device operations: track box, display area, lens configuration, mounting, hardware configuration.
#include <cstring>

#include "runtime/tracker/tracker_ops.h"

namespace {

using ops = tracker_ops;

tracker_point3_t point_of(const zvp_field_t &f) { return {f.value.point3[0], f.value.point3[1], f.value.point3[2]}; }

}  // namespace

tracker_error_t tracker_usb_zvp_t::get_track_box(tracker_track_box_t *box) {
    if (!box) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "get_track_box");
    // The lambda reads the answer's fields: field i becomes corner i, so the answer must carry
    // eight point fields in corner order.
    return ops::query(this, "get_track_box", timeouts_.request_us,
                      TRACKER_BUILD(zvp_info_get_head_movement_box(tid, buf, size, nullptr)), [&](const zvp_field_t *f) {
                          for (int i = 0; i < 8; ++i) box->corner[i] = point_of(f[i]);
                          return TRACKER_ERROR_NO_ERROR;
                      });
}

// Same shape as get_track_box but over the xconfig answer, of which only the first three point
// fields are read, one per display-area corner.
tracker_error_t tracker_usb_zvp_t::get_display_area(tracker_display_area_t *area) {
    if (!area) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "get_display_area");
    return ops::query(this, "get_display_area", timeouts_.request_us,
                      TRACKER_BUILD(zvp_xconfig_get(tid, buf, size, nullptr)), [&](const zvp_field_t *f) {
                          for (int i = 0; i < 3; ++i) area->corner[i] = point_of(f[i]);
                          return TRACKER_ERROR_NO_ERROR;
                      });
}

// Each corner is flattened into a float[3] row because zvp_xconfig_set takes the three corners as
// separate float arrays; the two zeros after them are passed as they stand.
tracker_error_t tracker_usb_zvp_t::set_display_area(const tracker_display_area_t *area) {
    if (!area) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "set_display_area");
    const float c[3][3] = {{area->corner[0].x, area->corner[0].y, area->corner[0].z},
                           {area->corner[1].x, area->corner[1].y, area->corner[1].z},
                           {area->corner[2].x, area->corner[2].y, area->corner[2].z}};
    // ops::command takes no parse callback, so the result depends only on the device's acceptance
    // of the request.
    return ops::command(this, "set_display_area", timeouts_.request_us,
                        TRACKER_BUILD(zvp_xconfig_set(tid, c[0], c[1], c[2], 0, 0, buf, size)));
}

tracker_error_t tracker_usb_zvp_t::display_area_writable(unsigned int *writable) {
    // The protocol-version gate comes before the null check, so a tracker failing the
    // TRACKER_ZVP_1_0 test answers NOT_SUPPORTED even when writable is null, and nothing is
    // reported.
    if (!ops::above(this, TRACKER_ZVP_1_0)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (!writable) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "display_area_writable");
    return ops::query(this, "display_area_writable", timeouts_.request_us,
                      TRACKER_BUILD(zvp_info_xconfig_get_writable(tid, buf, size, nullptr)), [&](const zvp_field_t *f) {
                          *writable = f[0].value.u32;
                          return TRACKER_ERROR_NO_ERROR;
                      });
}

// Unlike the other getters here, the query gets two trailing arguments, ops::refusal::fails and
// TRACKER_ERROR_OPERATION_FAILED, which select how a refused request ends instead of the defaults
// of ops::query.
tracker_error_t tracker_usb_zvp_t::get_lens_configuration(tracker_lens_configuration_t *lens) {
    if (!ops::above(this, TRACKER_ZVP_1_3)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (!lens) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "get_lens_configuration");
    return ops::query(
        this, "get_lens_configuration", timeouts_.request_us,
        TRACKER_BUILD(zvp_lens_configuration_get(tid, buf, size, nullptr)),
        [&](const zvp_field_t *f) {
            // Field 0 fills point[0] and field 1 fills point[1]; set_lens_configuration sends them
            // back in the same order as a and b.
            lens->point[0] = point_of(f[0]);
            lens->point[1] = point_of(f[1]);
            return TRACKER_ERROR_NO_ERROR;
        },
        ops::refusal::fails, TRACKER_ERROR_OPERATION_FAILED);
}

tracker_error_t tracker_usb_zvp_t::set_lens_configuration(const tracker_lens_configuration_t *lens) {
    if (!ops::above(this, TRACKER_ZVP_1_3)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (!lens) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "set_lens_configuration");
    // Both points are copied into plain float[3] arrays because zvp_lens_configuration_set takes
    // arrays, not tracker_point3_t.
    const float a[3] = {lens->point[0].x, lens->point[0].y, lens->point[0].z};
    const float b[3] = {lens->point[1].x, lens->point[1].y, lens->point[1].z};
    return ops::command(this, "set_lens_configuration", timeouts_.request_us,
                        TRACKER_BUILD(zvp_lens_configuration_set(tid, a, b, buf, size)));
}

tracker_error_t tracker_usb_zvp_t::lens_configuration_writable(unsigned int *writable) {
    if (!ops::above(this, TRACKER_ZVP_1_3)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (!writable) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "lens_configuration_writable");
    return ops::query(this, "lens_configuration_writable", timeouts_.request_us,
                      TRACKER_BUILD(zvp_info_lens_configuration_get_writable(tid, buf, size, nullptr)),
                      [&](const zvp_field_t *f) {
                          *writable = f[0].value.u32;
                          return TRACKER_ERROR_NO_ERROR;
                      });
}

// The answer is read positionally: an unsigned field, two float fields and two point fields, in
// the order of tracker_geometry_mounting_t.
tracker_error_t tracker_usb_zvp_t::get_geometry_mounting(tracker_geometry_mounting_t *m) {
    if (!ops::above(this, TRACKER_ZVP_1_1)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (!m) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "get_geometry_mounting");
    return ops::query(this, "get_geometry_mounting", timeouts_.request_us,
                      TRACKER_BUILD(zvp_geometry_mounting_get(tid, buf, size, nullptr)), [&](const zvp_field_t *f) {
                          m->first_value = f[0].value.u32;
                          m->second_value = f[1].value.f32;
                          m->angle = f[2].value.f32;
                          m->offset_before_rotation = point_of(f[3]);
                          m->offset_after_rotation = point_of(f[4]);
                          return TRACKER_ERROR_NO_ERROR;
                      });
}

// Fields are read positionally: field 0 a camera-mapping list, field 1 a point list and field 2 a
// signed value; each list count is checked against the record's array bound before any copy into
// it.
tracker_error_t tracker_usb_zvp_t::hardware_configuration_get(tracker_hardware_configuration_t *h) {
    if (!ops::above(this, TRACKER_ZVP_1_7)) return TRACKER_ERROR_NOT_SUPPORTED;
    if (!h) return TRACKER_REPORT(this, TRACKER_ERROR_INTERNAL, "hardware_configuration_get");
    return ops::query(
        this, "hardware_configuration_get", timeouts_.request_us,
        TRACKER_BUILD(zvp_hardware_configuration_get(tid, buf, size, nullptr)),
        [&](const zvp_field_t *f) {
            const uint32_t cameras = f[0].value.list.count;
            // The check comes before camera_count is written, so a count above TRACKER_MAX_CAMERAS
            // (2) leaves h untouched and ends the query with INTERNAL.
            if (cameras > TRACKER_MAX_CAMERAS) return TRACKER_ERROR_INTERNAL;
            h->camera_count = cameras;
            for (uint32_t i = 0; i < cameras; ++i) {
                const zvp_camera_mapping_item_t &s = f[0].value.list.items.camera_mappings[i];
                tracker_camera_mapping_t &d = h->cameras[i];
                d.a = s.a;
                d.b = s.b;
                d.c = s.c;
                // Fixed-size arrays are copied whole, sized by the destination array.
                std::memcpy(d.d, s.d, sizeof d.d);
                std::memcpy(d.e, s.e, sizeof d.e);
                d.f = s.f;
                d.g = s.g;
                d.h = s.h;
                // The signed source count is clamped to 0 to TRACKER_MAX_CAMERA_VALUES: -3 gives
                // 0, 100 gives 64 and 10 stays 10, so the memcpy below never writes past
                // values[64].
                d.value_count = s.count < 0 ? 0 : s.count > TRACKER_MAX_CAMERA_VALUES ? TRACKER_MAX_CAMERA_VALUES : s.count;
                // Only value_count doubles are copied; the rest of d.values keeps whatever the
                // caller's record held.
                std::memcpy(d.values, s.values, sizeof(double) * static_cast<size_t>(d.value_count));
                std::memcpy(d.i, s.i, sizeof d.i);
                std::memcpy(d.j, s.j, sizeof d.j);
                d.k = s.k;
            }
            const uint32_t points = f[1].value.list.count;
            // By now the camera mappings are already written, so a point count above 40 returns
            // INTERNAL with h half filled.
            if (points > TRACKER_MAX_HARDWARE_POINTS) return TRACKER_ERROR_INTERNAL;
            h->point_count = points;
            for (uint32_t i = 0; i < points; ++i) {
                const etp_point3d_f_t &p = f[1].value.list.items.points[i];
                h->points[i] = {p.x, p.y, p.z};
            }
            h->last_value = f[2].value.s32;
            return TRACKER_ERROR_NO_ERROR;
        },
        ops::refusal::mapped);
}
