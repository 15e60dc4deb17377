// Fuzzes the tracker's response path with what a device can answer: a live tracker object asks
// one of its queries, the fake USB device answers with the input as the payload, and the answer
// runs through the receive path, the parser, the response copy onto the answer queue, the shape
// check and the operation's converter into the owner's records. Byte 0 picks the query; the rest
// is the answer's payload.
#include "fuzz/fuzz_target.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "runtime/tracker/tracker.h"
#include "tests/support/fake_usbman/fake_usbman.h"
#include "tests/support/simtracker/sim_wire.h"

namespace {

constexpr uint32_t k_device = 5;
constexpr uint32_t k_upgrade = 1000;
constexpr uint32_t k_version_1_8 = 0x10008;

// Answers the protocol upgrade with the newest version and every other request with the
// payload of the current input.
class answering_device : public fake_usbman::device {
public:
    answering_device() : device(k_device) {}
    void set_payload(std::span<const uint8_t> payload) {
        std::lock_guard<std::mutex> hold(payload_lock_);
        payload_.assign(payload.begin(), payload.end());
    }
    void on_write(const uint8_t *bytes, size_t length) override {
        if (length < sim::header_size) return;
        const sim::header h = sim::read_header(bytes);
        std::vector<uint8_t> answer;
        if (h.id == k_upgrade) {
            sim::writer w;
            w.u32(k_version_1_8);
            answer = sim::message(sim::kind_response, h.transaction, h.id, 0, w.bytes);
        } else {
            std::lock_guard<std::mutex> hold(payload_lock_);
            answer = sim::message(sim::kind_response, h.transaction, h.id, 0, payload_);
        }
        deliver(answer.data(), answer.size());
    }

private:
    std::mutex payload_lock_;
    std::vector<uint8_t> payload_;
};

// Reads every byte handed to a receiver, so a wrong pointer or size shows under ASan.
void touch(const void *data, size_t size) {
    volatile uint8_t sum = 0;
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; ++i) sum = sum + p[i];
}
template <typename Record>
void touch_record(const Record *r, void *) {
    touch(r, sizeof *r);
}
void touch_blob(const void *data, uint32_t size, void *) {
    if (size && !data) std::abort();
    touch(data, size);
}
void touch_text(const char *text, void *) {
    if (!text) std::abort();
    touch(text, std::strlen(text) + 1);
}

using query = std::function<tracker_error_t(tracker_t *)>;

const std::vector<query> &queries() {
    static const std::vector<query> table = {
        [](tracker_t *t) { tracker_device_info_t r{}; return tracker_get_device_info(t, &r); },
        [](tracker_t *t) { tracker_device_properties_t r{}; return tracker_get_properties(t, &r); },
        [](tracker_t *t) { tracker_device_status_t r{}; return tracker_get_status(t, &r); },
        [](tracker_t *t) { tracker_capabilities_t r{}; return tracker_get_capabilities(t, &r); },
        [](tracker_t *t) { tracker_capabilities_t r{}; return tracker_get_capabilities_all(t, &r); },
        [](tracker_t *t) { return tracker_enumerate_stream_types(t, touch_record<tracker_stream_type_t>, nullptr); },
        [](tracker_t *t) {
            return tracker_enumerate_stream_type_columns(t, TRACKER_STREAM_GAZE_DATA,
                                                         touch_record<tracker_stream_type_column_t>, nullptr);
        },
        [](tracker_t *t) { return tracker_enumerate_extensions(t, touch_record<tracker_extension_t>, nullptr); },
        [](tracker_t *t) { tracker_track_box_t r{}; return tracker_get_track_box(t, &r); },
        [](tracker_t *t) { tracker_display_area_t r{}; return tracker_get_display_area(t, &r); },
        [](tracker_t *t) { unsigned r = 0; return tracker_display_area_writable(t, &r); },
        [](tracker_t *t) { tracker_lens_configuration_t r{}; return tracker_get_lens_configuration(t, &r); },
        [](tracker_t *t) { tracker_geometry_mounting_t r{}; return tracker_get_geometry_mounting(t, &r); },
        [](tracker_t *t) { tracker_hardware_configuration_t r{}; return tracker_hardware_configuration_get(t, &r); },
        [](tracker_t *t) {
            return tracker_enumerate_output_frequencies(t, [](float, void *) {}, nullptr);
        },
        [](tracker_t *t) { float r = 0; return tracker_get_output_frequency(t, &r); },
        [](tracker_t *t) {
            return tracker_enumerate_frequencies(t, [](uint32_t, uint32_t, void *) {}, nullptr);
        },
        [](tracker_t *t) { unsigned a = 0, b = 0; return tracker_get_frequencies(t, &a, &b); },
        [](tracker_t *t) { char name[64]; return tracker_get_device_name(t, &name); },
        [](tracker_t *t) { unsigned r = 0; return tracker_get_lowblinkmode(t, &r); },
        [](tracker_t *t) { char mode[64]; return tracker_get_illumination_mode(t, &mode); },
        [](tracker_t *t) { return tracker_enumerate_illumination_modes(t, touch_text, nullptr); },
        [](tracker_t *t) { tracker_enabled_eye_t r{}; return tracker_get_enabled_eye(t, &r); },
        [](tracker_t *t) { return tracker_calibration_retrieve(t, touch_blob, nullptr); },
        [](tracker_t *t) {
            tracker_enabled_eye_t taken{};
            return tracker_calibration_add_point_per_eye(t, 0.5f, 0.5f, 1, &taken);
        },
        [](tracker_t *t) { return tracker_persistent_file_read(t, "f", touch_blob, nullptr); },
        [](tracker_t *t) { return tracker_persistent_file_enumerate(t, touch_text, nullptr); },
        [](tracker_t *t) { return tracker_diagnostics_get_data(t, 1, touch_blob, nullptr); },
        [](tracker_t *t) {
            unsigned char record[512];
            return tracker_get_configuration_key(t, record, "key");
        },
        [](tracker_t *t) {
            uint8_t command = 1;
            return tracker_send_custom_command(t, &command, 1, touch_blob, nullptr);
        },
    };
    return table;
}

struct live_tracker {
    answering_device device;
    std::vector<max_align_t> memory;
    tracker_t *tracker = nullptr;

    live_tracker() {
        tracker_config_t config{};
        std::snprintf(config.url, sizeof config.url, "%s%u", TRACKER_USB_URL_PREFIX, k_device);
        // An answer always comes at once; the waits only bound a fault of the path itself.
        const tracker_timeouts_t waits{2000000, 2000000, 2000000, 2000000, 2000000};
        memory.resize(tracker_object_size() / sizeof(max_align_t) + 1);
        if (tracker_create(&tracker, &config, nullptr, nullptr, memory.data(), memory.size() * sizeof(max_align_t),
                           nullptr, nullptr, &waits) != TRACKER_ERROR_NO_ERROR)
            std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static live_tracker *live = new live_tracker; // kept for the process: its threads outlive inputs
    if (size < 1) return 0;
    const std::vector<query> &table = queries();
    live->device.set_payload({data + 1, size - 1});
    const tracker_error_t e = table[data[0] % table.size()](live->tracker);
    // A connection stays usable: an answer of any shape is refused, never fatal.
    if (e == TRACKER_ERROR_CONNECTION_FAILED) std::abort();
    return 0;
}
