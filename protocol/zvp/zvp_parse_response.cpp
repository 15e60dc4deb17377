// Decoding of response and notification payloads by their operation's response definition.
#include "foundation/qivra_build.h"
#include <cstring>

#include "protocol/zvp/zvp_parser_internal.h"

using zvp_detail::copy_text;
using zvp_detail::read_list;
using zvp_detail::scratch;

namespace {

// Function name passed to ZVP_REPORT for every error this file reports.
constexpr const char *fn = "parse_response";

// Each coordinate is cast to float, so values beyond float precision are rounded. `dst` must have
// room for three floats.
void narrow(float *dst, const etp_point3d_t &p) {
    dst[0] = static_cast<float>(p.x);
    dst[1] = static_cast<float>(p.y);
    dst[2] = static_cast<float>(p.z);
}

// Returns -1 when the reader fails or the key's kind is not one of the four scalar or text kinds.
// `f.type` is set to ZVP_FIELD_CONFKEY before the kind is checked, so it stays set on that -1
// path. Only the union member matching the kind is written.
int read_confkey(etp_ipq_t *q, zvp_field_t &f) {
    etp_confkey_t key{};
    if (etp_ipq_read_confkey(q, &key)) return -1;
    f.type = ZVP_FIELD_CONFKEY;
    switch (key.value_kind) {
    case ETP_CONFKEY_U32: f.value.confkey.u32 = key.value.u32; return 0;
    case ETP_CONFKEY_S32: f.value.confkey.s32 = key.value.s32; return 0;
    case ETP_CONFKEY_DOUBLE: f.value.confkey.f64 = key.value.f64; return 0;
    // The destination size is passed, so the copy is held to the confkey text buffer.
    case ETP_CONFKEY_TEXT: copy_text(f.value.confkey.text, sizeof f.value.confkey.text, key.value.text); return 0;
    default: return -1;  // no value, or a folder of further keys
    }
}

// `dst` is zeroed first, so padding and any member not assigned below read as 0. The point members
// d, i and j are unpacked into three-element arrays. The arrays e and values are copied by the
// destination's size.
void camera_item(zvp_camera_mapping_item_t &dst, const etp_camera_mapping_t &m) {
    std::memset(&dst, 0, sizeof dst);
    dst.a = m.a;
    dst.b = m.b;
    dst.c = m.c;
    dst.d[0] = m.d.x, dst.d[1] = m.d.y, dst.d[2] = m.d.z;
    std::memcpy(dst.e, m.e, sizeof dst.e);
    dst.f = m.f, dst.g = m.g, dst.h = m.h;
    dst.count = m.count;
    std::memcpy(dst.values, m.values, sizeof dst.values);
    dst.i[0] = m.i.x, dst.i[1] = m.i.y, dst.i[2] = m.i.z;
    dst.j[0] = m.j.x, dst.j[1] = m.j.y, dst.j[2] = m.j.z;
    dst.k = m.k;
}

// Key/value nodes until the payload ends, back to back; each needs room for itself and one
// more behind it.
int read_keyvalues_to_end(etp_ipq_t *q, scratch &s, zvp_field_t &f) {
    // The list is published only at the end. Any -1 or -3 return leaves count 0 and items null,
    // even when some nodes were already written.
    f.value.list.count = 0;
    f.value.list.items.any = nullptr;
    // take(0) reserves nothing and returns the current free position. Nodes are written there
    // directly because their number is unknown until the payload runs out.
    auto *first = static_cast<zvp_keyvalue_item_t *>(s.take(0));
    if (!first) return -3;
    const size_t offset = reinterpret_cast<uint8_t *>(first) - s.base;
    const size_t room = s.size - offset;
    uint32_t count = 0;
    while (q->payload.available > 0) {
        // Checked in 64 bits. With room for 3 items: count 0 needs 2 and passes, count 1 needs 3
        // and passes, count 2 needs 4 and fails. So at most 2 nodes are stored.
        if ((static_cast<uint64_t>(count) + 2) * sizeof(zvp_keyvalue_item_t) > room) return -3;
        etp_keyvaluepair_t kv;
        if (etp_ipq_read_keyvaluepair(q, &kv)) return -1;
        first[count].key = kv.key;
        copy_text(first[count].value, sizeof first[count].value, kv.value);
        ++count;
    }
    // The scratch is advanced past the stored nodes only, so later takes start right behind them.
    s.used = offset + count * sizeof(zvp_keyvalue_item_t);
    f.value.list.count = count;
    f.value.list.items.any = count ? first : nullptr;
    return 0;
}

// Decodes one field of type `type` into `f`; 0, -1 decode error, -3 scratch area too small.
int read_field(etp_ipq_t *q, scratch &s, uint32_t type, zvp_field_t &f) {
    // The type is set before decoding, so a failing field still carries its type.
    f.type = type;
    switch (type) {
    case ZVP_FIELD_U32: return etp_ipq_read_u32(q, &f.value.u32);
    case ZVP_FIELD_S32: return etp_ipq_read_s32(q, &f.value.s32);
    case ZVP_FIELD_U64: return etp_ipq_read_u64(q, &f.value.u64);
    case ZVP_FIELD_S64: return etp_ipq_read_s64(q, &f.value.s64);
    case ZVP_FIELD_FLOAT: return etp_ipq_read_f16x16(q, &f.value.f32);
    case ZVP_FIELD_FLOAT_VECTOR: {
        // The full maximum is reserved whatever the actual count. The reader is capped at
        // ZVP_FLOAT_VECTOR_MAX elements.
        auto *v = static_cast<float *>(s.take(ZVP_FLOAT_VECTOR_MAX * sizeof(float)));
        if (!v) return -3;
        f.value.list.items.floats = v;
        return etp_ipq_read_f16x16_arr(q, v, &f.value.list.count, ZVP_FLOAT_VECTOR_MAX);
    }
    case ZVP_FIELD_STRING: return etp_ipq_read_string(q, &f.value.text);
    case ZVP_FIELD_STRING_VECTOR: {
        auto *v = static_cast<const char **>(s.take(ZVP_STRING_VECTOR_MAX * sizeof(const char *)));
        if (!v) return -3;
        f.value.list.items.texts = v;
        return etp_ipq_read_string_arr(q, v, &f.value.list.count, ZVP_STRING_VECTOR_MAX);
    }
    // These three codes are decoded as configuration keys, and read_confkey overwrites their type
    // with ZVP_FIELD_CONFKEY.
    case ZVP_FIELD_POINT2:
    case ZVP_FIELD_ROW:
    case ZVP_FIELD_CONFKEY_17:
    case ZVP_FIELD_CONFKEY: return read_confkey(q, f);
    case ZVP_FIELD_POINT3: {
        etp_point3d_t p;
        if (etp_ipq_read_point3d(q, &p)) return -1;
        narrow(f.value.point3, p);
        return 0;
    }
    case ZVP_FIELD_POINT3_LIST:
        return read_list<etp_point3d_f_t>(q, s, f, [&](etp_point3d_f_t &out) {
            etp_point3d_t p;
            if (etp_ipq_read_point3d(q, &p)) return -1;
            out = etp_point3d_f_t{static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)};
            return 0;
        });
    // The data pointer is stored as the reader returns it; nothing is copied into the scratch.
    case ZVP_FIELD_BLOB: {
        const void *data;
        uint32_t n;
        if (etp_ipq_read_blob(q, &data, &n)) return -1;
        f.value.blob.size = n;
        f.value.blob.data = data;
        return 0;
    }
    case ZVP_FIELD_STREAM_TYPES:
        return read_list<zvp_stream_type_item_t>(q, s, f, [&](zvp_stream_type_item_t &out) {
            etp_xds_sttype_t t;
            if (etp_ipq_read_xds_sttype(q, &t)) return -1;
            // The wire stream id is translated with zvp_xds_from_stream_id rather than stored raw.
            out.stream_type = zvp_xds_from_stream_id(t.a);
            out.value = t.b;
            copy_text(out.name, sizeof out.name, t.s1);
            copy_text(out.text2, sizeof out.text2, t.s2);
            return 0;
        });
    case ZVP_FIELD_STREAM_COLUMNS:
        return read_list<zvp_stream_column_item_t>(q, s, f, [&](zvp_stream_column_item_t &out) {
            etp_xds_stcol_t c;
            if (etp_ipq_read_xds_stcol(q, &c)) return -1;
            out.a = c.a, out.b = c.b, out.c = c.c;
            copy_text(out.name, sizeof out.name, c.s1);
            copy_text(out.text2, sizeof out.text2, c.s2);
            return 0;
        });
    case ZVP_FIELD_EXTENSIONS:
        return read_list<zvp_extension_item_t>(q, s, f, [&](zvp_extension_item_t &out) {
            etp_extension_t e;
            if (etp_ipq_read_extension(q, &e)) return -1;
            out.a = e.a, out.b = e.b, out.c = e.c;
            copy_text(out.name, sizeof out.name, e.name);
            return 0;
        });
    case ZVP_FIELD_KEYVALUES_TO_END: return read_keyvalues_to_end(q, s, f);
    case ZVP_FIELD_KEYVALUES:
        return read_list<zvp_keyvalue_item_t>(q, s, f, [&](zvp_keyvalue_item_t &out) {
            etp_keyvaluepair_t kv;
            if (etp_ipq_read_keyvaluepair(q, &kv)) return -1;
            out.key = kv.key;
            copy_text(out.value, sizeof out.value, kv.value);
            return 0;
        });
    case ZVP_FIELD_U32_PAIR: {
        etp_u32_pair_t pair;
        if (etp_ipq_read_u32_pair(q, &pair)) return -1;
        f.value.pair[0] = pair.first;
        f.value.pair[1] = pair.second;
        return 0;
    }
    case ZVP_FIELD_U32_PAIRS:
        return read_list<etp_u32_pair_t>(q, s, f, [&](etp_u32_pair_t &out) { return etp_ipq_read_u32_pair(q, &out); });
    case ZVP_FIELD_LED_CONFS:
        return read_list<etp_led_conf_t>(q, s, f, [&](etp_led_conf_t &out) { return etp_ipq_read_led_conf(q, &out); });
    case ZVP_FIELD_CAMERA_MAPPINGS:
        return read_list<zvp_camera_mapping_item_t>(q, s, f, [&](zvp_camera_mapping_item_t &out) {
            etp_camera_mapping_t m;
            if (etp_ipq_read_camera_mapping(q, &m)) return -1;
            camera_item(out, m);
            return 0;
        });
    default: return -1;  // 11 and every code without a decoder
    }
}

}  // namespace

// The operation's response definition gives the number and types of fields. Each field is decoded
// in that order from the parser's ipq into an array taken from the scratch area. On success,
// *fields points into that area.
extern "C" zvp_parser_error_t parse_response(zvp_parser_t *parser, uint32_t id, uint32_t *field_count,
                                             zvp_field_t **fields) {
    if (!parser || !field_count || !fields) return ZVP_PARSER_ERROR_UNKNOWN;
    zvp_response_definition_t def;
    // Preset to 0 so that, unless the definition lookup sets it, the message has no fields.
    def.count = 0;
    zvp_response_definition(id, &def);
    *field_count = 0;
    *fields = nullptr;
    // An id without fields is a success with zero fields and null, not an error.
    if (def.count == 0) return ZVP_PARSER_ERROR_NO_ERROR;

    // Taking from offset 0 reuses the whole scratch area, overwriting whatever an earlier message
    // decoded there.
    scratch s{parser->scratch, parser->scratch_size, 0};
    // The product is widened to 64 bits so a large count cannot wrap before take checks it.
    auto *out = static_cast<zvp_field_t *>(s.take(static_cast<uint64_t>(def.count) * sizeof(zvp_field_t)));
    if (!out) {
        ZVP_REPORT(parser, ZVP_PARSER_ERROR_BUFFER_TOO_SMALL, fn);
        return ZVP_PARSER_ERROR_BUFFER_TOO_SMALL;
    }
    // Unused union bytes of every field read as zero.
    std::memset(out, 0, def.count * sizeof(zvp_field_t));
    for (uint32_t i = 0; i < def.count; ++i) {
        int r = read_field(&parser->ipq, s, def.type[i], out[i]);
        // Only -3 maps to BUFFER_TOO_SMALL; every other nonzero result is UNKNOWN. The outputs
        // stay 0 and null because they are published only after the loop.
        if (r == -3) {
            ZVP_REPORT(parser, ZVP_PARSER_ERROR_BUFFER_TOO_SMALL, fn);
            return ZVP_PARSER_ERROR_BUFFER_TOO_SMALL;
        }
        if (r) {
            ZVP_REPORT(parser, ZVP_PARSER_ERROR_UNKNOWN, fn);
            return ZVP_PARSER_ERROR_UNKNOWN;
        }
    }
    *field_count = def.count;
    *fields = out;
    return ZVP_PARSER_ERROR_NO_ERROR;
}
