// etp output queue: a zvp request assembled in the caller's buffer, and the codec's module calls.
#include "foundation/qivra_build.h"
#include <cstring>

#include "protocol/zvp/etp_queue.h"

extern "C" {

// Module set-up and tear-down hold no state and always succeed.
int etp_init(void) { return 0; }
int etp_exit(void) { return 0; }

// Non-client builds return a fixed string and client builds return the compiler's build date.
const char *etp_get_version(void) {
#if !QIVRA_IS_CLIENT_BUILD
    return "Jul 12 2019";
#else
    return __DATE__;
#endif
}

int etp_opq_init(etp_opq_t *opq, void *buffer, uint32_t size) {
    if (!opq) return -1;
    // Both cursors start empty, so a refused buffer leaves every later write failing for lack of
    // space.
    sbuff_init_wr(&opq->header, nullptr, 0);
    sbuff_init_wr(&opq->payload, nullptr, 0);
    // The layout is the header, then two prefix bytes, then the fields. A size one byte past the
    // header cannot hold the prefix, while exactly the header size gives a header-only message.
    if (!buffer || size < ETP_HEADER_SIZE || size == ETP_HEADER_SIZE + 1) return -1;
    auto *bytes = static_cast<uint8_t *>(buffer);
    // The zeroing covers the prefix, which payload_done in etp_ipq requires to be zero.
    uint32_t zeroed = size == ETP_HEADER_SIZE ? ETP_HEADER_SIZE : ETP_HEADER_SIZE + 2;
    std::memset(bytes, 0, zeroed);
    sbuff_init_wr(&opq->header, bytes, ETP_HEADER_SIZE);
    if (size > ETP_HEADER_SIZE) sbuff_init_wr(&opq->payload, bytes + ETP_HEADER_SIZE + 2, size - ETP_HEADER_SIZE - 2);
    return 0;
}

// The prefix is counted once any field is written, so 21 field bytes report 23. An empty payload
// reports 0, which matches the reader's zero-length case where no prefix is expected.
int etp_opq_payload_len(const etp_opq_t *opq, uint32_t *out) {
    if (!opq || !out) return -1;
    *out = opq->payload.write_pos ? opq->payload.write_pos + 2 : 0;
    return 0;
}

int etp_opq_write_header(etp_opq_t *opq, const etp_header_t *h) {
    // The up-front space check guarantees all six words fit, so their results go unchecked; a
    // second call fails because the space is used up. The words go in the order header_done reads
    // them.
    if (!opq || !h || opq->header.space < ETP_HEADER_SIZE) return -1;
    sbuff_write_u32(&opq->header, h->kind);
    sbuff_write_u32(&opq->header, h->transaction_id);
    sbuff_write_u32(&opq->header, h->reserved);
    sbuff_write_u32(&opq->header, h->id);
    sbuff_write_u32(&opq->header, h->status);
    sbuff_write_u32(&opq->header, h->payload_length);
    return 0;
}

// These are raw bytes with no tag or length word.
int etp_opq_write_mem(etp_opq_t *opq, const void *bytes, uint32_t n) { return sbuff_write_data(&opq->payload, bytes, n); }

// Each writer appends one tagged field to the payload; a failure part way leaves whatever fit.
#define OPQ_WRITER(suffix, type, encoder) \
    int etp_opq_write_##suffix(etp_opq_t *opq, type v) { return encoder(&opq->payload, v); }
OPQ_WRITER(s32, int32_t, field_encode_s32)
OPQ_WRITER(u32, uint32_t, field_encode_u32)
OPQ_WRITER(s64, int64_t, field_encode_s64)
OPQ_WRITER(u64, uint64_t, field_encode_u64)
OPQ_WRITER(f16x16, float, field_encode_fixed16x16)
OPQ_WRITER(f22x42, double, field_encode_fixed22x42)
OPQ_WRITER(string, const char *, field_encode_string)
OPQ_WRITER(xds_row, uint32_t, tree_encode_xds_row)
OPQ_WRITER(xds_column, uint32_t, tree_encode_xds_column)
OPQ_WRITER(u32_pair, const etp_u32_pair_t *, tree_encode_u32_pair)
OPQ_WRITER(point2d, const etp_point2d_t *, tree_encode_point2d)
OPQ_WRITER(point2d_f, const etp_point2d_f_t *, tree_encode_point2d_f)
OPQ_WRITER(point3d, const etp_point3d_t *, tree_encode_point3d)
OPQ_WRITER(point3d_f, const etp_point3d_f_t *, tree_encode_point3d_f)
OPQ_WRITER(xds_stcol, const etp_xds_stcol_t *, tree_encode_xds_stcol)
OPQ_WRITER(xds_sttype, const etp_xds_sttype_t *, tree_encode_xds_sttype)
OPQ_WRITER(extension, const etp_extension_t *, tree_encode_extension)
OPQ_WRITER(keyvaluepair, const etp_keyvaluepair_t *, tree_encode_keyvaluepair)
OPQ_WRITER(confkey, const etp_confkey_t *, tree_encode_confkey)
OPQ_WRITER(led_conf, const etp_led_conf_t *, tree_encode_led_conf)
OPQ_WRITER(region_group_conf, const etp_region_group_conf_t *, tree_encode_region_group_conf)
OPQ_WRITER(camera_mapping, const etp_camera_mapping_t *, tree_encode_camera_mapping)
#undef OPQ_WRITER

#define OPQ_ARRAY_WRITER(suffix, type, encoder) \
    int etp_opq_write_##suffix(etp_opq_t *opq, type v, uint32_t n) { return encoder(&opq->payload, v, n); }
OPQ_ARRAY_WRITER(blob, const void *, field_encode_blob)
OPQ_ARRAY_WRITER(s32_arr, const int32_t *, field_encode_s32_vector)
OPQ_ARRAY_WRITER(u32_arr, const uint32_t *, field_encode_u32_vector)
OPQ_ARRAY_WRITER(f16x16_arr, const float *, field_encode_fixed16x16_vector)
OPQ_ARRAY_WRITER(f22x42_arr, const double *, field_encode_fixed22x42_vector)
OPQ_ARRAY_WRITER(string_arr, const char *const *, field_encode_string_vector)
OPQ_ARRAY_WRITER(list, uint32_t, tree_encode_list)
#undef OPQ_ARRAY_WRITER

}  // extern "C"
