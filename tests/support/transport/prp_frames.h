// PRP frames over the transport for tests and benchmarks: encode to bytes, decode from a stream.
#ifndef QIVRA_TESTS_SUPPORT_TRANSPORT_PRP_FRAMES_H
#define QIVRA_TESTS_SUPPORT_TRANSPORT_PRP_FRAMES_H

#include <cstdint>
#include <vector>

#include "foundation/prp/prp.h"

namespace transport_test {

// One serialized frame (the buffer grows until the message fits); empty when it cannot encode.
std::vector<uint8_t> prp_frame(const prp_message_t &message);

// Collects received bytes and hands out the frames in them, in order.
class prp_reader {
public:
    prp_reader();
    ~prp_reader();
    prp_reader(const prp_reader &) = delete;
    prp_reader &operator=(const prp_reader &) = delete;

    void add(const void *data, uint32_t size);
    // The next whole message: PRP_ERROR_NO_ERROR, NEED_MORE_DATA or a decode error. The
    // message points into the reader and stays valid until the next call.
    prp_error_t next(prp_message_t *message);
    // A transport receive callback that adds to the reader given as `user`.
    static bool receive(const void *data, unsigned size, void *user);

private:
    prp_accumulator_t accumulator_;
    uint32_t pending_consume_ = 0;
};

} // namespace transport_test

#endif
