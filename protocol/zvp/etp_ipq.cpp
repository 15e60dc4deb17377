// etp input queue: frames zvp messages out of a byte stream delivered in blocks of any size.
#include "foundation/qivra_build.h"
#include <cstdlib>
#include <cstring>

#include "protocol/zvp/etp_cursor.h"
#include "protocol/zvp/etp_queue.h"

namespace {

// First block taken for a large payload; it then doubles as bytes arrive, so a peer's declared
// length alone never reserves more than this.
constexpr uint32_t first_large_block = 64 * 1024;

// Both block functions use the caller's hooks when installed and the C heap otherwise; giving back
// null does nothing.
void *take_block(etp_ipq_t *q, uint32_t size) {
    return q->alloc ? q->alloc(q->hook_user, size) : std::malloc(size);
}

void give_block(etp_ipq_t *q, void *block) {
    if (!block) return;
    if (q->free)
        q->free(q->hook_user, block);
    else
        std::free(block);
}

// This leaves the payload as a read cursor over nothing, so every etp_ipq_read_* fails until a
// message is framed.
void empty_payload(etp_ipq_t *q) { etp_cursor::init_rd(&q->payload, nullptr, 0); }

// Makes room for `more` further payload bytes in the large buffer; false when no block is had.
bool grow_large(etp_ipq_t *q, uint32_t more) {
    uint32_t received = q->payload.write_pos;
    uint64_t needed = static_cast<uint64_t>(received) + more;
    if (needed <= q->large_capacity) return true;
    // Capacity doubles from 64 KiB but never exceeds the declared length: for a 200000-byte
    // payload the steps are 65536, 131072, then 200000. The length was already checked against
    // max_message_size, so the 32-bit cast holds.
    uint64_t cap = q->large_capacity ? static_cast<uint64_t>(q->large_capacity) * 2 : first_large_block;
    if (cap < needed) cap = needed;
    if (cap > q->header.payload_length) cap = q->header.payload_length;
    auto *block = static_cast<uint8_t *>(take_block(q, static_cast<uint32_t>(cap)));
    if (!block) return false;
    if (received) std::memcpy(block, q->large, received);
    give_block(q, q->large);
    q->large = block;
    q->large_capacity = static_cast<uint32_t>(cap);
    etp_cursor::init_wr(&q->payload, block, q->large_capacity);
    // init_wr starts an empty writer; these lines restore the append position, the remaining space
    // and the readable count from the bytes already received.
    q->payload.write_pos = received;
    q->payload.space = q->large_capacity - received;
    q->payload.available = received;
    return true;
}

// A payload that cannot be stored is skipped like an oversize one, so framing stays in step.
void start_skip(etp_ipq_t *q, uint32_t already) {
    give_block(q, q->large);
    q->large = nullptr;
    q->large_capacity = 0;
    empty_payload(q);
    // Bytes already received count toward the skip, so SKIP stops exactly at the declared length.
    q->skipped = already;
    q->state = ETP_IPQ_STATE_SKIP;
}

void consume(etp_ipq_t *q, uint32_t n) {
    q->input += n;
    q->input_remaining -= n;
}

uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Header complete: decide where the payload goes. Returns a result, or -1 to keep going.
int header_done(etp_ipq_t *q) {
    const uint8_t *h = q->inline_buffer;
    // The six big-endian words are taken, in the order etp_opq_write_header writes them, from the
    // first 24 bytes the header cursor filled.
    q->header = etp_header_t{be32(h), be32(h + 4), be32(h + 8), be32(h + 12), be32(h + 16), be32(h + 20)};
    q->payload_prefix = 0;
    give_block(q, q->large);  // in case the caller never released the previous message's buffer
    q->large = nullptr;
    q->large_capacity = 0;
    empty_payload(q);
    uint32_t len = q->header.payload_length;
    // A zero-length message carries no prefix and is reported at once, with an empty payload to
    // read.
    if (len == 0) {
        q->state = ETP_IPQ_STATE_IDLE;
        return ETP_IPQ_MESSAGE;
    }
    if (len > q->max_message_size) {
        start_skip(q, 0);
        return -1;
    }
    // A small payload reuses the inline buffer, which works because the header has already been
    // copied out. A large one keeps the empty payload and gets its block from grow_large as bytes
    // arrive.
    if (len <= ETP_IPQ_INLINE_SIZE)
        etp_cursor::init_wr(&q->payload, q->inline_buffer, ETP_IPQ_INLINE_SIZE);
    q->state = ETP_IPQ_STATE_PAYLOAD;
    return -1;
}

int payload_done(etp_ipq_t *q) {
    q->state = ETP_IPQ_STATE_IDLE;
    uint8_t hi, lo;
    // The payload opens with two prefix bytes that must be zero, so a one-byte payload or a
    // non-zero prefix is malformed. On success the cursor sits at the first field.
    if (etp_cursor::get_be(&q->payload, &hi) || etp_cursor::get_be(&q->payload, &lo)) return ETP_IPQ_MALFORMED;
    q->payload_prefix = static_cast<uint16_t>(hi << 8 | lo);
    return q->payload_prefix ? ETP_IPQ_MALFORMED : ETP_IPQ_MESSAGE;
}

}  // namespace

extern "C" {

int etp_ipq_init(etp_ipq_t *ipq, uint32_t max_message_size) {
    if (!ipq || max_message_size < ETP_IPQ_MIN_MESSAGE_SIZE) return -1;
    // Zeroing leaves no hooks and no block, so the heap is used until etp_ipq_set_allocator is
    // called.
    std::memset(ipq, 0, sizeof *ipq);
    ipq->max_message_size = max_message_size;
    return 0;
}

int etp_ipq_set_allocator(etp_ipq_t *ipq, etp_alloc_fn alloc, etp_free_fn free_fn, void *user) {
    // Hooks may be installed once and only while no block is held, so a held block is freed by the
    // same allocator that gave it.
    if (!ipq || !alloc || !free_fn || ipq->alloc || ipq->free || ipq->hook_user || ipq->large) return -1;
    ipq->alloc = alloc;
    ipq->free = free_fn;
    ipq->hook_user = user;
    return 0;
}

int etp_ipq_append(etp_ipq_t *ipq, const void *bytes, uint32_t n) {
    if (!ipq || (!bytes && n)) return -1;
    // The queue keeps only this pointer and drops any unconsumed rest of the last block. Call
    // etp_ipq_process until it returns ETP_IPQ_NEED_INPUT before appending again, and keep the
    // bytes alive until then.
    ipq->input = static_cast<const uint8_t *>(bytes);
    ipq->input_remaining = n;
    return 0;
}

int etp_ipq_process(etp_ipq_t *q) {
    if (!q) return ETP_IPQ_NEED_INPUT;
    // The loop returns once per framed, skipped or malformed message and leaves the rest of the
    // input for the next call. A returned message's fields must be read before calling again,
    // because the next header overwrites the inline buffer and header_done frees the large block.
    while (q->input_remaining) {
        switch (q->state) {
        case ETP_IPQ_STATE_IDLE:
            // Starting a header consumes no input; it only points the header cursor at the inline
            // buffer.
            etp_cursor::init_wr(&q->header_cursor, q->inline_buffer, ETP_HEADER_SIZE);
            q->state = ETP_IPQ_STATE_HEADER;
            break;
        case ETP_IPQ_STATE_HEADER: {
            // A header may be split across appends: 10 bytes now and the rest later simply fill
            // the cursor in two passes.
            uint32_t n = q->input_remaining < q->header_cursor.space ? q->input_remaining : q->header_cursor.space;
            etp_cursor::write_data(&q->header_cursor, q->input, n);
            consume(q, n);
            if (q->header_cursor.space == 0) {
                int r = header_done(q);
                if (r >= 0) return r;
            }
            break;
        }
        case ETP_IPQ_STATE_PAYLOAD: {
            uint32_t missing = q->header.payload_length - q->payload.write_pos;
            uint32_t n = q->input_remaining < missing ? q->input_remaining : missing;
            // When no bigger block can be had, the bytes received so far (payload_length -
            // missing) count toward the skip, which keeps framing aligned.
            if (q->header.payload_length > ETP_IPQ_INLINE_SIZE && !grow_large(q, n)) {
                start_skip(q, q->header.payload_length - missing);
                break;
            }
            etp_cursor::write_data(&q->payload, q->input, n);
            consume(q, n);
            if (q->payload.write_pos == q->header.payload_length) return payload_done(q);
            break;
        }
        case ETP_IPQ_STATE_SKIP: {
            uint32_t missing = q->header.payload_length - q->skipped;
            uint32_t n = q->input_remaining < missing ? q->input_remaining : missing;
            consume(q, n);
            q->skipped += n;
            if (q->skipped == q->header.payload_length) {
                q->state = ETP_IPQ_STATE_IDLE;
                return ETP_IPQ_SKIPPED;
            }
            break;
        }
        default:
            q->state = ETP_IPQ_STATE_IDLE;
            break;
        }
    }
    return ETP_IPQ_NEED_INPUT;
}

int etp_ipq_release(etp_ipq_t *ipq) {
    if (!ipq) return -1;
    // The payload of a message still arriving stays; only a finished message's buffer goes.
    if (ipq->state == ETP_IPQ_STATE_PAYLOAD && ipq->large) return 0;
    give_block(ipq, ipq->large);
    ipq->large = nullptr;
    ipq->large_capacity = 0;
    // In PAYLOAD state the inline payload is still being filled, so its cursor is kept.
    if (ipq->state != ETP_IPQ_STATE_PAYLOAD) empty_payload(ipq);
    return 0;
}

// Peeking and skipping work on the payload cursor, which payload_done leaves just past the prefix.
int etp_ipq_peek_next(const etp_ipq_t *ipq, etp_field_info_t *info) { return ipq ? field_peek_next(&ipq->payload, info) : -1; }
int etp_ipq_skip_next(etp_ipq_t *ipq) { return ipq ? tree_skip_next(&ipq->payload) : -1; }

// Each reader decodes the next field and fails without reading when the queue or destination is
// null. Strings and blobs point into the payload storage and stay valid until release or the next
// header.
#define IPQ_READER(suffix, type, decoder) \
    int etp_ipq_read_##suffix(etp_ipq_t *ipq, type out) { return ipq && out ? decoder(&ipq->payload, out) : -1; }
IPQ_READER(s32, int32_t *, etp_cursor::decode_s32)
IPQ_READER(u32, uint32_t *, etp_cursor::decode_u32)
IPQ_READER(s64, int64_t *, etp_cursor::decode_s64)
IPQ_READER(u64, uint64_t *, etp_cursor::decode_u64)
IPQ_READER(f16x16, float *, etp_cursor::decode_fixed16x16)
IPQ_READER(f22x42, double *, etp_cursor::decode_fixed22x42)
IPQ_READER(string, const char **, field_decode_string)
IPQ_READER(xds_row, uint32_t *, tree_decode_xds_row)
IPQ_READER(xds_column, uint32_t *, tree_decode_xds_column)
IPQ_READER(u32_pair, etp_u32_pair_t *, tree_decode_u32_pair)
IPQ_READER(point2d, etp_point2d_t *, tree_decode_point2d)
IPQ_READER(point2d_f, etp_point2d_f_t *, tree_decode_point2d_f)
IPQ_READER(point3d, etp_point3d_t *, tree_decode_point3d)
IPQ_READER(point3d_f, etp_point3d_f_t *, tree_decode_point3d_f)
IPQ_READER(xds_stcol, etp_xds_stcol_t *, tree_decode_xds_stcol)
IPQ_READER(xds_sttype, etp_xds_sttype_t *, tree_decode_xds_sttype)
IPQ_READER(extension, etp_extension_t *, tree_decode_extension)
IPQ_READER(keyvaluepair, etp_keyvaluepair_t *, tree_decode_keyvaluepair)
IPQ_READER(confkey, etp_confkey_t *, tree_decode_confkey)
IPQ_READER(led_conf, etp_led_conf_t *, tree_decode_led_conf)
IPQ_READER(region_group_conf, etp_region_group_conf_t *, tree_decode_region_group_conf)
IPQ_READER(camera_mapping, etp_camera_mapping_t *, tree_decode_camera_mapping)
#undef IPQ_READER

int etp_ipq_read_blob(etp_ipq_t *ipq, const void **bytes, uint32_t *n) {
    return ipq ? field_decode_blob(&ipq->payload, bytes, n) : -1;
}
int etp_ipq_read_list(etp_ipq_t *ipq, uint32_t *n, uint32_t *value) { return ipq ? tree_decode_list(&ipq->payload, n, value) : -1; }

#define IPQ_ARRAY_READER(suffix, type, decoder)                                              \
    int etp_ipq_read_##suffix(etp_ipq_t *ipq, type out, uint32_t *count, uint32_t max) {    \
        return ipq ? decoder(&ipq->payload, out, count, max) : -1;                          \
    }
// Numeric arrays truncate to max and skip the rest; the string array fails when its count exceeds
// max.
IPQ_ARRAY_READER(s32_arr, int32_t *, field_decode_s32_vector)
IPQ_ARRAY_READER(u32_arr, uint32_t *, field_decode_u32_vector)
IPQ_ARRAY_READER(f16x16_arr, float *, field_decode_fixed16x16_vector)
IPQ_ARRAY_READER(f22x42_arr, double *, field_decode_fixed22x42_vector)
IPQ_ARRAY_READER(string_arr, const char **, field_decode_string_vector)
#undef IPQ_ARRAY_READER

}  // extern "C"
