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

} // namespace qivra_api

#endif
