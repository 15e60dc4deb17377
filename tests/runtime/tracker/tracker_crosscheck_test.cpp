// Second reading of the USB tracker's device operations: one table row per operation with its zvp
// requests, form, version gate, null-argument check and wait, run against a scripted device; and
// hand-encoded answers for the key/value lists and records, byte by byte.
#include "tests/runtime/tracker/tracker_fixture.h"
#include "tests/support/common/bytes.h"

#include <future>
#include <map>
#include <string>

namespace trackertest {
namespace {

using qivra_test::bytes;
using call_fn = std::function<tracker_error_t(tracker_t *)>;

// ---- Hand encoding: big-endian words, etp fields and nodes, laid out byte by byte ----

using qivra_test::be32;
using qivra_test::cat;
// A u32 field: tag 0x02, a big-endian length of 4, then the value big-endian. For example, u32f(5)
// is 02 00 00 00 04 00 00 00 05, which is the shape every request field in the table uses for
// plain numbers.
bytes u32f(uint32_t v) { return cat({{0x02, 0, 0, 0, 4}, be32(v)}); }
// Same layout as u32f with tag 0x01. The cast keeps the two's-complement bits, so s32f(-2) ends in
// FF FF FF FE.
bytes s32f(int32_t v) { return cat({{0x01, 0, 0, 0, 4}, be32(uint32_t(v))}); }
// A text field is tag 0x14, then a length covering the 4-byte count plus the characters, then the
// count, then the characters with no terminator.
bytes text(const std::string &s) {
    // Worked example: text("abc") gives 14 00 00 00 07 00 00 00 03 61 62 63, the same bytes the
    // set_device_name row expects on the wire.
    return cat({{0x14}, be32(uint32_t(s.size() + 4)), be32(uint32_t(s.size())), bytes(s.begin(), s.end())});
}
// A node prolog is tag 0x05, length 4, and one word. In every node built in this file, the word's
// high 16 bits equal the number of members that follow: p3d has 3 before three coordinates, and
// the camera node has 0x1A before its 26 members.
bytes prolog(uint32_t word) { return cat({{0x05, 0, 0, 0, 4}, be32(word)}); }
// A key/value item is a prolog whose high half is 2, followed by its two members: the key as a u32
// field and the value as a text field.
bytes kv(uint32_t key, const std::string &value) { return cat({prolog(0x00022710), u32f(key), text(value)}); }
// A list header is a prolog whose high half is one more than `elements`, then a u32 zero. For
// example, list(2) writes the word 0x00030100, and list(0) writes 0x00010100.
bytes list(uint32_t elements) { return cat({prolog(((elements + 1) << 16) | 0x0100), u32f(0)}); }

// A response as the tracker sends it: 'R', transaction, 0, id, status, payload length; then the
// zero prefix and the fields when there are any.
bytes response(uint32_t transaction, uint32_t id, uint32_t status, const bytes &fields) {
    // The length counts the two-byte zero prefix as well as the fields, so 10 bytes of fields give
    // 12. An answer without fields has length 0 and carries no prefix at all.
    const uint32_t length = fields.empty() ? 0 : uint32_t(fields.size() + 2);
    // Six big-endian header words: 0x52 is 'R', and the third word is always 0. The status comes
    // from the caller, and the literal plan always passes 0.
    bytes out = cat({be32(0x52), be32(transaction), be32(0), be32(id), be32(status), be32(length)});
    // The prefix and fields are appended only when there are fields, matching the zero length set
    // above.
    if (!fields.empty()) out = cat({out, {0, 0}, fields});
    return out;
}

// ---- The scripted device ----

enum class bucket { request, medium, long_wait, compute, none };

// One request as the scripted device received it, kept in arrival order by the handler.
struct seen_request {
    sim::header head;
    bytes payload; // with the prefix
};

// The valid answer the device gives each query when nothing else is planned.
sim::writer canned(uint32_t op) {
    // Each case writes just enough for that query's decoder to succeed. Any operation not listed,
    // which covers every command, gets a reply with no fields.
    sim::writer w;
    switch (op) {
    // These queries get a single u32 2 as their answer.
    case 1032: case 1071: case 1460: case 1485: case 1920: case 3170: w.u32(2); break;
    case 1100: case 1510: case 5000: w.blob(std::vector<uint8_t>{7, 7, 7}); break;
    // A one-element list followed by one stream type. The same shape, hand-encoded, appears in
    // StreamTypeNumbering.
    case 1200: w.list(1, 0); w.sttype(1280, "gaze", "g", 7); break;
    case 1210: w.list(1, 0); w.stcol(1, "ts", "t", 2, 3); break;
    // The 1310 answer is a node with five members: the key text, three u32s and the value text.
    // This is the layout that RecordsFromHandEncodedAnswers builds byte by byte.
    case 1310:
        w.prolog(sim::node::confkey, 5);
        w.string("k");
        w.u32(0); w.u32(0); w.u32(0);
        w.string("value");
        break;
    case 1330: w.keyvaluepair(12, "x"); break;
    case 1490: w.keyvaluepair(7, "5"); break;
    case 1350: w.list(1, 0); w.keyvaluepair(9, "true"); break;
    case 1351: w.list(1, 0); w.keyvaluepair(1000, "true"); break;
    // Eight points answer get_track_box (1400).
    case 1400: for (int i = 0; i < 8; ++i) w.point3d(i, 0, 0); break;
    case 1420: w.string("S"); w.string("M"); w.string("G"); w.string("F"); break;
    // Three points answer get_display_area (1430). The same op also gives set_display_area its
    // three-point shape.
    case 1430: for (int i = 0; i < 3; ++i) w.point3d(i, 1, 2); break;
    // Two points answer get_lens_configuration (1480).
    case 1480: w.point3d(1, 2, 3); w.point3d(4, 5, 6); break;
    case 1610: w.fixed16(60); break;
    case 1630: { const float f[] = {60, 120}; w.fixed16_vec(f); break; }
    case 1650: w.u32_pair(60, 120); break;
    // A two-element list of pairs. set_frequencies_output reads this answer before it sends 1660
    // with the pair (60, 120).
    case 1670: w.list(2, 0); w.u32_pair(60, 120); w.u32_pair(0, 90); break;
    case 1700: case 2010: w.string("n"); break;
    case 1810: case 1820: w.list(1, 0); w.extension(1, 2, "ext", 3); break;
    case 2030: case 3060: { const std::string s[] = {"a", "b"}; w.string_vec(s); break; }
    // The 2110 answer is in the same member order as the hand-encoded mounting answer: a u32, two
    // fixed16 values, then two points.
    case 2110: w.u32(1); w.fixed16(2); w.fixed16(3); w.point3d(1, 1, 1); w.point3d(2, 2, 2); break;
    // The hardware configuration answer holds an empty camera list, an empty point list and the
    // last s32.
    case 2120: w.list(0, 0); w.list(0, 0); w.s32(-1); break;
    // A name and a one-byte blob answer persistent_file_read (3080).
    case 3080: w.string("cal"); w.blob(std::vector<uint8_t>{5}); break;
    default: break;
    }
    // The writer is returned by value, and the handler passes it straight to reply.
    return w;
}

// Every receiver below bumps this counter. SetUp and reset zero it, and tests check that it stays
// 0 when a query is refused or a list is empty. It is atomic because WaitsByRow makes calls on a
// std::async thread.
std::atomic<int> g_receiver_calls{0};
void on_data(const void *, uint32_t, void *) { ++g_receiver_calls; }
void on_text(const char *, void *) { ++g_receiver_calls; }
void on_float(float, void *) { ++g_receiver_calls; }
void on_pair(uint32_t, uint32_t, void *) { ++g_receiver_calls; }
void on_type(const tracker_stream_type_t *, void *) { ++g_receiver_calls; }
void on_column(const tracker_stream_type_column_t *, void *) { ++g_receiver_calls; }
void on_extension(const tracker_extension_t *, void *) { ++g_receiver_calls; }
// A receiver that keeps every record in the std::vector<T> behind `user`.
template <typename T>
void keep(const T *record, void *user) {
    // Copies the record into the vector. `user` must point to a std::vector of the same T that the
    // receiver was instantiated with.
    static_cast<std::vector<T> *>(user)->push_back(*record);
}

// Cases that leave a request unanswered give the tracker their own waits (open's `custom`); every
// other request is answered, so the tracker may take its time.
class CrossCheck : public TrackerTest {
public:
    // These waits apply to every test. open() replaces them only when it is given custom ones.
    CrossCheck() { waits = roomy_timeouts(); }

protected:
    // `answer` replies with canned(op), `refuse` replies with `status` and no fields, `silent`
    // never replies, and `literal` sends status 0 with `fields` unchanged.
    struct plan {
        enum { answer, refuse, silent, literal } mode = answer;
        uint32_t status = 0;
        bytes fields; // literal: the fields of the answer, as they go on the wire
    };

    // Each test gets a fresh scripted device and handler. The global counter is zeroed here
    // because it outlives any single test.
    void SetUp() override {
        TrackerTest::SetUp();
        g_receiver_calls = 0;
        start_scripted();
        // Every request passes through this handler. It returns true when it has dealt with the
        // request itself.
        scripted->set_handler([this](scripted_device &d, const sim::header &h, std::span<const uint8_t> payload) {
            plan p;
            {
                std::lock_guard<std::mutex> g(lock_);
                // The request is recorded before the plan is consulted, so silent and refused
                // requests still appear in seen().
                seen_.push_back({h, bytes(payload.begin(), payload.end())});
                auto it = plans_.find(h.id);
                // With no plan for 1000, returning false leaves the upgrade to the scripted
                // device, which answers with scripted->version. A plan for 1000 would take over
                // the negotiation instead.
                if (it == plans_.end() && h.id == 1000) return false; // negotiate scripted->version
                // The plan is copied out while lock_ is held, so the replies below run after the
                // lock is released.
                if (it != plans_.end()) p = it->second;
            }
            switch (p.mode) {
            // No reply is sent, so the tracker waits until its deadline for this request ends.
            case plan::silent: return true;
            // A refusal carries the planned status and an empty writer.
            case plan::refuse: d.reply(h.transaction, h.id, p.status, sim::writer{}); return true;
            case plan::literal: {
                // Literal answers always go out with status 0. The hand-encoded bytes are
                // delivered unchanged, bypassing sim::writer.
                const bytes m = response(h.transaction, h.id, 0, p.fields);
                d.deliver(m.data(), m.size());
                return true;
            }
            // This branch covers `answer` and any plan left at its default.
            default: d.reply(h.transaction, h.id, 0, canned(h.id)); return true;
            }
        });
    }
    // A tracker that negotiated `version` (with the waits `custom` when given).
    void open(uint32_t version, const tracker_timeouts_t *custom = nullptr) {
        // The custom waits must be set before create(), since the new tracker takes them from
        // `waits`.
        if (custom) waits = *custom;
        // The scripted device answers the 1000 upgrade with this version.
        scripted->version = version;
        ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
        // An ASSERT in a void helper returns only from open(). Callers carry on afterwards, but
        // the failure is still recorded.
        ASSERT_EQ(object()->protocol_version(), version);
        // Clears the negotiation's request and any log lines, so each test sees only its own
        // traffic.
        reset();
    }
    // Runs between rows or cases. Plans are dropped as well, so one row's refusal or silence never
    // carries over to the next.
    void reset() {
        std::lock_guard<std::mutex> g(lock_);
        seen_.clear();
        plans_.clear();
        logs.clear();
        g_receiver_calls = 0;
    }
    // One plan per operation id. A later call for the same op replaces the earlier plan.
    void set_plan(uint32_t op, plan p) {
        std::lock_guard<std::mutex> g(lock_);
        plans_[op] = std::move(p);
    }
    // A shorthand for a literal plan with status 0.
    void answer_with(uint32_t op, bytes fields) { set_plan(op, {plan::literal, 0, std::move(fields)}); }
    // Returns a copy taken under the lock, so callers can hold on to it while the handler keeps
    // appending.
    std::vector<seen_request> seen() {
        std::lock_guard<std::mutex> g(lock_);
        return seen_;
    }

    std::mutex lock_; // guards seen_ and plans_
    std::vector<seen_request> seen_;
    // Keyed by operation id, so two rows sharing an op, such as 1080 or 1670, pick up the same
    // plan when they run.
    std::map<uint32_t, plan> plans_;
};

// One device operation as the table gives it. `forms` has one letter per request: q query
// (refusal -> OPERATION_FAILED, reported), m query whose refusal is mapped and reported, c command
// (mapped, no line of its own), C command that reports a non-zero result.
struct row {
    // Used in failure messages and matched in the log line `in function "<name>"`.
    const char *name;
    // Operation ids in the order the call sends them. A refusal of ops[k] means only k + 1
    // requests go out.
    std::vector<uint32_t> ops;
    const char *forms;
    // The operation runs only strictly above this version. At or below it, the call returns
    // NOT_SUPPORTED.
    uint32_t gate; // 0: no gate
    // The timeout bucket the operation's requests wait on. `none` means the call has no deadline.
    bucket wait;
    // The call with valid arguments. Every row is expected to succeed against canned answers at
    // version 0x10008.
    call_fn call;
    // One entry per request. An empty entry means the request carries no payload at all, not even
    // the zero prefix.
    std::vector<bytes> fields; // per request: the payload fields after the prefix
    // The same call with one argument null, or, for persistent_file_write, with a zero length.
    call_fn null_call = nullptr;
    // The error the null call must return once the gate is open or has been skipped.
    tracker_error_t null_error = TRACKER_ERROR_NO_ERROR;
    // Whether the null call writes one log line under the row's name.
    bool null_reported = false;
    // When true, the argument check comes before the version check, so a closed gate still yields
    // null_error.
    bool null_before_gate = false;
};

// Zero can mark an ungated row because every version tried here is at least 0x10000.
constexpr uint32_t k_no_gate = 0;

// fixed22x42 and fixed16x16 values worked out by hand: v * 2^42, v * 2^16, big-endian.
const bytes f22_0 = {0x04, 0, 0, 0, 8, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0};
// The value 1 times 2^42 is 0x0000040000000000, so the third byte is 04.
const bytes f22_1 = {0x04, 0, 0, 0, 8, 0x00, 0x00, 0x04, 0x00, 0, 0, 0, 0};
// The value 2 times 2^42 puts 08 in the third byte.
const bytes f22_2 = {0x04, 0, 0, 0, 8, 0x00, 0x00, 0x08, 0x00, 0, 0, 0, 0};
// The value 3 times 2^42 puts 0C in the third byte.
const bytes f22_3 = {0x04, 0, 0, 0, 8, 0x00, 0x00, 0x0C, 0x00, 0, 0, 0, 0};
// The value 0.5 is 2^41, which puts 02 in the third byte.
const bytes f22_half = {0x04, 0, 0, 0, 8, 0x00, 0x00, 0x02, 0x00, 0, 0, 0, 0};
// The value 0.25 is 2^40, which puts 01 in the third byte.
const bytes f22_quarter = {0x04, 0, 0, 0, 8, 0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0};
// The value -1 in two's complement is 0xFFFFFC0000000000.
const bytes f22_minus1 = {0x04, 0, 0, 0, 8, 0xFF, 0xFF, 0xFC, 0x00, 0, 0, 0, 0};
// 600 is 0x258. Shifted by 42, the upper word becomes 0x00096000.
const bytes f22_600 = {0x04, 0, 0, 0, 8, 0x00, 0x09, 0x60, 0x00, 0, 0, 0, 0};
const bytes p3d = {0x05, 0, 0, 0, 4, 0x00, 0x03, 0x1F, 0x41}; // point3d prolog: 3 << 16 | 8001
// The two members are u32 fields: 60 (0x3C), then 120 (0x78).
const bytes pair_60_120 = {0x05, 0, 0, 0, 4, 0x00, 0x02, 0x2A, 0xF8, // u32_pair prolog: 2 << 16 | 11000
                           0x02, 0, 0, 0, 4, 0, 0, 0, 0x3C, 0x02, 0, 0, 0, 4, 0, 0, 0, 0x78};

// The stream id, followed by a 0x17 field of length 4 and count 0. This is an empty u32 vector,
// laid out like the upgrade's tag, 4 + 4·count, count.
bytes subscribe(uint32_t stream_id) { return cat({u32f(stream_id), {0x17, 0, 0, 0, 4, 0, 0, 0, 0}}); }

// Builds the full operation table. It is called afresh by each test that uses it, but the argument
// objects below are static and shared.
std::vector<row> table() {
    // The output objects are static so the captureless lambdas can name them without captures and
    // their addresses stay valid after table() returns.
    static tracker_device_info_t info;
    static tracker_device_properties_t properties;
    static tracker_device_status_t status;
    static tracker_capabilities_t capabilities;
    static tracker_track_box_t box;
    // The points here are the same as those set_display_area sends, whose bytes appear in that
    // row.
    static tracker_display_area_t area{{{1, 2, 3}, {.5f, .25f, -1}, {600, 0, 0}}};
    static tracker_lens_configuration_t lens{{{1, 2, 3}, {.5f, .25f, -1}}};
    static tracker_geometry_mounting_t mounting;
    static tracker_hardware_configuration_t hardware;
    // These scalars are shared output slots for the writable, count, frequency and lowblink rows.
    static unsigned value;
    static unsigned value2;
    static float frequency;
    static char text64[64];
    static tracker_enabled_eye_t eye;
    // A 512-byte output area for get_configuration_key.
    static unsigned char record[512];
    // calibration_apply sends all three bytes, while persistent_file_write sends the first two.
    static uint8_t block[3] = {1, 2, 3};
    static uint8_t command[2] = {0xAA, 0xBB};
    // R is the default bucket. T and P are the two errors the null calls return.
    const auto R = bucket::request;
    const auto T = TRACKER_ERROR_INTERNAL;
    const auto P = TRACKER_ERROR_INVALID_PARAMETER;
    std::vector<row> rows = {
        {"get_device_info", {1420}, "q", k_no_gate, R, [](tracker_t *t) { return tracker_get_device_info(t, &info); }, {bytes{}},
         [](tracker_t *t) { return tracker_get_device_info(t, nullptr); }, T, true},
        {"get_device_properties", {1330}, "q", 0x10003, R, [](tracker_t *t) { return tracker_get_properties(t, &properties); }, {bytes{}},
         [](tracker_t *t) { return tracker_get_properties(t, nullptr); }, T, true, false},
        {"get_device_status", {1490}, "q", 0x10003, R, [](tracker_t *t) { return tracker_get_status(t, &status); }, {bytes{}},
         [](tracker_t *t) { return tracker_get_status(t, nullptr); }, T, true, false},
        {"get_capabilities", {1350}, "q", 0x10006, R, [](tracker_t *t) { return tracker_get_capabilities(t, &capabilities); }, {bytes{}},
         [](tracker_t *t) { return tracker_get_capabilities(t, nullptr); }, P, false, true},
        {"get_capabilities_all", {1350, 1351}, "qq", 0x10007, R,
         [](tracker_t *t) { return tracker_get_capabilities_all(t, &capabilities); }, {bytes{}, bytes{}},
         [](tracker_t *t) { return tracker_get_capabilities_all(t, nullptr); }, P, false, true},
        {"enumerate_stream_types", {1200}, "q", k_no_gate, R, [](tracker_t *t) { return tracker_enumerate_stream_types(t, on_type, nullptr); }, {bytes{}},
         [](tracker_t *t) { return tracker_enumerate_stream_types(t, nullptr, nullptr); }, T, true},
        {"enumerate_stream_type_columns", {1210}, "q", k_no_gate, R,
         [](tracker_t *t) { return tracker_enumerate_stream_type_columns(t, TRACKER_STREAM_PRESENCE, on_column, nullptr); },
         {u32f(1284)},
         [](tracker_t *t) { return tracker_enumerate_stream_type_columns(t, TRACKER_STREAM_PRESENCE, nullptr, nullptr); }, T, true},
        {"get_track_box", {1400}, "q", k_no_gate, R, [](tracker_t *t) { return tracker_get_track_box(t, &box); }, {bytes{}},
         [](tracker_t *t) { return tracker_get_track_box(t, nullptr); }, T, true},
        {"get_display_area", {1430}, "q", k_no_gate, R, [](tracker_t *t) { return tracker_get_display_area(t, &area); }, {bytes{}},
         [](tracker_t *t) { return tracker_get_display_area(t, nullptr); }, T, true},
        {"set_display_area", {1440}, "c", k_no_gate, R,
         [](tracker_t *t) {
             // These points become the fields below, each written as p3d plus three f22 values:
             // (1, 2, 3), (.5, .25, -1) and (600, 0, 0).
             const tracker_display_area_t a{{{1, 2, 3}, {.5f, .25f, -1}, {600, 0, 0}}};
             // The area is a local const, separate from the static `area`, so this call reads its
             // argument and writes nothing.
             return tracker_set_display_area(t, &a);
         },
         {cat({p3d, f22_1, f22_2, f22_3, p3d, f22_half, f22_quarter, f22_minus1, p3d, f22_600, f22_0, f22_0,
               {0x05, 0, 0, 0, 4, 0x00, 0x01, 0x01, 0x00}, {0x02, 0, 0, 0, 4, 0, 0, 0x30, 0x39}})},
         [](tracker_t *t) { return tracker_set_display_area(t, nullptr); }, T, true},
        {"display_area_writable", {1460}, "q", 0x10000, R, [](tracker_t *t) { return tracker_display_area_writable(t, &value); }, {bytes{}},
         [](tracker_t *t) { return tracker_display_area_writable(t, nullptr); }, T, true, false},
        {"get_lens_configuration", {1480}, "q", 0x10003, R, [](tracker_t *t) { return tracker_get_lens_configuration(t, &lens); }, {bytes{}},
         [](tracker_t *t) { return tracker_get_lens_configuration(t, nullptr); }, T, true, false},
        {"set_lens_configuration", {1470}, "c", 0x10003, R,
         [](tracker_t *t) {
             // These two points match the first two of the display area, so the expected bytes
             // reuse the same f22 constants.
             const tracker_lens_configuration_t l{{{1, 2, 3}, {.5f, .25f, -1}}};
             // Sent as opcode 1470, a command with no answer fields.
             return tracker_set_lens_configuration(t, &l);
         },
         {cat({p3d, f22_1, f22_2, f22_3, p3d, f22_half, f22_quarter, f22_minus1})},
         [](tracker_t *t) { return tracker_set_lens_configuration(t, nullptr); }, T, true, false},
        {"lens_configuration_writable", {1485}, "q", 0x10003, R,
         [](tracker_t *t) { return tracker_lens_configuration_writable(t, &value); }, {bytes{}},
         [](tracker_t *t) { return tracker_lens_configuration_writable(t, nullptr); }, T, true, false},
        {"calibration_start", {1010}, "c", k_no_gate, R, tracker_calibration_start, {bytes{}}},
        {"calibration_start_ex", {1011}, "c", k_no_gate, R, [](tracker_t *t) { return tracker_calibration_start_ex(t, 7); }, {u32f(3)}},
        {"calibration_add_point", {1030}, "c", k_no_gate, bucket::long_wait,
         [](tracker_t *t) { return tracker_calibration_add_point(t, .5f, .25f); }, {cat({f22_half, f22_quarter, u32f(3)})}},
        {"calibration_add_point_3d", {1031}, "c", 0x10003, bucket::medium,
         [](tracker_t *t) { return tracker_calibration_add_point_3d(t, -1, .5f, 600); },
         {cat({f22_minus1, f22_half, f22_600, u32f(3)})}},
        {"calibration_add_point_per_eye", {1032}, "q", 0x10007, bucket::medium,
         [](tracker_t *t) { return tracker_calibration_add_point_per_eye(t, .25f, .5f, 2, &eye); },
         {cat({f22_quarter, f22_half, u32f(2)})},
         [](tracker_t *t) { return tracker_calibration_add_point_per_eye(t, .25f, .5f, 2, nullptr); }, P, true, false},
        {"calibration_remove_point", {1080}, "c", k_no_gate, R, [](tracker_t *t) { return tracker_calibration_remove_point(t, .5f, .5f); },
         {cat({f22_half, f22_half, u32f(3)})}},
        {"calibration_remove_point_3d", {1081}, "c", 0x10003, R,
         [](tracker_t *t) { return tracker_calibration_remove_point_3d(t, 1, 2, 3); }, {cat({f22_1, f22_2, f22_3, u32f(3)})}},
        {"calibration_remove_point_per_eye", {1080}, "c", 0x10007, R,
         [](tracker_t *t) { return tracker_calibration_remove_point_per_eye(t, .5f, .5f, 1); }, {cat({f22_half, f22_half, u32f(1)})}},
        {"calibration_clear", {1060}, "c", k_no_gate, R, tracker_calibration_clear, {bytes{}}},
        {"calibration_compute_and_apply", {1070}, "c", k_no_gate, bucket::compute, tracker_calibration_compute_and_apply, {bytes{}}},
        {"calibration_compute_and_apply_per_eye", {1071}, "q", 0x10007, bucket::compute,
         [](tracker_t *t) { return tracker_calibration_compute_and_apply_per_eye(t, &eye); }, {bytes{}},
         [](tracker_t *t) { return tracker_calibration_compute_and_apply_per_eye(t, nullptr); }, P, true, false},
        {"calibration_stop", {1020}, "c", k_no_gate, R, tracker_calibration_stop, {bytes{}}},
        {"calibration_apply", {1110}, "c", k_no_gate, bucket::long_wait, [](tracker_t *t) { return tracker_calibration_apply(t, block, 3); },
         {{0x15, 0, 0, 0, 7, 0, 0, 0, 3, 1, 2, 3}},
         [](tracker_t *t) { return tracker_calibration_apply(t, nullptr, 3); }, T, true},
        {"calibration_retrieve", {1100}, "q", k_no_gate, bucket::long_wait,
         [](tracker_t *t) { return tracker_calibration_retrieve(t, on_data, nullptr); }, {bytes{}},
         [](tracker_t *t) { return tracker_calibration_retrieve(t, nullptr, nullptr); }, T, true},
        {"enumerate_output_frequencies", {1630}, "q", k_no_gate, R,
         [](tracker_t *t) { return tracker_enumerate_output_frequencies(t, on_float, nullptr); }, {bytes{}},
         [](tracker_t *t) { return tracker_enumerate_output_frequencies(t, nullptr, nullptr); }, P, true},
        {"set_output_frequency", {1620}, "c", k_no_gate, R, [](tracker_t *t) { return tracker_set_output_frequency(t, 120.5f); },
         {{0x03, 0, 0, 0, 4, 0x00, 0x78, 0x80, 0x00}}},
        {"get_output_frequency", {1610}, "q", k_no_gate, R, [](tracker_t *t) { return tracker_get_output_frequency(t, &frequency); }, {bytes{}},
         [](tracker_t *t) { return tracker_get_output_frequency(t, nullptr); }, T, true},
        {"enumerate_frequencies", {1670}, "q", k_no_gate, R, [](tracker_t *t) { return tracker_enumerate_frequencies(t, on_pair, nullptr); }, {bytes{}},
         [](tracker_t *t) { return tracker_enumerate_frequencies(t, nullptr, nullptr); }, P, true},
        {"get_frequencies_count", {1670}, "q", k_no_gate, R, [](tracker_t *t) { return tracker_get_frequencies_count(t, &value); }, {bytes{}},
         [](tracker_t *t) { return tracker_get_frequencies_count(t, nullptr); }, P, true},
        {"get_frequencies", {1650}, "q", k_no_gate, R, [](tracker_t *t) { return tracker_get_frequencies(t, &value, &value2); }, {bytes{}},
         [](tracker_t *t) { return tracker_get_frequencies(t, nullptr, &value2); }, P, true},
        {"set_frequencies", {1660}, "c", k_no_gate, R, [](tracker_t *t) { return tracker_set_frequencies(t, 120, 60); }, {pair_60_120}},
        {"set_frequencies_output", {1670, 1660}, "qc", k_no_gate, R, [](tracker_t *t) { return tracker_set_frequencies_output(t, 120); },
         {{}, pair_60_120}},
        {"get_device_name", {1700}, "q", k_no_gate, R, [](tracker_t *t) { return tracker_get_device_name(t, &text64); }, {bytes{}},
         [](tracker_t *t) { return tracker_get_device_name(t, nullptr); }, T, true},
        {"set_device_name", {1710}, "c", k_no_gate, R, [](tracker_t *t) { return tracker_set_device_name(t, "abc"); },
         {{0x14, 0, 0, 0, 7, 0, 0, 0, 3, 'a', 'b', 'c'}},
         [](tracker_t *t) { return tracker_set_device_name(t, nullptr); }, T, true},
        {"get_lowblinkmode", {1800, 1920}, "Cq", k_no_gate, R, [](tracker_t *t) { return tracker_get_lowblinkmode(t, &value); },
         {u32f(1), {}},
         [](tracker_t *t) { return tracker_get_lowblinkmode(t, nullptr); }, T, true},
        {"set_lowblinkmode", {1800, 1930}, "Cc", k_no_gate, R, [](tracker_t *t) { return tracker_set_lowblinkmode(t, 5); },
         {u32f(1), u32f(5)}},
        {"get_illumination_mode", {2010}, "q", k_no_gate, R, [](tracker_t *t) { return tracker_get_illumination_mode(t, &text64); }, {bytes{}},
         [](tracker_t *t) { return tracker_get_illumination_mode(t, nullptr); }, T, true},
        {"set_illumination_mode", {2020}, "c", k_no_gate, R, [](tracker_t *t) { return tracker_set_illumination_mode(t, "Default"); },
         {{0x14, 0, 0, 0, 0x0B, 0, 0, 0, 7, 'D', 'e', 'f', 'a', 'u', 'l', 't'}},
         [](tracker_t *t) { return tracker_set_illumination_mode(t, nullptr); }, T, true},
        {"enumerate_illumination_modes", {2030}, "q", k_no_gate, R,
         [](tracker_t *t) { return tracker_enumerate_illumination_modes(t, on_text, nullptr); }, {bytes{}},
         [](tracker_t *t) { return tracker_enumerate_illumination_modes(t, nullptr, nullptr); }, P, true},
        {"get_geometry_mounting", {2110}, "q", 0x10001, R, [](tracker_t *t) { return tracker_get_geometry_mounting(t, &mounting); }, {bytes{}},
         [](tracker_t *t) { return tracker_get_geometry_mounting(t, nullptr); }, T, true, false},
        {"hardware_configuration_get", {2120}, "m", 0x10007, R,
         [](tracker_t *t) { return tracker_hardware_configuration_get(t, &hardware); }, {bytes{}},
         [](tracker_t *t) { return tracker_hardware_configuration_get(t, nullptr); }, T, true, false},
        {"enumerate_extensions", {1810}, "q", k_no_gate, R, [](tracker_t *t) { return tracker_enumerate_extensions(t, on_extension, nullptr); }, {bytes{}},
         [](tracker_t *t) { return tracker_enumerate_extensions(t, nullptr, nullptr); }, T, true},
        {"enumerate_enabled_extensions", {1820}, "q", k_no_gate, R,
         [](tracker_t *t) { return tracker_enumerate_enabled_extensions(t, on_extension, nullptr); }, {bytes{}},
         [](tracker_t *t) { return tracker_enumerate_enabled_extensions(t, nullptr, nullptr); }, T, true},
        {"enable_extension", {1800}, "c", k_no_gate, R, [](tracker_t *t) { return tracker_enable_extension(t, 9); }, {u32f(9)}},
        {"send_custom_command", {5000}, "q", 0x10001, bucket::long_wait,
         [](tracker_t *t) { return tracker_send_custom_command(t, command, 2, on_data, nullptr); },
         {{0x15, 0, 0, 0, 6, 0, 0, 0, 2, 0xAA, 0xBB}},
         [](tracker_t *t) { return tracker_send_custom_command(t, nullptr, 2, on_data, nullptr); }, T, true, false},
        {"diagnostics_dump_images", {1500}, "C", k_no_gate, bucket::none,
         [](tracker_t *t) { return tracker_diagnostics_dump_images(t, 4, 60); }, {cat({u32f(4), u32f(60)})}},
        {"diagnostics_get_data", {1510}, "q", k_no_gate, bucket::medium,
         [](tracker_t *t) { return tracker_diagnostics_get_data(t, 1, on_data, nullptr); }, {u32f(1)},
         [](tracker_t *t) { return tracker_diagnostics_get_data(t, 1, nullptr, nullptr); }, T, true},
        {"power_save_activate", {3000}, "C", 0x10002, R, tracker_power_save_activate, {bytes{}}},
        {"power_save_deactivate", {3010}, "C", 0x10002, R, tracker_power_save_deactivate, {bytes{}}},
        {"remote_wake_activate", {3040}, "C", 0x10002, R, tracker_remote_wake_activate, {bytes{}}},
        {"remote_wake_deactivate", {3050}, "C", 0x10002, R, tracker_remote_wake_deactivate, {bytes{}}},
        {"pause_device", {3100}, "C", 0x10003, R, tracker_pause_device, {u32f(1)}},
        {"resume_device", {3100}, "C", 0x10003, R, tracker_resume_device, {u32f(0)}},
        {"persistent_file_read", {3080}, "q", 0x10003, R, [](tracker_t *t) { return tracker_persistent_file_read(t, "cal", on_data, nullptr); },
         {{0x14, 0, 0, 0, 7, 0, 0, 0, 3, 'c', 'a', 'l'}},
         [](tracker_t *t) { return tracker_persistent_file_read(t, "cal", nullptr, nullptr); }, T, true, true},
        {"persistent_file_write", {3070}, "c", 0x10003, R,
         [](tracker_t *t) { return tracker_persistent_file_write(t, "cal", block, 2); },
         {{0x14, 0, 0, 0, 7, 0, 0, 0, 3, 'c', 'a', 'l', 0x15, 0, 0, 0, 6, 0, 0, 0, 2, 1, 2}},
         [](tracker_t *t) { return tracker_persistent_file_write(t, "cal", block, 0); }, T, true, true},
        {"persistent_file_erase", {3090}, "c", 0x10003, R, [](tracker_t *t) { return tracker_persistent_file_erase(t, "cal"); },
         {{0x14, 0, 0, 0, 7, 0, 0, 0, 3, 'c', 'a', 'l'}},
         [](tracker_t *t) { return tracker_persistent_file_erase(t, nullptr); }, T, true, true},
        {"persistent_file_enumerate", {3060}, "q", 0x10003, R,
         [](tracker_t *t) { return tracker_persistent_file_enumerate(t, on_text, nullptr); }, {bytes{}}},
        {"get_configuration_key", {1310}, "m", k_no_gate, R, [](tracker_t *t) { return tracker_get_configuration_key(t, record, "k"); },
         {{0x14, 0, 0, 0, 5, 0, 0, 0, 1, 'k'}},
         [](tracker_t *t) { return tracker_get_configuration_key(t, record, nullptr); }, P, true},
        {"get_enabled_eye", {3170}, "q", 0x10006, R, [](tracker_t *t) { return tracker_get_enabled_eye(t, &eye); }, {bytes{}},
         [](tracker_t *t) { return tracker_get_enabled_eye(t, nullptr); }, P, true, true},
        {"set_enabled_eye", {3160}, "c", 0x10006, R, [](tracker_t *t) { return tracker_set_enabled_eye(t, 0); }, {u32f(3)}},
    };
    // Stream starts and stops: xds stream type to the protocol's stream id.
    struct stream_row {
        // The names used in messages and log matching for the start and stop rows.
        const char *start, *stop;
        tracker_error_t (*on)(tracker_t *);
        tracker_error_t (*off)(tracker_t *);
        // The stream id that goes on the wire. For example, 0x500 becomes u32f(0x500).
        uint32_t stream_id;
    };
    // Each entry produces two ungated command rows in the request bucket.
    const stream_row streams[] = {
        {"gaze_start", "gaze_stop", tracker_gaze_start, tracker_gaze_stop, 0x500},
        {"image_start", "image_stop", tracker_image_start, tracker_image_stop, 0x501},
        {"clean_ir_start", "clean_ir_stop", tracker_clean_ir_start, tracker_clean_ir_stop, 0x502},
        {"presence_start", "presence_stop", tracker_presence_start, tracker_presence_stop, 0x504},
        {"wearable_start", "wearable_stop", tracker_wearable_start, tracker_wearable_stop, 0x505},
        {"diagnostics_image_start", "diagnostics_image_stop", tracker_diagnostics_image_start, tracker_diagnostics_image_stop, 0x506},
        {"digital_syncport_data_start", "digital_syncport_data_stop", tracker_digital_syncport_data_start,
         tracker_digital_syncport_data_stop, 0x507},
        {"image_collection_start", "image_collection_stop", tracker_image_collection_start, tracker_image_collection_stop, 0x508},
        {"wearable_foveated_start", "wearable_foveated_stop", tracker_wearable_foveated_start, tracker_wearable_foveated_stop, 0x509},
        {"wearable_limited_image_start", "wearable_limited_image_stop", tracker_wearable_limited_image_start,
         tracker_wearable_limited_image_stop, 0x50B},
        {"custom_stream_start", "custom_stream_stop", tracker_custom_stream_start, tracker_custom_stream_stop, 0x1770},
    };
    // Each entry appends its rows after the table above, so their requests come last in
    // RequestsByteForByte's transaction count.
    for (const stream_row &s : streams) {
        // A start sends 1220 with the subscription fields: the id and an empty u32 vector.
        rows.push_back({s.start, {1220}, "c", k_no_gate, R, s.on, {subscribe(s.stream_id)}});
        // A stop sends 1230 with only the stream id.
        rows.push_back({s.stop, {1230}, "c", k_no_gate, R, s.off, {u32f(s.stream_id)}});
    }
    // The rows are returned by value. Their lambdas and function pointers refer only to statics
    // and to free functions.
    return rows;
}

// Every version from 0x10000 to 0x10008: gated operations answer NOT_SUPPORTED without a line and
// send nothing up to their threshold, and send their first request above it; ungated operations
// always send. Null arguments are refused before or after the gate as the table says, and never
// reach the wire.
TEST_F(CrossCheck, GatesAndNullArgumentsAtEveryVersion) {
    // Built once and reused across the nine versions.
    const std::vector<row> rows = table();
    // The loop covers 0x10000 to 0x10008 inclusive, which is nine trackers.
    for (uint32_t version = 0x10000; version <= 0x10008; ++version) {
        // The negotiated version is fixed when the tracker is created, so each version needs a new
        // tracker.
        if (tracker) tracker_destroy(tracker);
        tracker = nullptr;
        open(version);
        for (const row &r : rows) {
            // A row gated at 0x10003 counts as closed from 0x10000 through 0x10003, and sends its
            // first request from 0x10004.
            const bool closed = r.gate != k_no_gate && version <= r.gate;
            // Cleared per row, so seen() and logs hold only this call's traffic.
            reset();
            const tracker_error_t e = r.call(tracker);
            const auto sent = seen();
            if (closed) {
                EXPECT_EQ(e, TRACKER_ERROR_NOT_SUPPORTED) << r.name << " at " << std::hex << version;
                EXPECT_TRUE(sent.empty()) << r.name << " at " << std::hex << version;
                // A closed gate returns NOT_SUPPORTED without writing a log line.
                EXPECT_EQ(logs.size(), 0u) << r.name << " at " << std::hex << version;
            } else {
                EXPECT_EQ(e, TRACKER_ERROR_NO_ERROR) << r.name << " at " << std::hex << version;
                // If nothing was sent, the test stops here, since the next check indexes sent[0].
                ASSERT_FALSE(sent.empty()) << r.name << " at " << std::hex << version;
                // Only the first request is checked here. The full sequence is checked in
                // RequestsByteForByte.
                EXPECT_EQ(sent[0].head.id, r.ops[0]) << r.name;
            }
            // Rows without a null_call have no argument check to test.
            if (!r.null_call) continue;
            reset();
            // Example: get_capabilities is gated at 0x10006 with null_before_gate true, so at
            // 0x10002 its null call returns INVALID_PARAMETER and writes no line.
            // get_device_properties has the flag false, so at 0x10002 it returns NOT_SUPPORTED,
            // and from 0x10004 it returns INTERNAL with one line.
            const bool gate_first = closed && !r.null_before_gate;
            EXPECT_EQ(r.null_call(tracker), gate_first ? TRACKER_ERROR_NOT_SUPPORTED : r.null_error)
                << r.name << " null at " << std::hex << version;
            // Exactly one line is expected, and only when the argument check actually ran and the
            // row reports it.
            EXPECT_EQ(logs.size(), !gate_first && r.null_reported ? 1u : 0u) << r.name << " null at " << std::hex << version;
            // Neither the gate path nor the argument path puts anything on the wire.
            EXPECT_TRUE(seen().empty()) << r.name << " null";
        }
    }
}

// The requests of every operation, compared with the bytes worked out by hand: header words
// 'Q', the next transaction id, 0, the operation, status 0, the payload length; the zero prefix
// and the fields.
TEST_F(CrossCheck, RequestsByteForByte) {
    // The highest version opens every gate in the table.
    open(0x10008);
    uint32_t transaction = 1; // the protocol upgrade used the first
    // Rows run in table order, so the stream rows' requests come last.
    for (const row &r : table()) {
        reset();
        // Every row must succeed against the canned answers before its bytes are compared.
        ASSERT_EQ(r.call(tracker), TRACKER_ERROR_NO_ERROR) << r.name;
        const auto sent = seen();
        // A row that sends fewer or more requests than `ops` lists stops the test here.
        ASSERT_EQ(sent.size(), r.ops.size()) << r.name;
        for (size_t i = 0; i < sent.size(); ++i) {
            // The expected payload mirrors the tracker's framing: a two-byte zero prefix plus the
            // fields, or nothing at all when the fields are empty.
            const bytes payload = r.fields[i].empty() ? bytes{} : cat({{0, 0}, r.fields[i]});
            // 0x51 is 'Q', the request kind.
            EXPECT_EQ(sent[i].head.kind, 0x51u) << r.name;
            // Transactions count up by one per request across all rows, and reset() does not
            // restart them. The first row's request carries 2.
            EXPECT_EQ(sent[i].head.transaction, ++transaction) << r.name;
            EXPECT_EQ(sent[i].head.reserved, 0u) << r.name;
            EXPECT_EQ(sent[i].head.id, r.ops[i]) << r.name;
            EXPECT_EQ(sent[i].head.status, 0u) << r.name;
            // The length includes the prefix. For example, a lone u32f(3) gives a length of 11.
            EXPECT_EQ(sent[i].head.payload_length, payload.size()) << r.name;
            EXPECT_EQ(sent[i].payload, payload) << r.name << " request " << i;
        }
    }
}

// The protocol upgrade offers the nine versions in ascending order as one u32 vector.
TEST_F(CrossCheck, UpgradeRequestOffersNineVersions) {
    // A first tracker is opened and then destroyed, so that a second create() can be watched from
    // its very first request.
    open(0x10005);
    tracker_destroy(tracker);
    tracker = nullptr;
    // Clears the first tracker's leftover requests and plans. Since no plan for 1000 remains, the
    // device negotiates by itself.
    reset();
    scripted->version = 0x10002;
    ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    const auto sent = seen();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].head.id, 1000u);
    // A new tracker starts its transactions again at 1.
    EXPECT_EQ(sent[0].head.transaction, 1u);
    // The bytes are the zero prefix, then 0x17, then the length 0x28 (40 = 4 + 9·4), then the
    // count 9, then the words 0x00010000 up to 0x00010008.
    const bytes expected = {0,    0,    0x17, 0, 0, 0, 0x28, 0, 0, 0, 9, 0, 1, 0, 0, 0, 1, 0, 1, 0, 1,
                            0,    2,    0,    1, 0, 3, 0,    1, 0, 4, 0, 1, 0, 5, 0, 1, 0, 6, 0, 1, 0,
                            7,    0,    1,    0, 8};
    EXPECT_EQ(sent[0].payload, expected);
    // The total is 2 + 1 + 4 + 4 + 36 = 47 bytes.
    EXPECT_EQ(sent[0].head.payload_length, 47u);
    unsigned version = 0;
    ASSERT_EQ(tracker_get_protocol_version(tracker, &version), TRACKER_ERROR_NO_ERROR);
    // The tracker takes the version the device answered with, even though 0x10008 was offered.
    EXPECT_EQ(version, 0x10002u);
}

// A tracker refusal: queries fail with OPERATION_FAILED (two map it, and the status read passes
// "not supported" through), commands return the mapped
// error; queries and reporting commands write a line under the operation's name, plain commands
// none; a refused query calls no receiver.
TEST_F(CrossCheck, RefusalsByForm) {
    open(0x10008);
    // Each case pairs a refusal status with the error that commands and 'm' queries return for it.
    struct status_case {
        uint32_t status;
        tracker_error_t mapped;
    } statuses[] = {{0x20000509, TRACKER_ERROR_INVALID_PARAMETER},
                    {0x20000501, TRACKER_ERROR_NOT_SUPPORTED},
                    {0x20000516, TRACKER_ERROR_TOO_MANY_SUBSCRIBERS},
                    {0x20000407, TRACKER_ERROR_OPERATION_FAILED}};
    for (const row &r : table()) {
        // Each request of a row is refused in turn. The requests before it receive canned answers.
        for (size_t k = 0; k < r.ops.size(); ++k) {
            for (const status_case &s : statuses) {
                reset();
                // Only ops[k] is refused. Plans are keyed by op, and reset() above clears the
                // previous case's plan.
                set_plan(r.ops[k], {CrossCheck::plan::refuse, s.status, {}});
                const char form = r.forms[k];
                // Example: status 0x20000516 on gaze_start's 'c' gives TOO_MANY_SUBSCRIBERS, while
                // get_track_box's 'q' gives OPERATION_FAILED for all four statuses.
                tracker_error_t expected = form == 'q' ? TRACKER_ERROR_OPERATION_FAILED : s.mapped;
                // The status read is the one query whose "not supported" refusal passes through,
                // so that a tracker without it still connects.
                if (std::string(r.name) == "get_device_status" && s.mapped == TRACKER_ERROR_NOT_SUPPORTED)
                    expected = TRACKER_ERROR_NOT_SUPPORTED;
                EXPECT_EQ(r.call(tracker), expected) << r.name << " request " << k << " status " << std::hex << s.status;
                // Log lines for an operation are identified by this quoted name.
                const std::string line = std::string("in function \"") + r.name + "\"";
                // Only a plain 'c' writes no line of its own. The forms q, m and C each write at
                // least one.
                if (form == 'c') {
                    EXPECT_EQ(logs.count(line), 0u) << r.name << " request " << k;
                } else {
                    EXPECT_GE(logs.count(line), 1u) << r.name << " request " << k;
                }
                // Receivers are checked only for query forms. A refused 'C' in get_lowblinkmode
                // happens before its query anyway.
                if (form == 'q' || form == 'm') {
                    EXPECT_EQ(g_receiver_calls.load(), 0) << r.name;
                }
                // The refused request is always the last one sent. For example, get_lowblinkmode
                // refused at 1800 sends 1 request, and refused at 1920 sends 2.
                EXPECT_EQ(seen().size(), k + 1) << r.name << ": nothing is sent after a refusal";
            }
        }
    }
}

// The wait of each row: with its own wait short and every other long, an unanswered request ends
// at once with OPERATION_FAILED; an operation without a deadline still waits when every wait is
// short, and takes the answer that finally comes.
TEST_F(CrossCheck, WaitsByRow) {
    const std::vector<row> rows = table();
    // 100 ms and 5 s, expressed in microseconds.
    const uint32_t short_us = 100000, long_us = 5000000;
    // `none` is left out here and handled after the loop.
    for (bucket b : {bucket::request, bucket::medium, bucket::long_wait, bucket::compute}) {
        // All five waits start long, and the ternary below picks the one member for bucket b and
        // makes it short.
        tracker_timeouts_t row_waits{long_us, long_us, long_us, long_us, long_us};
        (b == bucket::request ? row_waits.request_us : b == bucket::medium ? row_waits.medium_us
                               : b == bucket::long_wait                  ? row_waits.long_us
                                                                         : row_waits.compute_us) = short_us;
        // Waits are fixed at create, so each bucket gets its own tracker.
        if (tracker) tracker_destroy(tracker);
        tracker = nullptr;
        open(0x10008, &row_waits);
        for (const row &r : rows) {
            // Only rows waiting on bucket b are tried with this tracker.
            if (r.wait != b) continue;
            for (size_t k = 0; k < r.ops.size(); ++k) {
                reset();
                // Request k is left unanswered. Any earlier requests in the row are still answered
                // with canned replies.
                set_plan(r.ops[k], {CrossCheck::plan::silent, 0, {}});
                const auto start = std::chrono::steady_clock::now();
                // The unanswered request ends the call with OPERATION_FAILED.
                EXPECT_EQ(r.call(tracker), TRACKER_ERROR_OPERATION_FAILED) << r.name << " request " << k;
                // The limit is long_us/1000 = 5000 ms. A row that waited on any other bucket would
                // take the full 5 s and fail this check.
                EXPECT_LT(elapsed_ms(start), long_us / 1000) << r.name << " request " << k << " waited on another row's wait";
                // A missing answer is reported by the query itself, or for a command by the
                // exchange (and again by the commands that report).
                const char form = r.forms[k];
                // Lines under the row's own name.
                const size_t own = logs.count(std::string("in function \"") + r.name + "\"");
                // Lines from the shared exchange routine, matched by its exact text.
                const size_t exchange = logs.count("\"TRACKER_ERROR_OPERATION_FAILED\" (00000007) in function \"send_and_ensure_response\"");
                // Example: with get_lowblinkmode, a silent 1800 ('C') writes one exchange line and
                // one own line, while a silent 1920 ('q') writes at least one own line and no
                // exchange line.
                if (form == 'q' || form == 'm') {
                    EXPECT_GE(own, 1u) << r.name;
                    EXPECT_EQ(exchange, 0u) << r.name;
                } else {
                    EXPECT_EQ(exchange, 1u) << r.name;
                    EXPECT_EQ(own, form == 'C' ? 1u : 0u) << r.name;
                }
            }
        }
    }
    // No deadline: every wait short, the answer comes after them all.
    const tracker_timeouts_t no_deadline_waits{long_us, short_us, short_us, short_us, short_us};
    // Destroys the tracker left over from the loop's last bucket before opening one with these
    // waits.
    tracker_destroy(tracker);
    tracker = nullptr;
    open(0x10008, &no_deadline_waits);
    for (const row &r : rows) {
        // Only rows with bucket none run here, which in this table is diagnostics_dump_images.
        if (r.wait != bucket::none) continue;
        reset();
        set_plan(r.ops[0], {CrossCheck::plan::silent, 0, {}});
        // The call blocks until it gets an answer, so it runs on another thread while this one
        // replies.
        auto pending = std::async(std::launch::async, [&] { return r.call(tracker); });
        // Waits until the silent request has reached the device.
        ASSERT_TRUE(wait_for([&] { return !seen().empty(); }));
        // 800 ms is eight times the short wait, so still pending at that point shows the call has
        // no deadline.
        EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(800)), std::future_status::timeout) << r.name;
        const sim::header h = seen()[0].head;
        // An empty reply with status 0 completes the pending request.
        scripted->reply(h.transaction, h.id, 0, sim::writer{});
        EXPECT_EQ(pending.get(), TRACKER_ERROR_NO_ERROR) << r.name;
    }
}

// The reserved entries and the object's own calls, with a live tracker and with a null one.
TEST_F(CrossCheck, ReservedOperationsAndTheObjectsOwnEntries) {
    open(0x10008);
    // Each reserved entry returns NOT_SUPPORTED for a live tracker and INVALID_PARAMETER for a
    // null one.
    tracker_error_t (*const reserved[])(tracker_t *) = {tracker_reserved_stream_start, tracker_reserved_stream_stop,
                                                        tracker_reserved_operation_1,  tracker_reserved_operation_2,
                                                        tracker_reserved_operation_3,  tracker_reserved_operation_4,
                                                        tracker_reserved_operation_5};
    for (auto fn : reserved) {
        EXPECT_EQ(fn(tracker), TRACKER_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(fn(nullptr), TRACKER_ERROR_INVALID_PARAMETER);
    }
    // None of the reserved calls logs or sends anything.
    EXPECT_EQ(logs.size(), 0u);
    EXPECT_TRUE(seen().empty());
    tracker_timesync_t sync{};
    // timesync is refused for a live tracker and rejects a null output.
    EXPECT_EQ(tracker_timesync(tracker, &sync), TRACKER_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(tracker_timesync(tracker, nullptr), TRACKER_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(tracker_get_protocol_version(tracker, nullptr), TRACKER_ERROR_INTERNAL);
    // The two timesync calls each write one line under "timesync".
    EXPECT_EQ(logs.count("in function \"timesync\""), 2u);
    // A null output for the protocol version gives INTERNAL, logged once under
    // get_device_protocol_version.
    EXPECT_EQ(logs.count("\"TRACKER_ERROR_INTERNAL\" (00000001) in function \"get_device_protocol_version\""), 1u);
    // A null tracker at every table row's entry.
    for (const row &r : table()) EXPECT_EQ(r.call(nullptr), TRACKER_ERROR_INVALID_PARAMETER) << r.name;
}

// The waits the table gives, in microseconds: 3 s for USB requests and most operations, 10 s,
// 15 s and 30 s for the long ones.
TEST(CrossCheckWaits, Defaults) {
    const tracker_timeouts_t d = tracker_timeouts_default();
    // 3,000,000 µs is 3 s, the USB wait.
    EXPECT_EQ(d.usb_us, 3000000u);
    EXPECT_EQ(d.request_us, 3000000u);
    // 10 s, the medium wait.
    EXPECT_EQ(d.medium_us, 10000000u);
    // 15 s, the long wait.
    EXPECT_EQ(d.long_us, 15000000u);
    // 30 s, the compute wait.
    EXPECT_EQ(d.compute_us, 30000000u);
}

// The device id behind the USB prefix is read as the C library reads an unsigned decimal: white
// space and a sign before it, anything after it; a leading 0 does not make it octal.
TEST_F(CrossCheck, DeviceIdFromTheUrl) {
    // The device is built with 10, the id every url below must parse to.
    scripted_device ten(10);
    // The urls try a leading space, a plus sign, a leading zero and a trailing "/x". The "010"
    // case still gives 10, not octal 8.
    for (const char *url : {"qivra-usbzvp://10", "qivra-usbzvp:// 10", "qivra-usbzvp://+10", "qivra-usbzvp://010",
                            "qivra-usbzvp://10/x"}) {
        // The url is written into the fixed config buffer that create() reads.
        std::snprintf(config.url, sizeof config.url, "%s", url);
        ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR) << url;
        EXPECT_EQ(object()->device_id(), 10u) << url;
        // The tracker is destroyed before the next url reuses the same config.
        tracker_destroy(tracker);
        tracker = nullptr;
    }
    fake_usbman::flush();
}

// ---- Key/value lists and records from hand-encoded answers ----

TEST_F(CrossCheck, PropertiesKeyByKey) {
    // 0x10004 is the lowest version above the properties gate of 0x10003.
    open(0x10004);
    tracker_device_properties_t p{};
    // Thirteen items with keys 0 to 12. Key 8 carries 70 characters and key 11 carries 119.
    answer_with(1330, cat({kv(0, "HMD"), kv(1, "false"), kv(2, "ignored"), kv(3, "plat"), kv(4, "sub"), kv(5, "true"),
                           kv(6, "x"), kv(7, "true"), kv(8, std::string(70, 'L')), kv(9, "I9"), kv(10, "cv"),
                           kv(11, std::string(119, 'D')), kv(12, "y")}));
    ASSERT_EQ(tracker_get_properties(tracker, &p), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(p.integration_type, "HMD");
    EXPECT_EQ(p.power_save_supported, 0u);
    EXPECT_STREQ(p.platform_type, "plat");
    EXPECT_STREQ(p.sub_platform_type, "sub");
    EXPECT_EQ(p.property_5, 1u);
    EXPECT_EQ(p.remote_wake_supported, 1u);
    // The 70 L's come back as 64, so longer text is cut to fit the field.
    EXPECT_EQ(std::string(p.lot_id), std::string(64, 'L'));
    EXPECT_STREQ(p.integration_id, "I9");
    EXPECT_STREQ(p.calibration_version, "cv");
    // All 119 D's come back whole.
    EXPECT_EQ(std::string(p.calibration_date), std::string(119, 'D'));
    const uint32_t present[] = {p.integration_type_present,    p.power_save_supported_present, p.platform_type_present,
                                p.sub_platform_type_present,   p.property_5_present,           p.remote_wake_supported_present,
                                p.lot_id_present,              p.integration_id_present,       p.calibration_version_present,
                                p.calibration_date_present};
    // Every key checked above also raises its present flag to 1.
    for (uint32_t flag : present) EXPECT_EQ(flag, 1u);

    // The later of two items wins; a boolean that is neither text stops the list with the items
    // before it applied; flags of keys not in this answer go to 0, texts keep what they held.
    answer_with(1330, cat({kv(1, "true"), kv(1, "false"), kv(7, "yes"), kv(3, "never")}));
    // Traced: key 1 "true" then "false" leaves 0 with present set to 1, key 7 "yes" is not a
    // boolean text so the call returns INTERNAL, and key 3 after it is never applied.
    EXPECT_EQ(tracker_get_properties(tracker, &p), TRACKER_ERROR_INTERNAL);
    EXPECT_EQ(p.power_save_supported, 0u);
    EXPECT_EQ(p.power_save_supported_present, 1u);
    // Key 7 was refused, not applied, so its flag is 0.
    EXPECT_EQ(p.remote_wake_supported_present, 0u);
    EXPECT_EQ(p.platform_type_present, 0u);
    // The platform text keeps "plat" from the first answer while its flag goes to 0.
    EXPECT_STREQ(p.platform_type, "plat");
    // Key 0 is absent from this answer, so its flag goes to 0.
    EXPECT_EQ(p.integration_type_present, 0u);
    // The refusal writes exactly one line.
    EXPECT_EQ(logs.count("in function \"get_device_properties\""), 1u);
}

TEST_F(CrossCheck, StatusPairsKeyByKey) {
    open(0x10004);
    tracker_device_status_t s{};
    // Ten items with keys out of order. Key 0 fills remote_wake_active, key 2 exclusive_mode, key
    // 3 device_paused and key 7 calibration_id, while keys 1 and 8 give the two remaining trues.
    answer_with(1490, cat({kv(1, "true"), kv(0, "false"), kv(3, "true"), kv(2, "false"), kv(8, "true"), kv(7, "0x1F"),
                           kv(5, "fault"), kv(6, "warn"), kv(9, "true"), kv(4, "text")}));
    ASSERT_EQ(tracker_get_status(tracker, &s), TRACKER_ERROR_NO_ERROR);
    // "0x1F" is read as hex, which is 31.
    const tracker_status_value_t expected[] = {{1, 1}, {0, 1}, {1, 1}, {0, 1}, {1, 1}, {31, 1}};
    const tracker_status_value_t *got[] = {&s.power_save_active, &s.remote_wake_active, &s.device_paused,
                                           &s.exclusive_mode,    &s.calibration_active, &s.calibration_id};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(got[i]->value, expected[i].value) << "pair " << i;
        EXPECT_EQ(got[i]->valid, expected[i].valid) << "pair " << i;
    }
    // After the key 5 and 6 texts, both fault and warning texts stay invalid and empty.
    EXPECT_EQ(s.fault_text_valid + s.warning_text_valid, 0u);
    EXPECT_EQ(s.fault_text[0] + s.warning_text[0], 0);

    struct id_case {
        const char *text;
        uint32_t id;
    } ids[] = {{"false", 0}, {"012", 10}, {"abc", 0}, {"4294967295", 0xFFFFFFFFu}};
    for (const id_case &c : ids) {
        tracker_device_status_t t{};
        t.power_save_active = {5, 9}; // not in the answer: kept
        answer_with(1490, kv(7, c.text));
        ASSERT_EQ(tracker_get_status(tracker, &t), TRACKER_ERROR_NO_ERROR) << c.text;
        EXPECT_EQ(t.calibration_id.value, c.id) << c.text;
        EXPECT_EQ(t.calibration_id.valid, 1u) << c.text;
        EXPECT_EQ(t.power_save_active.value, 5u);
        EXPECT_EQ(t.power_save_active.valid, 9u);
    }
    // Refused kinds: a boolean key with a text, key 4 with a boolean; earlier items stay.
    const std::pair<bytes, const char *> refused[] = {{cat({kv(0, "true"), kv(8, "maybe"), kv(3, "true")}), "8 text"},
                                                     {cat({kv(0, "true"), kv(4, "true"), kv(3, "true")}), "4 boolean"},
                                                     {cat({kv(0, "true"), kv(1, "1"), kv(3, "true")}), "1 text"}};
    for (const auto &[answer, what] : refused) {
        tracker_device_status_t t{};
        answer_with(1490, answer);
        // Each refused kind ends the call with INTERNAL.
        EXPECT_EQ(tracker_get_status(tracker, &t), TRACKER_ERROR_INTERNAL) << what;
        EXPECT_EQ(t.remote_wake_active.valid, 1u) << what;
        EXPECT_EQ(t.remote_wake_active.value, 1u) << what;
        EXPECT_EQ(t.device_paused.valid, 0u) << what;
    }
}

TEST_F(CrossCheck, CapabilityFlagsKeyByKey) {
    open(0x10008);
    // The flags are set to 7 below, so every flag checked must have been written by the call.
    tracker_capabilities_t c;
    for (uint32_t &f : c.flags) f = 7;
    // list(12) counts the twelve items. "True", "1" and "" are texts other than "true".
    answer_with(1350, cat({list(12), kv(0, "true"), kv(1, "false"), kv(2, "true"), kv(3, "True"), kv(4, "true"),
                           kv(5, "false"), kv(6, "1"), kv(7, "true"), kv(8, ""), kv(9, "true"), kv(10, "true"),
                           kv(1000, "true")}));
    // The second request's answer. The next case shows that 1351 is sent only when flag 9 comes
    // back true.
    answer_with(1351, cat({list(3), kv(1000, "true"), kv(1001, "1"), kv(5, "true")}));
    ASSERT_EQ(tracker_get_capabilities_all(tracker, &c), TRACKER_ERROR_NO_ERROR);
    // Flags 10 and 11 depend on the 1351 answer.
    const uint32_t expected[12] = {1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 1, 0};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(c.flags[i], expected[i]) << "flag " << i;

    // Flag 9 false: one request, flags 10 and 11 at 0.
    reset();
    for (uint32_t &f : c.flags) f = 7;
    // Key 9 is false, and even 1001 "true" in the first list leaves flags 10 and 11 at 0.
    answer_with(1350, cat({list(2), kv(9, "false"), kv(1001, "true")}));
    ASSERT_EQ(tracker_get_capabilities_all(tracker, &c), TRACKER_ERROR_NO_ERROR);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(c.flags[i], 0u) << "flag " << i;
    // Only 1350 goes out, so the second request is skipped.
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].head.id, 1350u);

    // An empty list succeeds with every flag 0.
    for (uint32_t &f : c.flags) f = 7;
    // list(0) is a prolog with the word 0x00010100 and a zero u32.
    answer_with(1350, list(0));
    // The single-request form also clears every flag when the list is empty.
    ASSERT_EQ(tracker_get_capabilities(tracker, &c), TRACKER_ERROR_NO_ERROR);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(c.flags[i], 0u) << "flag " << i;
}

TEST_F(CrossCheck, RecordsFromHandEncodedAnswers) {
    open(0x10008);
    // Device information: four strings, each cut to its field.
    tracker_device_info_t info{};
    // The 130 s's come back as 127 and the 70 g's as 63, each cut to its field.
    answer_with(1420, cat({text(std::string(130, 's')), text("KX9"), text(std::string(70, 'g')), text("1.2.3")}));
    ASSERT_EQ(tracker_get_device_info(tracker, &info), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(std::string(info.serial_number), std::string(127, 's'));
    EXPECT_STREQ(info.model, "KX9");
    EXPECT_EQ(std::string(info.generation), std::string(63, 'g'));
    EXPECT_STREQ(info.firmware_version, "1.2.3");

    // Mounting: u32 7, fixed16x16 -2.5 and 30.25, point3d (1, 2, 3) and (-1, .5, .25).
    tracker_geometry_mounting_t m{};
    // In fixed16x16, -2.5 is -163840 = 0xFFFD8000 and 30.25 is 0x001E4000.
    answer_with(2110, cat({u32f(7), {0x03, 0, 0, 0, 4, 0xFF, 0xFD, 0x80, 0x00}, {0x03, 0, 0, 0, 4, 0x00, 0x1E, 0x40, 0x00},
                           p3d, f22_1, f22_2, f22_3, p3d, f22_minus1, f22_half, f22_quarter}));
    ASSERT_EQ(tracker_get_geometry_mounting(tracker, &m), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(m.first_value, 7u);
    EXPECT_FLOAT_EQ(m.second_value, -2.5f);
    EXPECT_FLOAT_EQ(m.angle, 30.25f);
    EXPECT_FLOAT_EQ(m.offset_before_rotation.z, 3.0f);
    EXPECT_FLOAT_EQ(m.offset_after_rotation.x, -1.0f);
    EXPECT_FLOAT_EQ(m.offset_after_rotation.z, 0.25f);

    // A frequency pair: the wire's second member is the output frequency.
    unsigned output = 0, paired = 0;
    // The pair on the wire is (60, 120).
    answer_with(1650, pair_60_120);
    ASSERT_EQ(tracker_get_frequencies(tracker, &output, &paired), TRACKER_ERROR_NO_ERROR);
    // The second wire member goes to the first output argument.
    EXPECT_EQ(output, 120u);
    EXPECT_EQ(paired, 60u);

    // Output frequency: fixed16x16 120.5.
    float frequency = 0;
    // 120.5 · 65536 = 0x00788000.
    answer_with(1610, {0x03, 0, 0, 0, 4, 0x00, 0x78, 0x80, 0x00});
    ASSERT_EQ(tracker_get_output_frequency(tracker, &frequency), TRACKER_ERROR_NO_ERROR);
    EXPECT_FLOAT_EQ(frequency, 120.5f);

    // Eyes received: 1 and 2 kept, anything else 3.
    const std::pair<uint32_t, tracker_enabled_eye_t> eyes[] = {{0, 3}, {1, 1}, {2, 2}, {3, 3}, {9, 3}};
    // Each wire value is run through all three operations that return an eye.
    for (auto [wire, expected] : eyes) {
        tracker_enabled_eye_t eye = 0;
        answer_with(3170, u32f(wire));
        ASSERT_EQ(tracker_get_enabled_eye(tracker, &eye), TRACKER_ERROR_NO_ERROR);
        EXPECT_EQ(eye, expected) << wire;
        eye = 0;
        // The answer to add_point_per_eye (1032) is decoded the same way.
        answer_with(1032, u32f(wire));
        ASSERT_EQ(tracker_calibration_add_point_per_eye(tracker, 0, 0, 1, &eye), TRACKER_ERROR_NO_ERROR);
        EXPECT_EQ(eye, expected) << wire;
        eye = 0;
        answer_with(1071, u32f(wire));
        ASSERT_EQ(tracker_calibration_compute_and_apply_per_eye(tracker, &eye), TRACKER_ERROR_NO_ERROR);
        EXPECT_EQ(eye, expected) << wire;
    }

    // Writable flags pass through unchanged.
    unsigned writable = 0;
    answer_with(1460, u32f(2));
    ASSERT_EQ(tracker_display_area_writable(tracker, &writable), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(writable, 2u);
    // 0x80000001 comes back unchanged, neither reduced to 0 or 1 nor cut to fewer bits.
    answer_with(1485, u32f(0x80000001));
    ASSERT_EQ(tracker_lens_configuration_writable(tracker, &writable), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(writable, 0x80000001u);

    // Configuration key: a text value lands in the record's first bytes.
    unsigned char record[512];
    // With the 0xEE fill, STREQ passing proves the copy wrote a terminator.
    std::memset(record, 0xEE, sizeof record);
    // The prolog's high half 5 covers the key text, the three u32 fields and the value text.
    answer_with(1310, cat({prolog(0x00051770), text("device.serial"), u32f(1), u32f(2), u32f(3), text("SN-1")}));
    ASSERT_EQ(tracker_get_configuration_key(tracker, record, "device.serial"), TRACKER_ERROR_NO_ERROR);
    EXPECT_STREQ(reinterpret_cast<const char *>(record), "SN-1");
    // An s32 value is written as a four-byte integer at the start of the record.
    answer_with(1310, cat({prolog(0x00051770), text("k"), u32f(0), u32f(0), u32f(0), s32f(-2)}));
    ASSERT_EQ(tracker_get_configuration_key(tracker, record, "k"), TRACKER_ERROR_NO_ERROR);
    int32_t number = 0;
    // memcpy reads the four bytes without assuming the record is aligned for int32_t.
    std::memcpy(&number, record, sizeof number);
    EXPECT_EQ(number, -2);
}

// Stream types arrive in the enumeration numbering; columns are asked by that numbering.
TEST_F(CrossCheck, StreamTypeNumbering) {
    open(0x10008);
    // The prolog's high half 4 covers the id, the name, text2 and a value set to id + 1.
    auto sttype = [](uint32_t id, const std::string &s1) {
        return cat({prolog(0x00041389), u32f(id), text(s1), text("two"), u32f(id + 1)});
    };
    // Five types with wire ids 1280, 1284, 1289, 1283 and 7000.
    answer_with(1200, cat({list(5), sttype(1280, std::string(80, 'x')), sttype(1284, "p"), sttype(1289, "f"),
                           sttype(1283, "q"), sttype(7000, "z")}));
    std::vector<tracker_stream_type_t> types;
    ASSERT_EQ(tracker_enumerate_stream_types(tracker, keep<tracker_stream_type_t>, &types), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(types.size(), 5u);
    // These come back as enumeration ids 1, 4, 13, 15 and 0, with 7000 mapped to 0.
    const uint32_t ids[] = {1, 4, 13, 15, 0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(types[i].id, ids[i]) << i;
    // The value passes through unchanged: 1280 + 1 = 1281.
    EXPECT_EQ(types[0].value, 1281u);
    // The 80 x's come back as 63.
    EXPECT_EQ(std::string(types[0].name), std::string(63, 'x'));
    EXPECT_STREQ(types[1].text2, "two");

    // Enumeration id -> stream id on the wire.
    const std::pair<uint32_t, uint32_t> asked[] = {{1, 1280}, {4, 1284}, {6, 1290}, {7, 6000}, {10, 0}, {12, 0},
                                                   {13, 1289}, {14, 1291}, {15, 0}, {99, 0}};
    for (auto [id, stream] : asked) {
        reset();
        // An empty list answer keeps the focus on the request, and no receiver runs.
        answer_with(1210, list(0));
        ASSERT_EQ(tracker_enumerate_stream_type_columns(tracker, tracker_stream_id_t(id), on_column, nullptr), TRACKER_ERROR_NO_ERROR);
        ASSERT_EQ(seen().size(), 1u);
        // The expected payload is the prefix plus u32f(stream). For example, asking for id 7 sends
        // 6000.
        EXPECT_EQ(seen()[0].payload, cat({{0, 0}, u32f(stream)})) << id;
        EXPECT_EQ(g_receiver_calls.load(), 0);
    }
}

// fixed22x42 of a whole number n: n * 2^42 as a big-endian s64.
bytes f22n(int64_t n) {
    // Example: for n = 100, raw is 100·2^42, so the upper word is 100·2^10 = 0x19000 and the lower
    // word is 0.
    const uint64_t raw = uint64_t(n) << 42;
    return cat({{0x04, 0, 0, 0, 8}, be32(uint32_t(raw >> 32)), be32(uint32_t(raw))});
}

// Camera mapping nodes member by member (a, b, c, d, e[15], f, g, h, value vector, i, j, k), the
// point list widened to double, and the last s32.
TEST_F(CrossCheck, HardwareConfigurationMemberByMember) {
    open(0x10008);
    auto camera = [](int32_t a, uint32_t values) {
        bytes e;
        // e holds the 15 whole numbers 100 to 114.
        for (int i = 0; i < 15; ++i) e = cat({e, f22n(100 + i)});
        // A 0x19 vector: a length of 8·values + 4, then the count, then 8 bytes per value.
        bytes vector = cat({{0x19}, be32(8 * values + 4), be32(values)});
        // Each value v becomes v·2^42 as an s64, with upper word v << 10 and lower word 0.
        for (uint32_t v = 0; v < values; ++v) vector = cat({vector, be32(uint32_t(int64_t(v) << 42 >> 32)), be32(0)});
        // The 0x1A prolog covers 26 members. b is 0x00018000 = 1.5, and c is 0xFFFF8000 = -0.5.
        return cat({prolog(0x001A332C), s32f(a), {0x03, 0, 0, 0, 4, 0x00, 0x01, 0x80, 0x00}, {0x03, 0, 0, 0, 4, 0xFF, 0xFF, 0x80, 0x00},
                    p3d, f22_1, f22_2, f22_3, e, s32f(640), s32f(-480), s32f(7), vector, p3d, f22_half, f22_quarter,
                    f22_minus1, p3d, f22_600, f22_0, f22_0, f22n(-2)});
    };
    // Two cameras, the second with 70 values, followed by a two-point list and the s32 -3.
    answer_with(2120, cat({list(2), camera(-5, 3), camera(9, 70), list(2), p3d, f22_1, f22_2, f22_3, p3d, f22_minus1, f22_half,
                           f22_quarter, s32f(-3)}));
    static tracker_hardware_configuration_t h;
    // Every field is cleared before the call, so each expectation reads a value the call wrote.
    h = {};
    ASSERT_EQ(tracker_hardware_configuration_get(tracker, &h), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(h.camera_count, 2u);
    const tracker_camera_mapping_t &c = h.cameras[0];
    EXPECT_EQ(c.a, -5);
    EXPECT_FLOAT_EQ(c.b, 1.5f);
    EXPECT_FLOAT_EQ(c.c, -0.5f);
    EXPECT_DOUBLE_EQ(c.d[0], 1.0);
    EXPECT_DOUBLE_EQ(c.d[2], 3.0);
    for (int i = 0; i < 15; ++i) EXPECT_DOUBLE_EQ(c.e[i], 100.0 + i) << i;
    EXPECT_EQ(c.f, 640);
    EXPECT_EQ(c.g, -480);
    EXPECT_EQ(c.h, 7);
    // The first camera's three values come back as 0, 1 and 2.
    EXPECT_EQ(c.value_count, 3);
    EXPECT_DOUBLE_EQ(c.values[2], 2.0);
    EXPECT_DOUBLE_EQ(c.i[0], 0.5);
    EXPECT_DOUBLE_EQ(c.i[1], 0.25);
    EXPECT_DOUBLE_EQ(c.i[2], -1.0);
    EXPECT_DOUBLE_EQ(c.j[0], 600.0);
    EXPECT_DOUBLE_EQ(c.k, -2.0);
    EXPECT_EQ(h.cameras[1].a, 9);
    // Of the 70 values sent, 64 are kept, and values[63] is 63.
    EXPECT_EQ(h.cameras[1].value_count, 64);
    EXPECT_DOUBLE_EQ(h.cameras[1].values[63], 63.0);
    ASSERT_EQ(h.point_count, 2u);
    EXPECT_DOUBLE_EQ(h.points[0].z, 3.0);
    EXPECT_DOUBLE_EQ(h.points[1].x, -1.0);
    EXPECT_DOUBLE_EQ(h.points[1].z, 0.25);
    // The trailing s32 after the point list becomes last_value.
    EXPECT_EQ(h.last_value, -3);
}

// Column and extension nodes: members in wire order a, s1, s2, b, c and a, b, name, c.
TEST_F(CrossCheck, ColumnAndExtensionMembers) {
    open(0x10008);
    // The prolog's high half 5 covers u32 7, the name, a 90-character text2, u32 8 and u32 9.
    answer_with(1210, cat({list(1), prolog(0x00051388), u32f(7), text("pupil"), text(std::string(90, 'u')), u32f(8), u32f(9)}));
    std::vector<tracker_stream_type_column_t> columns;
    ASSERT_EQ(tracker_enumerate_stream_type_columns(tracker, TRACKER_STREAM_GAZE_DATA, keep<tracker_stream_type_column_t>, &columns),
              TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(columns.size(), 1u);
    const tracker_stream_type_column_t &column = columns[0];
    EXPECT_EQ(column.column_id, 7u);
    EXPECT_EQ(column.second_value, 8u);
    EXPECT_EQ(column.third_value, 9u);
    EXPECT_STREQ(column.name, "pupil");
    // The 90 u's come back as 63.
    EXPECT_EQ(std::string(column.text2), std::string(63, 'u'));

    // Each extension's prolog high half 4 covers the members in order: 11, 22, the name, 33. The
    // second extension carries a 64-character name.
    answer_with(1820, cat({list(2), prolog(0x00042328), u32f(11), u32f(22), text("lowblink"), u32f(33), prolog(0x00042328),
                           u32f(1), u32f(2), text(std::string(64, 'e')), u32f(3)}));
    std::vector<tracker_extension_t> extensions;
    ASSERT_EQ(tracker_enumerate_enabled_extensions(tracker, keep<tracker_extension_t>, &extensions), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(extensions.size(), 2u);
    EXPECT_EQ(extensions[0].first_value, 11u);
    EXPECT_EQ(extensions[0].second_value, 22u);
    EXPECT_STREQ(extensions[0].name, "lowblink");
    EXPECT_EQ(extensions[0].third_value, 33u);
    // The 64 e's come back as 63.
    EXPECT_EQ(std::string(extensions[1].name), std::string(63, 'e'));
    EXPECT_EQ(extensions[1].third_value, 3u);

    // An empty list: success without receiver calls.
    answer_with(1810, list(0));
    ASSERT_EQ(tracker_enumerate_extensions(tracker, on_extension, nullptr), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(g_receiver_calls.load(), 0);
}

}  // namespace
}  // namespace trackertest
