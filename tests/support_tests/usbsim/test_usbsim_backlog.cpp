// A host that stops reading the simulated tracker: like a device's FIFO, the tracker keeps a bounded
// backlog for it. Stream frames go (images before gaze), answers never: once the host reads
// again, an answer it asks for comes within one backlog's bytes, every gaze row made is there,
// and the frames the device dropped are the image rows made and not received.
#include "tests/support/simtracker/sim_tracker.h"
#include "tests/support/simtracker/sim_wire.h"
#include "tests/support/usbsim/usbsim.h"
#include "tests/support/usbsim/usbsim_tracker.h"
#include "tests/support_tests/usbsim/usbsim_host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using usbsim_test::host;

constexpr uint32_t gaze_stream = 1280, gaze_type = 1;
constexpr uint32_t op_upgrade = 1000, op_subscribe = 1220, op_unsubscribe = 1230;

struct made_rows {
    uint32_t image_type = 0;
    std::atomic<uint64_t> gaze{0}, images{0};
};

void count_made(void *user, uint32_t type, uint64_t) {
    auto *m = static_cast<made_rows *>(user);
    if (type == gaze_type) ++m->gaze;
    if (type == m->image_type) ++m->images;
}

// Streams whose rows carry an image.
struct image_case {
    const char *name;
    uint32_t stream, type;
};
constexpr image_case image_cases[] = {
    {"eye images", 1281, 2},
    {"image collection", 1288, 11},
};

// The host's end of channel 0: requests out as channel frames, what comes back framed as zvp.
struct channel_host : host {
    sim::framer framer{64u << 20};
    std::vector<uint8_t> in;   // bytes reaped, not yet a whole channel frame
    uint64_t bytes_read = 0;   // channel payload bytes reaped so far
    std::array<usbdevfs_urb, 4> urbs{};
    std::vector<std::vector<uint8_t>> buffers = std::vector<std::vector<uint8_t>>(4, std::vector<uint8_t>(16384));
    bool reading = false;
    size_t looked = 0;         // messages already matched against

    bool control_out(uint8_t request, uint16_t value) {
        usbdevfs_ctrltransfer t{};
        t.bRequestType = 0x41;
        t.bRequest = request;
        t.wValue = value;
        return ioctl(fd, USBDEVFS_CONTROL, &t) == 0;
    }
    bool send(const std::vector<std::vector<uint8_t>> &messages) {
        std::vector<uint8_t> frames;
        for (const auto &m : messages) {
            uint8_t head[8] = {};   // channel 0, then the payload's length
            const uint32_t length = uint32_t(m.size());
            std::memcpy(head + 4, &length, 4);
            frames.insert(frames.end(), head, head + 8);
            frames.insert(frames.end(), m.begin(), m.end());
        }
        usbdevfs_bulktransfer t{};
        t.ep = 5;
        t.len = unsigned(frames.size());
        t.timeout = 3000;
        t.data = frames.data();
        return ioctl(fd, USBDEVFS_BULK, &t) == int(frames.size());
    }
    // Reads until a message matches; false after a second with nothing.
    template <typename Match>
    bool read_until(Match match, std::vector<sim::framer::message> &seen) {
        if (!reading) {
            for (size_t i = 0; i < urbs.size(); ++i)
                if (!submit(urbs[i], buffers[i])) return false;
            reading = true;
        }
        for (;;) {
            for (; looked < seen.size(); ++looked)
                if (match(seen[looked])) return ++looked, true;
            usbdevfs_urb *done = reap();
            if (done == nullptr || done->status != 0) return false;
            const size_t i = size_t(done - urbs.data());
            in.insert(in.end(), buffers[i].begin(), buffers[i].begin() + done->actual_length);
            if (!submit(urbs[i], buffers[i])) return false;
            size_t at = 0;
            while (in.size() - at >= 8) {
                uint32_t length = 0;
                std::memcpy(&length, &in[at + 4], 4);
                if (length < 8 || in.size() - at < length) break;
                framer.feed(std::span<const uint8_t>(&in[at + 8], length - 8), seen);
                bytes_read += length - 8;
                at += length;
            }
            in.erase(in.begin(), in.begin() + long(at));
        }
    }
};

std::vector<uint8_t> request(uint32_t transaction, uint32_t op, const sim::writer &fields) {
    return sim::message(sim::kind_request, transaction, op, 0, fields.bytes);
}

sim::writer stream_fields(uint32_t stream, bool subscribe) {
    sim::writer w;
    w.u32(stream);
    if (subscribe) w.u32_vec(std::span<const uint32_t>());
    return w;
}

// Opens the device as a host does, channel 0, and asks (transactions 1, 2, ...) for the protocol
// upgrade and the `streams`.
bool start_host(channel_host &h, usbsim::device &dev, std::initializer_list<uint32_t> streams) {
    h.fd = open(dev.devnode().c_str(), O_RDWR | O_CLOEXEC);
    unsigned int interface = 0;
    if (h.fd < 0 || ioctl(h.fd, USBDEVFS_CLAIMINTERFACE, &interface) != 0 || !h.control_out(0x41, 0)) return false;
    sim::writer versions;
    const uint32_t offered[] = {0x10000, 0x10001, 0x10002, 0x10003, 0x10004, 0x10005, 0x10006, 0x10007, 0x10008};
    versions.u32_vec(offered);
    std::vector<std::vector<uint8_t>> requests = {request(1, op_upgrade, versions)};
    for (uint32_t stream : streams)
        requests.push_back(request(uint32_t(requests.size() + 1), op_subscribe, stream_fields(stream, true)));
    return h.send(requests);
}

TEST(UsbsimBacklog, AHostThatDoesNotReadLosesStreamFramesImagesFirstNeverAnswers) {
    auto tb = usbsim::testbed::create();
    ASSERT_NE(tb, nullptr) << "run under umockdev-wrapper";
    for (const image_case &c : image_cases) {
        SCOPED_TRACE(c.name);
        const uint32_t image_stream = c.stream;
        sim_profile_t profile;
        sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
        std::string why;
        auto tracker = usbsim::simulated_tracker::create(*tb, profile, 0x3A7C, 0x0120, &why);
        ASSERT_NE(tracker, nullptr) << why;
        made_rows made;
        made.image_type = c.type;
        ASSERT_EQ(sim_tracker_set_row_observer(tracker->core(), count_made, &made), SIM_ERROR_NONE);
        tracker->usb().plug();

        channel_host h;
        ASSERT_TRUE(start_host(h, tracker->usb(), {gaze_stream, image_stream}));

        // The host reads nothing while the tracker makes several backlogs' worth of images.
        const uint64_t image_bytes = uint64_t(profile.image_width) * profile.image_height;
        const uint64_t images_wanted = 4 * usbsim::in_backlog_bytes / image_bytes + 1;
        ASSERT_TRUE(tracker->usb().wait_until([&] { return made.images >= images_wanted; }, 120000))
            << made.images << " images made";

        // Both streams end with the answers to these; the first answer is not behind more than one
        // backlog of what the host had not read.
        ASSERT_TRUE(h.send({request(4, op_unsubscribe, stream_fields(gaze_stream, false)),
                            request(5, op_unsubscribe, stream_fields(image_stream, false))}));
        std::vector<sim::framer::message> seen;
        const auto answer_to = [](uint32_t transaction) {
            return [transaction](const sim::framer::message &m) {
                return m.head.kind == sim::kind_response && m.head.transaction == transaction;
            };
        };
        ASSERT_TRUE(h.read_until(answer_to(4), seen)) << h.bytes_read << " bytes read";
        EXPECT_LE(h.bytes_read, usbsim::in_backlog_bytes + 2 * image_bytes) << "the answer waited behind stream frames";
        ASSERT_TRUE(h.read_until(answer_to(5), seen)) << h.bytes_read << " bytes read";

        uint64_t gaze = 0, images = 0;
        std::vector<uint32_t> answered;
        for (const auto &m : seen) {
            if (m.head.kind == sim::kind_response) answered.push_back(m.head.transaction);
            if (m.head.kind == sim::kind_stream && m.head.id == gaze_stream) ++gaze;
            if (m.head.kind == sim::kind_stream && m.head.id == image_stream) {
                EXPECT_EQ(m.payload.size() > image_bytes, true) << "an image row came cut";
                ++images;
            }
        }
        EXPECT_EQ(answered, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
        EXPECT_EQ(gaze, made.gaze.load()) << "gaze rows went while images could go first";
        EXPECT_LT(images, made.images.load());
        EXPECT_EQ(tracker->usb().dropped_frames(), made.images.load() - images)
            << "the device's count of dropped frames is not what the host missed";
        EXPECT_EQ(tracker->usb().dropped_images(), tracker->usb().dropped_frames());
        sim_tracker_set_row_observer(tracker->core(), nullptr, nullptr);
    }
}

// With no image to drop, gaze goes too, but only past the larger bound: a host held back a moment
// loses none, one that does not read for seconds loses the oldest rows, never an answer.
TEST(UsbsimBacklog, GazeGoesOnlyPastTheLargerBound) {
    auto tb = usbsim::testbed::create();
    ASSERT_NE(tb, nullptr) << "run under umockdev-wrapper";
    sim_profile_t profile;
    sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
    for (uint32_t i = 0; i < profile.frequency_count; ++i)
        if (profile.frequencies[i].output == 1200) profile.frequency_index = i;
    std::string why;
    auto tracker = usbsim::simulated_tracker::create(*tb, profile, 0x3A7C, 0x0120, &why);
    ASSERT_NE(tracker, nullptr) << why;
    made_rows made;
    ASSERT_EQ(sim_tracker_set_row_observer(tracker->core(), count_made, &made), SIM_ERROR_NONE);
    tracker->usb().plug();
    channel_host h;
    ASSERT_TRUE(start_host(h, tracker->usb(), {gaze_stream}));

    // The first row goes once the larger bound is full: at least that much gaze was made by then.
    // The count is read after the drop is seen, so rows made meanwhile only make it larger; one
    // read before could miss the rows made between the two reads.
    uint64_t made_at_first_drop = 0;
    ASSERT_TRUE(tracker->usb().wait_until(
        [&] {
            if (tracker->usb().dropped_frames() == 0) return false;
            made_at_first_drop = made.gaze;
            return true;
        },
        120000))
        << made.gaze << " gaze rows made";

    ASSERT_TRUE(h.send({request(3, op_unsubscribe, stream_fields(gaze_stream, false))}));
    std::vector<sim::framer::message> seen;
    ASSERT_TRUE(h.read_until(
        [](const sim::framer::message &m) { return m.head.kind == sim::kind_response && m.head.transaction == 3; },
        seen))
        << h.bytes_read << " bytes read";
    EXPECT_LE(h.bytes_read, usbsim::in_backlog_rows_bytes + 64 * 1024) << "the answer waited behind stream frames";
    uint64_t gaze = 0;
    for (const auto &m : seen) gaze += m.head.kind == sim::kind_stream && m.head.id == gaze_stream;
    EXPECT_EQ(gaze + tracker->usb().dropped_frames(), made.gaze.load());
    ASSERT_GT(gaze, 0u);
    // What the device held for the host as a row arrives: the row's bytes and its frame header.
    const uint64_t row_bytes = h.bytes_read / gaze + 8;
    EXPECT_GE(made_at_first_drop * row_bytes, usbsim::in_backlog_rows_bytes) << "gaze went before the larger bound";
    EXPECT_GT(made_at_first_drop * row_bytes, 2 * usbsim::in_backlog_bytes) << "gaze went at the images' bound";
    EXPECT_EQ(tracker->usb().dropped_images(), 0u);
    sim_tracker_set_row_observer(tracker->core(), nullptr, nullptr);
}

}  // namespace
