// Stream rows of the simulated tracker: rate, gap-free device time stamps and row contents.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "tests/support_tests/simtracker/sim_host.h"

using namespace simtest;
using sim::framer;
using sim::writer;

namespace {

struct column {
    uint32_t id;
    int tag;       // wire tag of the value (5 for a node)
    uint16_t node;  // node type when tag is 5
    std::span<const uint8_t> blob;
    int64_t stamp = 0;
};

// Splits a stream row into its columns; false when it is not a well-formed row.
bool read_row(const std::vector<uint8_t> &payload, std::vector<column> &out) {
    sim::reader r(payload);
    uint16_t type, n;
    if (!r.prolog(type, n) || type != sim::node::row) return false;
    out.clear();
    for (uint16_t i = 0; i < n; ++i) {
        column c{};
        if (!r.expect_node(sim::node::column, 2) || !r.u32(c.id)) return false;
        c.tag = r.peek_tag();
        if (c.tag == sim::tag::s64) {
            if (!r.s64(c.stamp)) return false;
        } else if (c.tag == sim::tag::blob) {
            if (!r.blob(c.blob)) return false;
        } else {
            if (c.tag == sim::tag::prolog) {
                sim::reader peek = r;
                uint16_t children;
                peek.prolog(c.node, children);
            }
            if (!r.skip()) return false;
        }
        out.push_back(c);
    }
    return r.at_end();
}

writer subscribe(uint32_t stream) {
    writer w;
    w.u32(stream);
    w.u32_vec({});
    return w;
}

TEST(SimStreams, GazeAt1200HzHasGapFreeDeviceTimeStamps) {
    tracker t;
    host h(t.get());
    ASSERT_TRUE(h.upgrade());
    framer::message r;
    writer pair;
    pair.u32_pair(600, 1200);
    ASSERT_TRUE(h.call(1660, pair, r));
    ASSERT_EQ(r.head.status, 0u);
    uint64_t before = sim_tracker_clock_us(t.get());
    ASSERT_TRUE(h.call(1220, subscribe(1280), r));
    ASSERT_EQ(r.head.status, 0u);
    // The stream starts when the request is taken, somewhere between `before` and the answer
    // (far apart on a loaded machine): two seconds of rows are counted from the answer on.
    const uint64_t answered = sim_tracker_clock_us(t.get());
    std::this_thread::sleep_for(2s);
    // A loaded machine may run the tracker thread late; it catches up without gaps, so wait for
    // the row stamped two seconds after the answer before ending the subscription (under
    // ThreadSanitizer on a loaded machine that row came more than ten seconds late).
    std::vector<column> last;
    EXPECT_TRUE(h.wait_seen([&](const framer::message &m) {
        return m.head.kind == sim::kind_stream && read_row(m.payload, last) &&
               uint64_t(last[0].stamp) >= answered + 2000000;
    }, 60s));
    ASSERT_TRUE(h.call(1230, [] { writer w; w.u32(1280); return w; }(), r));
    uint64_t after = sim_tracker_clock_us(t.get());
    h.settle(50ms);

    std::vector<int64_t> stamps;
    std::vector<column> cols;
    for (const auto &m : h.take()) {
        if (m.head.kind != sim::kind_stream) continue;
        ASSERT_EQ(m.head.id, 1280u);
        ASSERT_TRUE(read_row(m.payload, cols));
        ASSERT_FALSE(cols.empty());
        ASSERT_EQ(cols[0].id, 1u);
        ASSERT_EQ(cols[0].tag, sim::tag::s64);
        stamps.push_back(cols[0].stamp);
    }
    // At least two seconds' worth; scheduling delays rows but never loses them. At most what the
    // tracker's own clock allows between the subscription and its end, however late a loaded
    // machine let the end come.
    EXPECT_GE(stamps.size(), 2390u);
    EXPECT_LE(stamps.size(), (after - before) / 833 + 1);
    ASSERT_FALSE(stamps.empty());
    EXPECT_GE(uint64_t(stamps.front()), before);
    EXPECT_LE(uint64_t(stamps.front()), answered) << "the first row is stamped when the stream started";
    EXPECT_LE(uint64_t(stamps.back()), after);
    for (size_t i = 1; i < stamps.size(); ++i) {
        int64_t step = stamps[i] - stamps[i - 1];
        ASSERT_TRUE(step == 833 || step == 834) << "row " << i << " step " << step;
    }
}

// A benchmark learns from the row observer when each row left the device: every row a host
// receives was announced before, with its stream and time stamp.
TEST(SimStreams, RowObserverHearsOfEveryRowBeforeItLeaves) {
    struct heard {
        std::mutex lock;
        std::set<int64_t> gaze_stamps;
        int other = 0;
    } seen;
    tracker t;
    ASSERT_EQ(sim_tracker_set_row_observer(
                  t.get(),
                  [](void *user, uint32_t stream_type, uint64_t stamp) {
                      auto *s = static_cast<heard *>(user);
                      std::lock_guard<std::mutex> hold(s->lock);
                      if (stream_type == SIM_STREAM_GAZE) s->gaze_stamps.insert(int64_t(stamp));
                      else ++s->other;
                  },
                  &seen),
              SIM_ERROR_NONE);
    host h(t.get());
    ASSERT_TRUE(h.upgrade());
    framer::message r;
    ASSERT_TRUE(h.call(1220, subscribe(1280), r));
    ASSERT_EQ(r.head.status, 0u);
    std::vector<column> cols;
    size_t rows = 0;
    EXPECT_TRUE(h.wait_seen([&](const framer::message &m) {
        return m.head.kind == sim::kind_stream && ++rows >= 50;
    }, 10s));
    ASSERT_TRUE(h.call(1230, [] { writer w; w.u32(1280); return w; }(), r));
    size_t checked = 0;
    for (const auto &m : h.take()) {
        if (m.head.kind != sim::kind_stream) continue;
        ASSERT_TRUE(read_row(m.payload, cols));
        std::lock_guard<std::mutex> hold(seen.lock);
        EXPECT_EQ(seen.gaze_stamps.count(cols[0].stamp), 1u) << "row stamped " << cols[0].stamp;
        ++checked;
    }
    EXPECT_GE(checked, 50u);
    std::lock_guard<std::mutex> hold(seen.lock);
    EXPECT_EQ(seen.other, 0) << "only gaze was subscribed";
    EXPECT_EQ(sim_tracker_set_row_observer(nullptr, nullptr, nullptr), SIM_ERROR_INVALID_PARAMETER);
}

TEST(SimStreams, GazeRowCarriesTheColumnsItEnumerates) {
    tracker t;
    host h(t.get());
    ASSERT_TRUE(h.upgrade());
    framer::message r, row;
    ASSERT_TRUE(h.call(1210, [] { writer w; w.u32(1280); return w; }(), r));
    sim::reader cr(r.payload);
    uint32_t n, value;
    ASSERT_TRUE(cr.list(n, value));
    std::vector<uint32_t> enumerated;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t id, b, c;
        std::string s1, s2;
        ASSERT_TRUE(cr.expect_node(sim::node::stcol, 5) && cr.u32(id) && cr.string(s1) &&
                    cr.string(s2) && cr.u32(b) && cr.u32(c));
        enumerated.push_back(id);
    }
    ASSERT_TRUE(h.call(1220, subscribe(1280), r));
    ASSERT_TRUE(h.wait_for([](const framer::message &m) { return m.head.kind == sim::kind_stream; }, row));
    std::vector<column> cols;
    ASSERT_TRUE(read_row(row.payload, cols));
    std::vector<uint32_t> ids;
    for (const auto &c : cols) ids.push_back(c.id);
    EXPECT_EQ(ids, enumerated);
    // Wire forms of the columns the host decodes.
    for (const auto &c : cols) {
        int expected_tag = c.tag;
        uint16_t expected_node = c.node;
        if (c.id == 7 || c.id == 13 || c.id == 107) expected_tag = sim::tag::u32;
        if (c.id == 6 || c.id == 12) expected_tag = sim::tag::fixed16;
        if (c.id == 2 || c.id == 8 || c.id == 23) expected_node = sim::node::point3d;
        if (c.id == 5 || c.id == 11 || c.id == 28) expected_node = sim::node::point2d;
        EXPECT_EQ(c.tag, expected_tag) << c.id;
        EXPECT_EQ(c.node, expected_node) << c.id;
    }
}

TEST(SimStreams, OtherStreamsHaveRealisticRows) {
    tracker t;
    host h(t.get());
    ASSERT_TRUE(h.upgrade());
    framer::message r, row;
    struct example {
        uint32_t stream;
        uint32_t blob_column;
        size_t blob_size;
    };
    const example examples[] = {
        {1281, 5, 640 * 480},  // image: 8-bit VGA frame
        {1282, 5, 640 * 480},  // clean IR image
        {1288, 15, 640 * 480}, // image collection
        {6000, 1, 0},          // custom: some bytes
        {1284, 0, 0},          // presence
        {1287, 0, 0},          // digital sync port
    };
    for (const auto &e : examples) {
        ASSERT_TRUE(h.call(1220, subscribe(e.stream), r)) << e.stream;
        ASSERT_EQ(r.head.status, 0u) << e.stream;
        ASSERT_TRUE(h.wait_for([&](const framer::message &m) {
            return m.head.kind == sim::kind_stream && m.head.id == e.stream;
        }, row)) << e.stream;
        std::vector<column> cols;
        ASSERT_TRUE(read_row(row.payload, cols)) << e.stream;
        for (const auto &c : cols) {
            if (c.id == e.blob_column && e.blob_size) {
                EXPECT_EQ(c.blob.size(), e.blob_size) << e.stream;
            }
        }
        ASSERT_TRUE(h.call(1230, [&] { writer w; w.u32(e.stream); return w; }(), r));
    }
}

TEST(SimStreams, PauseStopsRowsAndUnsubscribeEndsThem) {
    tracker t;
    host h(t.get());
    ASSERT_TRUE(h.upgrade());
    framer::message r;
    ASSERT_TRUE(h.call(1220, subscribe(1280), r));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(h.call(3100, [] { writer w; w.u32(1); return w; }(), r));
    h.settle(50ms);
    h.take();
    std::this_thread::sleep_for(150ms);
    for (const auto &m : h.take()) EXPECT_NE(m.head.kind, sim::kind_stream);
    ASSERT_TRUE(h.call(3100, [] { writer w; w.u32(0); return w; }(), r));
    framer::message row;
    EXPECT_TRUE(h.wait_for([](const framer::message &m) { return m.head.kind == sim::kind_stream; }, row));
    ASSERT_TRUE(h.call(1230, [] { writer w; w.u32(1280); return w; }(), r));
    h.settle(50ms);
    h.take();
    std::this_thread::sleep_for(100ms);
    for (const auto &m : h.take()) EXPECT_NE(m.head.kind, sim::kind_stream);
}

TEST(SimStreams, SubscriptionsBelongToTheirConnection) {
    tracker t;
    host a(t.get()), b(t.get());
    ASSERT_TRUE(a.upgrade());
    ASSERT_TRUE(b.upgrade());
    framer::message r, row;
    ASSERT_TRUE(a.call(1220, subscribe(1280), r));
    ASSERT_TRUE(a.wait_for([](const framer::message &m) { return m.head.kind == sim::kind_stream; }, row));
    b.settle(50ms);
    for (const auto &m : b.take()) EXPECT_NE(m.head.kind, sim::kind_stream);
}

}  // namespace
