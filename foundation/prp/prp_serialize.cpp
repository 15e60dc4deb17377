// Encoding of one message into one frame.
#include "foundation/qivra_build.h"
#include "foundation/prp/prp.h"
#include "foundation/prp/prp_log.h"
#include "foundation/prp/prp_fixed.h"

namespace {
constexpr const char *kSerializeUnit = "prp_serialize";
} // namespace

// Every message through the generic record chain, with the checks and the log lines.
prp_error_t prp_fixed::serialize_chain(const prp_message_t *message, uint32_t buffer_size, void *buffer,
                                       uint32_t *written, const logging_setup &logging, int32_t version) {
    if (logging.log == nullptr) return PRP_ERROR_INVALID_PARAMETER;
    if (message == nullptr || buffer == nullptr || written == nullptr) {
        prp_log::failure(logging, PRP_ERROR_INVALID_PARAMETER, kSerializeUnit, __LINE__,
                         "prp_serialize_version");
        return PRP_ERROR_INVALID_PARAMETER;
    }
    *written = 0;
    // Header, terminator and 4 bytes the codec keeps unused.
    if (buffer_size < PRP_FRAME_HEADER_SIZE + 4 + 4) return PRP_ERROR_BUFFER_TOO_SMALL;

    prp_wire::Encoder enc(static_cast<uint8_t *>(buffer), buffer_size, version);
    bool known = prp_io::message_body(enc, *message);
    if (enc.error() == PRP_ERROR_BUFFER_TOO_SMALL) {
        // The foveated stream alone reports running out of room.
        if (message->operation == PRP_OPERATION_ENUM_STREAM_PACKAGE &&
            message->stream_package.stream == PRP_STREAM_ENUM_WEARABLE_FOVEATED)
            prp_log::failure(logging, PRP_ERROR_BUFFER_TOO_SMALL, kSerializeUnit, __LINE__,
                             "serialize_stream_package");
        return PRP_ERROR_BUFFER_TOO_SMALL;
    }
    if (!known || enc.error() != PRP_ERROR_NO_ERROR) {
        prp_log::failure(logging, PRP_ERROR_INTERNAL, kSerializeUnit, __LINE__, enc.function);
        return PRP_ERROR_INTERNAL;
    }
    uint32_t size = 0;
    if (!enc.finish(size)) return PRP_ERROR_BUFFER_TOO_SMALL;
    *written = size;
    return PRP_ERROR_NO_ERROR;
}

namespace {

// Packages of fixed records, the bulk of the traffic, through their entry in the layout table;
// everything else through the chain, out of line so that the fast path sets up no frame for it.
prp_error_t serialize(const prp_message_t *message, uint32_t buffer_size, void *buffer,
                      uint32_t *written, const logging_setup &logging, int32_t version) {
    const auto chain = [&] {
        return prp_fixed::serialize_chain(message, buffer_size, buffer, written, logging, version);
    };
    // One test after another: as one condition they were computed as flags and combined, more
    // instructions than branches that never change direction.
    if (logging.log == nullptr) [[unlikely]] return chain();
    if (message == nullptr) [[unlikely]] return chain();
    if (buffer == nullptr) [[unlikely]] return chain();
    if (written == nullptr) [[unlikely]] return chain();
    const auto entry = prp_fixed::serializer(*message);
    if (entry == nullptr) [[unlikely]] return chain();
    return entry(message, buffer_size, buffer, written, logging, version);
}

} // namespace

extern "C" {

prp_error_t prp_serialize(const prp_message_t *message, uint32_t buffer_size, void *buffer,
                          uint32_t *written, logging_setup logging) {
    return serialize(message, buffer_size, buffer, written, logging, PRP_VERSION_NEWEST);
}

#if PRP_CLIENT_MODEL
prp_error_t prp_serialize_version(const prp_message_t *message, uint32_t buffer_size, void *buffer,
                                  uint32_t *written, int32_t version, logging_setup logging) {
    return serialize(message, buffer_size, buffer, written, logging, version);
}
#else
prp_error_t prp_serialize_version(int32_t version, const prp_message_t *message,
                                  uint32_t buffer_size, void *buffer, uint32_t *written,
                                  logging_setup logging) {
    return serialize(message, buffer_size, buffer, written, logging, version);
}
#endif

} // extern "C"
