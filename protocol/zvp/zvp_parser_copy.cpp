// Deep copy and release of decoded fields, for callers that keep a message past the next parse.
#include "foundation/qivra_build.h"
#include <cstdlib>
#include <cstring>

#include "protocol/zvp/zvp_parser_internal.h"

namespace {

struct hooks {
    etp_alloc_fn alloc;
    etp_free_fn free_fn;
    void *user;

    void *take(uint64_t n) const {
        if (n == 0 || n > SIZE_MAX) return nullptr;
        return alloc ? alloc(user, static_cast<size_t>(n)) : std::malloc(static_cast<size_t>(n));
    }
    void give(const void *p) const {
        if (!p) return;
        if (free_fn)
            free_fn(user, const_cast<void *>(p));
        else
            std::free(const_cast<void *>(p));
    }
};

// Bytes per element of the array types that own one block.
uint64_t element_size(uint32_t type) {
    switch (type) {
    case ZVP_FIELD_FLOAT_VECTOR: return sizeof(float);
    case ZVP_FIELD_POINT3_LIST: return sizeof(etp_point3d_f_t);
    case ZVP_FIELD_STREAM_TYPES: return sizeof(zvp_stream_type_item_t);
    case ZVP_FIELD_STREAM_COLUMNS: return sizeof(zvp_stream_column_item_t);
    case ZVP_FIELD_ROW: return sizeof(zvp_column_t);
    case ZVP_FIELD_EXTENSIONS: return sizeof(zvp_extension_item_t);
    case ZVP_FIELD_KEYVALUES_TO_END:
    case ZVP_FIELD_KEYVALUES: return sizeof(zvp_keyvalue_item_t);
    case ZVP_FIELD_U32_PAIRS: return sizeof(etp_u32_pair_t);
    case ZVP_FIELD_LED_CONFS: return sizeof(etp_led_conf_t);
    case ZVP_FIELD_REGION_GROUP_CONFS: return sizeof(etp_region_group_conf_t);
    case ZVP_FIELD_CAMERA_MAPPINGS: return sizeof(zvp_camera_mapping_item_t);
    default: return 0;
    }
}

// A copied row must not point into the payload buffer: only inline column values are kept.
bool row_copyable(const zvp_field_t &f) {
    for (uint32_t i = 0; i < f.value.list.count; ++i) {
        uint32_t t = f.value.list.items.row[i].value.type;
        if (!((t >= ZVP_FIELD_U32 && t <= ZVP_FIELD_FLOAT) || t == ZVP_FIELD_POINT2 || t == ZVP_FIELD_POINT3))
            return false;
    }
    return true;
}

void *duplicate(const hooks &h, const void *src, uint64_t n, bool &failed) {
    if (n == 0 || !src) return nullptr;
    void *p = h.take(n);
    if (!p) {
        failed = true;
        return nullptr;
    }
    std::memcpy(p, src, static_cast<size_t>(n));
    return p;
}

}  // namespace

extern "C" {

zvp_parser_error_t copy_response_field(zvp_field_t *dst, const zvp_field_t *src, etp_alloc_fn alloc,
                                       etp_free_fn free_fn, void *hook_user) {
    if (!dst || !src) return ZVP_PARSER_ERROR_UNKNOWN;
    const hooks h{alloc, nullptr, hook_user};
    // A half-made copy goes back the way its blocks came: to free() when they came from malloc,
    // through the caller's free hook otherwise. An alloc hook without a free hook hands out pieces
    // of an area its owner takes back whole, so nothing is given back one by one.
    const auto undo = [&](zvp_field_t &partial) {
        if (!alloc)
            free_response_field(&partial, nullptr, hook_user);
        else if (free_fn)
            free_response_field(&partial, free_fn, hook_user);
    };
    zvp_field_t copy;
    std::memcpy(&copy, src, sizeof copy);
    bool failed = false;
    switch (src->type) {
    case ZVP_FIELD_STRING:
        if (src->value.text)
            copy.value.text = static_cast<const char *>(duplicate(h, src->value.text, std::strlen(src->value.text) + 1, failed));
        break;
    case ZVP_FIELD_STRING_VECTOR: {
        uint32_t n = src->value.list.count;
        auto *texts = static_cast<const char **>(h.take(static_cast<uint64_t>(n) * sizeof(const char *)));
        if (n && !texts) return ZVP_PARSER_ERROR_UNKNOWN;
        for (uint32_t i = 0; i < n; ++i) {
            const char *t = src->value.list.items.texts[i];
            texts[i] = static_cast<const char *>(duplicate(h, t, std::strlen(t) + 1, failed));
            if (failed) {
                copy.value.list.count = i;
                copy.value.list.items.texts = texts;
                undo(copy);
                return ZVP_PARSER_ERROR_UNKNOWN;
            }
        }
        copy.value.list.items.texts = texts;
        break;
    }
    case ZVP_FIELD_BLOB:
        copy.value.blob.data = duplicate(h, src->value.blob.data, src->value.blob.size, failed);
        break;
    default: {
        uint64_t size = element_size(src->type);
        if (!size) break;
        if (src->type == ZVP_FIELD_ROW && !row_copyable(*src)) return ZVP_PARSER_ERROR_UNKNOWN;
        copy.value.list.items.any = duplicate(h, src->value.list.items.any, size * src->value.list.count, failed);
        break;
    }
    }
    if (failed) return ZVP_PARSER_ERROR_UNKNOWN;
    std::memcpy(dst, &copy, sizeof copy);
    return ZVP_PARSER_ERROR_NO_ERROR;
}

void free_response_field(zvp_field_t *field, etp_free_fn free_fn, void *hook_user) {
    if (!field) return;
    const hooks h{nullptr, free_fn, hook_user};
    switch (field->type) {
    case ZVP_FIELD_STRING:
        h.give(field->value.text);
        field->value.text = nullptr;
        return;
    case ZVP_FIELD_STRING_VECTOR:
        for (uint32_t i = 0; i < field->value.list.count && field->value.list.items.texts; ++i)
            h.give(field->value.list.items.texts[i]);
        h.give(field->value.list.items.texts);
        field->value.list.items.any = nullptr;
        field->value.list.count = 0;
        return;
    case ZVP_FIELD_BLOB:
        h.give(field->value.blob.data);
        field->value.blob.data = nullptr;
        field->value.blob.size = 0;
        return;
    default:
        // Only the types a copy gives a block of own one; the rest are inline values.
        if (!element_size(field->type)) return;
        h.give(field->value.list.items.any);
        field->value.list.items.any = nullptr;
        field->value.list.count = 0;
        return;
    }
}

}  // extern "C"
