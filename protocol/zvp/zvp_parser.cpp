// zvp parser: creation, data hand-over and the per-message dispatch by kind and status.
#include "foundation/qivra_build.h"
#include <cstring>

#include "protocol/zvp/zvp_parser_internal.h"

namespace {

// Only the low byte of the header word is compared, against ASCII letters. For example, 0x00000052
// is 'R' and gives ZVP_PACKET_RESPONSE.
uint32_t kind_of(uint32_t word) {
    switch (word & 0xFFu) {
    case 'Q': return ZVP_PACKET_REQUEST;
    case 'R': return ZVP_PACKET_RESPONSE;
    case 'S': return ZVP_PACKET_STREAM_DATA;
    case 'L': return ZVP_PACKET_L;
    case 'C': return ZVP_PACKET_C;
    case 'N': return ZVP_PACKET_NOTIFICATION;
    default: return ZVP_PACKET_UNKNOWN;
    }
}

// has_fields says whether the notification's payload is decoded through parse_response under the
// same id.
struct notification_map {
    uint32_t id;
    zvp_notification_t number;
    bool has_fields;
};

// Searched linearly for the first matching id. An id not listed leaves ZVP_NOTIFICATION_NONE, and
// the message still succeeds.
constexpr notification_map notifications[] = {
    {1040, ZVP_NOTIFICATION_CALIBRATION_STARTED, false},
    {1050, ZVP_NOTIFICATION_CALIBRATION_STOPPED, false},
    {1240, ZVP_NOTIFICATION_1240, true},
    {1250, ZVP_NOTIFICATION_1250, true},
    {1260, ZVP_NOTIFICATION_1260, true},
    {1270, ZVP_NOTIFICATION_1270, true},
    {1271, ZVP_NOTIFICATION_EXCLUSIVE_MODE_ENTERED, false},
    {1272, ZVP_NOTIFICATION_EXCLUSIVE_MODE_LEFT, false},
    {1410, ZVP_NOTIFICATION_TRACK_BOX_CHANGED, false},
    {1450, ZVP_NOTIFICATION_DISPLAY_AREA_CHANGED, true},
    {1640, ZVP_NOTIFICATION_OUTPUT_FREQUENCY_CHANGED, true},
    {3020, ZVP_NOTIFICATION_POWER_SAVE_ON, false},
    {3030, ZVP_NOTIFICATION_POWER_SAVE_OFF, false},
    {3110, ZVP_NOTIFICATION_PAUSE_STATE, true},
    {1680, ZVP_NOTIFICATION_FREQUENCIES_CHANGED, true},
    {3220, ZVP_NOTIFICATION_CALIBRATION_ID, true},
    {3180, ZVP_NOTIFICATION_ENABLED_EYE, true},
    {3200, ZVP_NOTIFICATION_FAULT_TEXT, true},
    {3210, ZVP_NOTIFICATION_WARNING_TEXT, true},
#if QIVRA_IS_CLIENT_BUILD
    {3330, ZVP_NOTIFICATION_FACE_TYPE, true},
#endif
};

zvp_parser_error_t parse_message(zvp_parser_t *p, zvp_message_t *out) {
    const etp_header_t &h = p->ipq.header;
    out->transaction_id = h.transaction_id;
    out->kind = kind_of(h.kind);
    out->stream_type = 0;
    out->notification = ZVP_NOTIFICATION_NONE;
    out->field_count = 0;
    out->fields = nullptr;
    // Whatever this message decodes to replaces the row in the scratch area.
    const uint32_t layout_stream = p->layout_stream;
    // Cleared before any decode, since every path may write the scratch. parse_row sets it again
    // when its row qualifies.
    p->layout_stream = 0;

    // With a nonzero status, no payload is decoded and the mapped error is returned.
    if (h.status != 0) {
        zvp_parser_error_t mapped = zvp_parser_error_from_protocol_error(h.status);
        ZVP_REPORT_TEXT(p, "ZVP protocol error", h.status, "parse_message");
#if !QIVRA_IS_CLIENT_BUILD
        ZVP_REPORT(p, mapped, "parse_message");
        ZVP_REPORT(p, mapped, "zvp_parser_parse");
#endif
        return mapped;
    }

    switch (out->kind) {
    case ZVP_PACKET_STREAM_DATA:
        return zvp_detail::parse_row(p, h.id, layout_stream, out);
    case ZVP_PACKET_NOTIFICATION: {
        for (const notification_map &n : notifications) {
            if (n.id != h.id) continue;
            out->notification = n.number;
            // A failed field decode is not passed on: the notification is still returned as a
            // success, only without fields.
            if (n.has_fields && parse_response(p, h.id, &out->field_count, &out->fields) != ZVP_PARSER_ERROR_NO_ERROR) {
                out->field_count = 0;
                out->fields = nullptr;
            }
            break;
        }
        return ZVP_PARSER_ERROR_NO_ERROR;
    }
    case ZVP_PACKET_RESPONSE: {
        zvp_parser_error_t r = parse_response(p, h.id, &out->field_count, &out->fields);
        if (r != ZVP_PARSER_ERROR_NO_ERROR) {
            out->field_count = 0;
            out->fields = nullptr;
            ZVP_REPORT(p, r, "zvp_parser_parse");
        }
        return r;
    }
    default:
        ZVP_REPORT(p, ZVP_PARSER_ERROR_UNKNOWN, "parse_message");
        ZVP_REPORT(p, ZVP_PARSER_ERROR_UNKNOWN, "zvp_parser_parse");
        return ZVP_PARSER_ERROR_UNKNOWN;
    }
}

}  // namespace

extern "C" {

// The caller's block must hold this state plus up to its alignment minus one of lead bytes.
// Whatever remains becomes the scratch area.
uint32_t zvp_parser_state_size(void) { return static_cast<uint32_t>(sizeof(zvp_parser_t)); }

zvp_parser_error_t zvp_parser_create(zvp_parser_t **out, void *block, uint32_t size, zvp_parser_log_fn log,
                                     void *log_user, etp_alloc_fn alloc, etp_free_fn free_fn, void *hook_user) {
    // The state needs its natural alignment; a block that does not start on it is used from the
    // first aligned byte.
    uintptr_t start = reinterpret_cast<uintptr_t>(block);
    // Rounds up to the alignment. For example, a start of 0x1003 with alignment 8 gives 0x1008, a
    // lead of 5.
    uintptr_t aligned = (start + alignof(zvp_parser_t) - 1) & ~(uintptr_t)(alignof(zvp_parser_t) - 1);
    uint64_t lead = aligned - start;
    // The sum is computed in 64 bits, so it cannot wrap before the comparison.
    if (!out || !block || size < lead + sizeof(zvp_parser_t)) {
        zvp_parser_log(log, log_user, __FILE__, __LINE__, zvp_parser_error_name(ZVP_PARSER_ERROR_UNKNOWN),
                       ZVP_PARSER_ERROR_UNKNOWN, "zvp_parser_create");
        return ZVP_PARSER_ERROR_UNKNOWN;
    }
    auto *p = reinterpret_cast<zvp_parser_t *>(aligned);
    std::memset(p, 0, sizeof *p);
    p->log = log;
    p->log_user = log_user;
    etp_ipq_init(&p->ipq, ZVP_PARSER_MAX_MESSAGE_SIZE);
    // An allocator is installed only when both hooks are given. If installing fails, the ipq is
    // released before returning.
    if (alloc && free_fn && etp_ipq_set_allocator(&p->ipq, alloc, free_fn, hook_user)) {
        etp_ipq_release(&p->ipq);
        ZVP_REPORT(p, ZVP_PARSER_ERROR_UNKNOWN, "zvp_parser_create");
        return ZVP_PARSER_ERROR_UNKNOWN;
    }
    uint64_t used = lead + sizeof(zvp_parser_t);
    // The scratch is the rest of the block and may be 0 bytes long.
    p->scratch = static_cast<uint8_t *>(block) + used;
    p->scratch_size = static_cast<uint32_t>(size - used);
    *out = p;
    return ZVP_PARSER_ERROR_NO_ERROR;
}

zvp_parser_error_t zvp_parser_destroy(zvp_parser_t *parser) {
    if (!parser) return ZVP_PARSER_ERROR_UNKNOWN;
    // A message still arriving holds its partial payload too.
    parser->ipq.state = ETP_IPQ_STATE_IDLE;
    if (etp_ipq_release(&parser->ipq)) {
        ZVP_REPORT(parser, ZVP_PARSER_ERROR_UNKNOWN, "zvp_parser_destroy");
        return ZVP_PARSER_ERROR_UNKNOWN;
    }
    // The block itself is not freed; it stays the caller's.
    parser->held = 0;
    parser->pending = 0;
    parser->layout_stream = 0;
    return ZVP_PARSER_ERROR_NO_ERROR;
}

zvp_parser_error_t zvp_parser_add_data(zvp_parser_t *parser, const void *bytes, uint32_t length) {
    if (!parser) return ZVP_PARSER_ERROR_UNKNOWN;
    // pending is set here and cleared only when parse reports NEED_MORE_DATA. The required order
    // is therefore one add_data, then parse until it asks for more data.
    if (!bytes || length == 0 || parser->pending || etp_ipq_append(&parser->ipq, bytes, length)) {
        ZVP_REPORT(parser, ZVP_PARSER_ERROR_UNKNOWN, "zvp_parser_add_data");
        return ZVP_PARSER_ERROR_UNKNOWN;
    }
    parser->pending = 1;
    return ZVP_PARSER_ERROR_NO_ERROR;
}

zvp_parser_error_t zvp_parser_parse(zvp_parser_t *parser, zvp_message_t *out) {
    if (!parser) return ZVP_PARSER_ERROR_UNKNOWN;
    if (!out) {
        ZVP_REPORT(parser, ZVP_PARSER_ERROR_UNKNOWN, "zvp_parser_parse");
        return ZVP_PARSER_ERROR_UNKNOWN;
    }
    // The previous message stays held until this call, and is released only now.
    if (parser->held) {
        if (etp_ipq_release(&parser->ipq)) {
            ZVP_REPORT(parser, ZVP_PARSER_ERROR_UNKNOWN, "zvp_parser_parse");
            return ZVP_PARSER_ERROR_UNKNOWN;
        }
        parser->held = 0;
    }
    int framed = etp_ipq_process(&parser->ipq);
    // held is set before the result is checked, so after a framing error the next call releases
    // it.
    parser->held = 1;
    if (framed == ETP_IPQ_NEED_INPUT) {
        parser->held = 0;
        parser->pending = 0;
        return ZVP_PARSER_ERROR_NEED_MORE_DATA;
    }
    if (framed != ETP_IPQ_MESSAGE) {
        ZVP_REPORT(parser, ZVP_PARSER_ERROR_UNKNOWN, "zvp_parser_parse");
        return ZVP_PARSER_ERROR_UNKNOWN;
    }
    return parse_message(parser, out);
}

}  // extern "C"
