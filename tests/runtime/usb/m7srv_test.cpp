// Tracker server connection through the USB manager: channels, framing, echo, clock, unplug.
#include "tests/runtime/usb/usbman_fixture.h"
#include "tests/support/usbsim/usbsim_tracker.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

namespace usbtest {
namespace {

// Device side that swallows payloads; tests push frames themselves.
struct silent_backend : usbsim::channel_backend {
    void on_data(usbsim::device &, uint32_t, const uint8_t *, size_t) override {}
};

class M7srvTest : public UsbmanTest {
protected:
    // Starts the manager with a plugged operational tracker; returns its device id.
    uint32_t start_with_tracker(usbsim::device_config config = {}, usbsim::channel_backend *backend = nullptr) {
        start_operational();
        dev = &add_device(std::move(config), backend);
        dev->plug();
        EXPECT_TRUE(wait_for([&] { return rec.count_events(USBMAN_EVENT_ADDED) == 1; }));
        return rec.count_events(USBMAN_EVENT_ADDED) == 1 ? event_at(0).event.device_id : 0;
    }
    usbman_completion_t write(uint32_t id, uint32_t connection, const std::string &bytes) {
        size_t before = rec.count_completions();
        EXPECT_EQ(usbman_write(id, connection, reinterpret_cast<const uint8_t *>(bytes.data()), uint32_t(bytes.size()),
                               nullptr, on_completion),
                  USBMAN_REQUEST_POSTED);
        return request_done(before);
    }
    // The tracker streams frames to channel 0 as fast as the host reads, counted in `produced`.
    void stream_without_pause(std::atomic<uint32_t> *produced = nullptr) {
        dev->set_in_source([produced](uint8_t *buffer, size_t capacity) -> size_t {
            size_t n = std::min<size_t>(capacity, 1024);
            std::memset(buffer, 0, n);
            buffer[0] = 1;                 // channel 0
            buffer[4] = uint8_t(n & 0xFF);
            buffer[5] = uint8_t(n >> 8);
            if (produced) ++*produced;
            return n;
        });
    }
    // Whether the manager's stop ends within `ms`; one that does not is ended by the tracker's
    // unplug, so that a failing case reports rather than hangs.
    bool stops_within(uint32_t ms) {
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            usbman_stop();
            stopped = true;
        });
        const bool in_time = wait_for([&] { return stopped.load(); }, ms);
        if (!in_time) dev->unplug();
        stopper.join();
        return in_time;
    }
    // Starts the manager and plugs a tracker that a killed host left streaming; true once the
    // manager reads past that stream.
    bool plug_streaming_tracker() {
        start_operational();
        dev = &add_device();
        stream_without_pause(&streamed);
        dev->plug();
        return wait_for([&] { return streamed.load() > 100; });
    }
    usbsim::device *dev = nullptr;
    std::atomic<uint32_t> streamed{0};
    silent_backend silent;   // outlives the devices, which the fixture ends after the manager
};

TEST_F(M7srvTest, WritesAreFramedAndSplit) {
    uint32_t id = start_with_tracker({}, &silent);
    uint32_t conn = connect(id);
    ASSERT_EQ(conn, 100u);
    EXPECT_EQ(dev->open_channels(), (std::vector<uint32_t>{0}));
    auto w = write(id, conn, std::string(10000, 'a'));
    EXPECT_EQ(w.kind, uint32_t(USBMAN_COMPLETION_WRITE));
    EXPECT_EQ(w.status, uint32_t(USBMAN_STATUS_OK));
    EXPECT_EQ(w.length, 10000u);
    write(id, conn, std::string(512, 'b'));
    write(id, conn, std::string(1024, 'c'));
    EXPECT_EQ(dev->bulk_out_sizes(5), (std::vector<size_t>{4095, 4095, 1834, 519, 9, 1031, 9}));
    auto bad = write(id, 4242, "x");
    EXPECT_EQ(bad.status, uint32_t(USBMAN_STATUS_NO_CONNECTION));

    // Twelve channels, then the thirteenth connect fails without asking the tracker.
    for (int i = 1; i < 12; ++i) EXPECT_EQ(connect(id), 101u + unsigned(i) - 1);
    size_t controls = dev->controls().size();
    EXPECT_EQ(connect(id), 0u);
    EXPECT_EQ(dev->controls().size(), controls);
}

TEST_F(M7srvTest, InputFramesReachTheAddressedChannels) {
    uint32_t id = start_with_tracker({}, &silent);
    std::vector<uint32_t> conns;
    struct per_conn {
        std::mutex lock;
        std::map<uint32_t, std::string> bytes;
        std::vector<uint32_t> closed;
    };
    static per_conn received;
    received.bytes.clear();
    received.closed.clear();
    auto on_conn_data = [](const usbman_completion_t *r) {
        std::lock_guard<std::mutex> g(received.lock);
        if (r->kind == USBMAN_COMPLETION_DISCONNECTED) received.closed.push_back(r->connection_id);
        if (r->kind != USBMAN_COMPLETION_DATA) return;
        received.bytes[r->connection_id].append(static_cast<const char *>(r->data), r->length);
    };
    for (int i = 0; i < 3; ++i) {
        size_t before = rec.count_completions();
        ASSERT_EQ(usbman_connect(id, nullptr, on_conn_data, nullptr, on_completion), USBMAN_REQUEST_POSTED);
        conns.push_back(request_done(before).connection_id);
    }
    std::string payload(100, 'p');
    dev->send_frame(0b101, payload.data(), payload.size());
    // One frame split over two transfers, then two frames packed into one.
    std::string split(8, '\0');
    split[0] = 2;
    split[4] = 8 + 6;
    split += "splits";
    dev->send_in(split.data(), 10);
    dev->send_in(split.data() + 10, split.size() - 10);
    std::string packed;
    for (char c : {'x', 'y'}) {
        std::string f(8, '\0');
        f[0] = 2;
        f[4] = 8 + 3;
        packed += f + std::string(3, c);
    }
    dev->send_in(packed.data(), packed.size());
    auto got = [&](uint32_t conn) {
        std::lock_guard<std::mutex> g(received.lock);
        return received.bytes[conn];
    };
    ASSERT_TRUE(wait_for([&] { return got(conns[1]).size() == 12; }));
    EXPECT_EQ(got(conns[0]), payload);
    EXPECT_EQ(got(conns[2]), payload);
    EXPECT_EQ(got(conns[1]), "splitsxxxyyy");

    // Disconnect: the data callback hears of it, then the completion.
    size_t before = rec.count_completions();
    ASSERT_EQ(usbman_disconnect(id, conns[1], nullptr, on_completion), USBMAN_REQUEST_POSTED);
    auto d = request_done(before);
    EXPECT_EQ(d.kind, uint32_t(USBMAN_COMPLETION_DISCONNECTED));
    EXPECT_EQ(d.status, uint32_t(USBMAN_STATUS_OK));
    ASSERT_EQ(usbman_disconnect(id, conns[1], nullptr, on_completion), USBMAN_REQUEST_POSTED);
    EXPECT_EQ(request_done(before + 1).status, uint32_t(USBMAN_STATUS_FAILED));
    EXPECT_EQ(dev->open_channels(), (std::vector<uint32_t>{0, 2}));

    // Stopping the manager closes the two connections still open, each once.
    EXPECT_EQ(usbman_stop(), 1);
    EXPECT_TRUE(dev->open_channels().empty());
    std::lock_guard<std::mutex> g(received.lock);
    EXPECT_EQ(received.closed, (std::vector<uint32_t>{conns[1], conns[0], conns[2]}));
}

// A tracker met again after every connection went (a connection tried again after its handshake
// got no answer) starts from a known state: every channel closed first, also one that something
// else left open on the tracker, then the new connection's own opened afresh.
TEST_F(M7srvTest, AConnectionAfterAllWentFindsEveryChannelClosed) {
    uint32_t id = start_with_tracker({}, &silent);
    const uint32_t first = connect(id);
    ASSERT_EQ(first, 100u);
    size_t before = rec.count_completions();
    ASSERT_EQ(usbman_disconnect(id, first, nullptr, on_completion), USBMAN_REQUEST_POSTED);
    ASSERT_EQ(request_done(before).status, uint32_t(USBMAN_STATUS_OK));
    // A channel left open on the tracker (by a host this one never heard of).
    const int other = open(dev->devnode().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    usbdevfs_ctrltransfer open_seven{0x41, 0x41, 7, 0, 0, 1000, nullptr};
    ASSERT_EQ(ioctl(other, USBDEVFS_CONTROL, &open_seven), 0);
    close(other);
    ASSERT_EQ(dev->open_channels(), (std::vector<uint32_t>{7}));
    const size_t controls = dev->controls().size();

    const uint32_t again = connect(id);
    EXPECT_NE(again, 0u);
    EXPECT_EQ(dev->open_channels(), (std::vector<uint32_t>{0}));
    std::vector<uint16_t> closed;
    const auto seen = dev->controls();
    for (size_t i = controls; i < seen.size(); ++i)
        if (seen[i].request_type == 0x41 && seen[i].request == 0x42) closed.push_back(seen[i].value);
    EXPECT_EQ(closed.size(), 12u) << "every channel is closed before the new connection opens its own";
}

TEST_F(M7srvTest, ChannelEchoKeepsThousandsOfFramesInOrder) {
    uint32_t id = start_with_tracker();
    uint32_t conn = connect(id);
    ASSERT_NE(conn, 0u);
    constexpr int k_frames = 2000;
    std::vector<std::string> messages;
    std::string expected;
    for (int i = 0; i < k_frames; ++i) {
        messages.push_back("frame " + std::to_string(i) + std::string(size_t(i % 97), char('a' + i % 26)) + ";");
        expected += messages.back();
    }
    // Writes are queued ahead; each buffer stays alive until its completion.
    for (auto &m : messages)
        ASSERT_EQ(usbman_write(id, conn, reinterpret_cast<const uint8_t *>(m.data()), uint32_t(m.size()), nullptr,
                               on_completion),
                  USBMAN_REQUEST_POSTED);
    ASSERT_TRUE(wait_for([&] { return rec.data_size() >= expected.size(); }, 30000));
    ASSERT_TRUE(wait_for([&] { return rec.count_completions() >= size_t(k_frames) + 1; }, 10000));
    std::lock_guard<std::mutex> g(rec.lock);
    EXPECT_EQ(rec.data, expected);
    for (size_t i = 1; i < rec.completions.size(); ++i) EXPECT_EQ(rec.completions[i].status, 0u);
}

TEST_F(M7srvTest, DeviceClockByEitherMethod) {
    usbsim::device_config c;
    c.ctrl1_clock = false;
    uint32_t id = start_with_tracker(c);
    ASSERT_TRUE(wait_for([&] { return rec.has_log("Message: Using original timestamp method"); }));
    uint64_t before = dev->clock_us();
    ASSERT_EQ(usbman_timestamp(id, nullptr, on_completion), USBMAN_REQUEST_POSTED);
    auto t = request_done(0);
    EXPECT_EQ(t.kind, uint32_t(USBMAN_COMPLETION_TIMESTAMP));
    EXPECT_EQ(t.status, 0u);
    ASSERT_EQ(t.length, 8u);
    std::lock_guard<std::mutex> g(rec.lock);
    EXPECT_GE(rec.last_time, before);
    EXPECT_LE(rec.last_time, dev->clock_us());
}

TEST_F(M7srvTest, UnplugWhileStreamingAndWhileWriting) {
    uint32_t id = start_with_tracker();
    uint32_t conn = connect(id);
    ASSERT_NE(conn, 0u);
    // The tracker streams as fast as the host reads.
    std::atomic<uint32_t> produced{0};
    stream_without_pause(&produced);
    ASSERT_TRUE(wait_for([&] { return rec.data_size() > 100000; }));
    // A long write is under way when the tracker goes.
    std::string big(400000, 'w');
    size_t before = rec.count_completions();
    ASSERT_EQ(usbman_write(id, conn, reinterpret_cast<const uint8_t *>(big.data()), uint32_t(big.size()), nullptr,
                           on_completion),
              USBMAN_REQUEST_POSTED);
    ASSERT_TRUE(wait_for([&] { return dev->bulk_out_sizes(5).size() > 5; }));
    dev->unplug();
    auto w = request_done(before);
    EXPECT_EQ(w.kind, uint32_t(USBMAN_COMPLETION_WRITE));
    EXPECT_EQ(w.status, uint32_t(USBMAN_STATUS_FAILED));
    EXPECT_LT(w.length, big.size());
    ASSERT_TRUE(wait_for([&] { return rec.count_events(USBMAN_EVENT_REMOVED) == 1; }));
    std::lock_guard<std::mutex> g(rec.lock);
    ASSERT_EQ(rec.closes.size(), 1u);
    EXPECT_EQ(rec.closes[0].connection_id, conn);
    EXPECT_EQ(rec.closes[0].user_data, static_cast<void *>(this));
}

// A stop must not wait for a tracker to fall silent: one that streams without a pause (or
// hands over a backlog a loaded host left) keeps the reader's last flush busy for as long as it
// sends, and the stop takes each tracker's reader in turn. An unplug ends a stop that hangs, so a
// failing run reports instead of hanging.
TEST_F(M7srvTest, AStopEndsWhileTheTrackerStreamsWithoutPause) {
    uint32_t id = start_with_tracker();
    uint32_t conn = connect(id);
    ASSERT_NE(conn, 0u);
    stream_without_pause();
    ASSERT_TRUE(wait_for([&] { return rec.data_size() > 100000; }));
    EXPECT_TRUE(stops_within(10000)) << "the stop waited for a tracker that never pauses (it ended only at its unplug)";
}

// A tracker a killed host left streaming is read past at its arrival for as long as it sends (up
// to the drain's limit of seconds): a stop meanwhile ends that read at once rather than after it.
TEST_F(M7srvTest, AStopEndsTheReadPastAKilledHostsStream) {
    ASSERT_TRUE(plug_streaming_tracker());
    ASSERT_EQ(rec.count_events(USBMAN_EVENT_ADDED), 0u) << "the read past the old stream should still run";
    // The drain's own limit is 10 s; a stop that waits it out takes about that long.
    EXPECT_TRUE(stops_within(5000)) << "the stop waited for the read past a stale stream to end";
}

// Whether every device id in `events` was reported removed only after added, and nothing came
// for it after its removal.
bool added_before_removed(const std::vector<event_record> &events) {
    std::map<uint32_t, int> state;   // 0 never seen, 1 added, 2 removed
    for (const auto &e : events) {
        int &s = state[e.event.device_id];
        if (e.kind == USBMAN_EVENT_ADDED && s == 0) s = 1;
        else if (e.kind == USBMAN_EVENT_REMOVED && s == 1) s = 2;
        else return false;
    }
    return true;
}

// One tracker's takeover holds no other tracker: while the read past a killed host's stream runs
// for one (it never goes quiet, so the read lasts its whole limit of seconds), a tracker plugged
// meanwhile is reported and served at once; the tracker in takeover pulled out meanwhile is
// reported removed only if it was reported added, and a stop meanwhile ends at once.
TEST_F(M7srvTest, ATrackersSlowTakeoverHoldsNoOtherTracker) {
    ASSERT_TRUE(plug_streaming_tracker());
    usbsim::device_config c;
    c.serial = "KX9Q1OTHER";
    usbsim::device &other = add_device(c, &silent);
    other.plug();
    ASSERT_TRUE(wait_for([&] { return rec.count_events(USBMAN_EVENT_ADDED) >= 1; }));
    const event_record first = event_at(0);
    EXPECT_STREQ(first.event.serial, "KX9Q1OTHER") << "the second tracker waited for the first one's takeover";
    const uint32_t conn = connect(first.event.device_id);
    EXPECT_NE(conn, 0u);
    EXPECT_EQ(write(first.event.device_id, conn, "written").status, uint32_t(USBMAN_STATUS_OK));
    const size_t before = rec.count_completions();
    ASSERT_EQ(usbman_timestamp(first.event.device_id, nullptr, on_completion), USBMAN_REQUEST_POSTED);
    EXPECT_EQ(request_done(before).status, uint32_t(USBMAN_STATUS_OK));

    // The takeover's tracker goes; the other stays and is removed at the stop.
    dev->unplug();
    dev = &other;
    EXPECT_TRUE(stops_within(5000));
    std::lock_guard<std::mutex> g(rec.lock);
    EXPECT_TRUE(added_before_removed(rec.events));
    EXPECT_EQ(std::count_if(rec.events.begin(), rec.events.end(),
                            [&](const event_record &e) {
                                return e.kind == USBMAN_EVENT_REMOVED && e.event.device_id == first.event.device_id;
                            }),
              1);
}

// A request for a tracker that went is answered only once the tracker's end reached its
// connections' owners: an owner told "no device" lets go of what the connection calls back
// into, so the connection's last call must come first. The tracker's end is held here in the
// channel close its device object makes (slow control answers, as a loaded tracker gives).
TEST_F(M7srvTest, ARequestForATrackerThatWentIsAnsweredAfterItsConnectionsEnded) {
    const uint32_t id = start_with_tracker();
    const uint32_t conn = connect(id);
    ASSERT_NE(conn, 0u);
    std::atomic<bool> slow{false}, held{false};
    dev->set_request_gate([&](unsigned long request) {
        if (!slow || request != USBDEVFS_CONTROL) return;
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    slow = true;
    dev->unplug();
    ASSERT_TRUE(wait_for([&] { return held.load(); }));
    const size_t before = rec.count_completions();
    ASSERT_EQ(usbman_disconnect(id, conn, nullptr, on_completion), USBMAN_REQUEST_POSTED);
    const usbman_completion_t answer = request_done(before);
    bool ended_first;
    {
        std::lock_guard<std::mutex> g(rec.lock);
        ended_first = std::any_of(rec.closes.begin(), rec.closes.end(),
                                  [&](const usbman_completion_t &c) { return c.connection_id == conn; });
    }
    slow = false;
    dev->set_request_gate({});
    EXPECT_EQ(answer.status, uint32_t(USBMAN_STATUS_NO_DEVICE));
    EXPECT_TRUE(ended_first) << "the request was answered before the connection's end reached its owner";
}

}  // namespace
}  // namespace usbtest

namespace usbtest {
namespace {

// zvp request {'Q', transaction, 0, operation, status 0, payload 0}, big-endian words.
std::string zvp_request(uint32_t transaction, uint32_t operation) {
    std::string m;
    for (uint32_t w : {uint32_t('Q'), transaction, 0u, operation, 0u, 0u})
        for (int s = 24; s >= 0; s -= 8) m += char((w >> s) & 0xFF);
    return m;
}

uint32_t be32(const std::string &s, size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint32_t(uint8_t(s[at + 3]));
}

TEST_F(M7srvTest, SimulatedCoreAnswersOverTheChannel) {
    sim_profile_t profile;
    sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
    std::vector<unsigned char> memory(sim_tracker_size());
    sim_tracker_t *core = nullptr;
    ASSERT_EQ(sim_tracker_create(memory.data(), memory.size(), &profile, nullptr, nullptr, &core), SIM_ERROR_NONE);
    // However the case ends (a failed assertion returns at once), the manager lets go of the
    // device, and the device goes, before the backend; the core goes after it, before its memory.
    struct at_exit {
        std::function<void()> run;
        ~at_exit() { run(); }
    };
    at_exit core_gone{[&] { sim_tracker_destroy(core); }};
    {
        usbsim::tracker_backend backend(core);
        at_exit manager_stopped{[&] {
            usbman_stop();
            devices.clear();
        }};
        uint32_t id = start_with_tracker({}, &backend);
        backend.use_clock_of_core(*dev);
        uint32_t conn = connect(id);
        ASSERT_NE(conn, 0u);
        std::string request = zvp_request(7, 1420);
        size_t before = rec.count_completions();
        ASSERT_EQ(usbman_write(id, conn, reinterpret_cast<const uint8_t *>(request.data()), uint32_t(request.size()),
                               nullptr, on_completion),
                  USBMAN_REQUEST_POSTED);
        EXPECT_EQ(request_done(before).status, 0u);
        ASSERT_TRUE(wait_for([&] { return rec.data_size() >= 24; }));
        {
            std::lock_guard<std::mutex> g(rec.lock);
            EXPECT_EQ(be32(rec.data, 0), uint32_t('R'));
            EXPECT_EQ(be32(rec.data, 4), 7u);
            EXPECT_EQ(be32(rec.data, 12), 1420u);
        }
        ASSERT_EQ(usbman_timestamp(id, nullptr, on_completion), USBMAN_REQUEST_POSTED);
        EXPECT_EQ(request_done(before + 1).status, 0u);
        uint64_t time;
        {
            std::lock_guard<std::mutex> g(rec.lock);
            time = rec.last_time;
        }
        EXPECT_LE(time, sim_tracker_clock_us(core));
        EXPECT_GE(time, profile.clock_start_us);
    }
}

}  // namespace
}  // namespace usbtest
