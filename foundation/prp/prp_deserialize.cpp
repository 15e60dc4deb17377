// Decoding of one frame into one message.
#include "foundation/qivra_build.h"
#include "foundation/prp/prp.h"
#include "foundation/prp/prp_log.h"
#include "foundation/prp/prp_fixed.h"

namespace {
constexpr const char *kDeserializeUnit = "prp_deserialize";
} // namespace

// Every frame through the generic record chain, with the checks and the log lines.
prp_error_t prp_fixed::deserialize_chain(const void *data, uint32_t size, prp_message_t *message,
                                         uint32_t *consumed, const logging_setup &logging, int32_t version) {
    if (logging.log == nullptr) return PRP_ERROR_INVALID_PARAMETER;
    if (data == nullptr || message == nullptr || consumed == nullptr) {
        prp_log::failure(logging, PRP_ERROR_INVALID_PARAMETER, kDeserializeUnit, __LINE__,
                         "prp_deserialize_version");
        return PRP_ERROR_INVALID_PARAMETER;
    }
    *consumed = 0;
    if (size <= PRP_FRAME_HEADER_SIZE) return PRP_ERROR_NEED_MORE_DATA;

    const auto *bytes = static_cast<const uint8_t *>(data);
    uint32_t length = 0;
    // A verified header that announces more than any frame may carry is refused at once, so a
    // peer cannot make the receiver hold bytes for it.
    if (!prp_wire::header_body_length(bytes, length) ||
        uint64_t(length) + PRP_FRAME_HEADER_SIZE > PRP_MAX_FRAME_SIZE) {
        prp_log::failure(logging, PRP_ERROR_INVALID_DATA, kDeserializeUnit, __LINE__,
                         "prp_deserialize_version");
        return PRP_ERROR_INVALID_DATA;
    }
    if (size < uint64_t(length) + PRP_FRAME_HEADER_SIZE) return PRP_ERROR_NEED_MORE_DATA;

    const uint8_t *body = bytes + PRP_FRAME_HEADER_SIZE;
    if (length < 4) {
        prp_log::failure(logging, PRP_ERROR_INVALID_DATA, kDeserializeUnit, __LINE__,
                         "prp_deserialize_version");
        return PRP_ERROR_INVALID_DATA;
    }

    // The visitors clear the header fields and the record the frame selects, not the whole
    // message: most of it belongs to other operations and streams.
    prp_wire::Decoder dec(body, length, version);
    bool known = prp_io::message_body(dec, *message);
    // The records read were checked on the way; the chain must also carry any further records
    // exactly to the terminator. One walk over the chain instead of a check walk and a read walk.
    if (!known || dec.error() != PRP_ERROR_NO_ERROR || !dec.rest_ends_at_terminator()) {
        prp_log::failure(logging, PRP_ERROR_INVALID_DATA, kDeserializeUnit, __LINE__,
                         "prp_deserialize_version");
        return PRP_ERROR_INVALID_DATA;
    }
    *consumed = length + PRP_FRAME_HEADER_SIZE;
    return PRP_ERROR_NO_ERROR;
}

namespace {

// Frames of fixed records, the bulk of the traffic, through their entry in the layout table,
// which checks the frame against the table's layout; everything else through the chain, out of
// line so that the fast path sets up no frame for it.
prp_error_t deserialize(const void *data, uint32_t size, prp_message_t *message, uint32_t *consumed,
                        const logging_setup &logging, int32_t version) {
    const auto chain = [&] {
        return prp_fixed::deserialize_chain(data, size, message, consumed, logging, version);
    };
    // One test after another: as one condition they were computed as flags and combined, more
    // instructions than branches that never change direction.
    if (logging.log == nullptr) [[unlikely]] return chain();
    if (data == nullptr) [[unlikely]] return chain();
    if (message == nullptr) [[unlikely]] return chain();
    if (consumed == nullptr) [[unlikely]] return chain();
    const auto entry = prp_fixed::deserializer(static_cast<const uint8_t *>(data), size);
    if (entry == nullptr) [[unlikely]] return chain();
    return entry(data, size, message, consumed, logging, version);
}

} // namespace

extern "C" {

prp_error_t prp_deserialize(const void *data, uint32_t size, prp_message_t *message,
                            uint32_t *consumed, logging_setup logging) {
    return deserialize(data, size, message, consumed, logging, PRP_VERSION_NEWEST);
}

#if PRP_CLIENT_MODEL
prp_error_t prp_deserialize_version(const void *data, uint32_t size, prp_message_t *message,
                                    uint32_t *consumed, int32_t version, logging_setup logging) {
    return deserialize(data, size, message, consumed, logging, version);
}
#else
prp_error_t prp_deserialize_version(int32_t version, const void *data, uint32_t size,
                                    prp_message_t *message, uint32_t *consumed,
                                    logging_setup logging) {
    return deserialize(data, size, message, consumed, logging, version);
}
#endif

} // extern "C"
