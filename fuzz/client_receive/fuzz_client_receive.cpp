// The client library's receive path from a runtime: a scripted runtime (the fake PRP server)
// offers every stream, an application's device subscribes through the public interface to each
// stream family an input's packages belong to, and each input is bytes the runtime sends on the
// subscription channel (fuzz/prp_records.h): each record's bytes up to its cut end one write, and
// after every write the application waits for callbacks (the library's wait, whose filter reads
// the channel and drops the packages no callback takes) and then processes until the write is
// read whole, before the next is sent, so the client's reads end where the input cuts (inside a
// header, a record, anywhere). The processing decodes them and hands each record to its
// callback, which reads it whole (and the bytes it points to). The flags byte is the application
// allocator's budget for the input: 0 never fails, n fails every allocation after the first n - 1.
//
// Record kinds: 0, bytes whose packages the device subscribes to; 1, bytes whose packages it does
// not subscribe to for their sake (unless another record's need it), so the wait's filter meets
// packages no callback takes; 2, no bytes but the device's clock offset from here on (the first
// 8 bytes, little-endian; each input starts at 0), so time stamps near the ends of the range are
// moved past them; 3, no bytes but the wait after the next write is the public one,
// qivra_wait_for_callbacks, over 1 + (first byte % 12) devices: the device and as many of the
// rig's idle devices (connected to a runtime that sends nothing), so a wait over more than 8 works
// in the context's room; where the write holds no package a callback takes, it sleeps to its
// time-out (100 ms). One such wait an input: later ones are ignored. Where the allocator refused,
// the public wait may answer ALLOCATION_FAILED, or CONNECTION_FAILED with the device lost.
//
// What every input must keep, or the rig aborts:
// - after each read the device holds just the bytes of the frame the cut went through; a wait
//   that timed out has read the write whole, dropped every whole package in it and holds the same;
// - whole delivery decides: bytes that decode frame by frame to the end deliver the rig's closing
//   package (a custom stream package with the input's number) without a processing failure,
//   unless an allocation failed; bytes that are no frames end in a processing failure, never in
//   the closing package; a frame cut short at the end stays held, and nothing fails for it;
// - the wait drops nothing a callback takes: every package of a subscribed custom stream in the
//   whole frames reaches its callback once (unless an allocation failed);
// - a record's system time stamp is its tracker time stamp moved by the device's clock offset of
//   that moment (a row's arrival may lower it), held at the end of the 64-bit range it would run
//   past; or, where that would send its stream back, the stream's last stamp, which is no later
//   than the application's clock now;
// - the allocator frees only blocks it handed out, and a device closed after a failure or a
//   held frame leaves it holding what it held before the device was opened.
//
// Speed: a device is reopened after every failed or cut-short input, so an open costs only its
// connect (the runtime offers no clock exchange) and the subscriptions the next inputs need. The
// wait is the library's own with no time to wait: the bytes of a write are in the socket before
// it is called, and a wait that took its 100 ms after each write without a wanted package would
// cost an input a tenth of a second per write.
//
// Seeds: QIVRA_WRITE_SEEDS=<dir> makes the libFuzzer build write its seed inputs there and exit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/ioctl.h>
#include <unistd.h>

#include "client/prp/prp_client.h"
#include "client/core/device.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/prp_records.h"
#include "fuzz/rig_allocator.h"
#include "qivra/qivra.h"
#include "tests/support/fakeprp/fake_prp_server.h"

namespace {

constexpr uint32_t k_closing_stream = 0x5e71u;
// Record kinds (see the top).
constexpr uint8_t k_wanted = 0, k_unwanted = 1, k_clock = 2, k_public_wait = 3, k_kinds = 4;
// Devices of the context besides the rig's, idle, for the public wait over many devices.
constexpr int k_idle_devices = 11;
// Processing calls that may leave a write's bytes unread before the rig calls the device hung.
constexpr int k_rounds = 1000;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "fuzz_client_receive: %s\n", what);
    std::abort();
}

// The application's allocator: the rig's, failing past a budget.
struct budget_allocator {
    fuzz_rig::allocator heap;
    long left = -1; // allocations still allowed; -1: no limit
    bool failed = false;

    static void *alloc(void *user, size_t size) {
        auto *self = static_cast<budget_allocator *>(user);
        if (self->left == 0) {
            self->failed = true;
            return nullptr;
        }
        if (self->left > 0) --self->left;
        return fuzz_rig::allocator::alloc(&self->heap, size);
    }
    static void free(void *user, void *block) { fuzz_rig::allocator::free(&static_cast<budget_allocator *>(user)->heap, block); }
};

volatile uint64_t sink;

uint64_t touch(const void *data, size_t size) {
    uint64_t sum = 0;
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; p != nullptr && i < size; ++i) sum += p[i];
    return sum;
}

// The device whose records are checked and its API (callbacks run on the rig's thread).
const qivra_device_t *stamped_device = nullptr;
qivra_api_t *stamped_api = nullptr;

// When the write whose records are read now was sent: a record arrived after it.
int64_t write_sent_us = 0;

// A system time stamp must be the tracker's moved by the offset the device has now, held at the
// end of the range; a stream held at its last stamp rather than going back is held at a time that
// has passed; a stamp never later than its record's arrival is one the write's sending preceded.
void check_stamps(int64_t tracker_us, int64_t system_us) {
    const __int128 moved = __int128(tracker_us) + qivra_device::device_timesync_offset(&stamped_device->timesync);
    const int64_t expected = moved > INT64_MAX ? INT64_MAX : moved < INT64_MIN ? INT64_MIN : int64_t(moved);
    if (system_us == expected) return;
    int64_t now = 0;
    if (qivra_system_clock(stamped_api, &now) != QIVRA_ERROR_NO_ERROR) fail("the application's clock failed");
    if (system_us > now)
        fail("a system time stamp is later than its record's arrival");
    if (system_us < expected && system_us < write_sent_us)
        fail("a system time stamp is not the tracker's moved by the clock offset, nor its stream's last, nor "
             "its record's arrival");
}

// Every family's callback reads its record whole; one with both time stamps has them checked.
template <typename Record> void read_record(const Record *record, void *) {
    sink = sink + touch(record, sizeof *record);
    if constexpr (requires { record->tracker_timestamp_us; })
        check_stamps(record->tracker_timestamp_us, record->system_timestamp_us);
}

template <typename Record, auto data, auto size> void read_image(const Record *record, void *) {
    read_record(record, nullptr);
    sink = sink + touch(record->*data, size_t(record->*size));
}

// The public subscriptions the rig makes, each with the packages it brings to the application.
constexpr uint32_t any_property = UINT32_MAX; // every property but those a family of its own takes
struct family {
    const char *name;
    prp_operation_enum_t operation;
    uint32_t id; // the stream, compound stream or property
    qivra_error_t (*subscribe)(qivra_device_t *);

    bool serves(const prp_message_t &m) const {
        if (m.operation != operation) return false;
        switch (operation) {
        case PRP_OPERATION_ENUM_STREAM_PACKAGE: return m.stream_package.stream == id;
        case PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE: return m.compound_stream_package.compound_stream == id;
        default:
            return id == any_property ? m.property_notification.property != PRP_PROPERTY_ENUM_USER_PRESENCE
                                      : m.property_notification.property == id;
        }
    }
};

constexpr prp_operation_enum_t a_stream = PRP_OPERATION_ENUM_STREAM_PACKAGE;
constexpr prp_operation_enum_t a_compound = PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE;
constexpr prp_operation_enum_t a_property = PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION;

const family families[] = {
    {"gaze point", a_stream, PRP_STREAM_ENUM_GAZE_POINT,
     [](qivra_device_t *d) { return qivra_gaze_point_subscribe(d, read_record<qivra_gaze_point_t>, nullptr); }},
    {"gaze origin", a_stream, PRP_STREAM_ENUM_GAZE_ORIGIN,
     [](qivra_device_t *d) { return qivra_gaze_origin_subscribe(d, read_record<qivra_gaze_origin_t>, nullptr); }},
    {"eye position", a_stream, PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED,
     [](qivra_device_t *d) {
         return qivra_eye_position_normalized_subscribe(d, read_record<qivra_eye_position_normalized_t>, nullptr);
     }},
    {"head pose", a_stream, PRP_STREAM_ENUM_HEADPOSE,
     [](qivra_device_t *d) { return qivra_head_pose_subscribe(d, read_record<qivra_head_pose_t>, nullptr); }},
    {"user position guide", a_compound, PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ,
     [](qivra_device_t *d) {
         return qivra_user_position_guide_subscribe(d, read_record<qivra_user_position_guide_t>, nullptr);
     }},
    {"secondary camera image", a_stream, PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE,
     [](qivra_device_t *d) {
         return qivra_secondary_camera_image_subscribe(
             d, read_image<qivra_secondary_camera_image_t, &qivra_secondary_camera_image_t::data,
                           &qivra_secondary_camera_image_t::data_size>,
             nullptr);
     }},
    {"user presence", a_property, PRP_PROPERTY_ENUM_USER_PRESENCE,
     [](qivra_device_t *d) {
         return qivra_user_presence_subscribe(
             d, [](qivra_user_presence_status_t status, int64_t at, void *) { sink = sink + uint64_t(status) + uint64_t(at); },
             nullptr);
     }},
    {"notifications", a_property, any_property,
     [](qivra_device_t *d) { return qivra_notifications_subscribe(d, read_record<qivra_notification_t>, nullptr); }},
    {"gaze data", a_stream, PRP_STREAM_ENUM_ADVANCED_GAZE,
     [](qivra_device_t *d) { return qivra_gaze_data_subscribe(d, read_record<qivra_gaze_data_t>, nullptr); }},
    {"wearable data", a_compound, PRP_COMPOUND_STREAM_ENUM_WEARABLE,
     [](qivra_device_t *d) { return qivra_wearable_data_subscribe(d, read_record<qivra_wearable_data_t>, nullptr); }},
    {"wearable foveated gaze", a_stream, PRP_STREAM_ENUM_WEARABLE_FOVEATED,
     [](qivra_device_t *d) {
         return qivra_wearable_foveated_gaze_subscribe(d, read_record<qivra_wearable_foveated_gaze_t>, nullptr);
     }},
    {"image collection", a_stream, PRP_STREAM_ENUM_IMAGE_COLLECTION,
     [](qivra_device_t *d) {
         return qivra_image_collection_subscribe(
             d, read_image<qivra_image_collection_t, &qivra_image_collection_t::data, &qivra_image_collection_t::data_size>,
             nullptr);
     }},
    {"low-frequency head position", a_stream, PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_POSITION,
     [](qivra_device_t *d) {
         return qivra_low_frequency_head_position_subscribe(d, read_record<qivra_low_frequency_head_t>, nullptr);
     }},
    {"low-frequency head rotation", a_stream, PRP_STREAM_ENUM_LOW_FREQUENCY_HEAD_ROTATION,
     [](qivra_device_t *d) {
         return qivra_low_frequency_head_rotation_subscribe(d, read_record<qivra_low_frequency_head_t>, nullptr);
     }},
    {"multiple faces position", a_stream, PRP_STREAM_ENUM_MULTIPLE_FACES_POSITION,
     [](qivra_device_t *d) {
         return qivra_multiple_faces_position_subscribe(d, read_record<qivra_multiple_faces_position_t>, nullptr);
     }},
    {"wearable limited image", a_stream, PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE,
     [](qivra_device_t *d) {
         return qivra_wearable_limited_image_subscribe(
             d,
             [](const qivra_wearable_limited_image_t *image, void *) {
                 sink = sink + touch(image, sizeof *image) + touch(image->first_data, image->first_size) +
                        touch(image->second_data, image->second_size);
             },
             nullptr);
     }},
};
static_assert(std::size(families) <= 32, "one bit each");
// Custom streams one device subscribes to besides the closing one (the device holds 256).
constexpr size_t k_custom_streams = 64;

struct rig;
rig *the;

struct rig {
    budget_allocator allocator;
    std::unique_ptr<fakeprp::server> server;
    // The idle devices' runtimes: they send nothing (a scripted runtime serves up to 8 clients).
    std::unique_ptr<fakeprp::server> quiet_servers[2];
    qivra_api_t *api = nullptr;
    qivra_device_t *idle[k_idle_devices] = {};
    qivra_device_t *device = nullptr;
    uint64_t input_number = 0;
    bool closed_seen = false;
    uint32_t subscribed = 0;        // bits of `families` the device holds
    std::vector<uint32_t> customs;  // custom streams the device holds, besides the closing one
    size_t customs_delivered = 0;   // packages of those custom streams the callback got this input
    size_t baseline = 0; // blocks of the context alone

    rig() {
        // The runtime lives for the whole campaign: it keeps no record of the requests, and it
        // offers no clock exchange, which would cost a device's every open four round trips.
        fakeprp::server::options o;
        o.keep_requests = false;
        server = std::make_unique<fakeprp::server>(o);
        if (!server->ok()) fail("the scripted runtime did not start");
        const auto no_clock_exchange = [](fakeprp::device_model &m) {
            fakeprp::server::offer_all(m.connect);
            prp_command_device_connect_response_t &c = m.connect;
            c.command_count = uint32_t(std::remove(c.commands, c.commands + c.command_count, PRP_COMMAND_ENUM_TIMESYNC) -
                                       c.commands);
        };
        server->edit(no_clock_exchange);
        const qivra_custom_alloc_t a{&allocator, budget_allocator::alloc, budget_allocator::free};
        if (qivra_api_create(&api, &a, nullptr) != QIVRA_ERROR_NO_ERROR) fail("no context");
        for (auto &quiet : quiet_servers) {
            quiet = std::make_unique<fakeprp::server>(o);
            if (!quiet->ok()) fail("an idle devices' runtime did not start");
            quiet->edit(no_clock_exchange);
        }
        for (int i = 0; i < k_idle_devices; ++i)
            if (qivra_device_create(api, quiet_servers[i % 2]->url().c_str(), &idle[i]) != QIVRA_ERROR_NO_ERROR)
                fail("no idle device");
        baseline = allocator.heap.live();
        customs.reserve(k_custom_streams);
        open();
    }

    // A fresh device, subscribed to the rig's closing stream alone: the families an input's
    // packages need are subscribed before its bytes go out (need), so a device reopened after a
    // failure costs its connect and little more.
    void open() {
        if (qivra_device_create(api, server->url().c_str(), &device) != QIVRA_ERROR_NO_ERROR) fail("no device");
        subscribed = 0;
        customs.clear();
        must(qivra_custom_stream_subscribe(device, closing, k_closing_stream, nullptr), "the closing stream");
        if (!server->wait_subscribers(1)) fail("the device's subscription channel never reached the runtime");
    }

    static void must(qivra_error_t e, const char *what) {
        if (e == QIVRA_ERROR_NO_ERROR) return;
        std::fprintf(stderr, "subscription to %s: %s\n", what, qivra_error_message(e));
        fail("a subscription was refused");
    }

    // The device subscribed to the family that delivers `message` to the application.
    void need(const prp_message_t &message) {
        if (message.operation == PRP_OPERATION_ENUM_STREAM_PACKAGE &&
            message.stream_package.stream == PRP_STREAM_ENUM_CUSTOM) {
            const uint32_t id = message.stream_package.data.custom.custom_stream_id;
            if (id == k_closing_stream || customs.size() == k_custom_streams ||
                std::find(customs.begin(), customs.end(), id) != customs.end())
                return;
            customs.push_back(id);
            must(qivra_custom_stream_subscribe(device, custom, id, nullptr), "a custom stream");
            return;
        }
        for (size_t i = 0; i < std::size(families); ++i) {
            const family &f = families[i];
            if (!f.serves(message) || (subscribed & (1u << i)) != 0) continue;
            subscribed |= 1u << i;
            must(f.subscribe(device), f.name);
            return;
        }
    }

    // The device destroyed, the context holds what it held before the device, and the runtime
    // has let go of the device's channels (its bytes go to every subscription channel it holds,
    // and what it kept for a channel is given back within the input that closed it).
    void close() {
        if (qivra_device_destroy(device) != QIVRA_ERROR_NO_ERROR) fail("the device did not close");
        device = nullptr;
        if (allocator.heap.live() != baseline) {
            std::fprintf(stderr, "blocks %zu (before the device: %zu)\n", allocator.heap.live(), baseline);
            fail("the device left blocks of the application's allocator behind");
        }
        for (int round = 0; server->clients() != 0; ++round) {
            if (round == 20000) fail("the runtime kept a channel of the closed device");
            usleep(100);
        }
    }

    // The bytes the runtime sent that the device has not read yet.
    size_t unread() const {
        int queued = 0;
        if (ioctl(device->client->subscription_channel->base.socket, FIONREAD, &queued) != 0)
            fail("the device's subscription channel cannot be asked what it holds");
        return size_t(queued);
    }
    // Processing until the device has read everything sent so far (at least once: what a wait
    // kept is read already); false when it failed.
    bool read_all() {
        for (int round = 0; round == 0 || unread() != 0; ++round) {
            if (round == k_rounds) fail("processing left bytes unread");
            if (qivra_device_process_callbacks(device) != QIVRA_ERROR_NO_ERROR) return false;
        }
        return true;
    }
    size_t held() const { return device->client->subscription_accumulator.size; }
    bool holds_custom(uint32_t id) const { return std::find(customs.begin(), customs.end(), id) != customs.end(); }

    // The public wait over the device and `count - 1` idle devices: true when it timed out. What
    // the header lets it answer when the application's allocator refused: ALLOCATION_FAILED (no
    // room for a wait over more than 8), or CONNECTION_FAILED with the device lost (it could not
    // keep what it read), as the rig's own wait does.
    bool public_wait(int count) {
        qivra_device_t *devices[1 + k_idle_devices] = {device};
        std::copy_n(idle, count - 1, devices + 1);
        const qivra_error_t e = qivra_wait_for_callbacks(count, devices);
        if (e == QIVRA_ERROR_ALLOCATION_FAILED && allocator.failed) return false;
        if (e == QIVRA_ERROR_CONNECTION_FAILED && allocator.failed) {
            if (!device->lost) fail("a public wait that lost what it read left the device as it was");
            return false;
        }
        if (e != QIVRA_ERROR_NO_ERROR && e != QIVRA_ERROR_TIMED_OUT) {
            std::fprintf(stderr, "the public wait over %d devices: %s\n", count, qivra_error_message(e));
            fail("the public wait refused the devices");
        }
        return e == QIVRA_ERROR_TIMED_OUT;
    }

    // The library's wait for callbacks, as qivra_wait_for_callbacks makes it, with no time to
    // wait: true when it timed out (nothing a callback takes arrived). A wait that could not keep
    // what it read (only when an allocation failed) leaves the device lost, and its processing
    // fails from then on.
    bool wait() {
        qivra_device_t *const devices[] = {device};
        const qivra_device::device_waits_scope_t waits(1, devices);
        if (!waits.entered) fail("the wait could not be entered");
        const int r = qivra_device::wait_for_callbacks(1, devices, 0, api);
        if (r == 4 && !allocator.failed) fail("the wait lost what it read with no allocation refused");
        if (r == 4 && !device->lost) fail("a wait that lost what it read left the device as it was");
        if (r != 0 && r != 1 && r != 4) fail("the wait refused one device");
        return r == 1;
    }

    static void custom(const qivra_custom_stream_data_t *data, void *) {
        sink = sink + touch(data, sizeof *data) + touch(data->data, data->size);
        ++the->customs_delivered;
    }
    static void closing(const qivra_custom_stream_data_t *data, void *) {
        uint64_t number = 0;
        if (data->size == sizeof number) std::memcpy(&number, data->data, sizeof number);
        if (number == the->input_number) the->closed_seen = true;
    }
};

std::vector<uint8_t> closing_frame(uint64_t number) {
    static uint8_t bytes[8];
    std::memcpy(bytes, &number, sizeof bytes);
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m.stream_package.stream = PRP_STREAM_ENUM_CUSTOM;
    m.stream_package.data.custom = {k_closing_stream, {bytes, sizeof bytes}};
    return fuzz_prp::frame_of(m);
}

enum class outcome { delivered, refused, held };

// What a decoder makes of the bytes from `*at` on: each whole frame is handed to `decoded` (with
// where it starts) and `*at` moves past it; frames to the end deliver, bytes that are no frame
// refuse, and a frame cut short at the end is held (`*at` stays at its start).
template <typename Visit> outcome judge(const std::vector<uint8_t> &stream, size_t *at, Visit &&decoded) {
    static prp_message_t message;
    static const logging_setup quiet{[](logging_level, void *, const char *, const char *, logging_tag_list,
                                        const logging_metadata *) {},
                                     0, "fuzz", nullptr};
    while (*at < stream.size()) {
        uint32_t consumed = 0;
        const prp_error_t e = prp_deserialize(&stream[*at], uint32_t(stream.size() - *at), &message, &consumed, quiet);
        if (e == PRP_ERROR_NEED_MORE_DATA) return outcome::held;
        if (e != PRP_ERROR_NO_ERROR) return outcome::refused;
        decoded(message, *at);
        *at += consumed;
    }
    return outcome::delivered;
}

rig &the_rig() {
    static rig *r = the = new rig;
    return *r;
}

void write_seeds(const char *dir);

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_write_seeds_when_asked(write_seeds); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    rig &r = the_rig();
    const fuzz_prp::input in = fuzz_prp::parse(data, size);
    ++r.input_number;
    r.closed_seen = false;
    r.customs_delivered = 0;

    // The bytes as the runtime writes them: each record's bytes up to its cut end a write; a
    // clock record sets the offset before the next write. Each record's bytes start at `starts`
    // in the stream, with their kind.
    struct write_t {
        std::vector<uint8_t> bytes;
        bool clock = false;
        int64_t offset = 0;
        int public_wait = 0; // devices of the public wait after the write (0: the rig's own wait)
    };
    std::vector<write_t> writes;
    std::vector<uint8_t> stream, pending;
    std::vector<std::pair<size_t, uint8_t>> starts;
    const size_t count = std::min(in.records.size(), fuzz_prp::max_records);
    int public_wait = 0;   // devices of the public wait the next write takes
    bool waited = false;   // the input's public wait is taken
    for (size_t i = 0; i < count; ++i) {
        const fuzz_prp::record &rec = in.records[i];
        const uint8_t kind = rec.kind % k_kinds;
        if (kind == k_public_wait) {
            if (!waited) public_wait = 1 + (rec.bytes.empty() ? 0 : rec.bytes[0] % (k_idle_devices + 1));
            waited = true;
            continue;
        }
        if (kind == k_clock) {
            uint8_t word[8] = {};
            if (!rec.bytes.empty()) std::memcpy(word, rec.bytes.data(), std::min(rec.bytes.size(), sizeof word));
            write_t w;
            w.clock = true;
            std::memcpy(&w.offset, word, sizeof word);
            writes.push_back(std::move(w));
            continue;
        }
        const size_t cut = fuzz_prp::cut_offset(rec);
        pending.insert(pending.end(), rec.bytes.begin(), rec.bytes.begin() + long(cut));
        writes.push_back({pending, false, 0, std::exchange(public_wait, 0)});
        pending.assign(rec.bytes.begin() + long(cut), rec.bytes.end());
        starts.emplace_back(stream.size(), kind);
        stream.insert(stream.end(), rec.bytes.begin(), rec.bytes.end());
    }
    // The kind of the record a frame starts in.
    auto kind_at = [&](size_t at) {
        auto after = std::upper_bound(starts.begin(), starts.end(), std::pair{at, uint8_t(0xff)});
        return after == starts.begin() ? k_wanted : std::prev(after)->second;
    };
    // What a decoder that gets every byte at once makes of them; the device is subscribed to what
    // the packages of wanted records need before any byte goes out.
    size_t whole = 0;
    std::vector<uint32_t> custom_packages;
    const outcome expected = judge(stream, &whole, [&](const prp_message_t &m, size_t at) {
        if (kind_at(at) != k_unwanted) r.need(m);
        if (m.operation == PRP_OPERATION_ENUM_STREAM_PACKAGE && m.stream_package.stream == PRP_STREAM_ENUM_CUSTOM &&
            m.stream_package.data.custom.custom_stream_id != k_closing_stream)
            custom_packages.push_back(m.stream_package.data.custom.custom_stream_id);
    });
    const size_t held = stream.size() - whole;
    const size_t customs_due = size_t(std::count_if(custom_packages.begin(), custom_packages.end(),
                                                    [&](uint32_t id) { return r.holds_custom(id); }));
    // Bytes that decode to their end close with the rig's package.
    if (expected == outcome::delivered) {
        const std::vector<uint8_t> closing = closing_frame(r.input_number);
        pending.insert(pending.end(), closing.begin(), closing.end());
    }
    writes.push_back({pending, false, 0, public_wait});

    r.allocator.left = in.flags == 0 ? -1 : long(in.flags) - 1;
    r.allocator.failed = false;
    stamped_device = r.device;
    stamped_api = r.api;
    r.device->timesync.offset_us.store(0);
    // Each write reaches the client's socket alone; the application waits, then processes until
    // the write is read whole, before the next one is sent, so the client's reads end where the
    // input cuts. Both run on this thread.
    bool failed = false;
    std::vector<uint8_t> sent;
    size_t frames_end = 0; // where the whole frames sent so far end
    for (const write_t &w : writes) {
        if (w.clock) {
            r.device->timesync.offset_us.store(w.offset);
            continue;
        }
        if (w.bytes.empty()) continue;
        if (qivra_system_clock(r.api, &write_sent_us) != QIVRA_ERROR_NO_ERROR) fail("the application's clock failed");
        r.server->push_bytes(w.bytes);
        sent.insert(sent.end(), w.bytes.begin(), w.bytes.end());
        const outcome so_far = judge(sent, &frames_end, [](const prp_message_t &, size_t) {});
        // A wait that found nothing for a callback read the write whole and dropped its packages.
        if ((w.public_wait != 0 ? r.public_wait(w.public_wait) : r.wait()) && !r.allocator.failed &&
            (so_far == outcome::refused || r.unread() != 0 || r.held() != sent.size() - frames_end))
            fail("a wait that timed out left a package or bytes of the write behind");
        if (!r.read_all()) {
            failed = true;
            break;
        }
        // After each read the device holds just the bytes of the frame the cut went through.
        if (so_far != outcome::refused && !r.allocator.failed && r.held() != sent.size() - frames_end)
            fail("the device read past the input's cut");
    }
    r.allocator.left = -1;
    if (!r.allocator.failed) {
        if (expected == outcome::delivered && failed) fail("bytes that decode to their end failed processing");
        if (expected == outcome::refused && !failed) fail("bytes that are no frames were taken");
        if (expected == outcome::held && failed) fail("a frame cut short at the end failed processing");
        if (expected != outcome::refused && r.customs_delivered != customs_due) {
            std::fprintf(stderr, "custom packages delivered %zu of %zu\n", r.customs_delivered, customs_due);
            fail("a package of a subscribed custom stream did not reach its callback once");
        }
    }
    if (r.closed_seen && expected != outcome::delivered) fail("the closing package came through bytes that are no frames");
    if (!failed && !r.closed_seen && !(expected == outcome::held && r.held() == held))
        fail("processing neither delivered the closing package, nor failed, nor held the cut frame");
    // A failed processing leaves the device lost; a cut frame leaves bytes held. Both start over.
    if (failed || expected == outcome::held) {
        r.close();
        r.open();
    }
    return 0;
}

FUZZ_PRP_MUTATORS(k_kinds)

// ---- seeds ----

namespace {

void write_seeds(const char *dir) {
    auto write = [dir](const std::string &name, const fuzz_prp::input &in) { fuzz_prp::write_seed(dir, name, in); };
    auto record = [](const prp_message_t &m, uint16_t cut = 0) {
        fuzz_prp::record r;
        r.cut = cut;
        r.bytes = fuzz_prp::frame_of(m);
        if (r.bytes.empty()) fail("a seed message does not encode");
        return r;
    };
    static const uint8_t blob[64] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8};
    // One package of every stream, whole and read 12 bytes in; then all of them with the
    // allocator failing at a few points.
    fuzz_prp::input all{0, {}};
    for (uint32_t s = 0; s < PRP_STREAMCOUNT; ++s) {
        prp_message_t m;
        prp_init_message(&m);
        m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
        m.stream_package.stream = prp_stream_enum_t(s);
        prp_stream_union_t &d = m.stream_package.data;
        switch (m.stream_package.stream) {
        case PRP_STREAM_ENUM_CUSTOM: d.custom = {7, {blob, sizeof blob}}; break;
        case PRP_STREAM_ENUM_IMAGE_COLLECTION: d.image_collection.data = {blob, sizeof blob}; break;
        case PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE:
            d.wearable_limited_image.first = {blob, sizeof blob};
            d.wearable_limited_image.second = {blob, 16};
            break;
        case PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE: d.secondary_camera_image.data = {blob, sizeof blob}; break;
        default: break;
        }
        if (fuzz_prp::frame_of(m).empty()) continue;
        const std::string name = "stream-" + std::to_string(s);
        write(name, {0, {record(m)}});
        // Read inside the header, at its end, and half-way through the body.
        write(name + "-cut-4", {0, {record(m, 4)}});
        write(name + "-cut-12", {0, {record(m, 12)}});
        const uint16_t half = uint16_t((record(m).bytes.size() + 12) / 2);
        write(name + "-cut-half", {0, {record(m, half)}});
        all.records.push_back(record(m));
    }
    for (uint32_t c = 0; c < PRP_COMPOUNDSTREAMCOUNT; ++c) {
        prp_message_t m;
        prp_init_message(&m);
        m.operation = PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE;
        m.compound_stream_package.compound_stream = prp_compound_stream_enum_t(c);
        if (fuzz_prp::frame_of(m).empty()) continue;
        write("compound-" + std::to_string(c), {0, {record(m)}});
        all.records.push_back(record(m));
    }
    {
        prp_message_t m;
        prp_init_message(&m);
        m.operation = PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION;
        m.property_notification.property = PRP_PROPERTY_ENUM_CALIBRATION_ID;
        write("notification", {0, {record(m)}});
        all.records.push_back(record(m));
    }
    write("every-package", all);
    // User presence in each state, with a time and without one (the start's time stands in).
    auto presence = [](uint32_t status, int64_t stamp) {
        prp_message_t m;
        prp_init_message(&m);
        m.operation = PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION;
        m.property_notification.property = PRP_PROPERTY_ENUM_USER_PRESENCE;
        m.property_notification.value.user_presence = {stamp, status};
        return m;
    };
    for (uint32_t status : {0u, 1u, 2u, 3u, 4u})
        write("user-presence-" + std::to_string(status), {0, {record(presence(status, 1000)), record(presence(status, 0))}});
    // Time stamps at the ends of the range moved further by the clock offset, and back.
    auto clock = [](int64_t offset) {
        fuzz_prp::record r;
        r.kind = k_clock;
        r.bytes.resize(sizeof offset);
        std::memcpy(r.bytes.data(), &offset, sizeof offset);
        return r;
    };
    // A package with both time stamps: gaze data, or else wearable foveated gaze.
    auto stamped = [](int64_t stamp, bool gaze_data = true) {
        prp_message_t m;
        prp_init_message(&m);
        m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
        m.stream_package.stream = gaze_data ? PRP_STREAM_ENUM_ADVANCED_GAZE : PRP_STREAM_ENUM_WEARABLE_FOVEATED;
        (gaze_data ? m.stream_package.data.advanced_gaze.timestamp_us
                   : m.stream_package.data.wearable_foveated.timestamp_us) = stamp;
        return m;
    };
    auto foveated = [&](int64_t stamp) { return stamped(stamp, false); };
    write("clock-offset-past-the-ends",
          {0,
           {clock(INT64_MAX), record(stamped(INT64_MAX)), record(presence(2, INT64_MAX - 5)), record(stamped(-5)),
            clock(INT64_MIN), record(stamped(INT64_MIN)), record(foveated(INT64_MIN + 5)), record(presence(1, -7)),
            record(foveated(5)), clock(1000), record(stamped(INT64_MAX - 999)), record(stamped(INT64_MAX - 1000))}});
    // Packages no callback takes before, between and after those one does, for the wait's filter:
    // a stream left unsubscribed, and a custom stream beside a subscribed one.
    {
        prp_message_t wanted, unwanted, other;
        prp_init_message(&wanted);
        wanted.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
        wanted.stream_package.stream = PRP_STREAM_ENUM_CUSTOM;
        wanted.stream_package.data.custom = {7, {blob, 16}};
        unwanted = wanted;
        unwanted.stream_package.data.custom.custom_stream_id = 8;
        other = stamped(1000);
        auto not_for_us = [&](const prp_message_t &m, uint16_t cut = 0) {
            fuzz_prp::record r = record(m, cut);
            r.kind = k_unwanted;
            return r;
        };
        write("unwanted-only", {0, {not_for_us(other), not_for_us(unwanted)}});
        write("unwanted-around-wanted",
              {0, {not_for_us(other), not_for_us(unwanted), record(wanted), not_for_us(unwanted), record(wanted),
                   not_for_us(other)}});
        // Pipelined: one write holds unwanted packages, then a wanted one and the start of the next.
        write("unwanted-then-wanted-pipelined",
              {0, {not_for_us(unwanted, 0xffff), not_for_us(other, 0xffff), record(wanted, 20), not_for_us(unwanted, 12),
                   record(wanted)}});
    }
    // The public wait over 12 devices (in the context's room) and over 4 (on the stack): woken
    // by a package a callback takes, or dropping what none takes and sleeping to its time-out;
    // over the device alone before the closing package.
    {
        prp_message_t wanted;
        prp_init_message(&wanted);
        wanted.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
        wanted.stream_package.stream = PRP_STREAM_ENUM_CUSTOM;
        wanted.stream_package.data.custom = {7, {blob, 16}};
        prp_message_t unwanted = wanted;
        unwanted.stream_package.data.custom.custom_stream_id = 8;
        auto public_wait = [](uint8_t devices) {
            fuzz_prp::record r;
            r.kind = k_public_wait;
            r.bytes = {uint8_t(devices - 1)};
            return r;
        };
        // Each record's bytes a write of their own (a cut of 0 would send them with the next).
        auto whole = [&](const prp_message_t &m, uint8_t kind = k_wanted) {
            fuzz_prp::record r = record(m);
            r.cut = uint16_t(r.bytes.size());
            r.kind = kind;
            return r;
        };
        for (uint8_t devices : {12, 4}) {
            const std::string name = "public-wait-" + std::to_string(devices) + "-devices";
            write(name + "-woken", {0, {whole(wanted), public_wait(devices), whole(wanted), record(wanted)}});
            write(name + "-sleeps-to-time-out",
                  {0, {whole(wanted), public_wait(devices), whole(unwanted, k_unwanted), whole(wanted)}});
        }
        write("public-wait-one-device-before-closing", {0, {record(wanted), public_wait(1)}});
    }
    // Every package read in two, each at another place.
    fuzz_prp::input cut_all = all;
    for (size_t i = 0; i < cut_all.records.size(); ++i) cut_all.records[i].cut = uint16_t(1 + 7 * i);
    write("every-package-cut", cut_all);
    for (uint8_t budget : {1, 2, 5})
        write("every-package-allocations-" + std::to_string(budget), {budget, all.records});
    fuzz_prp::record junk;
    const char garbage[] = "GET / HTTP/1.0\r\n\r\n";
    junk.bytes.assign(garbage, garbage + sizeof garbage - 1);
    write("garbage", {0, {junk}});
}

} // namespace
