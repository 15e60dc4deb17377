// The PRP client's checks of outside bytes: an answer decoded from a peer's bytes is matched
// against each kind of request, and the record the request would read is then read whole (a
// wrong member would read a peer's words as pointers); and one line of the unix socket table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "client/prp/platform_specific.h"
#include "client/prp/prp_client_internal.h"

namespace {

void silent(logging_level, void *, const char *, const char *, logging_tag_list, const logging_metadata *) {}

volatile uint64_t sink;

uint64_t touch(const prp_binary_t &data) {
    uint64_t sum = 0;
    const auto *p = static_cast<const uint8_t *>(data.data);
    for (uint64_t i = 0; p != nullptr && i < data.size; ++i) sum += p[i];
    return sum;
}

// What the operation's output would hand the caller, read in full.
uint64_t read_output(const prp_message_t &request, const prp_message_t &answer) {
    if (request.operation == PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST) return answer.property_get_response.value.calibration_id;
    if (request.operation == PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST) {
        const auto &e = answer.property_enumeration_response;
        uint64_t sum = 0;
        for (int32_t i = 0; i < e.value_count && i < PRP_MAX_ENUMERABLE_VALUES; ++i) sum += e.values[i].raw;
        return sum;
    }
    if (request.operation != PRP_OPERATION_ENUM_COMMAND_REQUEST) return 0;
    const auto &r = answer.command_response.response;
    switch (request.command_request.command) {
    case PRP_COMMAND_ENUM_CUSTOM_COMMAND: return touch(r.custom_command.data);
    case PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE: return touch(r.calibration_retrieve.data);
    case PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE: {
        uint64_t sum = 0;
        for (uint32_t i = 0; i < r.diagnostic_images_retrieve.image_count && i < PRP_MAX_DIAGNOSTIC_IMAGES; ++i)
            sum += touch(r.diagnostic_images_retrieve.images[i].data);
        return sum;
    }
    case PRP_COMMAND_ENUM_LOGS_RETRIEVE: {
        uint64_t sum = 0;
        for (uint32_t i = 0; i < r.logs_retrieve.file_count && i < PRP_MAX_LOG_FILES; ++i)
            sum += touch(r.logs_retrieve.files[i].data) + std::strlen(r.logs_retrieve.files[i].name);
        return sum;
    }
    case PRP_COMMAND_ENUM_DEVICE_CONNECT: return std::strlen(r.device_connect.build_version);
    default: return r.timesync.timestamp_us;
    }
}

std::vector<prp_message_t> requests_for(uint32_t id) {
    std::vector<prp_message_t> out;
    auto add = [&](prp_operation_enum_t op, uint32_t word) {
        prp_message_t m;
        prp_init_message(&m);
        m.transaction_id = id;
        m.operation = op;
        m.command_request.command = prp_command_enum_t(word); // the id word sits first in every body
        out.push_back(m);
    };
    for (uint32_t c = 1; c < PRP_COMMANDCOUNT; ++c) add(PRP_OPERATION_ENUM_COMMAND_REQUEST, c);
    add(PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST, PRP_PROPERTY_ENUM_DEVICE_NAME);
    add(PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST, PRP_PROPERTY_ENUM_DISPLAY_AREA);
    add(PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST, PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The input as a line of the socket table.
    char url[256];
    (void)platform_seam::device_url_from_line(std::string_view(reinterpret_cast<const char *>(data), size), url);

    // The input as frames from a server, each held against every kind of request.
    std::vector<uint8_t> bytes(data, data + size); // exact size, so reads past it are caught
    const logging_setup log{silent, 0, "fuzz", nullptr};
    size_t at = 0;
    for (int frames = 0; at < bytes.size() && frames < 16; ++frames) {
        prp_message_t answer;
        prp_init_message(&answer);
        uint32_t consumed = 0;
        if (prp_deserialize(bytes.data() + at, uint32_t(bytes.size() - at), &answer, &consumed, log) !=
                PRP_ERROR_NO_ERROR ||
            consumed == 0)
            break;
        for (const prp_message_t &request : requests_for(answer.transaction_id)) {
            prp_error_enum_t error = PRP_ERROR_ENUM_NO_ERROR;
            if (prp_client_internal::classify_response(request, answer, &error) ==
                    prp_client_internal::response_kind::answer &&
                error == PRP_ERROR_ENUM_NO_ERROR)
                sink = read_output(request, answer);
        }
        at += consumed;
    }
    return 0;
}
