// Default device profiles and error names of the simulated tracker.
#include <cstdio>
#include <cstring>

#include "tests/support/simtracker/sim_tracker.h"

namespace {

void text(char *dst, size_t size, const char *src) { std::snprintf(dst, size, "%s", src); }

}  // namespace

extern "C" const char *sim_error_name(int error) {
    switch (error) {
    case SIM_ERROR_NONE: return "SIM_ERROR_NONE";
    case SIM_ERROR_INVALID_PARAMETER: return "SIM_ERROR_INVALID_PARAMETER";
    case SIM_ERROR_BUFFER_TOO_SMALL: return "SIM_ERROR_BUFFER_TOO_SMALL";
    case SIM_ERROR_NOT_FOUND: return "SIM_ERROR_NOT_FOUND";
    case SIM_ERROR_UNPLUGGED: return "SIM_ERROR_UNPLUGGED";
    case SIM_ERROR_TOO_MANY: return "SIM_ERROR_TOO_MANY";
    case SIM_ERROR_SYSTEM: return "SIM_ERROR_SYSTEM";
    }
    return "unknown sim error";
}

extern "C" void sim_profile_default(sim_profile_t *out, sim_form_t form) {
    if (!out) return;
    std::memset(out, 0, sizeof *out);
    bool hmd = form == SIM_FORM_HEAD_MOUNTED;
    out->form = hmd ? SIM_FORM_HEAD_MOUNTED : SIM_FORM_SCREEN_BASED;
    text(out->serial, sizeof out->serial, hmd ? "KX9Q1-SIMHMD-0001" : "KX9Q1-SIM-0001");
    text(out->model, sizeof out->model, hmd ? "Qivra Sim Wear" : "Qivra Sim Screen");
    // An older trackers' host knows a head-mounted tracker by its generation, a runtime by its
    // integration type: the simulated one says it both ways, as a real one does.
    text(out->generation, sizeof out->generation, hmd ? "VR9" : "KX9");
    text(out->firmware, sizeof out->firmware, "2.13.7-sim");
    text(out->name, sizeof out->name, "Simulated tracker");
    text(out->integration_type, sizeof out->integration_type, hmd ? "HMD" : "Desktop");
    text(out->platform_type, sizeof out->platform_type, "dravel");
    text(out->sub_platform_type, sizeof out->sub_platform_type, "sim");
    text(out->lot_id, sizeof out->lot_id, "LOT-0042");
    text(out->integration_id, sizeof out->integration_id, "INT-7");
    text(out->calibration_version, sizeof out->calibration_version, "3");
    text(out->calibration_date, sizeof out->calibration_date, "2026-01-15");
    out->power_save_supported = 1;
    out->remote_wake_supported = hmd ? 0 : 1;
    out->version_min = 0x10000;
    out->version_max = 0x10008;
    out->require_upgrade = 1;
    out->status_supported = 1;
    // Flag 0 enabled eye writable, 1 extra command, 4 pause, 6 hardware configuration,
    // 9 extended capabilities present, 10 and 11 the extended wearable members.
    const uint32_t caps[SIM_CAPABILITY_COUNT] = {1, 1, 0, 0, 1, 0, 1, 0, 0, 1, hmd ? 1u : 0u,
                                                 hmd ? 1u : 0u};
    std::memcpy(out->capabilities, caps, sizeof caps);
    if (hmd) {
        out->stream_types = SIM_STREAM_BIT(SIM_STREAM_WEARABLE) |
                            SIM_STREAM_BIT(SIM_STREAM_WEARABLE_FOVEATED) |
                            SIM_STREAM_BIT(SIM_STREAM_IMAGE) |
                            SIM_STREAM_BIT(SIM_STREAM_DIAGNOSTICS_IMAGE) |
                            SIM_STREAM_BIT(SIM_STREAM_CUSTOM) |
                            SIM_STREAM_BIT(SIM_STREAM_WEARABLE_LIMITED_IMAGE);
    } else {
        out->stream_types = SIM_STREAM_BIT(SIM_STREAM_GAZE) | SIM_STREAM_BIT(SIM_STREAM_IMAGE) |
                            SIM_STREAM_BIT(SIM_STREAM_CLEAN_IR) |
                            SIM_STREAM_BIT(SIM_STREAM_PRESENCE) |
                            SIM_STREAM_BIT(SIM_STREAM_CUSTOM) |
                            SIM_STREAM_BIT(SIM_STREAM_DIAGNOSTICS_IMAGE) |
                            SIM_STREAM_BIT(SIM_STREAM_SYNCPORT) |
                            SIM_STREAM_BIT(SIM_STREAM_IMAGE_COLLECTION);
    }
    out->gaze_extra_columns = 1;
    // Track box in millimetres in front of the tracker: near face then far face.
    const sim_point3_t box[8] = {{-150, 150, 450}, {150, 150, 450}, {150, -150, 450},
                                 {-150, -150, 450}, {-250, 250, 850}, {250, 250, 850},
                                 {250, -250, 850}, {-250, -250, 850}};
    std::memcpy(out->track_box, box, sizeof box);
    // A 24-inch display: top left, top right, bottom left.
    const sim_point3_t area[3] = {{-265.5f, 310.8f, 44.6f}, {265.5f, 310.8f, 44.6f},
                                  {-265.5f, 16.2f, -9.1f}};
    std::memcpy(out->display_area, area, sizeof area);
    // A head-mounted tracker's display sits where the headset puts it.
    out->display_area_writable = hmd ? 0 : 1;
    out->lens[0] = {-32.0f, 0.0f, 10.0f};
    out->lens[1] = {32.0f, 0.0f, 10.0f};
    out->lens_writable = 1;
    out->mounting_first = 1;
    out->mounting_second = 0.0f;
    out->mounting_angle = 20.0f;
    out->mounting_offset_before = {0.0f, -10.0f, 0.0f};
    out->mounting_offset_after = {0.0f, 5.0f, 15.0f};
    out->camera_count = hmd ? 2 : 1;
    if (hmd) {
        // Every pair has a frequency paired with it: a host sets an output frequency through its
        // pair, and a pair without one cannot be set.
        const sim_frequency_pair_t f[] = {{120, 60}, {200, 120}};
        out->frequency_count = 2;
        std::memcpy(out->frequencies, f, sizeof f);
    } else {
        const sim_frequency_pair_t f[] = {{60, 30}, {120, 60}, {250, 120}, {600, 120}, {1200, 600}};
        out->frequency_count = 5;
        std::memcpy(out->frequencies, f, sizeof f);
    }
    out->frequency_index = 1;
    out->illumination_mode_count = 3;
    text(out->illumination_modes[0], SIM_MODE_TEXT, "Default");
    text(out->illumination_modes[1], SIM_MODE_TEXT, "Bright");
    text(out->illumination_modes[2], SIM_MODE_TEXT, "Dark");
    out->face_type_count = 2;
    text(out->face_types[0], SIM_MODE_TEXT, "Default");
    text(out->face_types[1], SIM_MODE_TEXT, "Masked");
    out->enabled_eye = 3;
    out->image_width = 640;
    out->image_height = 480;
    out->image_bits = 8;
    out->image_rate_hz = 30;
    out->slow_rate_hz = 10;
    out->wearable_rate_hz = 120;
    out->min_calibration_points = 1;
    out->bundle_layout = 2;
    out->bundle_seed = 0;
    out->clock_start_us = 1000000000ull;
}
