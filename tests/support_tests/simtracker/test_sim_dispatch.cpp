// The simulated tracker's answers: literal exchanges, every operation's response shape, the
// connect sequence of the runtime, state machines and the notifications they cause.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "tests/support/common/bytes.h"
#include "tests/support/simtracker/sim_bundle.h"
#include "tests/support/simtracker/sim_calibration.h"
#include "tests/support_tests/simtracker/shape.h"
#include "tests/support_tests/simtracker/sim_host.h"

using namespace simtest;
using sim::framer;
using sim::writer;

namespace {

// Polls the raw output every 5 ms for at most 200 rounds, about one second, then returns whatever
// arrived. A short answer therefore fails the comparison instead of hanging the test.
std::vector<uint8_t> wait_raw(host &h, size_t n) {
    for (int i = 0; i < 200 && h.raw().size() < n; ++i) std::this_thread::sleep_for(5ms);
    return h.raw();
}

// Request and reply are compared as raw bytes, so neither writer nor framer is involved in
// checking the exact encoding.
TEST(SimDispatch, UpgradeAnswersLiteralBytes) {
    tracker t;
    ASSERT_TRUE(t.ok);
    host h(t.get());
    // Upgrade request offering 0x10000 to 0x10008, transaction 1.
    std::vector<uint8_t> request = bytes({0, 0, 0, 0x51, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x03, 0xE8,
                                          0, 0, 0, 0, 0, 0, 0, 0x2F, 0, 0, 0x17, 0, 0, 0, 0x28,
                                          0, 0, 0, 9});
    // Appends the nine offered versions as 4-byte words 0x0001000v for v from 0 to 8.
    for (int v = 0; v <= 8; ++v) {
        auto w = bytes({0, 1, 0, v});
        request.insert(request.end(), w.begin(), w.end());
    }
    h.send(request);
    auto expected = bytes({0, 0, 0, 0x52, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 0,
                           0, 0, 0, 0x0B, 0, 0, 0x02, 0, 0, 0, 4, 0, 1, 0, 8});
    EXPECT_EQ(wait_raw(h, expected.size()), expected);
}

// Every refusal must echo the operation as the id, carry its status word and have an empty
// payload.
TEST(SimDispatch, RefusalsCarryTheirStatusWord) {
    tracker t;
    host h(t.get());
    // Before the upgrade: the legacy "missing upgrade" status, no payload.
    h.send(bytes({0, 0, 0, 0x51, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0x03, 0xF2, 0, 0, 0, 0, 0, 0, 0, 0}));
    auto missing = bytes({0, 0, 0, 0x52, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0x03, 0xF2,
                          0x20, 0, 0x04, 0x0A, 0, 0, 0, 0});
    EXPECT_EQ(wait_raw(h, missing.size()), missing);

    // A second connection on the same tracker upgrades on its own, even though h was refused for
    // not having upgraded.
    host g(t.get());
    ASSERT_TRUE(g.upgrade());
    struct example {
        const char *what;
        uint32_t op;
        writer fields;
        uint32_t status;
    };
    writer offered_too_new;
    const uint32_t v[] = {0x20000};
    offered_too_new.u32_vec(v);
    writer pause_two;
    pause_two.u32(2);
    writer wrong_tag;
    wrong_tag.s32(1);
    writer extra;
    extra.u32(1);
    // The lambdas run at once to build the multi-field requests. The codes 0x20000503 (field type,
    // count or absence) and 0x20000509 (refused values) each cover several cases.
    const example examples[] = {
        {"unknown operation", 4242, {}, 0x20000501},
        {"no acceptable version", 1000, offered_too_new, 0x20000509},
        {"stop without start", 1020, {}, 0x20000508},
        {"point without start", 1030, [] { writer w; w.fixed22(0.5); w.fixed22(0.5); w.u32(3); return w; }(), 0x20000508},
        {"pause value 2", 3100, pause_two, 0x20000509},
        {"field of the wrong type", 3100, wrong_tag, 0x20000503},
        {"missing field", 3100, {}, 0x20000503},
        {"field too many", 1010, extra, 0x20000503},
        {"low blink without its extension", 1920, {}, 0x20000506},
        {"lens on a screen tracker", 1480, {}, 0x20000501},
        {"calibration data before any", 1100, {}, 0x20000502},
        {"unknown stream", 1220, [] { writer w; w.u32(1283); w.u32_vec({}); return w; }(), 0x20000504},
        {"unknown key", 1310, [] { writer w; w.string("no.such.key"); return w; }(), 0x20000504},
        {"missing file", 3080, [] { writer w; w.string("nothing"); return w; }(), 0x20000509},
    };
    // ASSERT on the call stops the test if a refusal never arrives within the wait, rather than
    // comparing an empty message.
    for (const auto &e : examples) {
        framer::message r;
        ASSERT_TRUE(g.call(e.op, e.fields, r)) << e.what;
        EXPECT_EQ(r.head.status, e.status) << e.what;
        EXPECT_EQ(r.head.id, e.op) << e.what;
        EXPECT_EQ(r.head.payload_length, 0u) << e.what;
    }
}

TEST(SimDispatch, ValuesMatchLiteralBytes) {
    tracker t;
    host h(t.get());
    ASSERT_TRUE(h.upgrade());
    framer::message r;
    ASSERT_TRUE(h.call(1610, r));  // output frequency 120 as fixed16x16
    EXPECT_EQ(r.payload, bytes({0x03, 0, 0, 0, 4, 0x00, 0x78, 0x00, 0x00}));
    ASSERT_TRUE(h.call(1650, r));  // the pair (output 120, paired 60) goes out as (60, 120)
    EXPECT_EQ(r.payload, bytes({0x05, 0, 0, 0, 4, 0x00, 0x02, 0x2A, 0xF8, 0x02, 0, 0, 0, 4, 0, 0,
                                0, 60, 0x02, 0, 0, 0, 4, 0, 0, 0, 120}));
    ASSERT_TRUE(h.call(3170, r));  // both eyes
    EXPECT_EQ(r.payload, bytes({0x02, 0, 0, 0, 4, 0, 0, 0, 3}));
}

// request is a factory so each run builds a fresh writer. response lists the forms has_shape must
// match, and an empty list means no payload.
struct op_case {
    uint32_t op;
    std::function<writer()> request;
    std::vector<form> response;
};

// Sends a request with no fields.
writer none() { return {}; }
writer u32(uint32_t v) { writer w; w.u32(v); return w; }
writer str(const char *s) { writer w; w.string(s); return w; }
// Two fixed22 coordinates followed by the eye word; point3 adds a third coordinate before the eye.
writer point2(double x, double y, uint32_t eye) { writer w; w.fixed22(x); w.fixed22(y); w.u32(eye); return w; }
writer point3(double x, double y, double z, uint32_t eye) {
    writer w; w.fixed22(x); w.fixed22(y); w.fixed22(z); w.u32(eye); return w;
}

// Every operation answered with the fields its response definition lists, in an order that
// walks the state machines through their legal paths.
TEST(SimDispatch, EveryOperationAnswersItsDefinedShape) {
    tracker t;
    host h(t.get());
    ASSERT_TRUE(h.upgrade());
    // The order is part of the test. Calibration goes start 1010, points 1030 to 1081, compute
    // 1070, 1071, retrieve 1100, then 1060 and stop 1020. 1100 only answers a blob once a
    // calibration exists. File 3070 stores a.bin before 3060, 3080 and 3090 use it.
    const op_case cases[] = {
        {1420, none, {form::string, form::string, form::string, form::string}},
        {1330, none, {form::kvp_sequence}},
        {1490, none, {form::kvp_sequence}},
        {1350, none, {form::list_kvp}},
        {1351, none, {form::list_kvp}},
        {1200, none, {form::list_sttype}},
        {1210, [] { return u32(1280); }, {form::list_stcol}},
        {1210, [] { return u32(1288); }, {form::list_stcol}},
        {1220, [] { writer w; w.u32(1284); w.u32_vec({}); return w; }, {}},
        {1230, [] { return u32(1284); }, {}},
        {1310, [] { return str("gaze.output_frequency"); }, {form::confkey}},
        {1310, [] { return str("device.serial"); }, {form::confkey}},
        {1400, none, std::vector<form>(8, form::point3d)},
        {1430, none, {form::point3d, form::point3d, form::point3d}},
        {1440, [] { writer w; w.point3d(-1, 1, 0); w.point3d(1, 1, 0); w.point3d(-1, -1, 0); w.list(0, 12345); return w; }, {}},
        {1460, none, {form::u32}},
        {1500, [] { writer w; w.u32(4); w.u32(60); return w; }, {}},
        {1510, [] { return u32(0); }, {form::blob}},
        {1510, [] { return u32(1); }, {form::blob}},
        {1610, none, {form::f16}},
        {1620, [] { writer w; w.fixed16(250.0f); return w; }, {}},
        {1630, none, {form::f16_vec}},
        {1650, none, {form::pair}},
        {1660, [] { writer w; w.u32_pair(60, 120); return w; }, {}},
        {1670, none, {form::list_pair}},
        {1700, none, {form::string}},
        {1710, [] { return str("Lab tracker"); }, {}},
        {1810, none, {form::list_extension}},
        {1820, none, {form::list_extension}},
        {1800, [] { return u32(1); }, {}},
        {1930, [] { return u32(1); }, {}},
        {1920, none, {form::u32}},
        {2010, none, {form::string}},
        {2020, [] { return str("Bright"); }, {}},
        {2030, none, {form::string_vec}},
        {2110, none, {form::u32, form::f16, form::f16, form::point3d, form::point3d}},
        {2120, none, {form::list_camera, form::list_point3d, form::s32}},
        {1010, none, {}},
        {1030, [] { return point2(0.1, 0.1, 3); }, {}},
        {1031, [] { return point3(0.0, 0.0, 600.0, 3); }, {}},
        {1032, [] { return point2(0.9, 0.9, 1); }, {form::u32}},
        {1080, [] { return point2(0.1, 0.1, 3); }, {}},
        {1081, [] { return point3(0.0, 0.0, 600.0, 3); }, {}},
        {1070, none, {}},
        {1071, none, {form::u32}},
        {1100, none, {form::blob}},
        {1060, none, {}},
        {1020, none, {}},
        {1011, [] { return u32(2); }, {}},
        {1020, none, {}},
        {3000, none, {}},
        {3010, none, {}},
        {3040, none, {}},
        {3050, none, {}},
        {3070, [] { writer w; w.string("a.bin"); const uint8_t b[] = {1, 2, 3}; w.blob(b); return w; }, {}},
        {3060, none, {form::string_vec}},
        {3080, [] { return str("a.bin"); }, {form::string, form::blob}},
        {3090, [] { return str("a.bin"); }, {}},
        {3100, [] { return u32(1); }, {}},
        {3100, [] { return u32(0); }, {}},
        {3160, [] { return u32(1); }, {}},
        {3170, none, {form::u32}},
        {3300, none, {form::string}},
        {3310, [] { return str("Masked"); }, {}},
        {3320, none, {form::string_vec}},
        {5000, [] { writer w; const uint8_t b[] = {0xC0, 0xDE}; w.blob(b); return w; }, {form::blob}},
    };
    // Cases share one connection and tracker, so state left by one case is what the next one
    // meets.
    for (const auto &c : cases) {
        framer::message r;
        // Calls each factory afresh.
        ASSERT_TRUE(h.call(c.op, c.request(), r)) << c.op;
        EXPECT_EQ(r.head.status, 0u) << c.op;
        // bad_prefix is the framer's flag on the message; it must stay false for every answer.
        EXPECT_FALSE(r.bad_prefix) << c.op;
        EXPECT_TRUE(has_shape(r.payload, c.response)) << c.op;
        // has_shape already demands an empty payload here. The header's own length is checked too,
        // so header and payload agree.
        if (c.response.empty()) {
            EXPECT_EQ(r.head.payload_length, 0u) << c.op;
        }
    }
}

TEST(SimDispatch, HeadMountedTrackerOffersLensAndWearableStreams) {
    // Built with the head-mounted form; the other tests use the default screen-based profile.
    tracker t(SIM_FORM_HEAD_MOUNTED);
    host h(t.get());
    ASSERT_TRUE(h.upgrade());
    framer::message r;
    ASSERT_TRUE(h.call(1330, r));
    sim::reader props(r.payload);
    uint32_t key;
    std::string value;
    // The first property node carries key 0, and on this form its text is "HMD".
    ASSERT_TRUE(props.expect_node(sim::node::keyvaluepair, 2) && props.u32(key) && props.string(value));
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(value, "HMD");
    // 1480 answers here with two points, while a screen-based tracker refuses it with 0x20000501.
    ASSERT_TRUE(h.call(1480, r));
    EXPECT_TRUE(has_shape(r.payload, {form::point3d, form::point3d}));
    ASSERT_TRUE(h.call(1485, r));
    EXPECT_TRUE(has_shape(r.payload, {form::u32}));
    // Sets two points and expects success with no payload check.
    ASSERT_TRUE(h.call(1470, [] { writer w; w.point3d(-30, 0, 9); w.point3d(30, 0, 9); return w; }(), r));
    EXPECT_EQ(r.head.status, 0u);
    ASSERT_TRUE(h.call(1430, r));  // hosts read it from every tracker
    EXPECT_TRUE(has_shape(r.payload, {form::point3d, form::point3d, form::point3d}));
    // Stream 1285 is listed here.
    ASSERT_TRUE(h.call(1210, u32(1285), r));
    EXPECT_TRUE(has_shape(r.payload, {form::list_stcol}));
    ASSERT_TRUE(h.call(1210, u32(1280), r));  // no gaze stream on this one
    // This uses the same status as the unknown stream in the refusals test.
    EXPECT_EQ(r.head.status, 0x20000504u);
}

// What the runtime asks of a tracker it has just connected to, answered in full.
TEST(SimDispatch, ConnectSequenceIsAnsweredCompletely) {
    tracker t;
    host h(t.get());
    ASSERT_TRUE(h.upgrade());
    // The runtime's questions in its order. Each must succeed and match its shape before the next
    // one is sent.
    const op_case sequence[] = {
        {1420, none, {form::string, form::string, form::string, form::string}},
        {1330, none, {form::kvp_sequence}},
        {1350, none, {form::list_kvp}},
        {1351, none, {form::list_kvp}},
        {1490, none, {form::kvp_sequence}},
        {1460, none, {form::u32}},
        {1670, none, {form::list_pair}},
        {1200, none, {form::list_sttype}},
        {1430, none, {form::point3d, form::point3d, form::point3d}},
        {1400, none, std::vector<form>(8, form::point3d)},
        {2110, none, {form::u32, form::f16, form::f16, form::point3d, form::point3d}},
        // The device holds a calibration the host does not know: it is cleared by start + stop.
        {1010, none, {}},
        {1020, none, {}},
        // The host restores its stored calibration and screen plane.
        {1110, [] { writer w; w.blob(sim::calibration_block(7, {{0.5, 0.5, 0, 3}})); return w; }, {}},
        {1440, [] { writer w; w.point3d(-260, 300, 40); w.point3d(260, 300, 40); w.point3d(-260, 20, -10); w.list(0, 12345); return w; }, {}},
    };
    for (const auto &c : sequence) {
        framer::message r;
        ASSERT_TRUE(h.call(c.op, c.request(), r)) << c.op;
        EXPECT_EQ(r.head.status, 0u) << c.op;
        EXPECT_TRUE(has_shape(r.payload, c.response)) << c.op;
    }
    // Capability flag 9 announces the second capability list; the stream list names gaze.
    framer::message caps;
    // 1350 is asked a second time here, after the sequence already asked it once.
    ASSERT_TRUE(h.call(1350, caps));
    sim::reader cr(caps.payload);
    uint32_t n, value, key;
    std::string text;
    // The list's value word is ignored. Each entry is a keyvaluepair of key and text, gathered
    // into a map. An absent key reads as an empty string through operator[], so a missing flag
    // fails its comparison.
    ASSERT_TRUE(cr.list(n, value));
    std::map<uint32_t, std::string> flags;
    for (uint32_t i = 0; i < n; ++i) {
        ASSERT_TRUE(cr.expect_node(sim::node::keyvaluepair, 2) && cr.u32(key) && cr.string(text));
        flags[key] = text;
    }
    EXPECT_EQ(flags[9], "true");
    EXPECT_EQ(flags[4], "false");  // key 4 carries flag 5
    EXPECT_EQ(flags[5], "true");   // key 5 carries flag 4 (pause)
    sim_state_t s;
    ASSERT_EQ(sim_tracker_get_state(t.get(), &s), SIM_ERROR_NONE);
    // The highest of the nine versions that upgrade offered is the one in force.
    EXPECT_EQ(s.protocol_version, 0x10008u);
    // Nonzero because 1110 restored a calibration after the start and stop cleared the device's
    // own.
    EXPECT_NE(s.calibration_id, 0u);
    // 1351 appears once in the sequence, unlike 1350, which this test asks twice.
    EXPECT_EQ(sim_tracker_request_count(t.get(), 1351), 1u);
}

// A head-mounted tracker is asked the same, less the screen-plane questions, plus its lenses.
TEST(SimDispatch, HeadMountedConnectSequenceIsAnsweredCompletely) {
    tracker t(SIM_FORM_HEAD_MOUNTED);
    host h(t.get());
    ASSERT_TRUE(h.upgrade());
    // Compared with the screen sequence, 1460 and 2110 are left out, and 1480 and 2120 are added.
    const op_case sequence[] = {
        {1420, none, {form::string, form::string, form::string, form::string}},
        {1330, none, {form::kvp_sequence}},
        {1350, none, {form::list_kvp}},
        {1351, none, {form::list_kvp}},
        {1490, none, {form::kvp_sequence}},
        {1670, none, {form::list_pair}},
        {1200, none, {form::list_sttype}},
        {1430, none, {form::point3d, form::point3d, form::point3d}},
        {1400, none, std::vector<form>(8, form::point3d)},
        {1480, none, {form::point3d, form::point3d}},
        {2120, none, {form::list_camera, form::list_point3d, form::s32}},
    };
    for (const auto &c : sequence) {
        framer::message r;
        ASSERT_TRUE(h.call(c.op, c.request(), r)) << c.op;
        EXPECT_EQ(r.head.status, 0u) << c.op;
        EXPECT_TRUE(has_shape(r.payload, c.response)) << c.op;
    }
}

// Each state change must produce its notification with the listed payload shape, on both
// connections.
TEST(SimDispatch, StateChangesSendTheirNotifications) {
    tracker t;
    host h(t.get());
    // other never calls upgrade.
    host other(t.get());
    ASSERT_TRUE(h.upgrade());
    struct example {
        const char *what;
        uint32_t op;
        writer fields;
        uint32_t notification;
        std::vector<form> shape;
    };
    // The examples follow the legal calibration order: start, point, compute, stop. A notification
    // of 0 marks a step that announces nothing.
    const example examples[] = {
        {"calibration started", 1010, {}, 1040, {}},
        {"calibration id", 1030, point2(0.5, 0.5, 3), 0, {}},
        {"calibration computed", 1070, {}, 3220, {form::u32}},
        {"calibration stopped", 1020, {}, 1050, {}},
        {"display area", 1440, [] { writer w; w.point3d(-1, 1, 0); w.point3d(1, 1, 0); w.point3d(-1, -1, 0); w.list(0, 12345); return w; }(), 1450, {form::point3d, form::point3d, form::point3d}},
        {"output frequency", 1620, [] { writer w; w.fixed16(600.0f); return w; }(), 1640, {form::f16}},
        {"frequency pair", 1660, [] { writer w; w.u32_pair(30, 60); return w; }(), 1680, {form::pair}},
        {"power save on", 3000, {}, 3020, {}},
        {"power save off", 3010, {}, 3030, {}},
        {"paused", 3100, u32(1), 3110, {form::u32}},
        {"enabled eye", 3160, u32(2), 3180, {form::u32}},
        {"face type", 3310, str("Masked"), 3330, {form::string}},
    };
    for (const auto &e : examples) {
        framer::message r, n;
        ASSERT_TRUE(h.call(e.op, e.fields, r)) << e.what;
        ASSERT_EQ(r.head.status, 0u) << e.what;
        // Steps without a notification only check the response status.
        if (!e.notification) continue;
        auto is_note = [&](const framer::message &m) {
            return m.head.kind == sim::kind_notification && m.head.id == e.notification;
        };
        // wait_for removes the matching notification from h's queue once found.
        ASSERT_TRUE(h.wait_for(is_note, n)) << e.what;
        EXPECT_TRUE(has_shape(n.payload, e.shape)) << e.what;
        // Every connection hears about it, also one that never upgraded.
        ASSERT_TRUE(other.wait_for(is_note, n)) << e.what;
    }
    // A notification injected directly by the test, whose payload is a single string.
    ASSERT_EQ(sim_tracker_notify_text(t.get(), 3200, "lens fogged"), SIM_ERROR_NONE);
    framer::message n;
    ASSERT_TRUE(h.wait_for([](const framer::message &m) { return m.head.id == 3200; }, n));
    sim::reader text(n.payload);
    std::string s;
    EXPECT_TRUE(text.string(s) && s == "lens fogged");
    // Switching exclusive mode is announced as 1271 with an empty payload.
    ASSERT_EQ(sim_tracker_set_exclusive_mode(t.get(), 1), SIM_ERROR_NONE);
    EXPECT_TRUE(h.wait_for([](const framer::message &m) { return m.head.id == 1271; }, n));
    EXPECT_EQ(n.head.payload_length, 0u);
}

// Reads a little-endian word from the calibration block.
uint32_t le32(const uint8_t *p) { return qivra_test::get_le32(p); }

TEST(SimDispatch, CalibrationSurvivesRetrieveAndApply) {
    tracker t;
    host h(t.get());
    ASSERT_TRUE(h.upgrade());
    framer::message r;
    for (uint32_t op : {1010u}) ASSERT_TRUE(h.call(op, r));
    ASSERT_TRUE(h.call(1070, r));
    // Computing with no points collected fails with the same status as retrieving before any
    // calibration.
    EXPECT_EQ(r.head.status, 0x20000502u) << "no points: compute fails";
    ASSERT_TRUE(h.call(1030, point2(0.2, 0.2, 3), r));
    ASSERT_TRUE(h.call(1030, point2(0.8, 0.8, 3), r));
    ASSERT_TRUE(h.call(1070, r));
    ASSERT_EQ(r.head.status, 0u);
    ASSERT_TRUE(h.call(1020, r));
    sim_state_t s;
    sim_tracker_get_state(t.get(), &s);
    // The id is taken from the tracker's state after the stop; later steps compare against it.
    uint32_t id = s.calibration_id;
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(h.call(1100, r));
    sim::reader br(r.payload);
    std::span<const uint8_t> block;
    ASSERT_TRUE(br.blob(block));
    std::vector<uint8_t> saved(block.begin(), block.end());
    // The layout hosts read: the leading section's length, the format word and the id inside it,
    // then the point count and one 40-byte record per point (x, y; each eye's mapping and status).
    ASSERT_GE(saved.size(), 92u);
    // With leading section length L, the section spans bytes 4 to 4+L, the point count sits at 4+L
    // and the records start at 8+L. The id word at 20 to 23 fits inside the section only when L is
    // at least 20.
    const uint32_t leading = le32(saved.data());
    ASSERT_GE(leading, 20u);
    EXPECT_EQ(le32(saved.data() + 4), 110u);
    EXPECT_EQ(le32(saved.data() + 20), id);
    ASSERT_EQ(le32(saved.data() + 4 + leading), 2u);
    // Both 40-byte records must lie inside the block before the second one is read.
    ASSERT_LE(8 + leading + 2 * 40, saved.size());
    // The second record is the point collected at (0.8, 0.8).
    const uint8_t *second = saved.data() + 8 + leading + 40;
    // The stored coordinates are exact. The per-eye values at +8 and +24 only need to be within
    // 0.01 of 0.8.
    EXPECT_NEAR(std::bit_cast<float>(le32(second)), 0.8f, 1e-6f);
    EXPECT_NEAR(std::bit_cast<float>(le32(second + 4)), 0.8f, 1e-6f);
    EXPECT_NEAR(std::bit_cast<float>(le32(second + 8)), 0.8f, 0.01f);
    EXPECT_EQ(le32(second + 16), 1u) << "left eye used";
    EXPECT_NEAR(std::bit_cast<float>(le32(second + 24)), 0.8f, 0.01f);
    EXPECT_EQ(le32(second + 32), 1u) << "right eye used";
    // Blocks the tracker cannot read are refused and leave its calibration as it was.
    auto with_word = [&](size_t at, uint32_t v) {
        // Copies the saved block and overwrites four bytes at the offset with v, least significant
        // byte first.
        std::vector<uint8_t> b = saved;
        for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
        return b;
    };
    // The 91-byte cut falls below the 92 bytes asserted above. The count 3 claims a record that is
    // not there. 0xFFFFFFFF is negative when read as signed. A leading length of 12 ends before
    // the id word at 20.
    const std::pair<const char *, std::vector<uint8_t>> unreadable[] = {
        {"one byte", {7}},
        {"seven bytes of garbage", {'g', 'a', 'r', 'b', 'a', 'g', 'e'}},
        {"one byte short", std::vector<uint8_t>(saved.begin(), saved.begin() + 91)},
        {"another format word", with_word(4, 111)},
        {"leading section past the end", with_word(0, uint32_t(saved.size()))},
        {"leading section without the id", with_word(0, 12)},
        {"count past the end", with_word(4 + leading, 3)},
        {"negative count", with_word(4 + leading, 0xFFFFFFFFu)},
    };
    // Each variant must be refused with 0x20000509 while the stored id stays the one saved
    // earlier.
    for (const auto &[what, bytes_] : unreadable) {
        writer refused;
        refused.blob(bytes_);
        ASSERT_TRUE(h.call(1110, refused, r)) << what;
        EXPECT_EQ(r.head.status, 0x20000509u) << what;
        sim_tracker_get_state(t.get(), &s);
        EXPECT_EQ(s.calibration_id, id) << what;
    }
    // A new calibration replaces it; applying the saved block brings the old id back.
    ASSERT_TRUE(h.call(1010, r));
    // A one-point calibration is enough to get a new, different id.
    ASSERT_TRUE(h.call(1030, point2(0.5, 0.5, 3), r));
    ASSERT_TRUE(h.call(1070, r));
    ASSERT_TRUE(h.call(1020, r));
    sim_tracker_get_state(t.get(), &s);
    EXPECT_NE(s.calibration_id, id);
    writer w;
    w.blob(saved);
    // Applying the saved blob brings back the earlier id.
    ASSERT_TRUE(h.call(1110, w, r));
    EXPECT_EQ(r.head.status, 0u);
    sim_tracker_get_state(t.get(), &s);
    EXPECT_EQ(s.calibration_id, id);
    // A start and a stop without a computation in between clear the device's calibration.
    h.take();
    // The start here is followed by a stop with no computation between them.
    ASSERT_TRUE(h.call(1010, r));
    ASSERT_TRUE(h.call(1020, r));
    sim_tracker_get_state(t.get(), &s);
    EXPECT_EQ(s.calibration_id, 0u);
    // The earlier calibration's notices may still arrive after the take above: the one that
    // announces id 0 is looked for by its content.
    framer::message n;
    // The same 9-byte encoding the 3170 answer uses for a value, here carrying 0.
    const std::vector<uint8_t> cleared = bytes({0x02, 0, 0, 0, 4, 0, 0, 0, 0});
    // Matching on the payload skips any 3220 left over from the earlier calibrations.
    EXPECT_TRUE(h.wait_for([&](const framer::message &m) { return m.head.id == 3220 && m.payload == cleared; }, n));
    ASSERT_TRUE(h.call(1100, r));
    // With the id at 0, retrieval fails like it did before any calibration.
    EXPECT_EQ(r.head.status, 0x20000502u);
}

TEST(SimDispatch, EachFrequencyGenerationAnnouncesItsOwnChange) {
    tracker t;
    host h(t.get());
    ASSERT_TRUE(h.upgrade());
    framer::message r, n;
    // 250 is sent as fixed16x16; the notification below must carry 250 × 65536 = 0x00FA0000.
    writer f;
    f.fixed16(250.0f);
    ASSERT_TRUE(h.call(1620, f, r));
    ASSERT_EQ(r.head.status, 0u);
    ASSERT_TRUE(h.wait_for([](const framer::message &m) { return m.head.id == 1640; }, n));
    EXPECT_EQ(n.payload, bytes({0x03, 0, 0, 0, 4, 0x00, 0xFA, 0x00, 0x00}));
    writer pair;
    pair.u32_pair(600, 1200);
    ASSERT_TRUE(h.call(1660, pair, r));
    // The pair setter is announced by 1680, not by 1640.
    ASSERT_TRUE(h.wait_for([](const framer::message &m) { return m.head.id == 1680; }, n));
    EXPECT_TRUE(has_shape(n.payload, {form::pair}));
    // Waits until 50 ms pass with no new output. The take then checks that no second 1640 or 1680
    // arrived, so each setter announced only its own change, once.
    h.settle(50ms);
    for (const auto &m : h.take()) EXPECT_TRUE(m.head.id != 1640 && m.head.id != 1680) << m.head.id;
    // Setting the frequency in force again changes nothing and announces nothing.
    ASSERT_TRUE(h.call(1660, pair, r));
    EXPECT_EQ(r.head.status, 0u);
    // This 100 ms wait must time out, because repeating the pair already in force sends nothing.
    EXPECT_FALSE(h.wait_for([](const framer::message &m) { return m.head.id == 1680; }, n, 100ms));
    writer unknown;
    unknown.u32_pair(1, 2);
    // The pair (1, 2) is refused, and the response comes back with status 0x20000509.
    ASSERT_TRUE(h.call(1660, unknown, r));
    EXPECT_EQ(r.head.status, 0x20000509u);
}

TEST(SimDispatch, DiagnosticsBundlesUnpack) {
    // The small image size keeps the bundle's image entry to 64 × 48 bytes.
    tracker t([](sim_profile_t &p) {
        p.image_width = 64;
        p.image_height = 48;
    });
    host h(t.get());
    ASSERT_TRUE(h.upgrade());
    framer::message r;
    // The 1500 request with 4 and 60 comes before the 1510 request with 1; that second bundle
    // holds four entries.
    ASSERT_TRUE(h.call(1500, [] { writer w; w.u32(4); w.u32(60); return w; }(), r));
    ASSERT_TRUE(h.call(1510, u32(1), r));
    sim::reader br(r.payload);
    std::span<const uint8_t> blob;
    ASSERT_TRUE(br.blob(blob));
    std::vector<sim::bundle_entry> entries;
    ASSERT_TRUE(sim::bundle_read(blob, entries));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "image0.raw");
    // One byte per pixel, 64 × 48 = 3072.
    EXPECT_EQ(entries[0].data.size(), 64u * 48u);
    // With 0 the bundle holds two text entries instead.
    ASSERT_TRUE(h.call(1510, u32(0), r));
    sim::reader lr(r.payload);
    ASSERT_TRUE(lr.blob(blob));
    ASSERT_TRUE(sim::bundle_read(blob, entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "m7srv.txt");
    EXPECT_EQ(entries[1].name, "backtrace.txt");
    // A test's own entries replace the tracker's, errors included.
    ASSERT_EQ(sim::bundle_set(t.get(), 0, {{"m7srv.txt", {1, 2}, 3}}), SIM_ERROR_NONE);
    // After bundle_set, bundle 0 returns only the test's single entry, carrying its error 3 and
    // its two data bytes.
    ASSERT_TRUE(h.call(1510, u32(0), r));
    sim::reader sr(r.payload);
    ASSERT_TRUE(sr.blob(blob));
    ASSERT_TRUE(sim::bundle_read(blob, entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].error, 3u);
    EXPECT_EQ(entries[0].data, (std::vector<uint8_t>{1, 2}));
}

TEST(SimDispatch, TimesyncAnswersLiteralPackets) {
    // version_max is lowered to 0x10006 so that the version reply below can be checked.
    tracker t([](sim_profile_t &p) { p.version_max = 0x10006; });
    uint8_t reply[18];
    // Version request, sequence 5, host byte order (little-endian here).
    auto version = bytes({2, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(sim_tracker_timesync_answer(t.get(), version.data(), version.size(), reply), SIM_ERROR_NONE);
    // The kind and sequence 5 are echoed. Bytes 8 to 11 read 6,0,1,0, which is the profile's
    // 0x10006 as a little-endian word.
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + 18),
              bytes({2, 0, 0, 0, 5, 0, 0, 0, 6, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    auto stamp = bytes({1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    uint64_t before = sim_tracker_clock_us(t.get());
    ASSERT_EQ(sim_tracker_timesync_answer(t.get(), stamp.data(), stamp.size(), reply), SIM_ERROR_NONE);
    uint64_t after = sim_tracker_clock_us(t.get());
    // A timestamp request echoes its first eight bytes unchanged.
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + 8), std::vector<uint8_t>(stamp.begin(), stamp.begin() + 8));
    uint32_t seconds, micros;
    std::memcpy(&seconds, reply + 8, 4);
    std::memcpy(&micros, reply + 12, 4);
    EXPECT_LT(micros, 1000000u);
    // seconds × 1,000,000 + micros must fall between the clock readings taken just before and just
    // after the call.
    uint64_t clock = uint64_t(seconds) * 1000000u + micros;
    EXPECT_GE(clock, before);
    EXPECT_LE(clock, after);
    EXPECT_EQ(reply[16] | reply[17], 0);
    auto kind3 = bytes({3, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // An unknown kind 3 is refused, and so are lengths of 17 and 19; only 18-byte packets are
    // answered.
    EXPECT_EQ(sim_tracker_timesync_answer(t.get(), kind3.data(), 18, reply), SIM_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sim_tracker_timesync_answer(t.get(), version.data(), 17, reply), SIM_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sim_tracker_timesync_answer(t.get(), version.data(), 19, reply), SIM_ERROR_INVALID_PARAMETER);
}

TEST(SimDispatch, ErrorNamesCoverEveryValue) {
    const std::pair<int, const char *> names[] = {
        {SIM_ERROR_NONE, "SIM_ERROR_NONE"},
        {SIM_ERROR_INVALID_PARAMETER, "SIM_ERROR_INVALID_PARAMETER"},
        {SIM_ERROR_BUFFER_TOO_SMALL, "SIM_ERROR_BUFFER_TOO_SMALL"},
        {SIM_ERROR_NOT_FOUND, "SIM_ERROR_NOT_FOUND"},
        {SIM_ERROR_UNPLUGGED, "SIM_ERROR_UNPLUGGED"},
        {SIM_ERROR_TOO_MANY, "SIM_ERROR_TOO_MANY"},
        {SIM_ERROR_SYSTEM, "SIM_ERROR_SYSTEM"},
        {99, "unknown sim error"}, {-1, "unknown sim error"},
    };
    // Values outside the enumeration, such as 99 and -1, map to the generic name.
    for (const auto &[e, name] : names) EXPECT_STREQ(sim_error_name(e), name);
}

TEST(SimDispatch, CreationChecksItsArguments) {
    sim_profile_t p;
    sim_profile_default(&p, SIM_FORM_SCREEN_BASED);
    // Rounded up to whole max_align_t units, so the block always holds at least sim_tracker_size()
    // bytes.
    std::vector<std::max_align_t> block(sim_tracker_size() / sizeof(std::max_align_t) + 1);
    sim_tracker_t *t = nullptr;
    // One byte less than the reported size is reported as too small, not as an invalid parameter.
    EXPECT_EQ(sim_tracker_create(block.data(), sim_tracker_size() - 1, &p, nullptr, nullptr, &t),
              SIM_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(sim_tracker_create(block.data(), sim_tracker_size(), nullptr, nullptr, nullptr, &t),
              SIM_ERROR_INVALID_PARAMETER);
    // A frequency_index equal to frequency_count is one past the last valid index.
    p.frequency_index = p.frequency_count;
    EXPECT_EQ(sim_tracker_create(block.data(), sim_tracker_size(), &p, nullptr, nullptr, &t),
              SIM_ERROR_INVALID_PARAMETER);
    // t is still null after all three failed creations.
    EXPECT_EQ(t, nullptr);
}

}  // namespace
