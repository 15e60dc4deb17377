// etp nodes: record encoders and decoders, confkeys and depth-bounded skipping.
#include "foundation/qivra_build.h"
#include "protocol/zvp/etp.h"
#include "protocol/zvp/etp_cursor.h"

namespace {

// The low 16 bits of a prolog word hold the node type. For word 0x00030007 the type is 7.
uint32_t node_type(uint32_t word) { return word & 0xFFFFu; }
// Bits 16 to 27 hold the child count, so it ranges from 0 to 4095 and the top four bits are
// dropped. For 0x00030007 the count is 3.
uint32_t child_count(uint32_t word) { return (word >> 16) & 0x0FFFu; }

// Compares the whole prolog word against ETP_PROLOG_WORD(type, children). A node of the right type
// with a different child count is therefore rejected too.
int expect_word(sbuff_t *sb, uint32_t type, uint32_t children) {
    uint32_t word;
    if (etp_cursor::decode_prolog(sb, &word)) return -1;
    return word == ETP_PROLOG_WORD(type, children) ? 0 : -1;
}

// The step results are ORed, so every write still runs after one fails and the result is non-zero
// if any failed. The point3d encoder and the camera mapping encoder both use it.
int put_point3d(sbuff_t *sb, const etp_point3d_t &p) {
    return etp_cursor::encode_prolog(sb, ETP_PROLOG_WORD(ETP_NODE_POINT3D, 3)) | etp_cursor::encode_fixed22x42(sb, p.x) |
           etp_cursor::encode_fixed22x42(sb, p.y) | etp_cursor::encode_fixed22x42(sb, p.z);
}

// Declared ahead because skip_children and skip_next recurse into each other.
int skip_next(sbuff_t *sb, unsigned depth);

// Children of a node whose prolog word has been read; every child consumes bytes, so the work
// is bounded by the input, and depth by ETP_MAX_NODE_DEPTH.
int skip_children(sbuff_t *sb, uint32_t word, unsigned depth) {
    // Only prolog nodes raise the depth, so this bounds the recursion on nested input however it
    // is shaped.
    if (depth > ETP_MAX_NODE_DEPTH) return -1;
    for (uint32_t i = child_count(word); i > 0; --i)
        if (skip_next(sb, depth)) return -1;
    return 0;
}

// A node starts with a one-byte tag and a u32 length. A prolog must have length 4 and is followed
// by its word, and its children are skipped one level deeper. Any other node is skipped as length
// raw bytes. On failure the bytes read so far stay consumed.
int skip_next(sbuff_t *sb, unsigned depth) {
    uint8_t tag;
    uint32_t length;
    if (etp_cursor::get_be(sb, &tag) || etp_cursor::get_be(sb, &length)) return -1;
    if (tag == ETP_TAG_PROLOG) {
        uint32_t word;
        if (length != 4 || etp_cursor::get_be(sb, &word)) return -1;
        return skip_children(sb, word, depth + 1);
    }
    // Stops a declared length from running past the data. If length is 8 and only 5 bytes remain,
    // it returns -1 without moving further.
    if (sb->available < length) return -1;
    sb->read_pos += length;
    sb->available -= length;
    return 0;
}

// A confkey's first four children are its name, a, b and c, and these are decoded and checked, not
// just skipped. Each child beyond those is a value or a nested confkey. Nested confkeys are
// checked the same way through recursion, and anything else is skipped as a plain node.
int skip_confkey(sbuff_t *sb, unsigned depth) {
    if (depth > ETP_MAX_NODE_DEPTH) return -1;
    uint32_t word, a, b, c;
    const char *name;
    if (etp_cursor::decode_prolog(sb, &word) || node_type(word) != ETP_NODE_CONFKEY ||
        field_decode_string(sb, &name) || etp_cursor::decode_u32(sb, &a) || etp_cursor::decode_u32(sb, &b) ||
        etp_cursor::decode_u32(sb, &c))
        return -1;
    // Visits child_count - 4 extra children. With 6 children it visits the 2 after name, a, b and
    // c, and with 4 or fewer it visits none.
    for (uint32_t i = child_count(word); i > 4; --i) {
        etp_field_info_t info;
        if (field_peek_next(sb, &info)) return -1;
        // field_peek_next reads the next tag and node type without consuming them, so the chosen
        // skipper still sees the full node.
        int r = (info.tag == ETP_TAG_PROLOG && info.node_type == ETP_NODE_CONFKEY) ? skip_confkey(sb, depth + 1)
                                                                                   : skip_next(sb, depth + 1);
        if (r) return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int tree_encode_list(sbuff_t *sb, uint32_t n, uint32_t value) {
    if (n >= 0x0FFFu) return -1;  // the child count n + 1 must fit its 12 bits
    return etp_cursor::encode_prolog(sb, ETP_PROLOG_WORD(ETP_NODE_LIST, n + 1)) | etp_cursor::encode_u32(sb, value);
}
// The value counts as the first child, so a list word with 0 children is rejected. Otherwise n is
// the remaining count: a word with 4 children gives n = 3.
int tree_decode_list(sbuff_t *sb, uint32_t *n, uint32_t *value) {
    uint32_t word;
    if (!n || !value || etp_cursor::decode_prolog(sb, &word) || node_type(word) != ETP_NODE_LIST ||
        child_count(word) < 1 || etp_cursor::decode_u32(sb, value))
        return -1;
    *n = child_count(word) - 1;
    return 0;
}

// Unlike a list, a row adds no child of its own, so n may use the full 12-bit range up to 4095.
int tree_encode_xds_row(sbuff_t *sb, uint32_t n) {
    if (n > 0x0FFFu) return -1;
    return etp_cursor::encode_prolog(sb, ETP_PROLOG_WORD(ETP_NODE_XDS_ROW, n));
}
// Reads only the prolog word. The caller must then read the n children that follow.
int tree_decode_xds_row(sbuff_t *sb, uint32_t *n) {
    uint32_t word;
    if (!n || etp_cursor::decode_prolog(sb, &word) || node_type(word) != ETP_NODE_XDS_ROW) return -1;
    *n = child_count(word);
    return 0;
}

int tree_encode_xds_column(sbuff_t *sb, uint32_t id) {
    return etp_cursor::encode_prolog(sb, ETP_PROLOG_WORD(ETP_NODE_XDS_COLUMN, 2)) | etp_cursor::encode_u32(sb, id);
}
int tree_decode_xds_column(sbuff_t *sb, uint32_t *id) {
    return expect_word(sb, ETP_NODE_XDS_COLUMN, 2) || etp_cursor::decode_u32(sb, id) ? -1 : 0;
}

// Encoders below OR their step results and so always attempt every write. Decoders chain with ||
// and stop at the first failure, which can leave the record partly filled.
int tree_encode_u32_pair(sbuff_t *sb, const etp_u32_pair_t *r) {
    return etp_cursor::encode_prolog(sb, ETP_PROLOG_WORD(ETP_NODE_U32_PAIR, 2)) | etp_cursor::encode_u32(sb, r->first) |
           etp_cursor::encode_u32(sb, r->second);
}
int tree_decode_u32_pair(sbuff_t *sb, etp_u32_pair_t *r) {
    return expect_word(sb, ETP_NODE_U32_PAIR, 2) || etp_cursor::decode_u32(sb, &r->first) ||
                   etp_cursor::decode_u32(sb, &r->second)
               ? -1
               : 0;
}

// point2d stores x and y as fixed 22.42 values, while point2d_f stores them as 16.16. Decoding
// with the wrong variant fails at the prolog word, because the node types differ.
int tree_encode_point2d(sbuff_t *sb, const etp_point2d_t *r) {
    return etp_cursor::encode_prolog(sb, ETP_PROLOG_WORD(ETP_NODE_POINT2D, 2)) | etp_cursor::encode_fixed22x42(sb, r->x) |
           etp_cursor::encode_fixed22x42(sb, r->y);
}
int tree_decode_point2d(sbuff_t *sb, etp_point2d_t *r) {
    return expect_word(sb, ETP_NODE_POINT2D, 2) || etp_cursor::decode_fixed22x42(sb, &r->x) ||
                   etp_cursor::decode_fixed22x42(sb, &r->y)
               ? -1
               : 0;
}

int tree_encode_point2d_f(sbuff_t *sb, const etp_point2d_f_t *r) {
    return etp_cursor::encode_prolog(sb, ETP_PROLOG_WORD(ETP_NODE_POINT2D_F, 2)) | etp_cursor::encode_fixed16x16(sb, r->x) |
           etp_cursor::encode_fixed16x16(sb, r->y);
}
int tree_decode_point2d_f(sbuff_t *sb, etp_point2d_f_t *r) {
    return expect_word(sb, ETP_NODE_POINT2D_F, 2) || etp_cursor::decode_fixed16x16(sb, &r->x) ||
                   etp_cursor::decode_fixed16x16(sb, &r->y)
               ? -1
               : 0;
}

int tree_encode_point3d(sbuff_t *sb, const etp_point3d_t *r) { return put_point3d(sb, *r); }
// expect_word rejects any point3d whose prolog does not declare exactly 3 children. The x, y and z
// values are then read in the same order the encoder writes them.
int tree_decode_point3d(sbuff_t *sb, etp_point3d_t *r) {
    return expect_word(sb, ETP_NODE_POINT3D, 3) || etp_cursor::decode_fixed22x42(sb, &r->x) ||
                   etp_cursor::decode_fixed22x42(sb, &r->y) || etp_cursor::decode_fixed22x42(sb, &r->z)
               ? -1
               : 0;
}

int tree_encode_point3d_f(sbuff_t *sb, const etp_point3d_f_t *r) {
    return etp_cursor::encode_prolog(sb, ETP_PROLOG_WORD(ETP_NODE_POINT3D_F, 3)) | etp_cursor::encode_fixed16x16(sb, r->x) |
           etp_cursor::encode_fixed16x16(sb, r->y) | etp_cursor::encode_fixed16x16(sb, r->z);
}
int tree_decode_point3d_f(sbuff_t *sb, etp_point3d_f_t *r) {
    return expect_word(sb, ETP_NODE_POINT3D_F, 3) || etp_cursor::decode_fixed16x16(sb, &r->x) ||
                   etp_cursor::decode_fixed16x16(sb, &r->y) || etp_cursor::decode_fixed16x16(sb, &r->z)
               ? -1
               : 0;
}

// Field order is a, s1, s2, b, and the decoder below reads them in exactly that order.
int tree_encode_xds_sttype(sbuff_t *sb, const etp_xds_sttype_t *r) {
    return etp_cursor::encode_prolog(sb, ETP_PROLOG_WORD(ETP_NODE_XDS_STTYPE, 4)) | etp_cursor::encode_u32(sb, r->a) |
           field_encode_string(sb, r->s1) | field_encode_string(sb, r->s2) | etp_cursor::encode_u32(sb, r->b);
}
int tree_decode_xds_sttype(sbuff_t *sb, etp_xds_sttype_t *r) {
    return expect_word(sb, ETP_NODE_XDS_STTYPE, 4) || etp_cursor::decode_u32(sb, &r->a) ||
                   field_decode_string(sb, &r->s1) || field_decode_string(sb, &r->s2) ||
                   etp_cursor::decode_u32(sb, &r->b)
               ? -1
               : 0;
}

int tree_encode_xds_stcol(sbuff_t *sb, const etp_xds_stcol_t *r) {
    return etp_cursor::encode_prolog(sb, ETP_PROLOG_WORD(ETP_NODE_XDS_STCOL, 5)) | etp_cursor::encode_u32(sb, r->a) |
           field_encode_string(sb, r->s1) | field_encode_string(sb, r->s2) | etp_cursor::encode_u32(sb, r->b) |
           etp_cursor::encode_u32(sb, r->c);
}
int tree_decode_xds_stcol(sbuff_t *sb, etp_xds_stcol_t *r) {
    return expect_word(sb, ETP_NODE_XDS_STCOL, 5) || etp_cursor::decode_u32(sb, &r->a) ||
                   field_decode_string(sb, &r->s1) || field_decode_string(sb, &r->s2) ||
                   etp_cursor::decode_u32(sb, &r->b) || etp_cursor::decode_u32(sb, &r->c)
               ? -1
               : 0;
}

// Unlike sttype, both u32 values come before the name here: the order is a, b, name, c.
int tree_encode_extension(sbuff_t *sb, const etp_extension_t *r) {
    return etp_cursor::encode_prolog(sb, ETP_PROLOG_WORD(ETP_NODE_EXTENSION, 4)) | etp_cursor::encode_u32(sb, r->a) |
           etp_cursor::encode_u32(sb, r->b) | field_encode_string(sb, r->name) | etp_cursor::encode_u32(sb, r->c);
}
int tree_decode_extension(sbuff_t *sb, etp_extension_t *r) {
    return expect_word(sb, ETP_NODE_EXTENSION, 4) || etp_cursor::decode_u32(sb, &r->a) || etp_cursor::decode_u32(sb, &r->b) ||
                   field_decode_string(sb, &r->name) || etp_cursor::decode_u32(sb, &r->c)
               ? -1
               : 0;
}

int tree_encode_keyvaluepair(sbuff_t *sb, const etp_keyvaluepair_t *r) {
    return etp_cursor::encode_prolog(sb, ETP_PROLOG_WORD(ETP_NODE_KEYVALUEPAIR, 2)) | etp_cursor::encode_u32(sb, r->key) |
           field_encode_string(sb, r->value);
}
int tree_decode_keyvaluepair(sbuff_t *sb, etp_keyvaluepair_t *r) {
    return expect_word(sb, ETP_NODE_KEYVALUEPAIR, 2) || etp_cursor::decode_u32(sb, &r->key) ||
                   field_decode_string(sb, &r->value)
               ? -1
               : 0;
}

// Three u32 values are followed by one 16.16 value, d.
int tree_encode_led_conf(sbuff_t *sb, const etp_led_conf_t *r) {
    return etp_cursor::encode_prolog(sb, ETP_PROLOG_WORD(ETP_NODE_LED_CONF, 4)) | etp_cursor::encode_u32(sb, r->a) |
           etp_cursor::encode_u32(sb, r->b) | etp_cursor::encode_u32(sb, r->c) | etp_cursor::encode_fixed16x16(sb, r->d);
}
int tree_decode_led_conf(sbuff_t *sb, etp_led_conf_t *r) {
    return expect_word(sb, ETP_NODE_LED_CONF, 4) || etp_cursor::decode_u32(sb, &r->a) || etp_cursor::decode_u32(sb, &r->b) ||
                   etp_cursor::decode_u32(sb, &r->c) || etp_cursor::decode_fixed16x16(sb, &r->d)
               ? -1
               : 0;
}

// After the three scalars, every element of d is written in array order. The decoder reads them
// back into d in the same order.
int tree_encode_region_group_conf(sbuff_t *sb, const etp_region_group_conf_t *r) {
    int rc = etp_cursor::encode_prolog(sb, ETP_PROLOG_WORD(ETP_NODE_REGION_GROUP_CONF, 9)) | etp_cursor::encode_u32(sb, r->a) |
             etp_cursor::encode_fixed16x16(sb, r->b) | etp_cursor::encode_fixed16x16(sb, r->c);
    for (uint32_t v : r->d) rc |= etp_cursor::encode_u32(sb, v);
    return rc;
}
int tree_decode_region_group_conf(sbuff_t *sb, etp_region_group_conf_t *r) {
    if (expect_word(sb, ETP_NODE_REGION_GROUP_CONF, 9) || etp_cursor::decode_u32(sb, &r->a) ||
        etp_cursor::decode_fixed16x16(sb, &r->b) || etp_cursor::decode_fixed16x16(sb, &r->c))
        return -1;
    for (uint32_t &v : r->d)
        if (etp_cursor::decode_u32(sb, &v)) return -1;
    return 0;
}

// The prolog declares 5 children when a value is present and 4 otherwise. For ETP_CONFKEY_TEXT the
// bytes are the prolog, name, a, b, c and then the text. An unknown value_kind returns -1 only
// after the prolog and fixed fields have been written.
int tree_encode_confkey(sbuff_t *sb, const etp_confkey_t *r) {
    int rc = etp_cursor::encode_prolog(sb, ETP_PROLOG_WORD(ETP_NODE_CONFKEY, r->value_kind ? 5 : 4)) |
             field_encode_string(sb, r->name) | etp_cursor::encode_u32(sb, r->a) | etp_cursor::encode_u32(sb, r->b) |
             etp_cursor::encode_u32(sb, r->c);
    switch (r->value_kind) {
    case ETP_CONFKEY_NONE: return rc;
    case ETP_CONFKEY_U32: return rc | etp_cursor::encode_u32(sb, r->value.u32);
    case ETP_CONFKEY_S32: return rc | etp_cursor::encode_s32(sb, r->value.s32);
    case ETP_CONFKEY_DOUBLE: return rc | etp_cursor::encode_fixed22x42(sb, r->value.f64);
    case ETP_CONFKEY_TEXT: return rc | field_encode_string(sb, r->value.text);
    default: return -1;
    }
}

int tree_decode_confkey(sbuff_t *sb, etp_confkey_t *r) {
    uint32_t word;
    // Set before any read, so a failed decode or a confkey without a value reports
    // ETP_CONFKEY_NONE.
    r->value_kind = ETP_CONFKEY_NONE;
    if (etp_cursor::decode_prolog(sb, &word) || node_type(word) != ETP_NODE_CONFKEY ||
        field_decode_string(sb, &r->name) || etp_cursor::decode_u32(sb, &r->a) || etp_cursor::decode_u32(sb, &r->b) ||
        etp_cursor::decode_u32(sb, &r->c))
        return -1;
    // Four children means only name, a, b and c, so the record has no value.
    if (child_count(word) <= 4) return 0;
    etp_field_info_t info;
    // The tag of the fifth child picks which union member is filled.
    if (field_peek_next(sb, &info)) return -1;
    switch (info.tag) {
    case ETP_TAG_S32: r->value_kind = ETP_CONFKEY_S32; return etp_cursor::decode_s32(sb, &r->value.s32);
    case ETP_TAG_U32: r->value_kind = ETP_CONFKEY_U32; return etp_cursor::decode_u32(sb, &r->value.u32);
    case ETP_TAG_FIXED22X42: r->value_kind = ETP_CONFKEY_DOUBLE; return etp_cursor::decode_fixed22x42(sb, &r->value.f64);
    case ETP_TAG_STRING: r->value_kind = ETP_CONFKEY_TEXT; return field_decode_string(sb, &r->value.text);
    // Here the extra children are nested confkeys. They are validated and skipped starting at
    // depth 1, and value_kind stays NONE.
    case ETP_TAG_PROLOG:
        if (info.node_type != ETP_NODE_CONFKEY) return -1;
        // With 7 children, three nested confkeys are skipped. If any of them is not a confkey,
        // skip_confkey fails and so does the decode.
        for (uint32_t i = child_count(word); i > 4; --i)
            if (skip_confkey(sb, 1)) return -1;
        return 0;
    default: return -1;
    }
}

int tree_encode_camera_mapping(sbuff_t *sb, const etp_camera_mapping_t *r) {
    // The count is checked before anything is written, so an oversized vector leaves the buffer
    // untouched.
    if (r->count > ETP_CAMERA_MAPPING_MAX_VALUES) return -1;
    // The prolog always declares 26 children, however many entries the values vector holds.
    int rc = etp_cursor::encode_prolog(sb, ETP_PROLOG_WORD(ETP_NODE_CAMERA_MAPPING, 26)) | etp_cursor::encode_s32(sb, r->a) |
             etp_cursor::encode_fixed16x16(sb, r->b) | etp_cursor::encode_fixed16x16(sb, r->c) | put_point3d(sb, r->d);
    for (double v : r->e) rc |= etp_cursor::encode_fixed22x42(sb, v);
    return rc | etp_cursor::encode_s32(sb, r->f) | etp_cursor::encode_s32(sb, r->g) | etp_cursor::encode_s32(sb, r->h) |
           field_encode_fixed22x42_vector(sb, r->values, r->count) | put_point3d(sb, r->i) |
           put_point3d(sb, r->j) | etp_cursor::encode_fixed22x42(sb, r->k);
}

int tree_decode_camera_mapping(sbuff_t *sb, etp_camera_mapping_t *r) {
    // Each embedded point3d is decoded through tree_decode_point3d, so its own prolog word is
    // checked as well.
    if (expect_word(sb, ETP_NODE_CAMERA_MAPPING, 26) || etp_cursor::decode_s32(sb, &r->a) ||
        etp_cursor::decode_fixed16x16(sb, &r->b) || etp_cursor::decode_fixed16x16(sb, &r->c) || tree_decode_point3d(sb, &r->d))
        return -1;
    for (double &v : r->e)
        if (etp_cursor::decode_fixed22x42(sb, &v)) return -1;
    // field_decode_fixed22x42_vector is given ETP_CAMERA_MAPPING_MAX_VALUES as its limit, which
    // bounds what can be stored in values.
    return etp_cursor::decode_s32(sb, &r->f) || etp_cursor::decode_s32(sb, &r->g) || etp_cursor::decode_s32(sb, &r->h) ||
                   field_decode_fixed22x42_vector(sb, r->values, &r->count, ETP_CAMERA_MAPPING_MAX_VALUES) ||
                   tree_decode_point3d(sb, &r->i) || tree_decode_point3d(sb, &r->j) ||
                   etp_cursor::decode_fixed22x42(sb, &r->k)
               ? -1
               : 0;
}

// skip_next starts at depth 0 for a node whose tag has not yet been read.
int tree_skip_next(sbuff_t *sb) { return sb ? skip_next(sb, 0) : -1; }
// For a node whose prolog word the caller has already read. Only its children are skipped, and
// they begin at depth 1.
int tree_node_skip_next(sbuff_t *sb, uint32_t prolog_word) { return sb ? skip_children(sb, prolog_word, 1) : -1; }
// Also starts at depth 0. The confkey's own prolog must still be unread.
int tree_skip_confkey(sbuff_t *sb) { return sb ? skip_confkey(sb, 0) : -1; }

}  // extern "C"
