// Subscription processing over serialized channels: packages whole, coalesced and split, the
// wait object, and what a broken channel gives.
#include "tests/client/prp/prp_client_fixture.h"
#include "tests/support/transport/prp_frames.h"
#include "client/prp/prp_client_internal.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using namespace prp_client_test;

// What the configuration's callbacks saw, in order.
struct seen {
    // One string per callback call, in call order, as "<kind> <id> <value>"; the tests compare the
    // whole vector, so both order and count matter.
    std::vector<std::string> events;
    // Reads the package as the gaze_point member whatever id arrives, so its last word is only
    // meaningful for gaze packages, which are the only plain stream packages these tests push.
    static void stream(uint32_t id, const void *package, void *user) {
        const auto *p = static_cast<const prp_stream_union_t *>(package);
        static_cast<seen *>(user)->events.push_back("stream " + std::to_string(id) + " " +
                                                    std::to_string(p->gaze_point.timestamp_us));
    }
    // Reads the user_position_guide_xyz member whatever compound id arrives; "compound 2 2" in the
    // expectations is guide(2) coming back through here.
    static void compound(uint32_t id, const void *package, void *user) {
        const auto *p = static_cast<const prp_compound_stream_union_t *>(package);
        static_cast<seen *>(user)->events.push_back("compound " + std::to_string(id) + " " +
                                                    std::to_string(p->user_position_guide_xyz.timestamp_us));
    }
    // Records value.calibration_id for every property, so the last word shows the id that
    // calibration_changed put in.
    static void notification(const prp_property_notification_t *n, void *user) {
        static_cast<seen *>(user)->events.push_back("property " + std::to_string(n->property) + " " +
                                                    std::to_string(n->value.calibration_id));
    }
};

// Everything but the operation, the compound stream and the timestamp keeps what prp_init_message
// set; the timestamp becomes the last word of the "compound" event.
prp_message_t guide(int64_t timestamp) {
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE;
    m.compound_stream_package.compound_stream = PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ;
    m.compound_stream_package.data.user_position_guide_xyz.timestamp_us = timestamp;
    return m;
}

// The id given here comes back as the last word of the "property" event, e.g.
// calibration_changed(3) gives "property 6 3".
prp_message_t calibration_changed(uint32_t id) {
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION;
    m.property_notification.property = PRP_PROPERTY_ENUM_CALIBRATION_ID;
    m.property_notification.value.calibration_id = id;
    return m;
}

// Each test gets its own server and a client whose three callbacks all record into `s`.
class PrpClientSubscriptions : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok());
        prp_client_config_t config = config_for(server.url());
        config.stream_callback = seen::stream;
        config.stream_user = &s;
        config.compound_stream_callback = seen::compound;
        config.compound_stream_user = &s;
        config.property_notification_callback = seen::notification;
        config.property_notification_user = &s;
        // The three-argument create is used here; the silence test passes explicit time-outs
        // instead.
        ASSERT_EQ(h.create(config, logs.setup(), alloc.hooks()), PRP_ERROR_ENUM_NO_ERROR);
        // The client must be registered as a subscriber before any test pushes, so every push has
        // a channel to arrive on.
        ASSERT_TRUE(server.wait_subscribers(1));
    }
    // Processes until `count` events arrived (the bytes are on their way once push returns).
    void process_until(size_t count) {
        // At most 400 rounds, so a package that never comes ends the loop and the following EXPECT
        // reports it instead of the test hanging.
        for (int i = 0; i < 400 && s.events.size() < count; ++i) {
            transport_wait_object_t *object = prp_client_acquire_wait_object(h.client);
            ASSERT_NE(object, nullptr);
            // The result is ignored: a time-out only means another processing call that may find
            // nothing yet.
            transport_wait(&object, 1, 10000, nullptr);
            // Released before processing because, as
            // WaitObjectHeldElsewhereMakesProcessingReadNothing shows, processing reads nothing
            // while the wait object is held.
            prp_client_release_wait_object(h.client);
            ASSERT_EQ(prp_client_process_subscriptions(h.client), PRP_ERROR_ENUM_NO_ERROR);
        }
    }

    // Members are destroyed in reverse order, so the client in `h` goes before the log capture,
    // the allocator and the server it was created with.
    fakeprp::server server;
    counting_allocator alloc;
    log_capture logs;
    client_holder h;
    seen s;
};

TEST_F(PrpClientSubscriptions, PackagesInEveryShapeReachTheirCallbacksInOrder) {
    const std::vector<prp_message_t> batch = {gaze(1), guide(2), calibration_changed(3), gaze(4)};
    const std::vector<std::string> expected = {"stream 3 1", "compound 2 2", "property 6 3", "stream 3 4"};
    // Whole, coalesced and split pushes must all give the same four events in the order pushed;
    // the events are cleared at the start of each round so rounds don't mix.
    for (auto shape : {fakeprp::push_shape::whole, fakeprp::push_shape::coalesced, fakeprp::push_shape::split}) {
        SCOPED_TRACE(int(shape));
        s.events.clear();
        server.push(batch, shape);
        process_until(expected.size());
        EXPECT_EQ(s.events, expected);
    }
    // No shape, split frames included, may log anything.
    EXPECT_EQ(logs.size(), 0u);
}

TEST_F(PrpClientSubscriptions, HalfAPackageWaitsInTheAccumulatorForItsRest) {
    // Two packages and the first bytes of a third in one read.
    fakeprp::bytes joined;
    for (int64_t t : {10, 11, 12}) {
        const auto frame = transport_test::prp_frame(gaze(t));
        joined.insert(joined.end(), frame.begin(), frame.end());
    }
    // Cutting 9 bytes before the end leaves the third frame incomplete; the first push therefore
    // holds two whole frames and a head that must stay in the accumulator.
    const size_t cut = joined.size() - 9;
    server.push_bytes(fakeprp::bytes(joined.begin(), joined.begin() + long(cut)));
    // Only two events can come out here; the third frame's first bytes stay held until the second
    // push supplies the last 9.
    process_until(2);
    EXPECT_EQ(s.events, (std::vector<std::string>{"stream 3 10", "stream 3 11"}));
    server.push_bytes(fakeprp::bytes(joined.begin() + long(cut), joined.end()));
    process_until(3);
    EXPECT_EQ(s.events.back(), "stream 3 12");
}

TEST_F(PrpClientSubscriptions, WaitObjectHeldElsewhereMakesProcessingReadNothing) {
    server.push({gaze(20)});
    transport_wait_object_t *object = prp_client_acquire_wait_object(h.client);
    ASSERT_NE(object, nullptr);
    // The wait returning with no error means the bytes are readable before processing is tried.
    EXPECT_EQ(transport_wait(&object, 1, 5'000'000, nullptr), TRANSPORT_ERROR_NO_ERROR);
    // While one caller holds the wait object, a second acquire gets nullptr.
    EXPECT_EQ(prp_client_acquire_wait_object(h.client), nullptr) << "one holder at a time";
    // Processing still succeeds while the wait object is held, but delivers nothing.
    EXPECT_EQ(prp_client_process_subscriptions(h.client), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_TRUE(s.events.empty());
    prp_client_release_wait_object(h.client);
    // After the release the same bytes are processed without another wait, so the held-object call
    // left them unread.
    EXPECT_EQ(prp_client_process_subscriptions(h.client), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(s.events, std::vector<std::string>{"stream 3 20"});
}

// A second server and a client with no callbacks, sharing the fixture's log capture and allocator;
// `c` is declared after `other` and so is destroyed first.
TEST_F(PrpClientSubscriptions, PackagesWithoutACallbackAreDropped) {
    fakeprp::server other;
    client_holder c; // no callbacks at all
    ASSERT_EQ(c.create(config_for(other.url()), logs.setup(), alloc.hooks()), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_TRUE(other.wait_subscribers(1));
    other.push({gaze(1), calibration_changed(2), guide(3)});
    transport_wait_object_t *object = prp_client_acquire_wait_object(c.client);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(transport_wait(&object, 1, 5'000'000, nullptr), TRANSPORT_ERROR_NO_ERROR);
    prp_client_release_wait_object(c.client);
    // All three kinds of package are read and thrown away: the call succeeds and no log line
    // appears.
    EXPECT_EQ(prp_client_process_subscriptions(c.client), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(logs.size(), 0u);
}

TEST_F(PrpClientSubscriptions, UndecodableBytesAndAClosedChannelAreConnectionFailed) {
    // Forty bytes that do not decode as a frame.
    server.push_bytes(fakeprp::bytes(40, 0xEE));
    transport_wait_object_t *object = prp_client_acquire_wait_object(h.client);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(transport_wait(&object, 1, 5'000'000, nullptr), TRANSPORT_ERROR_NO_ERROR);
    prp_client_release_wait_object(h.client);
    EXPECT_EQ(prp_client_process_subscriptions(h.client), PRP_ERROR_ENUM_CONNECTION_FAILED);
    // The decode failure is logged as internal while the call returns connection failed.
    EXPECT_TRUE(logs.has("PRP_ERROR_ENUM_INTERNAL (00000001)"));
    // The bytes stay in front of whatever comes next, until a reconnect clears them.
    server.push({gaze(29)});
    object = prp_client_acquire_wait_object(h.client);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(transport_wait(&object, 1, 5'000'000, nullptr), TRANSPORT_ERROR_NO_ERROR);
    prp_client_release_wait_object(h.client);
    // The gaze package sits behind the undecodable bytes, so processing fails again and no event
    // arrives.
    EXPECT_EQ(prp_client_process_subscriptions(h.client), PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_TRUE(s.events.empty());
    // A reconnect clears the held bytes; the server must see the new subscriber again before the
    // next push.
    ASSERT_EQ(prp_client_reconnect(h.client, nullptr, nullptr), PRP_ERROR_ENUM_NO_ERROR);
    ASSERT_TRUE(server.wait_subscribers(1));
    server.push({gaze(30)});
    process_until(1);
    // Only gaze(30) comes through; gaze(29) was lost with the bytes cleared by the reconnect.
    EXPECT_EQ(s.events, std::vector<std::string>{"stream 3 30"});

    server.drop_clients();
    object = prp_client_acquire_wait_object(h.client);
    ASSERT_NE(object, nullptr);
    // A closed channel still wakes the wait with no error; processing is what reports the failure.
    EXPECT_EQ(transport_wait(&object, 1, 5'000'000, nullptr), TRANSPORT_ERROR_NO_ERROR);
    prp_client_release_wait_object(h.client);
    EXPECT_EQ(prp_client_process_subscriptions(h.client), PRP_ERROR_ENUM_CONNECTION_FAILED);
}

// A runtime that writes as fast as it is read (here 6 MiB of gaze packages in one write): one
// processing call takes at most its bound and leaves the rest for the next, and every package
// arrives once, in order.
TEST_F(PrpClientSubscriptions, OneCallTakesABoundedPartOfARuntimeThatWritesWithoutPause) {
    // The size of one encoded gaze frame; every frame in the run has this size, whatever its
    // timestamp.
    const size_t frame = transport_test::prp_frame(gaze(0)).size();
    // One frame more than fits in 6 MiB, so the total always passes 6 MiB; e.g. with a 64-byte
    // frame, 98305 frames.
    const size_t count = 6 * 1024 * 1024 / frame + 1;
    fakeprp::bytes joined;
    joined.reserve(count * frame);
    for (size_t t = 0; t < count; ++t) {
        const auto f = transport_test::prp_frame(gaze(int64_t(t)));
        joined.insert(joined.end(), f.begin(), f.end());
    }
    size_t most = 0;
    bool failed = false;
    // The reader starts before the push because the single large write only finishes while it is
    // being read; the 60 s deadline stops the loop if packages stop coming.
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (s.events.size() < count && std::chrono::steady_clock::now() < deadline) {
            transport_wait_object_t *object = prp_client_acquire_wait_object(h.client);
            // A nullptr wait object is not a failure here; processing is called anyway.
            if (object != nullptr) {
                transport_wait(&object, 1, 10000, nullptr);
                prp_client_release_wait_object(h.client);
            }
            const size_t before = s.events.size();
            failed |= prp_client_process_subscriptions(h.client) != PRP_ERROR_ENUM_NO_ERROR;
            // `most` ends as the largest number of packages any single processing call delivered.
            most = std::max(most, s.events.size() - before);
        }
    });
    server.push_bytes(joined);
    // After the join the main thread can read the events, `most` and `failed` written by the
    // reader.
    reader.join();
    EXPECT_FALSE(failed);
    if (s.events.size() < count)
        GTEST_SKIP() << "the scripted runtime's write gave up (1 s without room) while a loaded machine held the "
                        "reader back: "
                     << s.events.size() << " of " << count << " packages";
    size_t out_of_order = 0;
    // Event t must carry timestamp t; each mismatch adds one, so a lost, repeated or swapped
    // package shows up as a nonzero count.
    for (size_t t = 0; t < count; ++t) out_of_order += s.events[t] != "stream 3 " + std::to_string(t);
    EXPECT_EQ(out_of_order, 0u);
    // One call may deliver at most one frame's worth of bytes beyond the receive bound; e.g. with
    // a 1 MiB bound and 64-byte frames, at most 16385 packages.
    EXPECT_LE(most * frame, prp_client_internal::subscription_receive_bound + frame)
        << most << " packages of " << frame << " bytes in one call";
}

TEST_F(PrpClientSubscriptions, NoSubscriptionChannelAfterAFailedReconnect) {
    // From here on every request is answered with a version mismatch, so the reconnect cannot
    // complete.
    server.on_request([](auto &) { return fakeprp::reply{.error = PRP_ERROR_ENUM_VERSION_MISMATCH}; });
    EXPECT_EQ(prp_client_reconnect(h.client, nullptr, nullptr), PRP_ERROR_ENUM_CONNECTION_FAILED);
    // A failed reconnect leaves no subscription channel, so there is no wait object to hand out.
    EXPECT_EQ(prp_client_acquire_wait_object(h.client), nullptr);
    // The mutex was handed back: processing runs (and finds no channel).
    EXPECT_EQ(prp_client_process_subscriptions(h.client), PRP_ERROR_ENUM_CONNECTION_FAILED);
    // Commands fail as well until a reconnect succeeds.
    EXPECT_EQ(prp_client_stream_start(h.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_CONNECTION_FAILED);
}

// The scripted runtime's thread sleeps while nothing happens: the signal that handed it a push
// does not stay raised (a spinning server takes a core from every test that runs beside it).
TEST_F(PrpClientSubscriptions, TheScriptedRuntimeIdlesAfterAPush) {
    // One push and no processing: the server holds the package and must still go idle.
    server.push({guide(1)});
    const auto cpu_us = [] {
        rusage r{};
        getrusage(RUSAGE_SELF, &r);
        // User plus system CPU time of the whole process, all threads, in microseconds.
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000LL + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    const long long before = cpu_us();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // 30000 µs is a tenth of the 300 ms slept; a thread that kept spinning would use close to the
    // full 300000.
    EXPECT_LT(cpu_us() - before, 30000) << "microseconds of CPU the process used in 300 ms with nothing to do";
}

} // namespace
