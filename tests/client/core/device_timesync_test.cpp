// The clock-offset estimator: which sample wins, what is dropped, how many are kept.
#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "client/core/device_timesync.h"

namespace {

using namespace qivra_device;

struct Estimator : ::testing::Test {
    std::unique_ptr<device_timesync_t> owned = std::make_unique<device_timesync_t>();
    device_timesync_t *state = owned.get();
    // A device that never synchronised its clock.
    void renew() {
        owned = std::make_unique<device_timesync_t>();
        state = owned.get();
    }
    // One exchange: answered `round_trip` after `request`, device clock at `device`.
    bool add(int64_t request, int64_t round_trip, int64_t device) {
        return device_timesync_add_sample(state, request, request + round_trip, device);
    }
    uint32_t kept() const { return (state->tail + timesync_ring_size - state->head) % timesync_ring_size; }
};

TEST_F(Estimator, OffsetIsTheMidpointMinusTheDeviceTime) {
    ASSERT_TRUE(add(1000, 800, 5000000));
    EXPECT_EQ(device_timesync_offset(state), -4998600);
    // Halving rounds toward zero, also for negative sums.
    renew();
    ASSERT_TRUE(add(-3, 0, 0)); // (-3 + -3) / 2
    EXPECT_EQ(device_timesync_offset(state), -3);
    renew();
    ASSERT_TRUE(add(-2, 1, 0)); // (-2 + -1) / 2 = -1.5 -> -1
    EXPECT_EQ(device_timesync_offset(state), -1);
}

TEST_F(Estimator, RoundTripsAbove6msAreDroppedAndChangeNothing) {
    ASSERT_TRUE(add(0, 6000, 100));
    const int64_t offset = device_timesync_offset(state);
    EXPECT_EQ(offset, 3000 - 100);
    EXPECT_FALSE(add(10000, 6001, 7777777));
    EXPECT_EQ(device_timesync_offset(state), offset);
    EXPECT_EQ(kept(), 1u);
}

// Until an exchange is quick enough to keep, the offset is the quickest slow one's (by the same
// age weighting), never 0: a loaded machine may make every exchange slow, and offset 0 hands the
// application the device's own clock. The first kept sample takes over for good.
TEST_F(Estimator, SlowExchangesMapTheClockUntilOneIsKept) {
    struct exchange {
        int64_t request, round_trip, device;
    };
    const struct {
        const char *name;
        std::vector<exchange> exchanges;
        int64_t expected_offset;
    } cases[] = {
        {"one slow exchange", {{0, 20000, -5000000}}, 5010000},
        {"the quickest of them", {{0, 20000, -5000000}, {21000, 9000, -5000000}, {31000, 15000, -5000000}}, 5025500},
        // 60 ms old, 7 ms: weight 7000 * 3 = 21,000 loses against a new 10 ms exchange.
        {"an old quick one loses by its age", {{0, 7000, 0}, {60000, 10000, 0}}, 65000},
        // 23 ms old: weight 7000 * 1 beats a new 10 ms exchange.
        {"a young quick one stays", {{0, 7000, 0}, {20000, 10000, 0}}, 3500},
        {"equal weights take the newer", {{0, 7000, 0}, {1000, 7000, 0}}, 4500},
        // 38 s old: weight 7000 * 1267 would beat an 8 s exchange, but it no longer counts.
        {"older than 30 s never counts", {{0, 7000, 0}, {30007001, 8000000, 0}}, 34007001},
        {"a kept sample takes over", {{0, 7000, 0}, {1000, 6000, 0}}, 4000},
        {"slow ones after a kept one change nothing", {{0, 6000, 0}, {10000, 7000, -100}, {20000, 6500, -200}}, 3000},
    };
    for (const auto &c : cases) {
        renew();
        for (const exchange &e : c.exchanges)
            add(e.request, e.round_trip, e.device);
        EXPECT_EQ(device_timesync_offset(state), c.expected_offset) << c.name;
        EXPECT_EQ(device_timesync_has_samples(state), c.exchanges.front().round_trip <= 6000 ||
                                                           c.exchanges.back().round_trip <= 6000)
            << c.name;
    }
    // A reset (a reconnect) forgets the exchanges, but the offset stays as it was: a slow exchange
    // after it only holds it within its bounds, not at its midpoint (here 460,000, off by up to
    // 450 ms).
    ASSERT_FALSE(add(0, 7000, 0));
    const int64_t before = device_timesync_offset(state);
    EXPECT_EQ(before, 3000);
    device_timesync_reset(state);
    EXPECT_EQ(device_timesync_offset(state), before);
    EXPECT_FALSE(add(10000, 900000, 0));
    EXPECT_EQ(device_timesync_offset(state), 10000) << "the device read its clock after the request";
    EXPECT_EQ(kept(), 0u);
}

// A device time at the far end of 64 bits (the answer is read unsigned on the wire) cannot give
// an offset without signed overflow (under UBSan): the sample is refused like a slow one.
TEST_F(Estimator, ADeviceTimeWhoseOffsetLeaves64BitsIsDroppedAndChangesNothing) {
    ASSERT_TRUE(add(1000, 800, 5000000));
    const int64_t offset = device_timesync_offset(state);
    EXPECT_FALSE(add(2000, 800, std::numeric_limits<int64_t>::min()));
    EXPECT_EQ(device_timesync_offset(state), offset);
    EXPECT_EQ(kept(), 1u);
    EXPECT_TRUE(add(3000, 800, std::numeric_limits<int64_t>::max())) << "the other end fits";
}

TEST_F(Estimator, ElevenSamplesLeaveTenAndTheFirstIsGone) {
    // The first sample is by far the best, so it stays chosen while it is kept.
    ASSERT_TRUE(add(0, 1, -1000));
    for (int i = 1; i <= 9; ++i)
        ASSERT_TRUE(add(i * 1000, 5000, 0));
    EXPECT_EQ(kept(), 10u);
    EXPECT_EQ(device_timesync_offset(state), 1000);
    ASSERT_TRUE(add(10000, 5000, 0));
    EXPECT_EQ(kept(), 10u);
    EXPECT_NE(device_timesync_offset(state), 1000) << "the first sample must be gone";
}

struct choice_case {
    const char *name;
    struct {
        int64_t request, round_trip, device;
    } older, newer;
    int64_t expected_offset;
};

TEST_F(Estimator, ChoosesTheSmallestAgeWeightedRoundTrip) {
    const choice_case cases[] = {
        // 20 s old, 100 us: weight 100 * 667 = 66,700 loses against a new 500 us sample.
        {"old short round trip loses", {0, 100, 0}, {20000000, 500, 0}, 20000250},
        // 29.999 ms old: weight 100 * 1 = 100 beats a new 500 us sample.
        {"young short round trip wins", {0, 100, 0}, {29900, 500, 0}, 50},
        // Equal weights (200 * 1 against 200): the newer one is used.
        {"equal weights keep the newer", {0, 200, 0}, {1000, 200, 0}, 1100},
        // 30,000,001 us old is never considered, however short.
        {"older than 30 s is never considered", {0, 1, 0}, {30000000, 5999, 0}, 30002999},
    };
    for (const auto &c : cases) {
        renew();
        ASSERT_TRUE(add(c.older.request, c.older.round_trip, c.older.device)) << c.name;
        ASSERT_TRUE(add(c.newer.request, c.newer.round_trip, c.newer.device)) << c.name;
        EXPECT_EQ(device_timesync_offset(state), c.expected_offset) << c.name;
    }
}

// A reconnect resets: the samples may belong to another clock now, but the offset the device had
// is still the best known until an exchange or a row says more (0 would hand out the device's
// own time).
TEST_F(Estimator, ResetForgetsSamplesAndKeepsTheOffset) {
    ASSERT_TRUE(add(0, 1, -5));
    device_timesync_reset(state);
    EXPECT_EQ(device_timesync_offset(state), 5);
    EXPECT_EQ(kept(), 0u);
    // A sample after the reset is judged alone, not against the forgotten one.
    ASSERT_TRUE(add(100, 5000, 0));
    EXPECT_EQ(device_timesync_offset(state), 2600);
}

// A reconnect behind slow exchanges (answers 200 ms late): the offset carried over it was near the
// truth, and the first rows, which arrive 2 to 10 ms after they were made, only bound it from
// above. It stands while it lies within their bound, so their stamps keep the time base they had
// before the reconnect, without a step of their transport delay; a row that arrives before the
// carried offset would have stamped it proves that offset wrong and takes it down to its arrival.
TEST_F(Estimator, TheCarriedOffsetStandsUntilARowProvesItWrong) {
    constexpr int64_t truth = -5000000; // the device runs 5 s ahead
    constexpr int64_t carried = truth + 800;
    constexpr int64_t slow = 200000;
    struct row {
        int64_t delay; // arrival after it was made
        int64_t expected_offset;
    };
    const struct {
        const char *name;
        std::vector<row> rows;
    } cases[] = {
        {"rows later than the carried offset leave it", {{2000, carried}, {10000, carried}, {4500, carried}}},
        {"a row arriving just at it leaves it", {{3000, carried}, {800, carried}, {6000, carried}}},
        {"a row arriving before it takes it down",
         {{3000, carried}, {500, truth + 500}, {9000, truth + 500}, {300, truth + 300}}},
    };
    for (const auto &c : cases) {
        renew();
        // Before the reconnect: a quick exchange put the offset 0.8 ms off the truth.
        const int64_t before_device = 1000000 - truth;
        ASSERT_TRUE(add(1000000 - 400 + 800, 800, before_device)) << c.name;
        ASSERT_EQ(device_timesync_offset(state), carried) << c.name;
        device_timesync_reset(state);
        // After it: the exchanges' answers come 200 ms late, their bounds 200 ms apart.
        int64_t now = 3000000;
        ASSERT_FALSE(add(now, slow, now + 100000 - truth)) << c.name;
        now += slow;
        ASSERT_EQ(device_timesync_offset(state), carried) << c.name << ": within the slow exchange's bounds";
        int64_t made = now + 1000;
        for (const row &r : c.rows) {
            const int64_t stamp = device_timesync_stamp(state, 0, made - truth, made + r.delay, true);
            EXPECT_EQ(device_timesync_offset(state), r.expected_offset) << c.name << ", delay " << r.delay;
            EXPECT_LE(stamp, made + r.delay) << c.name << ": never later than the row's arrival";
            EXPECT_EQ(stamp, made - truth + r.expected_offset) << c.name << ", delay " << r.delay;
            made += 833;
        }
    }
    // A kept exchange says more than the carried offset: it takes over.
    ASSERT_TRUE(add(4000000, 1000, 4000500 - truth));
    EXPECT_EQ(device_timesync_offset(state), truth);
}

// A row cannot arrive before it was made: the smallest (arrival - device time) of recent rows is
// an upper bound of the offset. While no exchange is kept it is the offset; a kept one above it
// is lowered to it. The device runs 5 s ahead; rows take 300 to 900 us to arrive.
TEST_F(Estimator, RowsBoundTheOffsetByTheirArrival) {
    constexpr int64_t ahead = 5000000;
    struct exchange {
        int64_t request, round_trip;
    };
    const struct {
        const char *name;
        std::vector<exchange> exchanges; // device clock read at request + 100
        std::vector<int64_t> delays;     // of the rows, made at 1,000,000 us apart by 1 ms
        int64_t expected_offset;
    } cases[] = {
        {"rows alone", {}, {900, 300, 600}, -ahead + 300},
        {"a failed exchange's rough midpoint gives way", {{0, 200000}}, {900, 300, 600}, -ahead + 300},
        {"a kept exchange below the bound stays", {{0, 100}}, {900, 300, 600}, -ahead - 100 + 50},
        {"a kept exchange above the bound is lowered", {{0, 5000}}, {900, 2000, 1500}, -ahead + 900},
        // Rows that all came late (after a stall) bound it loosely: a slow exchange's answer
        // bounds it too, by its round trip.
        {"a slow exchange's answer bounds late rows", {{0, 50000}}, {90000, 80000}, -ahead + 50000 - 100},
        // An exchange says the device read its clock after the request: a row that would have
        // arrived 2 ms before it was made tells nothing true.
        {"a row below an exchange's lower bound is not counted", {{0, 200000}}, {900, -2000, 600}, -ahead + 600},
    };
    for (const auto &c : cases) {
        renew();
        for (const exchange &e : c.exchanges)
            device_timesync_add_sample(state, e.request, e.request + e.round_trip, e.request + 100 + ahead);
        int64_t made = 1000000;
        for (const int64_t delay : c.delays) {
            device_timesync_stamp(state, 0, made + ahead, made + delay, true);
            made += 1000;
        }
        EXPECT_EQ(device_timesync_offset(state), c.expected_offset) << c.name;
    }
}

// The bound follows the clocks: rows of the last two windows count, older ones no longer do.
TEST_F(Estimator, OldRowsStopBoundingTheOffset) {
    device_timesync_stamp(state, 0, 0, 300, true);
    EXPECT_EQ(device_timesync_offset(state), 300);
    device_timesync_stamp(state, 0, timesync_row_window_us, timesync_row_window_us + 800, true);
    EXPECT_EQ(device_timesync_offset(state), 300) << "the window before still counts";
    device_timesync_stamp(state, 0, 3 * timesync_row_window_us, 3 * timesync_row_window_us + 700, true);
    EXPECT_EQ(device_timesync_offset(state), 700) << "two windows on, the first is gone";
    device_timesync_stamp(state, 0, 9 * timesync_row_window_us, 9 * timesync_row_window_us + 900, true);
    EXPECT_EQ(device_timesync_offset(state), 900) << "after a pause the rows start anew";
    device_timesync_stamp(state, 1, 9 * timesync_row_window_us + 10, 9 * timesync_row_window_us + 20, false);
    EXPECT_EQ(device_timesync_offset(state), 900) << "a row not read off the device's clock bounds nothing";
}

// Rows that all come late for a while (a loaded machine) move the bound on only as fast as two
// clocks may drift apart, not by their lateness at once: the stamps stay near the truth and
// without a step; rows as quick as before take it back down at once.
TEST_F(Estimator, LateRowsRaiseTheBoundNoFasterThanClocksDrift) {
    int64_t arrival = 0;
    for (int64_t made = 0; made < timesync_row_window_us; made += 1000, arrival = made + 300)
        device_timesync_stamp(state, 0, made, made + 300, true);
    ASSERT_EQ(device_timesync_offset(state), 300);
    int64_t previous = device_timesync_offset(state);
    for (int64_t made = timesync_row_window_us; made < 6 * timesync_row_window_us; made += 1000) {
        arrival = made + 5300;
        device_timesync_stamp(state, 0, made, arrival, true);
        const int64_t offset = device_timesync_offset(state);
        ASSERT_LE(offset - previous, 1) << "the bound stepped at " << made;
        previous = offset;
    }
    const int64_t risen = device_timesync_offset(state);
    EXPECT_GT(risen, 300) << "the bound follows a drift";
    EXPECT_LE(risen, 300 + (arrival - 300) * timesync_bound_rise_per_s_us / 1000000 + 1);
    device_timesync_stamp(state, 0, 6 * timesync_row_window_us, 6 * timesync_row_window_us + 400, true);
    EXPECT_EQ(device_timesync_offset(state), 400) << "a quick row lowers it at once";
}

// Per stream a stamp is never earlier than the one before, however the offset moved. A nonsense
// device time far out is stamped at the row's arrival, so it holds the stream's stamps only until
// the rows pass that arrival, never for ever.
TEST_F(Estimator, AStreamsStampsNeverGoBack) {
    ASSERT_TRUE(add(0, 4000, -1000000)); // offset 1,002,000
    const int64_t first = device_timesync_stamp(state, 3, 10000, 1012500, true);
    EXPECT_EQ(first, 1012000);
    ASSERT_TRUE(add(20000, 0, -980000)); // a newer, quicker exchange: 2,000 less
    EXPECT_EQ(device_timesync_offset(state), 1000000);
    EXPECT_EQ(device_timesync_stamp(state, 3, 10100, 1012600, true), first) << "held at the stream's last";
    EXPECT_EQ(device_timesync_stamp(state, 4, 10100, 1012600, true), 1010100) << "another stream is its own";
    EXPECT_EQ(device_timesync_stamp(state, 3, 13000, 1015500, true), 1013000) << "moves on once past it";

    const int64_t far = device_timesync_stamp(state, 5, std::numeric_limits<int64_t>::max(), 1016000, true);
    EXPECT_EQ(far, 1016000);
    EXPECT_EQ(device_timesync_stamp(state, 5, 15000, 1016100, true), far);
    EXPECT_EQ(device_timesync_stamp(state, 5, 17000, 1018000, true), 1017000);
}

// A row cannot be stamped later than it arrived, whatever the exchanges say: a device whose rows
// are stamped ahead of the clock it answers exchanges with (here by 3 ms) makes its quick rows
// fall below an exchange's lower bound, so they do not count, and the offset the exchanges and
// the slower rows leave stamped them after their arrival (a run behind clock answers 900 ms late
// once gave mean ages of -2.5 ms). A device time far out, or one not read off the device's clock,
// must not do it either.
TEST_F(Estimator, NoStampIsLaterThanItsRowsArrival) {
    constexpr int64_t ahead = 5000000; // the device's clock runs 5 s ahead
    struct exchange {
        int64_t request, round_trip; // the device reads its clock 100 us after the request
    };
    struct row {
        int64_t delay;    // arrival after it was made
        int64_t stamped;  // its device time, past when it was made
        bool bounds;
    };
    // As far out as the row's device time (made, plus the clock's lead, plus this) can be.
    constexpr int64_t far = std::numeric_limits<int64_t>::max() - ahead - 1000000000;
    const std::vector<row> ahead_3ms = {{300, 3000, true}, {2500, 3000, true}, {400, 3000, true},
                                        {3500, 3000, true}, {350, 3000, true}, {2000, 3000, true}};
    const struct {
        const char *name;
        std::vector<exchange> exchanges;
        std::vector<row> rows;
    } cases[] = {
        {"a kept exchange, rows stamped ahead of its clock", {{0, 1000}}, ahead_3ms},
        {"exchanges answered 900 ms late, rows stamped ahead", {{0, 900000}, {1000000, 900000}}, ahead_3ms},
        {"no exchange, rows stamped ahead", {}, ahead_3ms},
        {"a device time far out", {{0, 1000}}, {{300, 0, true}, {300, far, true}, {300, 0, true}}},
        {"a row not read off the device's clock", {{0, 1000}}, {{300, 0, true}, {300, 50000, false}}},
    };
    for (const auto &c : cases) {
        renew();
        for (const exchange &e : c.exchanges)
            device_timesync_add_sample(state, e.request, e.request + e.round_trip, e.request + 100 + ahead);
        int64_t made = 2000000;
        for (const row &r : c.rows) {
            const int64_t arrival = made + r.delay;
            const int64_t stamp = device_timesync_stamp(state, 0, made + ahead + r.stamped, arrival, r.bounds);
            EXPECT_LE(stamp, arrival) << c.name << ", a row " << r.delay << " us on its way";
            made += 833;
        }
    }
}

// A tracker made anew restarts its clock; while no exchange is answered the offset carried over
// the reconnect stamps its rows as far off as the clock moved. Rows that all arrive more than a
// transport's delay after the carried offset would stamp them disprove it: the stamps keep within
// that delay of the rows' arrival, soon take the rows' bound, go on with the rows (no run of rows
// with one stamp) and never go back, also when quick answers come again. A clock that kept its
// time keeps its offset.
TEST_F(Estimator, ACarriedOffsetTheRowsDisproveIsGivenUp) {
    constexpr int64_t period = 833; // 1200 rows a second
    const int64_t delays[] = {400, 900, 2500, 600, 1200, 450, 700, 3000};
    const struct {
        const char *name;
        int64_t restart; // the new clock's time less the old one's
        int64_t gap;     // from the last row before the reconnect to the first after it
        int64_t off_at_most; // how far a stamp may be from its arrival while no exchange is answered
    } cases[] = {
        {"a clock restarted 10.5 s behind", -10500000, 1000000, timesync_transport_delay_us + 4000},
        {"a clock restarted 14.5 s behind, soon back", -14500000, 150000, timesync_transport_delay_us + 4000},
        {"a clock restarted 2 s ahead", 2000000, 1000000, timesync_transport_delay_us + 4000},
        {"a clock that kept its time", 0, 1000000, 4000},
    };
    for (const auto &c : cases) {
        renew();
        int64_t clock_ahead = 5000000; // the device's clock less the application's
        int64_t now = 1000000, made = now, arrival = 0, last = std::numeric_limits<int64_t>::min();
        int64_t run = 0, longest_run = 0, worst_early = 0, worst_early_settled = 0;
        int64_t settled_from = std::numeric_limits<int64_t>::max(); // a second after the reconnect
        size_t next_delay = 0;
        // Rows until `until`, a quick exchange every second when `answered`; false at a fault.
        const auto rows = [&](int64_t until, bool answered, bool judged) -> bool {
            for (; made < until; made += period) {
                if (answered && made % 1000000 < period)
                    device_timesync_add_sample(state, made, made + 800, made + 300 + clock_ahead);
                arrival = std::max(arrival, made + delays[next_delay++ % std::size(delays)]);
                const int64_t stamp = device_timesync_stamp(state, 0, made + clock_ahead, arrival, true);
                if (stamp > arrival || stamp < last || arrival - stamp > 1000000) {
                    ADD_FAILURE() << c.name << ": the row made at " << made << " arrived at " << arrival
                                  << ", stamped " << stamp << ", the one before " << last;
                    return false;
                }
                if (judged)
                    worst_early = std::max(worst_early, arrival - stamp);
                if (judged && made >= settled_from)
                    worst_early_settled = std::max(worst_early_settled, arrival - stamp);
                run = stamp == last ? run + 1 : 1;
                longest_run = std::max(longest_run, run);
                last = stamp;
            }
            return true;
        };
        if (!rows(now += 3000000, true, false) || !rows(now += 3000000, false, false)) // quick answers, then none
            continue;
        device_timesync_reset(state); // the tracker made anew
        clock_ahead += c.restart;
        made += c.gap;
        settled_from = made + 1000000;
        if (!rows(now += 25000000 + c.gap, false, true) || !rows(now += 3000000, true, false)) // quick answers again
            continue;
        EXPECT_LE(worst_early, c.off_at_most) << c.name << ": how early a stamp came with no exchange answered";
        EXPECT_LE(worst_early_settled, 4000) << c.name << ": the rows' bound, a second after the reconnect";
        EXPECT_LE(longest_run, 3) << c.name << ": rows with one stamp";
    }
}

} // namespace
