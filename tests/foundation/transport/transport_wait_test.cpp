// Signals and transport_wait: level-triggered wake-ups, ready order, argument errors, high descriptors.
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "tests/support/transport/test_peers.h"

using namespace transport_test;

// Helpers compiled as plain C report the records' sizes as a C compiler lays them out.
extern "C" size_t transport_header_c_client_size(void);
extern "C" size_t transport_header_c_signal_size(void);
extern "C" size_t transport_header_c_server_memory(int clients);
extern "C" int transport_header_c_signal_round(void);

namespace {

TEST(transport_header, plain_c_sees_the_same_records) {
    EXPECT_EQ(transport_header_c_client_size(), sizeof(transport_client_t));
    EXPECT_EQ(transport_header_c_signal_size(), sizeof(transport_signal_t));
    // The C side's memory size for three clients must match the C++ side's.
    EXPECT_EQ(transport_header_c_server_memory(3), transport_server_memory_size(3));
    EXPECT_EQ(transport_header_c_signal_round(), 0);
    // Callers of the client library reserve these sizes for a client and a signal.
    EXPECT_LE(sizeof(transport_client_t), 4376u);
    // 56 bytes with 8-byte pointers, 32 otherwise.
    EXPECT_LE(sizeof(transport_signal_t), sizeof(void *) == 8 ? 56u : 32u);
}

// Owns aligned storage of exactly sizeof(transport_signal_t), creates the signal there on
// construction and destroys it on destruction.
struct signal_box {
    alignas(8) uint8_t memory[sizeof(transport_signal_t)];
    transport_signal_t *signal = nullptr;
    signal_box() { EXPECT_EQ(transport_signal_create(&signal, memory, sizeof memory, no_logging()), TRANSPORT_ERROR_NO_ERROR); }
    ~signal_box() { transport_signal_destroy(signal); }
    transport_wait_object_t *wait_object() { return transport_signal_get_wait_object(signal); }
};

// Three raises on b: one wait reports index 1 and drains them all, so a zero-timeout wait right
// after it times out.
TEST(transport_signal, many_raises_wake_one_wait) {
    signal_box a, b;
    transport_wait_object_t *objects[] = {a.wait_object(), b.wait_object()};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(transport_signal_raise(b.signal), TRANSPORT_ERROR_NO_ERROR);
    int ready = -1;
    EXPECT_EQ(transport_wait(objects, 2, 1000000, &ready), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(transport_wait(objects, 2, 0, &ready), TRANSPORT_ERROR_TIMED_OUT);

    // Both raised: the first in array order is chosen and only it is drained.
    transport_signal_raise(a.signal);
    transport_signal_raise(b.signal);
    // A zero timeout still reports a signal that is already raised.
    EXPECT_EQ(transport_wait(objects, 2, 0, &ready), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(transport_wait(objects, 2, 0, &ready), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(ready, 1);
    // Without an index nothing is drained; a reset is.
    transport_signal_raise(a.signal);
    // With no ready index, the wait drains nothing, so a second wait finds a still raised; reset
    // clears it, and a second reset of a cleared signal also succeeds.
    EXPECT_EQ(transport_wait(objects, 1, 0, nullptr), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(transport_wait(objects, 1, 0, nullptr), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(transport_signal_reset(a.signal), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(transport_signal_reset(a.signal), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(transport_wait(objects, 1, 0, nullptr), TRANSPORT_ERROR_TIMED_OUT);
}

// Four threads raise 1000 times each while this thread runs 100 waits of up to 0.1 s; at least one
// wait must wake up.
TEST(transport_signal, raise_from_other_threads_wakes_the_waiter) {
    signal_box s;
    transport_wait_object_t *objects[] = {s.wait_object()};
    std::vector<std::thread> raisers;
    for (int t = 0; t < 4; ++t)
        raisers.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) transport_signal_raise(s.signal);
        });
    int wakes = 0;
    for (int i = 0; i < 100; ++i) {
        int ready = -1;
        if (transport_wait(objects, 1, 100000, &ready) == TRANSPORT_ERROR_NO_ERROR) ++wakes;
    }
    for (auto &t : raisers) t.join();
    EXPECT_GT(wakes, 0);
    // After the raisers have joined, a new raise is still seen.
    transport_signal_raise(s.signal);
    EXPECT_EQ(transport_wait(objects, 1, 0, nullptr), TRANSPORT_ERROR_NO_ERROR);
}

TEST(transport_signal, create_checks_arguments) {
    alignas(8) uint8_t memory[sizeof(transport_signal_t)];
    transport_signal_t *signal = nullptr;
    EXPECT_EQ(transport_signal_create(nullptr, memory, sizeof memory, no_logging()), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_signal_create(&signal, nullptr, sizeof memory, no_logging()), TRANSPORT_ERROR_INVALID_PARAMETER);
    // Memory one byte short of sizeof(transport_signal_t) is rejected.
    EXPECT_EQ(transport_signal_create(&signal, memory, sizeof memory - 1, no_logging()), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_signal_destroy(nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_signal_raise(nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_signal_reset(nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_signal_get_wait_object(nullptr), nullptr);
}

TEST(transport_wait, argument_errors) {
    signal_box s;
    transport_wait_object_t *objects[] = {s.wait_object()};
    EXPECT_EQ(transport_wait(nullptr, 1, 0, nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    // A count of zero gives INTERNAL, not INVALID_PARAMETER.
    EXPECT_EQ(transport_wait(objects, 0, 0, nullptr), TRANSPORT_ERROR_INTERNAL);
    // An unknown kind (7), a signal entry with no object, and a null entry are each rejected with
    // INVALID_PARAMETER.
    transport_wait_object_t bad_kind{7, s.signal}, no_object{TRANSPORT_WAIT_SIGNAL, nullptr};
    transport_wait_object_t *bad[] = {objects[0], &bad_kind};
    EXPECT_EQ(transport_wait(bad, 2, 0, nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    bad[1] = &no_object;
    EXPECT_EQ(transport_wait(bad, 2, 0, nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    bad[1] = nullptr;
    EXPECT_EQ(transport_wait(bad, 2, 0, nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    // A client without a socket adds nothing to wait on.
    alignas(8) static uint8_t memory[sizeof(transport_client_t)];
    transport_client_t *client = nullptr;
    const std::string url = "prp-internal://" + unique_name("gone");
    transport_client_create(&client, url.c_str(), TRANSPORT_MODE_PRP_COMMAND, 0, nullptr, nullptr, nullptr, nullptr,
                            memory, sizeof memory, no_logging());
    auto *closed = reinterpret_cast<transport_client_t *>(memory);
    transport_wait_object_t *only_closed[] = {transport_client_get_wait_object(closed)};
    // A list whose only object contributes no descriptor gives INTERNAL, the same as a count of
    // zero.
    EXPECT_EQ(transport_wait(only_closed, 1, 0, nullptr), TRANSPORT_ERROR_INTERNAL);
}

// A wait over more objects than transport_wait keeps on its stack, in the caller's entries: the
// same answers as the wait of its own (the ready one found and drained, or a time-out).
TEST(transport_wait, in_the_callers_entries) {
    std::vector<signal_box> signals(100);
    std::vector<transport_wait_object_t *> objects;
    for (signal_box &s : signals) objects.push_back(s.wait_object());
    // One pollfd per object, supplied by the caller for a list of 100 objects.
    std::vector<pollfd> entries(objects.size());
    const int count = int(objects.size());
    ASSERT_EQ(transport_signal_raise(signals[79].signal), TRANSPORT_ERROR_NO_ERROR);
    int ready = -1;
    EXPECT_EQ(transport_wait_with(objects.data(), count, 1000000, &ready, entries.data()), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(ready, 79);
    // The first wait drained signal 79, so the next one times out; null entries are rejected.
    EXPECT_EQ(transport_wait_with(objects.data(), count, 0, &ready, entries.data()), TRANSPORT_ERROR_TIMED_OUT);
    EXPECT_EQ(transport_wait_with(objects.data(), count, 0, &ready, nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
}

// poll has no 1024-descriptor ceiling: a signal whose pipe sits above it still works.
TEST(transport_wait, descriptors_above_1024) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // The soft limit is raised to 2048, capped at the hard limit, so 1100 more descriptors fit.
    if (limit.rlim_cur < 2048) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2048);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    std::vector<int> fillers;
    while (fillers.size() < 1100) fillers.push_back(dup(0));
    signal_box s;
    // Descriptors 0 through 1024 are in use by now, so the signal's pipe lands above 1024.
    ASSERT_GT(s.signal->read_fd, 1024);
    transport_wait_object_t *objects[] = {s.wait_object()};
    // Whether the raise comes before the wait starts or during it, the wait must report index 0.
    std::thread raiser([&] { transport_signal_raise(s.signal); });
    int ready = -1;
    EXPECT_EQ(transport_wait(objects, 1, 2000000, &ready), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(ready, 0);
    raiser.join();
    for (int fd : fillers) close(fd);
}

// Values 0 to 6 have names; any other value is printed as the hex of its 32 bits, so -1 shows as
// 0xffffffff.
TEST(transport_error, every_value_has_a_name) {
    const struct {
        int value;
        const char *name;
    } table[] = {
        {0, "TRANSPORT_ERROR_NO_ERROR"},
        {1, "TRANSPORT_ERROR_INTERNAL"},
        {2, "TRANSPORT_ERROR_TIMED_OUT"},
        {3, "TRANSPORT_ERROR_INVALID_PARAMETER"},
        {4, "TRANSPORT_ERROR_CONNECTION_FAILED"},
        {5, "TRANSPORT_ERROR_BUFFER_TOO_SMALL"},
        {6, "TRANSPORT_ERROR_OPERATION_ABORTED"},
        {7, "Undefined transport error (0x7)."},
        {0x7fffffff, "Undefined transport error (0x7fffffff)."},
        {-1, "Undefined transport error (0xffffffff)."},
    };
    for (const auto &row : table)
        EXPECT_STREQ(transport_error_name(static_cast<transport_error_t>(row.value)), row.name) << row.value;
}

} // namespace
