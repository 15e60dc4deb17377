// PRP frames over the transport for tests and benchmarks.
#include "tests/support/transport/prp_frames.h"

#include <cstdlib>

#include "tests/support/transport/test_peers.h"

namespace transport_test {

namespace {

void *heap_alloc(void *, size_t size) { return std::malloc(size); }
void heap_free(void *, void *pointer) { std::free(pointer); }

} // namespace

std::vector<uint8_t> prp_frame(const prp_message_t &message) {
    // Starts at 256 bytes and doubles on PRP_ERROR_BUFFER_TOO_SMALL. Past 64 MiB it gives up and
    // returns empty, the same as for any other error.
    std::vector<uint8_t> out(256);
    for (;;) {
        uint32_t written = 0;
        const prp_error_t e = prp_serialize(&message, static_cast<uint32_t>(out.size()), out.data(), &written, no_logging());
        if (e == PRP_ERROR_NO_ERROR) {
            out.resize(written);
            return out;
        }
        if (e != PRP_ERROR_BUFFER_TOO_SMALL || out.size() > (64u << 20)) return {};
        out.resize(out.size() * 2);
    }
}

// The accumulator allocates with malloc and free; the leading null is the context handed to them,
// which they ignore.
prp_reader::prp_reader() { prp_accumulator_init(&accumulator_, {nullptr, heap_alloc, heap_free}); }

prp_reader::~prp_reader() { prp_accumulator_term(&accumulator_); }

void prp_reader::add(const void *data, uint32_t size) { prp_accumulator_add_data(&accumulator_, data, size); }

prp_error_t prp_reader::next(prp_message_t *message) {
    // The previous message's bytes are dropped only now, because that message points into the
    // accumulator until this call.
    if (pending_consume_ > 0) prp_accumulator_consume_data(&accumulator_, pending_consume_);
    pending_consume_ = 0;
    uint32_t consumed = 0;
    prp_init_message(message);
    const prp_error_t e = prp_deserialize(accumulator_.buffer, accumulator_.size, message, &consumed, no_logging());
    // Only a successful decode marks bytes for consumption. NEED_MORE_DATA or an error leaves the
    // buffer as it was, so the same bytes are tried again after more arrive.
    if (e == PRP_ERROR_NO_ERROR) pending_consume_ = consumed;
    return e;
}

bool prp_reader::receive(const void *data, unsigned size, void *user) {
    static_cast<prp_reader *>(user)->add(data, size);
    // Always accepts the data.
    return true;
}

} // namespace transport_test
