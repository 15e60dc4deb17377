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

} // namespace qivra_api

#endif
