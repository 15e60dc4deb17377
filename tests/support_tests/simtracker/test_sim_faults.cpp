// Fault switches of the simulated tracker: each one does to the output what it says.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/support_tests/simtracker/sim_host.h"

using namespace simtest;
using sim::framer;
using sim::writer;

namespace {

constexpr uint32_t name_get = 1700;

// Sends a bare request of kind 'Q' with transaction tx and operation op. The fourth argument is
// zero and the payload is empty.
void request(host &h, uint32_t tx, uint32_t op) { h.send(sim::message('Q', tx, op, 0, {})); }

// Stores in m the first message whose transaction equals tx and returns false if none comes within
// wait. The long default keeps slow machines from failing cases that expect an answer. Cases that
// expect silence pass a short wait instead.
bool response_to(host &h, uint32_t tx, framer::message &m, std::chrono::milliseconds wait = 30000ms) {
    return h.wait_for([&](const framer::message &x) { return x.head.transaction == tx; }, m, wait);
}

// One table row: a label shown through SCOPED_TRACE, the fault installed on a fresh tracker, and
// the check that runs against that tracker and its host.
struct fault_case {
    const char *what;
    sim_fault_t fault;
    std::function<void(sim_tracker_t *, host &)> check;
};

TEST(SimFaults, EachSwitchDoesWhatItSays) {
    const fault_case cases[] = {
        {"delay lets a later answer overtake",
         {SIM_FAULT_DELAY, name_get, 0, 0, 1, 1500000},
         [](sim_tracker_t *, host &h) {
             // The clock starts before either request goes out, so the elapsed time covers the
             // whole hold, whose length is the fault's last value, 1500000.
             auto start = std::chrono::steady_clock::now();
             request(h, 1, name_get);
             request(h, 2, 1610);
             framer::message m;
             // Transaction 2 uses another operation that the fault does not select, so it is
             // answered at once. The empty take() just after shows that the answer to 1 is still
             // being held.
             ASSERT_TRUE(response_to(h, 2, m));
             EXPECT_TRUE(h.take().empty()) << "the delayed answer came early";
             ASSERT_TRUE(response_to(h, 1, m, 30000ms)); // 1.5 s late, however loaded the machine
             // The bound is 1400 ms rather than the full 1.5 s, which leaves 100 ms of tolerance
             // for clock granularity.
             EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
         }},
        {"refuse with any status",
         {SIM_FAULT_REFUSE, name_get, 0, 0, 1, 0x20000516},
         [](sim_tracker_t *, host &h) {
             request(h, 1, name_get);
             framer::message m;
             ASSERT_TRUE(response_to(h, 1, m));
             // The fault's last value comes back verbatim as the status, and no payload follows
             // it.
             EXPECT_EQ(m.head.status, 0x20000516u);
             EXPECT_EQ(m.head.payload_length, 0u);
         }},
        {"drop once, then answer again",
         {SIM_FAULT_DROP, name_get, 0, 0, 1, 0},
         [](sim_tracker_t *t, host &h) {
             request(h, 1, name_get);
             framer::message m;
             // With the fault count of 1, this answer is lost. The request count below shows that
             // the tracker still received the request, and the second request shows that the fault
             // fires only once.
             EXPECT_FALSE(response_to(h, 1, m, 200ms));
             EXPECT_EQ(sim_tracker_request_count(t, name_get), 1u);
             request(h, 2, name_get);
             EXPECT_TRUE(response_to(h, 2, m));
         }},
        {"wrong transaction id",
         {SIM_FAULT_WRONG_TRANSACTION, name_get, 0, 0, 1, 1000},
         [](sim_tracker_t *, host &h) {
             request(h, 1, name_get);
             framer::message m;
             // The request carried transaction 1 and the fault value is 1000, yet the answer is
             // found under 1001 and keeps the requested id.
             ASSERT_TRUE(response_to(h, 1001, m));
             EXPECT_EQ(m.head.id, name_get);
         }},
        {"malformed prefix",
         {SIM_FAULT_MALFORMED, name_get, 0, 0, 1, SIM_MALFORMED_PREFIX},
         [](sim_tracker_t *, host &h) {
             request(h, 1, name_get);
             framer::message m;
             ASSERT_TRUE(response_to(h, 1, m));
             // The framer flags the bad prefix but still yields a message that the test can
             // inspect.
             EXPECT_TRUE(m.bad_prefix);
         }},
        {"malformed field tag",
         {SIM_FAULT_MALFORMED, name_get, 0, 0, 1, SIM_MALFORMED_FIELD_TAG},
         [](sim_tracker_t *, host &h) {
             request(h, 1, name_get);
             framer::message m;
             ASSERT_TRUE(response_to(h, 1, m));
             // Checking for a non-empty payload first keeps payload[0] in bounds.
             ASSERT_FALSE(m.payload.empty());
             EXPECT_EQ(m.payload[0], 0x63);
         }},
        {"malformed kind letter",
         {SIM_FAULT_MALFORMED, name_get, 0, 0, 1, SIM_MALFORMED_KIND},
         [](sim_tracker_t *, host &h) {
             request(h, 1, name_get);
             framer::message m;
             ASSERT_TRUE(response_to(h, 1, m));
             EXPECT_EQ(m.head.kind, uint32_t('X'));
         }},
        {"malformed: last field ends early",
         {SIM_FAULT_MALFORMED, name_get, 0, 0, 1, SIM_MALFORMED_SHORT_FIELD},
         [](sim_tracker_t *, host &h) {
             request(h, 1, name_get);
             // The second request is queued before the first answer is read. Its answer then shows
             // whether a damaged field also throws the framer off the next header.
             request(h, 2, name_get);
             framer::message m;
             ASSERT_TRUE(response_to(h, 1, m));
             sim::reader r(m.payload);
             std::string name;
             // The string read fails because the last field claims more bytes than the payload
             // holds.
             EXPECT_FALSE(r.string(name));
             EXPECT_TRUE(response_to(h, 2, m)) << "framing stays in step";
         }},
        {"truncated output",
         {SIM_FAULT_TRUNCATE, name_get, 0, 0, 1, 3},
         [](sim_tracker_t *, host &h) {
             request(h, 1, name_get);
             // What a truncated answer must bring arrives first, however long the machine holds
             // the tracker; the quiet after it shows that nothing more came.
             ASSERT_TRUE(h.wait_raw(24u));
             // The first 24 raw bytes hold the header, and the fault value 3 is the number of
             // bytes cut. For example, payload_length 40 gives 24 + 40 - 3 = 61 bytes.
             const size_t expected = 24u + sim::read_header(h.raw().data()).payload_length - 3;
             ASSERT_TRUE(h.wait_raw(expected));
             // The quiet period lets any stray extra bytes arrive before the size is compared.
             h.settle(100ms);
             auto raw = h.raw();
             EXPECT_EQ(raw.size(), expected);
             // No whole message is framed, because the framer is still waiting for the 3 missing
             // bytes.
             EXPECT_TRUE(h.take().empty());
         }},
        {"split into single bytes",
         {SIM_FAULT_SPLIT, name_get, 0, 0, 1, 1},
         [](sim_tracker_t *, host &h) {
             request(h, 1, name_get);
             framer::message m;
             ASSERT_TRUE(response_to(h, 1, m));
             auto sizes = h.chunk_sizes();
             // A split value of 1 makes every write a single byte, so the number of chunks equals
             // the number of raw bytes.
             EXPECT_EQ(sizes.size(), h.raw().size());
             for (size_t s : sizes) EXPECT_EQ(s, 1u);
         }},
        {"split at arbitrary points",
         {SIM_FAULT_SPLIT, name_get, 0, 0, 1, 0},
         [](sim_tracker_t *, host &h) {
             request(h, 1, name_get);
             framer::message m;
             ASSERT_TRUE(response_to(h, 1, m));
             // A split value of 0 lets chunk sizes vary, so the test only requires that the answer
             // is not delivered in one piece.
             EXPECT_GT(h.chunk_sizes().size(), 1u);
         }},
        {"coalesced with the next message",
         {SIM_FAULT_COALESCE, name_get, 0, 0, 1, 2000000},
         [](sim_tracker_t *, host &h) {
             request(h, 1, name_get);
             // The hold time here is 2000000, far longer than this 50 ms pause, so nothing must
             // have gone out yet.
             std::this_thread::sleep_for(50ms);
             EXPECT_TRUE(h.raw().empty());
             request(h, 2, 1610);
             framer::message m;
             ASSERT_TRUE(response_to(h, 2, m));
             ASSERT_TRUE(response_to(h, 1, m));
             // The answer to 2 releases the held answer, and both leave in a single write.
             EXPECT_EQ(h.chunk_sizes().size(), 1u);
         }},
        {"coalesced message goes out alone after its hold time",
         {SIM_FAULT_COALESCE, name_get, 0, 0, 1, 100000},
         [](sim_tracker_t *, host &h) {
             // A hold of 100000 with no following message still lets the answer go out alone, well
             // within the default wait.
             request(h, 1, name_get);
             framer::message m;
             EXPECT_TRUE(response_to(h, 1, m));
         }},
        {"close instead of answering",
         {SIM_FAULT_CLOSE, name_get, 0, 0, 1, 0},
         [](sim_tracker_t *t, host &h) {
             request(h, 1, name_get);
             EXPECT_TRUE(h.wait_closed());
             EXPECT_TRUE(h.take().empty());
             // The closed connection's id is gone, yet the tracker itself stays plugged.
             EXPECT_EQ(sim_tracker_input(t, h.id, "x", 1), SIM_ERROR_NOT_FOUND);
             EXPECT_EQ(sim_tracker_is_plugged(t), 1);
         }},
        {"unplug instead of answering",
         {SIM_FAULT_UNPLUG, name_get, 0, 0, 1, 0},
         [](sim_tracker_t *t, host &h) {
             request(h, 1, name_get);
             EXPECT_TRUE(h.wait_closed());
             EXPECT_EQ(sim_tracker_is_plugged(t), 0);
             uint32_t id;
             // Opening a connection is refused while the tracker is unplugged. replug() then lets
             // a fresh host open and upgrade.
             EXPECT_EQ(sim_tracker_open(t, [](void *, sim_output_kind_t, const uint8_t *, size_t) {},
                                        nullptr, &id),
                       SIM_ERROR_UNPLUGGED);
             EXPECT_EQ(sim_tracker_replug(t), SIM_ERROR_NONE);
             host again(t);
             EXPECT_TRUE(again.opened);
             EXPECT_TRUE(again.upgrade());
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own tracker with require_upgrade set to 0, so the case can send
        // name_get without calling upgrade() first.
        tracker t([](sim_profile_t &p) { p.require_upgrade = 0; });
        ASSERT_TRUE(t.ok);
        host h(t.get());
        // The fault goes in after the host is open. No fault id is needed, since a case never
        // removes its fault.
        ASSERT_EQ(sim_tracker_add_fault(t.get(), &c.fault, nullptr), SIM_ERROR_NONE);
        c.check(t.get(), h);
    }
}

TEST(SimFaults, FaultsSelectConnectionAndMessageClass) {
    tracker t;
    host a(t.get()), b(t.get());
    ASSERT_TRUE(a.upgrade());
    ASSERT_TRUE(b.upgrade());
    // Only connection a loses its gaze rows; b's answers and rows are untouched.
    sim_fault_t drop_rows{SIM_FAULT_DROP, 1280, a.id, SIM_MESSAGE_STREAM, 0, 0};
    uint32_t fault;
    ASSERT_EQ(sim_tracker_add_fault(t.get(), &drop_rows, &fault), SIM_ERROR_NONE);
    writer sub;
    // The subscription payload is stream id 1280 followed by an empty vector. It is sent as
    // operation 1220 on both connections.
    sub.u32(1280);
    sub.u32_vec({});
    framer::message r;
    ASSERT_TRUE(a.call(1220, sub, r));
    ASSERT_TRUE(b.call(1220, sub, r));
    EXPECT_TRUE(b.wait_for([](const framer::message &m) { return m.head.kind == sim::kind_stream; }, r));
    a.settle(50ms);
    // After settling, anything a received must be a non-stream message.
    for (const auto &m : a.take()) EXPECT_NE(m.head.kind, sim::kind_stream);
    // Removing the fault brings a's rows back.
    ASSERT_EQ(sim_tracker_remove_fault(t.get(), fault), SIM_ERROR_NONE);
    // Removing an already removed fault id reports not found.
    EXPECT_EQ(sim_tracker_remove_fault(t.get(), fault), SIM_ERROR_NOT_FOUND);
    EXPECT_TRUE(a.wait_for([](const framer::message &m) { return m.head.kind == sim::kind_stream; }, r));
    // A notification fault leaves responses alone.
    sim_fault_t refuse_notes{SIM_FAULT_DROP, 0, 0, SIM_MESSAGE_NOTIFICATION, 0, 0};
    ASSERT_EQ(sim_tracker_add_fault(t.get(), &refuse_notes, nullptr), SIM_ERROR_NONE);
    ASSERT_TRUE(a.call(1010, r));
    EXPECT_EQ(r.head.status, 0u);
    // The response to 1010 still arrives with status 0, while no message with id 1040 shows up
    // within 200 ms.
    EXPECT_FALSE(a.wait_for([](const framer::message &m) { return m.head.id == 1040; }, r, 200ms));
    sim_tracker_clear_faults(t.get());
    ASSERT_TRUE(a.call(1020, r));
    // After clear_faults, operation 1020 is followed by a message with id 1050.
    EXPECT_TRUE(a.wait_for([](const framer::message &m) { return m.head.id == 1050; }, r));
}

TEST(SimFaults, UnplugClosesEveryConnectionAndReportsIt) {
    tracker t;
    host a(t.get()), b(t.get());
    ASSERT_EQ(sim_tracker_unplug(t.get()), SIM_ERROR_NONE);
    EXPECT_TRUE(a.wait_closed());
    EXPECT_TRUE(b.wait_closed());
    // A second unplug while already unplugged is rejected, and replug restores service for a new
    // host.
    EXPECT_EQ(sim_tracker_unplug(t.get()), SIM_ERROR_UNPLUGGED);
    EXPECT_EQ(sim_tracker_replug(t.get()), SIM_ERROR_NONE);
    host c(t.get());
    EXPECT_TRUE(c.upgrade());
}

TEST(SimFaults, EventCallbackHearsUnplugAndReplug) {
    sim_profile_t p;
    sim_profile_default(&p, SIM_FORM_SCREEN_BASED);
    // Storage is counted in max_align_t units plus one, so it holds at least sim_tracker_size()
    // bytes with the strictest alignment. For example, 100 bytes with 16-byte units gives 7 units,
    // which is 112 bytes.
    std::vector<std::max_align_t> block(sim_tracker_size() / sizeof(std::max_align_t) + 1);
    struct seen {
        std::mutex m;
        std::condition_variable cv;
        std::vector<sim_event_t> events;
    } s;
    // Events are recorded under the mutex and announced through the condition variable, so the
    // wait below sees them even if they are delivered from another thread.
    auto on_event = [](void *user, sim_event_t e) {
        auto *x = static_cast<seen *>(user);
        std::lock_guard lk(x->m);
        x->events.push_back(e);
        x->cv.notify_all();
    };
    sim_tracker_t *t;
    ASSERT_EQ(sim_tracker_create(block.data(), sim_tracker_size(), &p, on_event, &s, &t), SIM_ERROR_NONE);
    sim_tracker_unplug(t);
    sim_tracker_replug(t);
    {
        std::unique_lock lk(s.m);
        // The wait allows up to 2 s for exactly two events, then checks their order.
        ASSERT_TRUE(s.cv.wait_for(lk, 2s, [&] { return s.events.size() == 2; }));
        EXPECT_EQ(s.events[0], SIM_EVENT_UNPLUGGED);
        EXPECT_EQ(s.events[1], SIM_EVENT_REPLUGGED);
    }
    // A tracker created by hand has no wrapper, so it has to be destroyed explicitly.
    sim_tracker_destroy(t);
}

TEST(SimFaults, CloseWaitsForARunningCallback) {
    tracker t;
    struct slow {
        std::atomic<bool> inside{false};
        std::atomic<bool> after_close{false};
        std::atomic<bool> closed{false};
    } s;
    // The callback stays inside for 100 ms. If it starts after closed is set, it records that in
    // after_close.
    auto output = [](void *user, sim_output_kind_t, const uint8_t *, size_t) {
        auto *x = static_cast<slow *>(user);
        if (x->closed) x->after_close = true;
        x->inside = true;
        std::this_thread::sleep_for(100ms);
        x->inside = false;
    };
    uint32_t id;
    ASSERT_EQ(sim_tracker_open(t.get(), output, &s, &id), SIM_ERROR_NONE);
    auto req = sim::message('Q', 1, 1000, 0, {});
    sim_tracker_input(t.get(), id, req.data(), req.size());
    while (!s.inside) std::this_thread::yield();
    ASSERT_EQ(sim_tracker_close(t.get(), id), SIM_ERROR_NONE);
    // A false inside flag means that close() returned only after the callback had left.
    EXPECT_FALSE(s.inside);
    s.closed = true;
    // The 50 ms window gives any callback that would start after close a chance to run.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(s.after_close);
}

}  // namespace
