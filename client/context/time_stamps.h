/* Time stamps from outside the library (a runtime, a tracker, the lumora service) moved by a clock
 * offset. Such a stamp may be anything: one so far out that the move leaves 64 bits is held at
 * the end of the range it ran past instead of wrapping to the other. */
#ifndef QIVRA_CLIENT_CONTEXT_TIME_STAMPS_H
#define QIVRA_CLIENT_CONTEXT_TIME_STAMPS_H

#include <cstdint>

namespace qivra_api {

/* `stamp_us + offset_us`, saturated. The sum can only overflow when both have the stamp's sign. */
inline int64_t shifted_time(int64_t stamp_us, int64_t offset_us) {
    int64_t shifted = 0;
    if (__builtin_add_overflow(stamp_us, offset_us, &shifted))
        return stamp_us < 0 ? INT64_MIN : INT64_MAX;
    return shifted;
}

/* `time_us - offset_us`, saturated: the device's time of an application time, for a stamp the
 * library makes itself. The difference can only overflow when the two have opposite signs. */
inline int64_t unshifted_time(int64_t time_us, int64_t offset_us) {
    int64_t unshifted = 0;
    if (__builtin_sub_overflow(time_us, offset_us, &unshifted))
        return offset_us < 0 ? INT64_MAX : INT64_MIN;
    return unshifted;
}

/* One stream's last stamp on the application's clock, so that its stamps never go back. */
struct stamp_hold_t {
    int64_t last_us;
    bool any;
};

/* `stamp_us` of a row that arrived at `arrival_us`, never later than its arrival (whatever its
 * device time and the offset said), and held at the stream's last stamp where that is later: an
 * offset that shrank (a quicker row, a better exchange) must not send a stream back. */
inline int64_t held_time(stamp_hold_t &hold, int64_t stamp_us, int64_t arrival_us) {
    stamp_us = stamp_us < arrival_us ? stamp_us : arrival_us;
    if (hold.any && hold.last_us <= arrival_us && stamp_us < hold.last_us)
        stamp_us = hold.last_us;
    hold = {stamp_us, true};
    return stamp_us;
}

} // namespace qivra_api

#endif
