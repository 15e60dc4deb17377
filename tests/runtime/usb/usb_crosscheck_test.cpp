// USB wire bytes checked against hand-worked values: every usbdevfs call is answered in-process
// by the fake usbdevfs, without umockdev, so the expectations below are the literal bytes.
#include "runtime/usb/fw_upgrade.h"
#include "runtime/usb/pul.h"
#include "runtime/usb/usbman_dmo.h"
#include "tests/runtime/usb/dfu_recorder.h"
#include "tests/support/common/wait.h"
#include "tests/support/fake_usbdevfs/fake_usbdevfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <linux/usbdevice_fs.h>
#include <mutex>
#include <ostream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using fake_usbdevfs::bytes;
using fake_usbdevfs::control_fn;
using fake_usbdevfs::control_seen;
using fake_usb = fake_usbdevfs::device;
using qivra_test::wait_for;

// Host-to-device request as it must appear on the wire, 1000 ms each.
control_seen out_req(uint8_t type, uint8_t request, uint16_t value, uint16_t index, bytes data = {}) {
    // Builds the record the fake is expected to hold for a host-to-device control request. wLength
    // is taken from the payload, so the default empty payload gives a zero-length request. Vectors
    // of these compare equal to `fake.controls` only if every field matches, the fixed 1000
    // included.
    return {type, request, value, index, uint16_t(data.size()), 1000, std::move(data)};
}
// Device-to-host form: `length` is the buffer size the caller asks for, not what the fake returns.
// No payload is stored, so answers written by the fake never affect the comparison.
control_seen in_req(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    return {type, request, value, index, length, 1000, {}};
}

// What device-mode objects hand to their sink: texts, and progress records as raw bytes.
struct sink_log {
    // Guards both vectors. `record_sink` may run on a device-mode object's own thread while the
    // test body reads the log.
    std::mutex lock;
    // One string per text completion, built from exactly `length` bytes, so no terminator is
    // needed.
    std::vector<std::string> texts;
    // Progress completions are kept as their raw bytes so the tests can compare the exact record
    // layout.
    std::vector<bytes> progress;
};
// The sink callback takes only the completion record and has no user pointer, so it reaches the
// fixture's log through this global. SetUp sets it and TearDown clears it.
sink_log *g_sink = nullptr;

// Kinds other than text and progress are dropped. A record with length 0 stores an empty string or
// an empty byte vector.
void record_sink(const usbman_completion_t *r) {
    std::lock_guard<std::mutex> g(g_sink->lock);
    const auto *p = static_cast<const uint8_t *>(r->data);
    if (r->kind == USBMAN_COMPLETION_TEXT) g_sink->texts.emplace_back(reinterpret_cast<const char *>(p), r->length);
    if (r->kind == USBMAN_COMPLETION_PROGRESS) g_sink->progress.emplace_back(p, p + r->length);
}

// Each test gets a fresh fake device, sink log and opened `pul` handle. The fake must be installed
// before `pul_start` and `pul_device_open`, so that the open itself is answered in-process.
class Crosscheck : public ::testing::Test {
protected:
    // The device node is a FIFO in a private temp directory. It gives `pul_device_open` a real
    // path, and the fake is told which descriptor belongs to it.
    void SetUp() override {
        // `mkdtemp` replaces the trailing XXXXXX in place, so the array must be writable and not a
        // string literal.
        char dir[] = "/tmp/usbcrossXXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        node_ = dir_ + "/node";
        ASSERT_EQ(::mkfifo(node_.c_str(), 0600), 0);
        // Opened read-write and non-blocking, so the open returns at once with no other end
        // attached.
        fake.fifo = ::open(node_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fake.fifo, 0);
        uint8_t page[4096] = {};
        // Writes 4 KiB pages until the non-blocking write fails, which leaves the FIFO's pipe
        // buffer full.
        while (::write(fake.fifo, page, sizeof page) > 0) {
        }
        // From here on, usbdevfs calls are routed to `fake`. It is undone in TearDown only after
        // `pul_stop`.
        fake_usbdevfs::install(&fake);
        g_sink = &sink;
        ASSERT_EQ(pul_start(), PUL_OK);
        // Zero-initialised, so the `strncpy` below, bounded at size - 1, always leaves a
        // terminated `devnode`.
        pul_device_t d{};
        d.vendor_id = 0x3A7C;
        d.product_id = 0x0120;
        // The vendor and product here match what `server_type` builds for the device-mode tests.
        std::strcpy(d.serial, "KX9Q1CROSS");
        std::strncpy(d.devnode, node_.c_str(), sizeof d.devnode - 1);
        ASSERT_EQ(pul_device_open(&d, &handle), PUL_OK);
    }
    // Teardown runs in reverse of SetUp: close the handle, stop `pul`, uninstall the fake, then
    // remove the FIFO and its directory.
    void TearDown() override {
        // `handle` stays null when SetUp failed before the open succeeded.
        if (handle) pul_device_close(handle);
        pul_stop();
        fake_usbdevfs::install(nullptr);
        g_sink = nullptr;
        // `fifo` is checked because SetUp may have stopped before or at the open.
        if (fake.fifo >= 0) ::close(fake.fifo);
        ::unlink(node_.c_str());
        ::rmdir(dir_.c_str());
    }

    fake_usb fake;
    sink_log sink;
    // Set by `pul_device_open` in SetUp and passed to every call under test.
    pul_handle_t *handle = nullptr;
    std::string dir_, node_;
};

// Builds a 10-byte status answer. The count is stored little-endian in bytes 6-9; for example,
// 4096 = 0x1000 gives 00 10 00 00 there.
bytes status_record(uint8_t status, uint8_t state, uint32_t count) {
    // Bytes 1-3 and 5 carry noise: only status, state and the count are read.
    return {status, 0xEE, 0xEE, 0xEE, state, 0xEE, uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16),
            uint8_t(count >> 24)};
}

// A tracker in upgrade mode that answers GETSTATUS from a script (the last entry repeats) and
// takes every other request.
struct dfu_script {
    // Protects `statuses`, which the fake's answer function pops from while the test thread may
    // still hold the script.
    std::mutex lock;
    // Popped only while more than one entry remains, so the last record is answered to every later
    // poll.
    std::deque<bytes> statuses;
    // The returned function captures `this`, so the script must outlive every request the fake
    // answers with it.
    control_fn fn() {
        return [this](const control_seen &c, uint8_t *data) -> int {
            // Only this exact request shape (type 0xC1, request 3, value 0, index 1, length 10) is
            // served from the script. A read that differs in any field falls through to the
            // refusal below.
            if (c.type == 0xC1 && c.request == 3 && c.value == 0 && c.index == 1 && c.length == 10) {
                std::lock_guard<std::mutex> g(lock);
                std::memcpy(data, statuses.front().data(), 10);
                // Keeping the last entry lets a single final record stand for any number of polls,
                // as in the never-ending manifest case.
                if (statuses.size() > 1) statuses.pop_front();
                return 10;
            }
            // Bit 7 of the request type marks device-to-host: such reads are refused with -1.
            // Host-to-device requests are accepted by reporting their full length as sent.
            return (c.type & 0x80) ? -1 : int(c.length);
        };
    }
};

// Drives one transfer through its whole life: create, set timing, start, wait, destroy. The log
// and progress callbacks are the recorder's, so they go to whatever `usbtest::g_dfu` points at.
// The tests read 1 as success and 0 as failure; -1 here means the request could not be created or
// started.
int run_download(pul_handle_t *handle, uint32_t kind, const bytes &package, dfu_timing_t timing) {
    dfu_transfer_request_t *r =
        dfu_transfer_request_create(kind, handle, usbtest::log_fn, nullptr, package.data(), package.size());
    if (!r) return -1;
    // Every test passes {0, 300}; the manifest case expects exactly 300 polls with it.
    dfu_transfer_request_set_timing(r, &timing);
    if (!dfu_transfer_request_start(r, usbtest::progress_fn, nullptr)) return -1;
    int result = dfu_transfer_request_wait(r);
    dfu_transfer_request_destroy(r);
    return result;
}

// Gives a deterministic, non-repeating-looking package, so a misplaced or shifted slice shows up
// in the byte comparisons. For seed 8, the bytes run 8, 21, 34, 47, …, truncated to 8 bits.
bytes pattern(size_t n, uint8_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + seed);
    return b;
}

// Covers both clock reads: the single 8-byte request (second argument 1) and the two-step
// write-then-read (argument 0). Each is checked for its request bytes and the 64-bit value it
// yields.
TEST_F(Crosscheck, DeviceClockRequestsAndWords) {
    // Answers the single request with 8 bytes and accepts the 22-byte write. The 22-byte read
    // carries the seconds at offset 12 and the microseconds at offset 16, both little-endian.
    fake.answer = [](const control_seen &c, uint8_t *data) -> int {
        if (c.type == 0xC1 && c.request == 0x46) {
            // Little-endian, so these bytes read back as 0x0102030405060708, the value checked
            // below.
            const uint8_t t[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
            std::memcpy(data, t, 8);
            return 8;
        }
        if (c.type == 0x41 && c.request == 0x45) return 22;
        if (c.type == 0xC1 && c.request == 0x45) {
            std::memset(data, 0xAA, 22);   // noise outside the two words
            // 00 00 10 00 little-endian is 0x00100000 = 1,048,576.
            const uint8_t seconds[4] = {0x00, 0x00, 0x10, 0x00};   // 1,048,576 s
            // 1F A1 07 00 little-endian is 0x0007A11F = 499,999.
            const uint8_t micros[4] = {0x1F, 0xA1, 0x07, 0x00};    // 499,999 us
            std::memcpy(data + 12, seconds, 4);
            std::memcpy(data + 16, micros, 4);
            return 22;
        }
        return -1;
    };
    uint64_t t = 0;
    EXPECT_EQ(pul_ctrl1_timestamp_get(handle, 1, &t), 1);
    EXPECT_EQ(t, 0x0102030405060708ull);
    EXPECT_EQ(pul_ctrl1_timestamp_get(handle, 0, &t), 1);
    // 1,048,576 × 1,000,000 + 499,999 = 1,048,576,499,999, which is about 244 times 2^32. A 32-bit
    // product would wrap.
    EXPECT_EQ(t, 1048576499999ull);   // beyond 32 bits: the product is taken in 64
    // The two-step read first writes 22 zero bytes with byte 4 set to 1. The channel test expects
    // the same payload.
    bytes step1(22, 0);
    step1[4] = 1;
    // All three requests carry value 1 and index 0. The single request is 8 bytes; both halves of
    // the two-step read are 22 bytes.
    EXPECT_EQ(fake.controls_copy(), (std::vector<control_seen>{in_req(0xC1, 0x46, 1, 0, 8),
                                                               out_req(0x41, 0x45, 1, 0, step1),
                                                               in_req(0xC1, 0x45, 1, 0, 22)}));
}

// Each row sets how the metadata text is cut off and how keys are matched. The request pair must
// be the same whatever the answer holds.
TEST_F(Crosscheck, ScpRequestWordsAndResponseLength) {
    struct row {
        const char *text;
        // Read little-endian from bytes 20-23; the text itself starts at byte 24.
        uint32_t announced;   // u32 at bytes 20-23 of the answer
        const char *fw, *platform, *m7, *protocol;
    };
    const std::string full = "/fw/upgradeprotocolversion=3\n/fw/fwversion=2.41.0-f2dc56e\n/fw/m7serverversion=9\n";
    // The row that announces 0x10000 bytes still yields "9" for the last key. So parsing stops at
    // the bytes actually returned (24 + text length), well under the 512 asked for.
    const row rows[] = {
        // The announced length ends the text inside the version value.
        {full.c_str(), uint32_t(std::strlen("/fw/upgradeprotocolversion=3\n/fw/fwversion=2.41")), "2.41", "", "", "3"},
        // Announced beyond what arrived: the received bytes are the limit.
        {full.c_str(), 0x00010000u, "2.41.0-f2dc56e", "", "9", "3"},
        // Keys match exactly: a space before '=' or a longer key is another key; "=x" has an empty key.
        {"/fw/fwversion =1\n/fw/fwversionX=2\n=x\n/hw/platformtype=\n/hw/platformtype=KX9\n", 200, "", "KX9", "", ""},
    };
    for (const auto &r : rows) {
        // Host-to-device requests are accepted; any read gets a 24-byte header followed by the
        // row's text. Returning 24 + n tells the caller how many bytes arrived, independently of
        // the announced length.
        fake.answer = [&r](const control_seen &c, uint8_t *data) -> int {
            if (c.type == 0x41) return c.length;
            size_t n = std::strlen(r.text);
            // Bytes 0-19 are filled with 0x5A, so any parsing that read them would show up as a
            // wrong field.
            std::memset(data, 0x5A, 20);   // the rest of the header is not read
            for (int i = 0; i < 4; ++i) data[20 + i] = uint8_t(r.announced >> (8 * i));
            std::memcpy(data + 24, r.text, n);
            return int(24 + n);
        };
        {
            // Cleared for each row so the comparison below sees only that row's two requests.
            std::lock_guard<std::mutex> g(fake.lock);
            fake.controls.clear();
        }
        // Left uninitialised on purpose: every field is checked, so each one must be written by
        // `scp_read_metadata`.
        scp_metadata_t m;
        ASSERT_TRUE(scp_read_metadata(handle, &m)) << r.text;
        EXPECT_STREQ(m.fw_version, r.fw) << r.announced;
        EXPECT_STREQ(m.platform_type, r.platform) << r.announced;
        EXPECT_STREQ(m.m7_server_version, r.m7) << r.announced;
        EXPECT_STREQ(m.upgrade_protocol_version, r.protocol) << r.announced;
        // The same 24-byte request payload is expected for every row; the version mismatch test
        // repeats it.
        const bytes words = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(fake.controls_copy(),
                  (std::vector<control_seen>{out_req(0x41, 0x30, 0, 0, words), in_req(0xC1, 0x30, 0, 0, 512)}));
    }
}

TEST_F(Crosscheck, DownloadRequestsByteForByte) {
    struct row {
        uint32_t kind;                // request kind: 1 gives type 8, else type 0
        uint16_t type;                // wValue of every DNLOAD
        size_t header;                // image-header length
        size_t package_size;
        bytes size_word;              // u32 package size - header, little-endian
        std::vector<size_t> pieces;   // bulk OUT transfers on endpoint 4
        std::vector<uint32_t> busy;   // progress counts of the "busy" answers
        std::vector<uint32_t> reported;
    };
    // In both rows the expected percentages fit count × 100 / package size, truncated: 2060 × 100
    // / 4121 = 49, 288 × 100 / 576 = 50, and 1475 × 100 / 576 = 256. Neither list has a value for
    // a count that comes out as 0 (41, or 1475's zero low byte), and each list ends in 100.
    const row rows[] = {
        // 4121 - 24 = 4097 = 0x1001. A count of exactly 4096 reports 100 % (the formula would give 99);
        // 41 is below 1 %; 2060 gives 49 (rounded down).
        {1, 8, 24, 4121, {0x01, 0x10, 0x00, 0x00}, {4096, 1}, {4096, 41, 2060}, {100, 49, 100}},
        // 576 - 64 = 512 = 0x200: sent as two halves. 288 gives 50 %; 1475 gives 256, whose low byte is 0.
        {0, 0, 64, 576, {0x00, 0x02, 0x00, 0x00}, {256, 256}, {288, 1475}, {50, 100}},
    };
    // Each row gets a fresh recorder, script and cleared fake logs, so nothing from the previous
    // row leaks into its expectations.
    for (const auto &r : rows) {
        usbtest::dfu_log rec;
        // The recorder callbacks write through this global. It is reset at the end of the row,
        // before `rec` goes out of scope.
        usbtest::g_dfu = &rec;
        dfu_script script;
        // States 2, 3, 3 and 5 answer the polls before the image is sent. The busy records follow,
        // and the final state-7 record repeats for any extra poll.
        script.statuses = {status_record(0, 2, 0), status_record(0, 3, 0), status_record(0, 3, 0),
                           status_record(0, 5, 0)};
        for (uint32_t count : r.busy) script.statuses.push_back(status_record(0, 4, count));
        script.statuses.push_back(status_record(0, 7, 0));
        fake.answer = script.fn();
        {
            std::lock_guard<std::mutex> g(fake.lock);
            fake.controls.clear();
            fake.bulks.clear();
            fake.bulk_timeouts.clear();
        }
        // The seed differs per row (8 or 7), so the two packages differ even in the bytes they
        // share.
        bytes package = pattern(r.package_size, uint8_t(r.kind + 7));
        EXPECT_EQ(run_download(handle, r.kind, package, {0, 300}), 1) << r.kind;

        // The header goes out as a DNLOAD carrying its bytes, then the u32 size word, then an
        // empty DNLOAD. Polls come before, between and after them, and all of them use the row's
        // wValue.
        const control_seen status = in_req(0xC1, 3, 0, 1, 10);
        std::vector<control_seen> expected = {
            status,
            out_req(0x41, 1, r.type, 0, bytes(package.begin(), package.begin() + long(r.header))),
            status,
            out_req(0x41, 1, r.type, 0, r.size_word),
            status,
            status,
            out_req(0x41, 1, r.type, 0),
        };
        // After the empty DNLOAD comes one poll per busy record, plus one that reads the final
        // state-7 record.
        for (size_t i = 0; i < r.busy.size() + 1; ++i) expected.push_back(status);
        EXPECT_EQ(fake.controls_copy(), expected) << r.kind;

        // Held until the end of the row. The recorder's own lock is taken under it further down.
        std::lock_guard<std::mutex> g(fake.lock);
        std::vector<size_t> sizes;
        bytes image;
        // The image body travels only by bulk OUT on endpoint 4. Joined in order, the pieces must
        // equal the package minus its header.
        for (auto &[ep, b] : fake.bulks) {
            EXPECT_EQ(ep, 4u);
            sizes.push_back(b.size());
            image.insert(image.end(), b.begin(), b.end());
        }
        EXPECT_EQ(sizes, r.pieces) << r.kind;
        EXPECT_EQ(image, bytes(package.begin() + long(r.header), package.end())) << r.kind;
        // Every bulk transfer uses a 3000 ms timeout, which differs from the 1000 ms of control
        // requests.
        for (uint32_t t : fake.bulk_timeouts) EXPECT_EQ(t, 3000u);

        // Progress pairs start with {0, 0} and {1, 0}, carry one {2, p} for each reported
        // percentage, and end with {3, 100} on success.
        std::vector<std::pair<uint32_t, uint32_t>> progress = {{0, 0}, {1, 0}};
        for (uint32_t p : r.reported) progress.push_back({2, p});
        progress.push_back({3, 100});
        std::lock_guard<std::mutex> rg(rec.lock);
        EXPECT_EQ(rec.progress, progress) << r.kind;
        usbtest::g_dfu = nullptr;
    }
}

// Two failures, each returning 0: a bad status that recovery does not clear, and a manifest that
// never finishes within the poll limit.
TEST_F(Crosscheck, DownloadStatusFailures) {
    const control_seen status = in_req(0xC1, 3, 0, 1, 10);
    {
        // Still failing after CLRSTATUS and ABORT: nothing is downloaded.
        usbtest::dfu_log rec;
        usbtest::g_dfu = &rec;
        dfu_script script;
        // The first record (status 1, state 10) triggers request 4 then request 6. The second
        // record (status 3, state 2) is still wrong, so no DNLOAD follows.
        script.statuses = {status_record(1, 10, 0), status_record(3, 2, 0)};
        fake.answer = script.fn();
        // No controls are cleared here: the fixture's open leaves none behind, so the list holds
        // only this transfer's four requests.
        EXPECT_EQ(run_download(handle, 1, pattern(100, 1), {0, 300}), 0);
        EXPECT_EQ(fake.controls_copy(), (std::vector<control_seen>{status, out_req(0x41, 4, 0, 1),
                                                                   out_req(0x41, 6, 0, 1), status}));
        std::lock_guard<std::mutex> g(rec.lock);
        EXPECT_NE(std::find(rec.lines.begin(), rec.lines.end(), "Wrong state 2, expected: 0"), rec.lines.end());
        // The failure ends progress with {4, 0} right after {0, 0}; no other stage is reported.
        EXPECT_EQ(rec.progress, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {4, 0}}));
        usbtest::g_dfu = nullptr;
    }
    {
        // A manifest that never ends: exactly 300 polls after DNLOAD end, then the failure.
        usbtest::dfu_log rec;
        usbtest::g_dfu = &rec;
        dfu_script script;
        // The state-6 record is last, so the script repeats it for every later poll. Only the poll
        // limit ends the transfer.
        script.statuses = {status_record(0, 2, 0), status_record(0, 3, 0), status_record(0, 3, 0),
                           status_record(0, 5, 0), status_record(0, 6, 0)};
        fake.answer = script.fn();
        {
            std::lock_guard<std::mutex> g(fake.lock);
            fake.controls.clear();
        }
        EXPECT_EQ(run_download(handle, 1, pattern(100, 2), {0, 300}), 0);
        auto controls = fake.controls_copy();
        // With kind 1 the empty DNLOAD carries wValue 8. Everything after it is the manifest wait.
        auto end = std::find(controls.begin(), controls.end(), out_req(0x41, 1, 8, 0));
        ASSERT_NE(end, controls.end());
        // Exactly 300 requests follow it, and all of them are status polls, matching the 300 in
        // the timing.
        EXPECT_EQ(controls.end() - end - 1, 300);
        EXPECT_EQ(std::count(end + 1, controls.end(), status), 300);
        std::lock_guard<std::mutex> g(rec.lock);
        EXPECT_NE(std::find(rec.lines.begin(), rec.lines.end(), "Wrong manifest state 6 status 0"), rec.lines.end());
        // As with the first failure, the last progress pair is {4, 0}.
        EXPECT_EQ(rec.progress.back(), (std::pair<uint32_t, uint32_t>{4, 0}));
        usbtest::g_dfu = nullptr;
    }
}

// The upgrade object: claim, download, progress records {u32 mode, percentage byte}, release,
// then the leave-upgrade request.
TEST_F(Crosscheck, UpgradeObjectRecordsAndLeaveRequest) {
    // Same opening states as the download test, but with no busy records: state 7 comes straight
    // after and repeats.
    dfu_script script;
    script.statuses = {status_record(0, 2, 0), status_record(0, 3, 0), status_record(0, 3, 0), status_record(0, 5, 0),
                       status_record(0, 7, 0)};
    fake.answer = script.fn();
    // A 24-byte header and 100 image bytes, so one bulk piece and a 100 % end.
    bytes package = pattern(24 + 100, 3);
    usbman_device_type_t type{};
    type.package = package.data();
    type.package_size = uint32_t(package.size());
    dmo_create_result_t result{};
    // Creating the object starts the upgrade on its own. Device id 77 is not checked on the wire.
    dmo_ops_t *o = fw_upgrade_dmo_create(handle, 77, &result, record_sink, &type);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(result.mode, 1u);
    EXPECT_EQ(result.report, 1u);
    // The upgrade object offers no channel operations, so both entry points are null.
    EXPECT_EQ(o->connect, nullptr);
    EXPECT_EQ(o->write, nullptr);
    // Done once the last recorded action is the leave-upgrade control, which is the same request
    // as `out_req(0x41, 0x10, 4, 0)`.
    auto left = [&] {
        std::lock_guard<std::mutex> g(fake.lock);
        return !fake.order.empty() && fake.order.back() == "control 41 10 4";
    };
    // `destroy` is called only after the upgrade has run to the leave request, so it cannot cut
    // the transfer short.
    ASSERT_TRUE(wait_for(left, 10000));
    o->destroy(o);
    {
        std::lock_guard<std::mutex> g(fake.lock);
        ASSERT_GE(fake.order.size(), 3u);
        EXPECT_EQ(fake.order.front(), "claim 0");
        // The interface is released exactly once, just before the leave request. `destroy` must
        // not release it a second time.
        EXPECT_EQ(fake.order[fake.order.size() - 2], "release 0");
        EXPECT_EQ(std::count(fake.order.begin(), fake.order.end(), "release 0"), 1);
        EXPECT_EQ(fake.controls.back(), out_req(0x41, 0x10, 4, 0));
    }
    std::lock_guard<std::mutex> g(sink.lock);
    // Each progress record is 8 bytes: the mode as a little-endian u32, then the percentage byte,
    // then three zero bytes. The modes run 1, 2, 3, and the percentage reaches 100 in the second
    // record.
    EXPECT_EQ(sink.progress, (std::vector<bytes>{{1, 0, 0, 0, 0, 0, 0, 0},
                                                 {2, 0, 0, 0, 100, 0, 0, 0},
                                                 {3, 0, 0, 0, 100, 0, 0, 0}}));
    EXPECT_EQ(sink.texts, (std::vector<std::string>{"FW upgrade device mode init done", "FW upgrade dmo destroyed"}));
}

// Builds a tracker-server type that matches SetUp's device: same vendor, one listed product, and
// serial pattern "*". An empty package is passed as a null pointer with size 0.
usbman_device_type_t server_type(const bytes &package, const char *version) {
    usbman_device_type_t t{};
    t.vendor_id = 0x3A7C;
    t.match_kind = USBMAN_MATCH_PRODUCT_LIST;
    t.product_ids[0] = 0x0120;
    t.product_id_count = 1;
    std::strcpy(t.serial_pattern, "*");
    t.mode_kind = USBMAN_MODE_TRACKER_SERVER;
    t.package = package.empty() ? nullptr : package.data();
    t.package_size = uint32_t(package.size());
    // `strcpy` into a fixed field: callers pass short literals.
    std::strcpy(t.embedded_version, version);
    return t;
}

// The device's version differs from the embedded one only in its last character. That is enough to
// trigger the enter-upgrade request and skip opening the device for channels.
TEST_F(Crosscheck, VersionMismatchSendsOnlyTheEnterUpgradeRequest) {
    fake.answer = [](const control_seen &c, uint8_t *data) -> int {
        if (c.type == 0x41) return c.length;
        if (c.request != 0x30) return -1;
        // The version ends in ...f, while the embedded one given below ends in ...e.
        const char text[] = "/fw/fwversion=2.41.0-f2dc56f\n";
        std::memset(data, 0, 24);
        // The text is shorter than 256 bytes, so only the low byte of the announced length is set;
        // bytes 21-23 stay zero from the memset.
        data[20] = uint8_t(sizeof text - 1);
        std::memcpy(data + 24, text, sizeof text - 1);
        return int(24 + sizeof text - 1);
    };
    bytes package = pattern(64, 4);
    usbman_device_type_t type = server_type(package, "2.41.0-f2dc56e");
    dmo_create_result_t result{};
    // `result.mode` is 2 as in the channel test, but `report` is 0 because the device is being
    // sent into upgrade instead.
    dmo_ops_t *o = dravel_m7srv_instance_create(handle, 60, &result, record_sink, &type);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(result.mode, 2u);
    EXPECT_EQ(result.report, 0u);
    const bytes words = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The metadata read is followed by request 0x10 with value 3. The upgrade test's leave request
    // uses value 4.
    EXPECT_EQ(fake.controls_copy(), (std::vector<control_seen>{out_req(0x41, 0x30, 0, 0, words),
                                                               in_req(0xC1, 0x30, 0, 0, 512),
                                                               out_req(0x41, 0x10, 3, 0)}));
    o->destroy(o);
    std::lock_guard<std::mutex> g(fake.lock);
    // `destroy` adds no control request, because no channel was opened.
    EXPECT_EQ(fake.controls.size(), 3u);   // no channel was open, nothing to close
    EXPECT_TRUE(fake.submitted_copies.empty());
    // `rfind(…, 0)` matches only at position 0, so this checks that no recorded action starts with
    // "claim".
    for (auto &e : fake.order) EXPECT_EQ(e.rfind("claim", 0), std::string::npos) << e;
    std::lock_guard<std::mutex> sg(sink.lock);
    EXPECT_EQ(sink.texts, (std::vector<std::string>{"Embedded version: 2.41.0-f2dc56e, device version: 2.41.0-f2dc56f",
                                                    "dravel_m7srv_instance_create exit"}));
}

// One data callback, flattened so whole vectors can be compared with the defaulted `==`.
struct piece_record {
    uint32_t kind, status, device_id, connection_id;
    void *owner;
    std::string bytes;
    // Defaulted comparison (C++20) compares the fields in order, the owner pointer included.
    bool operator==(const piece_record &) const = default;
};
// Callback log for channel tests, shared with the callbacks through `g_channels`.
struct channel_log {
    std::mutex lock;
    std::vector<piece_record> data;         // data callbacks
    std::vector<usbman_completion_t> done;  // completions
    // Filled only by a timestamp completion that carries exactly 8 bytes.
    uint64_t time = 0;
};
// Points at the current test's log while that test runs and is reset at its end, since the
// callbacks take no user pointer of their own.
channel_log *g_channels = nullptr;

// Copies the payload at once, because the record's buffer belongs to the caller. A null `data` is
// stored as an empty string.
void on_channel_data(const usbman_completion_t *r) {
    std::lock_guard<std::mutex> g(g_channels->lock);
    g_channels->data.push_back({r->kind, r->status, r->device_id, r->connection_id, r->user_data,
                                r->data ? std::string(static_cast<const char *>(r->data), r->length) : std::string()});
}
// Copies the whole record. The tests later read only its scalar fields; the `data` pointer in the
// copy is never followed.
void on_channel_done(const usbman_completion_t *r) {
    std::lock_guard<std::mutex> g(g_channels->lock);
    g_channels->done.push_back(*r);
    // The 8-byte clock value is copied out here, while the record's buffer is still valid.
    if (r->kind == USBMAN_COMPLETION_TIMESTAMP && r->length == 8) std::memcpy(&g_channels->time, r->data, 8);
}

// Appends the payload straight after the literal header bytes.
bytes frame_bytes(std::initializer_list<uint8_t> header, const std::string &payload) {
    bytes b(header);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Operational form: reads on 0x83, channel requests, frames on endpoint 5 with literal headers,
// input frames split and packed across transfers, the older clock, and destruction.
TEST_F(Crosscheck, ChannelWireBytes) {
    // The log lives on this test's stack. `g_channels` is cleared at the end, before the log goes
    // away.
    channel_log log;
    g_channels = &log;
    // The single clock request falls through to -1, so the object must use the two-step read.
    // Host-to-device requests are all accepted.
    fake.answer = [](const control_seen &c, uint8_t *data) -> int {
        if (c.type == 0x41) return c.length;
        if (c.type == 0xC1 && c.request == 0x45) {   // the single-request clock stalls
            std::memset(data, 0, 22);
            // Two seconds and seven microseconds, so the timestamp below is 2 × 1,000,000 + 7 =
            // 2,000,007.
            data[12] = 0x02;   // 2 s
            data[16] = 0x07;   // 7 us
            return 22;
        }
        return -1;
    };
    // An empty package and version, so no version comparison can send the device into upgrade.
    usbman_device_type_t type = server_type({}, "");
    dmo_create_result_t result{};
    dmo_ops_t *o = dravel_m7srv_instance_create(handle, 61, &result, record_sink, &type);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(result.mode, 2u);
    EXPECT_EQ(result.report, 1u);
    {
        std::lock_guard<std::mutex> g(fake.lock);
        EXPECT_EQ(fake.order.front(), "claim 0");
        // Four bulk reads, each 16384 bytes on endpoint 0x83, are queued during creation. Later
        // checks wait for the count to return to four after each completion.
        ASSERT_EQ(fake.submitted_copies.size(), 4u);
        for (auto &u : fake.submitted_copies) {
            EXPECT_EQ(u.type, USBDEVFS_URB_TYPE_BULK);
            EXPECT_EQ(u.endpoint, 0x83);
            EXPECT_EQ(u.buffer_length, 16384);
        }
        // The clock probe: the single request, refused; the older method from then on.
        EXPECT_EQ(fake.controls, (std::vector<control_seen>{in_req(0xC1, 0x46, 1, 0, 8)}));
        fake.controls.clear();
    }
    {
        std::lock_guard<std::mutex> g(sink.lock);
        EXPECT_EQ(sink.texts, (std::vector<std::string>{"Using original timestamp method",
                                                        "dravel_m7srv_instance_create exit"}));
    }

    int owners[3];
    // Each connect completes before it returns. The connection ids are 100 + slot, and the open
    // request's wValue is the slot: 0, 1, 2.
    for (int &owner : owners) o->connect(o, &owner, on_channel_data, &owner, on_channel_done);
    {
        std::lock_guard<std::mutex> g(log.lock);
        ASSERT_EQ(log.done.size(), 3u);
        for (uint32_t k = 0; k < 3; ++k) {
            EXPECT_EQ(log.done[k].kind, 0u);
            EXPECT_EQ(log.done[k].status, 0u);
            EXPECT_EQ(log.done[k].device_id, 61u);
            EXPECT_EQ(log.done[k].connection_id, 100u + k);
        }
        log.done.clear();
    }
    EXPECT_EQ(fake.controls_copy(), (std::vector<control_seen>{out_req(0x41, 0x41, 0, 0), out_req(0x41, 0x41, 1, 0),
                                                               out_req(0x41, 0x41, 2, 0)}));
    {
        std::lock_guard<std::mutex> g(fake.lock);
        fake.controls.clear();
    }

    // 1536 bytes on channel 2: 1535 + 1. 5111 bytes on channel 0: 4087 + 1023 + 1.
    const std::string a = std::string(1536, 'a'), b = std::string(5111, 'b');
    // Both writes complete before they return: the bulk log is checked at once, and their
    // completions show up with the timestamp's.
    o->write(o, 102, reinterpret_cast<const uint8_t *>(a.data()), uint32_t(a.size()), nullptr, on_channel_done);
    o->write(o, 100, reinterpret_cast<const uint8_t *>(b.data()), uint32_t(b.size()), nullptr, on_channel_done);
    {
        std::lock_guard<std::mutex> g(fake.lock);
        // In these output frames the first word is the channel slot and the second is the payload
        // length alone (0x05FF = 1535, 0x0FF7 = 4087, 0x03FF = 1023). Each piece gets its own
        // 8-byte header.
        const std::vector<std::pair<unsigned, bytes>> frames = {
            {5, frame_bytes({2, 0, 0, 0, 0xFF, 0x05, 0, 0}, std::string(1535, 'a'))},
            {5, frame_bytes({2, 0, 0, 0, 0x01, 0x00, 0, 0}, "a")},
            {5, frame_bytes({0, 0, 0, 0, 0xF7, 0x0F, 0, 0}, std::string(4087, 'b'))},
            {5, frame_bytes({0, 0, 0, 0, 0xFF, 0x03, 0, 0}, std::string(1023, 'b'))},
            {5, frame_bytes({0, 0, 0, 0, 0x01, 0x00, 0, 0}, "b")},
        };
        // The comparison covers the endpoint (5) as well as every header and payload byte, in the
        // order sent.
        EXPECT_TRUE(fake.bulks == frames);
        for (uint32_t t : fake.bulk_timeouts) EXPECT_EQ(t, 3000u);
    }
    // The write completions are checked together with the timestamp's. The writes report kind 2
    // and their full length; the timestamp reports kind 4 with 8 bytes.
    o->timestamp(o, nullptr, on_channel_done);
    {
        std::lock_guard<std::mutex> g(log.lock);
        ASSERT_EQ(log.done.size(), 3u);
        EXPECT_EQ(log.done[0].kind, 2u);
        EXPECT_EQ(log.done[0].connection_id, 102u);
        EXPECT_EQ(log.done[0].length, 1536u);
        EXPECT_EQ(log.done[1].length, 5111u);
        EXPECT_EQ(log.done[2].kind, 4u);
        EXPECT_EQ(log.done[2].status, 0u);
        EXPECT_EQ(log.done[2].length, 8u);
        EXPECT_EQ(log.time, 2000007u);
        log.done.clear();
    }
    // The two-step read after the refused probe sends the same payload as in the clock test.
    bytes step1(22, 0);
    step1[4] = 1;
    EXPECT_EQ(fake.controls_copy(), (std::vector<control_seen>{out_req(0x41, 0x45, 1, 0, step1),
                                                               in_req(0xC1, 0x45, 1, 0, 22)}));

    // Input: mask 0b101, total 0x6C (100 payload bytes) split 40 + 60 over two transfers; the
    // second transfer also holds an empty frame for mask 0x1002 (channel 1; bit 12 names no
    // channel) and a 2-byte frame for channel 2.
    const std::string p40(40, 'x'), p60(60, 'y');
    // Mask 0x05 selects slots 0 and 2. The length 0x6C = 108 covers the 8-byte header plus 100
    // payload bytes, but only 40 of them are in this transfer.
    bytes first = frame_bytes({0x05, 0, 0, 0, 0x6C, 0, 0, 0}, p40);
    bytes second(p60.begin(), p60.end());
    // Length 8 is the header alone, so this frame has no payload.
    const bytes empty_frame = {0x02, 0x10, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00};
    // Length 0x0A = 8 + 2 for "hi"; mask 4 selects slot 2 only.
    const bytes hi_frame = frame_bytes({0x04, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00}, "hi");
    second.insert(second.end(), empty_frame.begin(), empty_frame.end());
    second.insert(second.end(), hi_frame.begin(), hi_frame.end());
    // Each `complete` finishes one pending read with these bytes. The reader must carry the
    // unfinished frame from the first transfer into the second.
    ASSERT_TRUE(fake.complete(first));
    ASSERT_TRUE(fake.complete(second));
    auto data_count = [&] {
        std::lock_guard<std::mutex> g(log.lock);
        return log.data.size();
    };
    // Each part of a frame goes to every selected channel in slot order as it arrives. The 40
    // bytes reach channels 100 and 102 before the 60 do.
    ASSERT_TRUE(wait_for([&] { return data_count() >= 6; }));
    // The count returns to four only after both completed reads are handed back.
    ASSERT_TRUE(wait_for([&] { return fake.submitted_count() == 4; }));   // both reads went back
    {
        std::lock_guard<std::mutex> g(log.lock);
        void *o0 = &owners[0], *o1 = &owners[1], *o2 = &owners[2];
        EXPECT_EQ(log.data, (std::vector<piece_record>{{3, 0, 61, 100, o0, p40},
                                                       {3, 0, 61, 102, o2, p40},
                                                       {3, 0, 61, 100, o0, p60},
                                                       {3, 0, 61, 102, o2, p60},
                                                       {3, 0, 61, 101, o1, ""},
                                                       {3, 0, 61, 102, o2, "hi"}}));
        log.data.clear();
    }

    // Disconnect channel 1, then destroy with channels 0 and 2 open.
    {
        std::lock_guard<std::mutex> g(fake.lock);
        fake.controls.clear();
    }
    // Disconnecting sends request 0x42 for slot 1. `destroy` then closes slots 0 and 2 in order.
    o->disconnect(o, 101, &owners[1], on_channel_done);
    o->destroy(o);
    EXPECT_EQ(fake.controls_copy(), (std::vector<control_seen>{out_req(0x41, 0x42, 1, 0), out_req(0x41, 0x42, 0, 0),
                                                               out_req(0x41, 0x42, 2, 0)}));
    std::lock_guard<std::mutex> g(log.lock);
    void *o0 = &owners[0], *o1 = &owners[1], *o2 = &owners[2];
    // Every channel gets a kind-1 data callback with no payload when it closes. Only the explicit
    // disconnect also produces a completion.
    EXPECT_EQ(log.data, (std::vector<piece_record>{{1, 0, 61, 101, o1, ""}, {1, 0, 61, 100, o0, ""},
                                                   {1, 0, 61, 102, o2, ""}}));
    ASSERT_EQ(log.done.size(), 1u);
    EXPECT_EQ(log.done[0].kind, 1u);
    EXPECT_EQ(log.done[0].status, 0u);
    EXPECT_EQ(log.done[0].connection_id, 101u);
    std::lock_guard<std::mutex> fg(fake.lock);
    // The four outstanding reads are discarded before the interface is released last.
    EXPECT_EQ(fake.discards, 4);
    EXPECT_EQ(fake.order.back(), "release 0");
    g_channels = nullptr;
}

// Failures on the wire: a refused open-channel request leaves the slot and the id unused, a
// refused frame ends the write after the frames already sent, and a failed read ends input.
TEST_F(Crosscheck, ChannelFailures) {
    // The open request is refused once; every later one is accepted.
    channel_log log;
    g_channels = &log;
    int refusals = 1;
    fake.answer = [&refusals](const control_seen &c, uint8_t *data) -> int {
        if (c.type == 0x41 && c.request == 0x41 && refusals > 0) {
            --refusals;
            return -1;
        }
        if (c.type == 0x41) return c.length;
        // The single clock request succeeds here (zeros), so this object keeps that method.
        if (c.type == 0xC1 && c.request == 0x46) {
            std::memset(data, 0, 8);
            return 8;
        }
        return -1;
    };
    usbman_device_type_t type = server_type({}, "");
    dmo_create_result_t result{};
    dmo_ops_t *o = dravel_m7srv_instance_create(handle, 62, &result, record_sink, &type);
    ASSERT_NE(o, nullptr);
    int owner = 0;
    // Both connects use the same owner and a null user pointer; only their completions are
    // checked.
    o->connect(o, &owner, on_channel_data, nullptr, on_channel_done);
    o->connect(o, &owner, on_channel_data, nullptr, on_channel_done);
    {
        std::lock_guard<std::mutex> g(log.lock);
        ASSERT_EQ(log.done.size(), 2u);
        // Status 5 marks the refused open. The completion that succeeded is the second one.
        EXPECT_EQ(log.done[0].status, 5u);
        EXPECT_EQ(log.done[1].status, 0u);
        // The refused open took neither the slot nor the id: both requests below use wValue 0, and
        // the second connect still gets 100.
        EXPECT_EQ(log.done[1].connection_id, 100u);   // the refused connect took no id
        log.done.clear();
    }
    std::vector<control_seen> opens;
    for (auto &c : fake.controls_copy())
        if (c.request == 0x41) opens.push_back(c);
    EXPECT_EQ(opens, (std::vector<control_seen>{out_req(0x41, 0x41, 0, 0), out_req(0x41, 0x41, 0, 0)}));

    {
        std::lock_guard<std::mutex> g(fake.lock);
        // The fake fails the bulk transfer at index 1, the second one, and still records it.
        fake.bulk_fail_at = 1;
    }
    const std::string w(5000, 'w');
    o->write(o, 100, reinterpret_cast<const uint8_t *>(w.data()), uint32_t(w.size()), nullptr, on_channel_done);
    {
        std::lock_guard<std::mutex> g(log.lock);
        ASSERT_EQ(log.done.size(), 1u);
        EXPECT_EQ(log.done[0].kind, 2u);
        EXPECT_EQ(log.done[0].status, 5u);
        // The failed write reports status 5 and the 4087 bytes of the first piece, which was the
        // only one to go out.
        EXPECT_EQ(log.done[0].length, 4087u);
        std::lock_guard<std::mutex> fg(fake.lock);
        EXPECT_EQ(fake.bulks.size(), 2u);
    }

    // A failed read: the request goes back, but nothing is delivered any more.
    ASSERT_TRUE(fake.complete({}, -EPIPE));
    ASSERT_TRUE(wait_for([&] { return fake.submitted_count() == 4; }));
    // A valid frame for slot 0 (length 11 = 8 + "abc") after the failure. It must not be
    // delivered.
    ASSERT_TRUE(fake.complete(frame_bytes({1, 0, 0, 0, 11, 0, 0, 0}, "abc")));
    // The reader hands the request back once it has dealt with the frame: any delivery of it
    // would have happened by then.
    ASSERT_TRUE(wait_for([&] { return fake.submitted_count() == 4; }));
    // `destroy` closes the one open channel, which gives the single data record checked below.
    o->destroy(o);
    std::lock_guard<std::mutex> g(log.lock);
    ASSERT_EQ(log.data.size(), 1u);
    EXPECT_EQ(log.data[0].kind, 1u);   // only the close at destruction
    g_channels = nullptr;
}

// A bulk transfer that reports 0 bytes sent is an error, and it is not retried: only one attempt
// is recorded.
TEST_F(Crosscheck, BulkPieceReportedEmptyFails) {
    bytes data(100, 1);
    // The fake answers the bulk transfer as having moved 0 bytes.
    fake.bulk_reply = 0;
    EXPECT_EQ(pul_device_bulk_transfer(handle, 5, data.data(), int(data.size())), PUL_SYSTEM_ERROR);
    std::lock_guard<std::mutex> g(fake.lock);
    EXPECT_EQ(fake.bulks.size(), 1u);
}

}  // namespace
