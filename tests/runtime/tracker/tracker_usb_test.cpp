// The USB tracker end to end: the simulated tracker core behind a simulated USB device in a
// umockdev testbed, reached through the real USB manager and tracker server connection.
#include "tests/runtime/usb/usbman_fixture.h"
#include "tests/support/usbsim/usbsim_tracker.h"

#include "runtime/tracker/tracker_usb_zvp.h"

#include <atomic>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

namespace usbtest {
namespace {

struct sink {
    std::mutex lock;
    std::vector<int64_t> gaze;
    size_t out_of_order = 0;
    std::vector<std::string> log;
};

int on_gaze(void *user, const tracker_gaze_data_t *g) {
    auto *s = static_cast<sink *>(user);
    std::lock_guard<std::mutex> hold(s->lock);
    if (!s->gaze.empty() && g->timestamp_us <= s->gaze.back()) ++s->out_of_order;
    s->gaze.push_back(g->timestamp_us);
    return 1;
}

int on_note(void *, const tracker_notification_t *) { return 1; }

void on_log(void *user, int, const char *text) {
    auto *s = static_cast<sink *>(user);
    std::lock_guard<std::mutex> hold(s->lock);
    s->log.push_back(text);
}

// Stands in front of the tracker's channel backend and sends `stale` on a channel ahead of the
// answer to the first request it sees there: what a tracker kept for a host that went away.
struct stale_first : usbsim::channel_backend {
    usbsim::channel_backend *inner = nullptr;
    std::vector<std::vector<uint8_t>> stale; // one channel frame each
    bool sent = false;
    void on_open(usbsim::device &dev, uint32_t channel) override { inner->on_open(dev, channel); }
    void on_close(usbsim::device &dev, uint32_t channel) override { inner->on_close(dev, channel); }
    void on_data(usbsim::device &dev, uint32_t channel, const uint8_t *bytes, size_t length) override {
        if (!sent)
            for (const auto &frame : stale) dev.send_frame(1u << channel, frame.data(), frame.size());
        sent = true;
        inner->on_data(dev, channel, bytes, length);
    }
};

// A zvp answer {kind 'R', transaction, 0, operation, status, payload} carrying one u32.
std::vector<uint8_t> answer_u32(uint32_t transaction, uint32_t operation, uint32_t value) {
    std::vector<uint8_t> m;
    const auto be32 = [&m](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) m.push_back(uint8_t(v >> shift));
    };
    for (uint32_t word : {uint32_t('R'), transaction, 0u, operation, 0u, 11u}) be32(word);
    m.insert(m.end(), {0, 0, 2});
    be32(4);
    be32(value);
    return m;
}

class TrackerUsbTest : public UsbmanTest {
protected:
    void SetUp() override {
        UsbmanTest::SetUp();
        sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
    }
    void TearDown() override {
        if (tracker) tracker_destroy(tracker);
        tracker = nullptr;
        usbman_stop();
        devices.clear();
        backend.reset();
        if (core) sim_tracker_destroy(core);
        UsbmanTest::TearDown();
    }
    // Plugs a simulated tracker and returns the id the manager gave it; `front` (may be null)
    // stands in front of its backend, `gate` (may be empty) sees the host's requests.
    uint32_t plug(stale_first *front = nullptr, usbsim::request_gate gate = {}) {
        core_memory.resize(sim_tracker_size() + 64);
        EXPECT_EQ(sim_tracker_create(core_memory.data(), sim_tracker_size(), &profile, nullptr, nullptr, &core),
                  SIM_ERROR_NONE);
        backend = std::make_unique<usbsim::tracker_backend>(core);
        start_operational();
        usbsim::device_config config;
        config.pack_in = true;
        usbsim::channel_backend *serving = backend.get();
        if (front) {
            front->inner = backend.get();
            serving = front;
        }
        dev = &add_device(config, serving);
        backend->use_clock_of_core(*dev);
        if (gate) dev->set_request_gate(std::move(gate));
        dev->plug();
        EXPECT_TRUE(wait_for([&] { return rec.count_events(USBMAN_EVENT_ADDED) == 1; }));
        return rec.count_events(USBMAN_EVENT_ADDED) == 1 ? event_at(0).event.device_id : 0;
    }
    tracker_error_t create(uint32_t id, tracker_after_connect_fn after = nullptr, void *after_user = nullptr) {
        tracker_config_t config{};
        std::snprintf(config.url, sizeof config.url, "qivra-usbzvp://%u", id);
        config.user = &out;
        config.on_gaze_data = on_gaze;
        config.on_notification = on_note;
        tracker_log_handler_t log{&out, on_log};
        memory.resize(tracker_object_size() / sizeof(max_align_t) + 1);
        return tracker_create(&tracker, &config, nullptr, &log, memory.data(), tracker_object_size(), after, after_user, nullptr);
    }

    sim_profile_t profile{};
    std::vector<unsigned char> core_memory;
    sim_tracker_t *core = nullptr;
    std::unique_ptr<usbsim::tracker_backend> backend;
    usbsim::device *dev = nullptr;
    std::vector<max_align_t> memory;
    tracker_t *tracker = nullptr;
    sink out;
};

TEST_F(TrackerUsbTest, NegotiatesAnswersAndStreamsGazeAt1200Hz) {
    const uint32_t id = plug();
    ASSERT_NE(id, 0u);
    ASSERT_EQ(create(id), TRACKER_ERROR_NO_ERROR);
    unsigned version = 0;
    EXPECT_EQ(tracker_get_protocol_version(tracker, &version), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(version, 0x10008u);
    tracker_device_info_t info{};
    ASSERT_EQ(tracker_get_device_info(tracker, &info), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(info.serial_number, profile.serial);
    uint64_t time = 0;
    ASSERT_EQ(tracker_timestamp_get(tracker, &time), TRACKER_ERROR_NO_ERROR);
    EXPECT_GE(time, profile.clock_start_us);
    EXPECT_LE(time, sim_tracker_clock_us(core));

    ASSERT_EQ(tracker_set_frequencies_output(tracker, 1200), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_gaze_start(tracker), TRACKER_ERROR_NO_ERROR);
    // A second's worth of rows by the simulator's own count, however long a loaded machine takes.
    sim_state_t state{};
    EXPECT_TRUE(wait_for([&] {
        sim_tracker_get_state(core, &state);
        return state.rows_sent > 1000;
    }, 60000));
    ASSERT_EQ(tracker_gaze_stop(tracker), TRACKER_ERROR_NO_ERROR);
    sim_tracker_get_state(core, &state);
    EXPECT_GT(state.rows_sent, 1000u);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> hold(out.lock);
        return out.gaze.size() == state.rows_sent;
    }, 30000));
    std::lock_guard<std::mutex> hold(out.lock);
    EXPECT_EQ(out.out_of_order, 0u);
}

// What a tracker kept for a host that went away comes first; the connection reads past it to its
// own handshake's answer, and serves. `tail`: raw bytes queued as the host claims the tracker,
// before it reads anything; `stale`: frames on the channel the connection opens, ahead of the
// first answer.
class TrackerTakeoverTest : public TrackerUsbTest {
protected:
    void take_over(const std::vector<uint8_t> &tail, const std::vector<std::vector<uint8_t>> &stale) {
        front.stale = stale;
        const uint32_t id = plug(&front, [this, tail](unsigned long request) {
            if (request != USBDEVFS_CLAIMINTERFACE || tail.empty() || tail_sent.exchange(true)) return;
            dev->send_in(tail.data(), tail.size());
        });
        ASSERT_NE(id, 0u);
        ASSERT_EQ(create(id), TRACKER_ERROR_NO_ERROR);
        unsigned version = 0;
        EXPECT_EQ(tracker_get_protocol_version(tracker, &version), TRACKER_ERROR_NO_ERROR);
        EXPECT_EQ(version, 0x10008u);
        tracker_device_info_t info{};
        ASSERT_EQ(tracker_get_device_info(tracker, &info), TRACKER_ERROR_NO_ERROR);
        EXPECT_STREQ(info.serial_number, profile.serial);
    }
    // A gaze row's bytes as an earlier connection got them.
    static std::vector<uint8_t> row() {
        std::vector<uint8_t> r(80);
        for (size_t i = 0; i < r.size(); ++i) r[i] = uint8_t(0x11 * (i % 15) + 1);
        return r;
    }
    stale_first front;
    std::atomic<bool> tail_sent{false};
};

// The tail of a frame whose head the earlier host read: the framing finds the next frame's start.
TEST_F(TrackerTakeoverTest, AFramesTailAtTheArrival) {
    const std::vector<uint8_t> r = row();
    take_over({r.begin() + 5, r.end()}, {});
}

// Half a message, an answer to the earlier host's handshake and another answer of its, on the
// channel: none is taken for this connection's, and the connection says what it dropped.
TEST_F(TrackerTakeoverTest, AnotherHostsMessagesOnTheChannel) {
    const std::vector<uint8_t> r = row();
    take_over({}, {{r.begin() + 24, r.end()}, answer_u32(0x7fffffff, 1000, 0x10008), answer_u32(0x7ffffffe, 1230, 0)});
    std::lock_guard<std::mutex> hold(out.lock);
    bool said = false;
    for (const std::string &line : out.log) said = said || line.find("an earlier host left") != std::string::npos;
    EXPECT_TRUE(said);
}

// What the platform module asks at every connection, in its order, from the after-connect step.
struct connect_sequence {
    std::vector<std::pair<std::string, tracker_error_t>> results;
    tracker_device_info_t info{};
    tracker_device_properties_t properties{};
    tracker_capabilities_t capabilities{};
    tracker_device_status_t status{};
    std::vector<uint32_t> stream_ids;
    tracker_display_area_t area{};
    tracker_track_box_t box{};
    tracker_geometry_mounting_t mounting{};
    std::vector<uint8_t> stored_calibration; // restored when not empty, else the device's is cleared

    void note(const char *what, tracker_error_t e) { results.push_back({what, e}); }
    static tracker_error_t run(tracker_t *t, void *user) {
        auto *s = static_cast<connect_sequence *>(user);
        s->note("device info", tracker_get_device_info(t, &s->info));
        s->note("properties", tracker_get_properties(t, &s->properties));
        s->note("capabilities", tracker_get_capabilities_all(t, &s->capabilities));
        s->note("status", tracker_get_status(t, &s->status));
        unsigned writable = 0, count = 0;
        s->note("display area writable", tracker_display_area_writable(t, &writable));
        s->note("frequencies", tracker_get_frequencies_count(t, &count));
        s->note("stream types",
                tracker_enumerate_stream_types(
                    t, [](const tracker_stream_type_t *type, void *u) { static_cast<connect_sequence *>(u)->stream_ids.push_back(type->id); },
                    s));
        s->note("display area", tracker_get_display_area(t, &s->area));
        s->note("track box", tracker_get_track_box(t, &s->box));
        s->note("geometry mounting", tracker_get_geometry_mounting(t, &s->mounting));
        // Restores: the stored calibration written back (or the device's cleared), then the stored
        // screen plane.
        if (s->stored_calibration.empty()) {
            s->note("calibration start", tracker_calibration_start(t));
            s->note("calibration stop", tracker_calibration_stop(t));
        } else {
            s->note("calibration apply",
                    tracker_calibration_apply(t, s->stored_calibration.data(), uint32_t(s->stored_calibration.size())));
        }
        if (writable) s->note("screen plane", tracker_set_display_area(t, &s->area));
        return TRACKER_ERROR_NO_ERROR;
    }
};

TEST_F(TrackerUsbTest, ConnectSequenceOfThePlatformModule) {
    const uint32_t id = plug();
    ASSERT_NE(id, 0u);
    connect_sequence seq;
    ASSERT_EQ(create(id, connect_sequence::run, &seq), TRACKER_ERROR_NO_ERROR);
    for (auto &[what, e] : seq.results) EXPECT_EQ(e, TRACKER_ERROR_NO_ERROR) << what;
    EXPECT_EQ(seq.results.size(), profile.display_area_writable ? 13u : 12u);
    EXPECT_STREQ(seq.info.serial_number, profile.serial);
    EXPECT_STREQ(seq.properties.integration_type, profile.integration_type);
    EXPECT_EQ(seq.capabilities.flags[9], profile.capabilities[9] ? 1u : 0u);
    EXPECT_FALSE(seq.stream_ids.empty());
    EXPECT_NEAR(seq.box.corner[7].z, profile.track_box[7].z, 1e-3);
    EXPECT_EQ(seq.mounting.first_value, profile.mounting_first);

    // A calibration made on this connection is restored on the next one.
    ASSERT_EQ(tracker_calibration_start(tracker), TRACKER_ERROR_NO_ERROR);
    for (float x : {.1f, .5f, .9f})
        for (float y : {.1f, .9f}) ASSERT_EQ(tracker_calibration_add_point(tracker, x, y), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_calibration_compute_and_apply(tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker_calibration_stop(tracker), TRACKER_ERROR_NO_ERROR);
    connect_sequence next;
    ASSERT_EQ(tracker_calibration_retrieve(
                  tracker,
                  [](const void *data, uint32_t size, void *user) {
                      auto *into = static_cast<std::vector<uint8_t> *>(user);
                      into->assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
                  },
                  &next.stored_calibration),
              TRACKER_ERROR_NO_ERROR);
    ASSERT_FALSE(next.stored_calibration.empty());
    sim_state_t before{};
    sim_tracker_get_state(core, &before);
    ASSERT_EQ(tracker_destroy(tracker), TRACKER_ERROR_NO_ERROR);
    tracker = nullptr;
    ASSERT_EQ(tracker_calibration_clear(nullptr), TRACKER_ERROR_INVALID_PARAMETER);
    ASSERT_EQ(create(id, connect_sequence::run, &next), TRACKER_ERROR_NO_ERROR);
    for (auto &[what, e] : next.results) EXPECT_EQ(e, TRACKER_ERROR_NO_ERROR) << what;
    sim_state_t after{};
    sim_tracker_get_state(core, &after);
    EXPECT_EQ(sim_tracker_request_count(core, 1110), 1u);
    EXPECT_EQ(after.calibration_id, before.calibration_id);
}

TEST_F(TrackerUsbTest, UnplugDuringARequestEndsItQuickly) {
    const uint32_t id = plug();
    ASSERT_NE(id, 0u);
    ASSERT_EQ(create(id), TRACKER_ERROR_NO_ERROR);
    sim_fault_t drop{SIM_FAULT_DROP, 1070, 0, 0, 1, 0};
    ASSERT_EQ(sim_tracker_add_fault(core, &drop, nullptr), SIM_ERROR_NONE);
    std::thread unplug([&] {
        wait_for([&] { return sim_tracker_request_count(core, 1070) == 1; }, 5000);
        dev->unplug();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tracker_calibration_compute_and_apply(tracker), TRACKER_ERROR_OPERATION_FAILED);
    // Before the deadline it would have waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::microseconds(tracker_timeouts_default().compute_us));
    unplug.join();
    char name[64];
    EXPECT_EQ(tracker_get_device_name(tracker, &name), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(tracker_destroy(tracker), TRACKER_ERROR_NO_ERROR);
    tracker = nullptr;
}

}  // namespace
}  // namespace usbtest
