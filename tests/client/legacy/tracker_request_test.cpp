// The request cycle: status words, answers with other ids, rows and notifications arriving while
// a request waits, large answers, lost connections, and the owner's read path.
#include <optional>
#include <thread>

#include "tests/client/legacy/tracker_fixture.h"
#include "tests/support/common/deadlock.h"
#include "tests/support/common/wait.h"

namespace legacy_test {
namespace {

class request_test : public tracker_fixture {
protected:
    void SetUp() override {
        tracker_fixture::SetUp();
        ASSERT_EQ(create(), TRACKER_ERROR_NO_ERROR);
    }
    uint32_t next_tid() const { return tracker->request_id + 1; }
};

TEST_F(request_test, StatusWordsMapToTrackerErrors) {
    const struct {
        uint32_t status;
        tracker_error_t expected;
    } table[] = {
        {0x20000402, TRACKER_ERROR_INTERNAL},           {0x2000040A, TRACKER_ERROR_INTERNAL},
        {0x20000500, TRACKER_ERROR_NOT_SUPPORTED},      {0x20000501, TRACKER_ERROR_NOT_SUPPORTED},
        {0x20000502, TRACKER_ERROR_OPERATION_FAILED},   {0x20000503, TRACKER_ERROR_INTERNAL},
        {0x20000504, TRACKER_ERROR_NOT_SUPPORTED},      {0x20000505, TRACKER_ERROR_INTERNAL},
        {0x20000506, TRACKER_ERROR_NOT_SUPPORTED},      {0x20000507, TRACKER_ERROR_INTERNAL},
        {0x20000508, TRACKER_ERROR_BAD_STATE},          {0x20000509, TRACKER_ERROR_INVALID_PARAMETER},
        {0x20000510, TRACKER_ERROR_INTERNAL},           {0x20000515, TRACKER_ERROR_INTERNAL},
        {0x20000516, TRACKER_ERROR_TOO_MANY_SUBSCRIBERS},
    };
    for (const auto &row : table) {
        fault(SIM_FAULT_REFUSE, 1700, 1, row.status);
        EXPECT_EQ(name_request(tracker), row.expected) << std::hex << row.status;
    }
    // Each refusal ended its own request: the next one is answered normally, on the same link.
    EXPECT_EQ(name_request(tracker), TRACKER_ERROR_NO_ERROR);
    ASSERT_EQ(tracker->response.message.field_count, 1u);
    EXPECT_STREQ(tracker->response.message.fields[0].value.text, profile.name);
}

TEST_F(request_test, AnAnswerWithTheOldIdBeforeTheOwnOneIsIgnored) {
    sim::writer w;
    w.string("stale-or-not");
    ASSERT_EQ(sim_tracker_set_answer(sim, 1700, 0, w.bytes.data(), w.bytes.size(), SIM_ANSWER_OLD_TID_FIRST, 1),
              SIM_ERROR_NONE);
    const uint32_t tid = next_tid();
    ASSERT_EQ(name_request(tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker->response.message.transaction_id, tid);
}

TEST_F(request_test, ALateAnswerToAnAbandonedRequestDoesNotAnswerTheNextOne) {
    tracker->request_timeout_us = 200000;
    fault(SIM_FAULT_DELAY, 1700, 1, 400000);
    EXPECT_EQ(name_request(tracker), TRACKER_ERROR_FIRMWARE_NO_RESPONSE);
    // The late answer lands while the next request waits; the next one takes only its own.
    fault(SIM_FAULT_DELAY, 1700, 1, 400000);
    tracker->request_timeout_us = 3000000;
    const uint32_t tid = next_tid();
    EXPECT_EQ(name_request(tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker->response.message.transaction_id, tid);
}

TEST_F(request_test, OnlyAnAnswerIsTakenForTheRequest) {
    // A row of a kind that is not routed, and a notification nobody is told of, both carrying
    // the awaited id, come in one write before the answer.
    const uint32_t tid = next_tid();
    auto row = wire_message('S', tid, 1283);
    auto note = wire_message('N', tid, 9999);
    row.insert(row.end(), note.begin(), note.end());
    ASSERT_EQ(sim_tracker_inject(sim, 0, row.data(), row.size(), 1), SIM_ERROR_NONE);
    ASSERT_EQ(name_request(tracker), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(tracker->response.message.kind, uint32_t(ZVP_PACKET_RESPONSE));
    ASSERT_EQ(tracker->response.message.field_count, 1u);
    EXPECT_STREQ(tracker->response.message.fields[0].value.text, profile.name);
}

TEST_F(request_test, RowForAnEmptySlotEndsTheWaitUnlessTheAnswerCameWithIt) {
    const auto row = gaze_row(0, 1234); // no receiver is set for gaze

    // With the answer, in one write: the answer's status wins.
    ASSERT_EQ(sim_tracker_inject(sim, 0, row.data(), row.size(), 1), SIM_ERROR_NONE);
    EXPECT_EQ(name_request(tracker), TRACKER_ERROR_NO_ERROR);

    // Alone, ahead of a slow answer: the wait ends with the row's failure.
    fault(SIM_FAULT_DELAY, 1700, 1, 300000);
    ASSERT_EQ(sim_tracker_inject(sim, 0, row.data(), row.size(), 0), SIM_ERROR_NONE);
    EXPECT_EQ(name_request(tracker), TRACKER_ERROR_OPERATION_FAILED);
}

TEST_F(request_test, TrackerClosingMidRequestFailsTheRequestAndTheReadPath) {
    fault(SIM_FAULT_CLOSE, 1700, 1);
    EXPECT_EQ(name_request(tracker), TRACKER_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(tracker_process_data(tracker), TRACKER_ERROR_CONNECTION_FAILED);
    ASSERT_EQ(tracker_reconnect(tracker, nullptr, nullptr), TRACKER_ERROR_NO_ERROR);
    EXPECT_EQ(name_request(tracker), TRACKER_ERROR_NO_ERROR);
}

TEST_F(request_test, DestroyEndsARequestThatWaitsWithoutDeadline) {
    fault(SIM_FAULT_DROP, 1700, 0);
    tracker_error_t result = TRACKER_ERROR_NO_ERROR;
    std::thread requester([&] { result = name_request(tracker, 0); });
    ASSERT_TRUE(qivra_test::wait_for([&] { return sim_tracker_request_count(sim, 1700) == 1; }));
    EXPECT_EQ(tracker_destroy(tracker), TRACKER_ERROR_NO_ERROR);
    requester.join();
    tracker = nullptr;
    EXPECT_EQ(result, TRACKER_ERROR_CONNECTION_FAILED);
}

// The order that once hung a destroy: the interrupter announces itself before the request has
// begun to wait (its request already reached the tracker). The wait must still end, or the
// interrupter waits for the API mutex forever; once no interrupter is on its way, requests wait
// for their answers again.
TEST_F(request_test, AWaitThatBeginsAfterAnInterrupterAnnouncedItselfEndsToo) {
    fault(SIM_FAULT_DROP, 1700, 1);
    __atomic_add_fetch(&tracker->interrupts, 1, __ATOMIC_SEQ_CST); // a reconnect on its way
    tracker_error_t result = TRACKER_ERROR_NO_ERROR;
    qivra_test::run_both_or_exit([&] { result = name_request(tracker, 0); }, [] {},
                                 "a request waiting without deadline while a reconnect was on its way");
    EXPECT_EQ(result, TRACKER_ERROR_CONNECTION_FAILED);
    __atomic_sub_fetch(&tracker->interrupts, 1, __ATOMIC_SEQ_CST);
    EXPECT_EQ(name_request(tracker), TRACKER_ERROR_NO_ERROR);
}

TEST_F(request_test, ProcessDataWhileARequestWaitsReadsNothing) {
    fault(SIM_FAULT_DELAY, 1700, 1, 300000);
    tracker_error_t result = TRACKER_ERROR_INTERNAL;
    std::thread requester([&] { result = name_request(tracker); });
    ASSERT_TRUE(qivra_test::wait_for([&] { return sim_tracker_request_count(sim, 1700) == 1; }));
    EXPECT_EQ(tracker_process_data(tracker), TRACKER_ERROR_NO_ERROR);
    tracker_transports_t transports{};
    EXPECT_EQ(tracker_acquire_transports(tracker, &transports), TRACKER_ERROR_NO_ERROR); // busy: nothing held
    EXPECT_EQ(tracker->held_mutex, nullptr);
    requester.join();
    EXPECT_EQ(result, TRACKER_ERROR_NO_ERROR);

    ASSERT_EQ(tracker_acquire_transports(tracker, &transports), TRACKER_ERROR_NO_ERROR);
    EXPECT_NE(transports.connection, nullptr);
    EXPECT_NE(transports.call_signal, nullptr);
    EXPECT_NE(transports.data_signal, nullptr);
    EXPECT_EQ(tracker_acquire_transports(tracker, &transports), TRACKER_ERROR_OPERATION_FAILED);
    EXPECT_EQ(tracker_process_data(tracker), TRACKER_ERROR_NO_ERROR); // held: reads nothing
    EXPECT_EQ(tracker_release_transports(tracker), TRACKER_ERROR_NO_ERROR);
}

// A processing read that gives way to a call is the call's to make as it leaves: bytes that came
// after the call's last read would otherwise stay on the connection, where a wait was told of
// them, until the next call or the wait's time-out. A call that nobody gave way to leaves them for
// the processing that comes.
TEST_F(request_test, AReadThatGaveWayToACallIsMadeByTheCallAsItLeaves) {
    const auto readable = [&] {
        transport_wait_object_t *connection[] = {transport_client_get_wait_object(tracker->client)};
        return transport_wait(connection, 1, 0, nullptr) == TRANSPORT_ERROR_NO_ERROR;
    };
    const auto bytes = wire_message('S', 0, 1283); // a row of a kind that is not routed
    for (const bool gave_way : {false, true}) {
        SCOPED_TRACE(gave_way ? "a processing read gave way" : "nobody gave way");
        std::optional<tracker_internal::request_scope> call(std::in_place, tracker);
        ASSERT_EQ(sim_tracker_inject(sim, 0, bytes.data(), bytes.size(), 0), SIM_ERROR_NONE);
        ASSERT_TRUE(qivra_test::wait_for(readable));
        if (gave_way) {
            tracker_error_t read = TRACKER_ERROR_INTERNAL;
            std::thread([&] { read = tracker_process_data(tracker); }).join();
            EXPECT_EQ(read, TRACKER_ERROR_NO_ERROR);
            EXPECT_TRUE(readable()) << "the processing read beside the call";
        }
        call.reset();
        EXPECT_EQ(readable(), !gave_way);
        (void)tracker_process_data(tracker); // the row has no receiver: its failure is no matter here
        EXPECT_FALSE(readable());
    }
}

// The owner's loop (acquire, wait, release, process) and requests from another thread share the
// tracker: every request gets the mutex through the call signal and its own answer.
TEST_F(request_test, RequestsFromAnotherThreadAgainstTheOwnersLoop) {
    std::atomic<bool> stop{false};
    std::atomic<int> owner_rounds{0};
    std::thread owner([&] {
        while (!stop) {
            tracker_transports_t transports{};
            if (tracker_acquire_transports(tracker, &transports) == TRACKER_ERROR_NO_ERROR) {
                transport_wait_object_t *objects[] = {transports.connection, transports.call_signal,
                                                      transports.data_signal};
                transport_wait(objects, 3, 100000, nullptr);
                tracker_release_transports(tracker);
            }
            EXPECT_EQ(tracker_process_data(tracker), TRACKER_ERROR_NO_ERROR);
            ++owner_rounds;
        }
    });
    ASSERT_TRUE(qivra_test::wait_for([&] { return owner_rounds > 0; }));
    for (int i = 0; i < 40; ++i) {
        const uint32_t before = sim_tracker_request_count(sim, 1700);
        ASSERT_EQ(name_request(tracker), TRACKER_ERROR_NO_ERROR);
        EXPECT_EQ(sim_tracker_request_count(sim, 1700), before + 1);
    }
    stop = true;
    owner.join();
}

// Answers too large for the response area are copied whole into one overflow buffer that is
// kept: a smaller answer later allocates nothing more. Room grown past the kept size for one large
// answer (the overflow buffer and the parser's spare) is given back once its call is over.
TEST_F(request_test, LargeAnswersAreCopiedWholeAndTheirBuffersReused) {
    tracker_destroy(tracker);
    tracker = nullptr;
    counting_alloc counter;
    const tracker_custom_alloc_t alloc = counter.record();
    ASSERT_EQ(create(nullptr, nullptr, &alloc), TRACKER_ERROR_NO_ERROR);
    const auto custom = [&](size_t size) {
        std::vector<uint8_t> data(size);
        for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 7 + size);
        tracker_internal::request_scope scope(tracker);
        const tracker_error_t e = tracker_internal::request(
            tracker, "custom",
            [&](uint32_t tid, void *buffer, uint32_t capacity) {
                return zvp_custom_command(tid, data.data(), uint32_t(data.size()), buffer, capacity, nullptr);
            },
            tracker_internal::k_default_timeout, uint32_t(data.size()));
        EXPECT_EQ(e, TRACKER_ERROR_NO_ERROR);
        if (e != TRACKER_ERROR_NO_ERROR) return;
        ASSERT_EQ(tracker->response.message.field_count, 1u);
        const zvp_field_t &f = tracker->response.message.fields[0];
        ASSERT_EQ(f.type, uint32_t(ZVP_FIELD_BLOB));
        ASSERT_EQ(f.value.blob.size, size);
        EXPECT_EQ(std::memcmp(f.value.blob.data, data.data(), size), 0);
        // Never left in the parser's memory.
        const auto *p = static_cast<const uint8_t *>(f.value.blob.data);
        const auto *area = reinterpret_cast<const uint8_t *>(tracker->parser_area);
        EXPECT_FALSE(p >= area && p < area + sizeof tracker->parser_area);
        EXPECT_NE(p, tracker->parser_spare);
    };
    custom(20000);
    const int after_first = counter.allocations;
    EXPECT_GT(after_first, 0);
    custom(15000);
    EXPECT_EQ(counter.allocations, after_first);
    custom(100); // fits the response area
    EXPECT_EQ(counter.allocations, after_first);
    const int64_t kept = counter.bytes;
    custom(1u << 20);
    EXPECT_LE(counter.bytes, kept) << "bytes left after a 1 MiB request and answer";
    tracker_destroy(tracker);
    tracker = nullptr;
    EXPECT_EQ(counter.live, 0);
}

}  // namespace
}  // namespace legacy_test
