// Stream rows: the stream id table and the column table of each stream.
#include "foundation/qivra_build.h"
#include <array>
#include <cstring>

#include "protocol/zvp/zvp_parser_internal.h"

namespace {

enum class col : uint8_t { skip, s64, u32, s32, point3d, point3d_f, point2d, point2d_f, f16, blob, flag, regions, leds };

constexpr uint32_t max_listed_column = 128;
using column_table = std::array<col, max_listed_column>;

struct column_entry {
    uint32_t id;
    col kind;
};

template <size_t N>
constexpr column_table make_table(const column_entry (&entries)[N]) {
    column_table t{};
    for (const column_entry &e : entries) t[e.id] = e.kind;
    return t;
}

constexpr column_entry gaze_entries[] = {
    {1, col::s64},      {7, col::u32},       {13, col::u32},      {14, col::u32},      {17, col::u32},
    {20, col::u32},     {21, col::u32},      {22, col::u32},      {27, col::u32},      {103, col::u32},
    {107, col::u32},    {2, col::point3d},   {3, col::point3d},   {4, col::point3d},   {8, col::point3d},
    {9, col::point3d},  {10, col::point3d},  {23, col::point3d},  {24, col::point3d},  {100, col::point3d},
    {102, col::point3d}, {104, col::point3d}, {106, col::point3d}, {5, col::point2d},  {11, col::point2d},
    {28, col::point2d}, {6, col::f16},       {12, col::f16}};
constexpr column_entry image_entries[] = {{1, col::s64}, {2, col::u32}, {3, col::u32}, {4, col::u32}, {5, col::blob}};
constexpr column_entry clean_ir_entries[] = {{1, col::s64}, {2, col::u32}, {3, col::u32},
                                             {4, col::u32}, {5, col::blob}, {6, col::flag}};
constexpr column_entry presence_entries[] = {{1, col::s64}, {2, col::s32}};
constexpr column_entry wearable_entries[] = {
    {1, col::s64},        {3, col::u32},        {5, col::u32},        {9, col::u32},        {11, col::u32},
    {14, col::u32},       {15, col::u32},       {19, col::u32},       {21, col::u32},       {22, col::u32},
    {24, col::u32},       {26, col::u32},       {27, col::u32},       {28, col::u32},       {2, col::point3d_f},
    {4, col::point3d_f},  {8, col::point3d_f},  {10, col::point3d_f}, {18, col::point3d_f}, {20, col::point3d_f},
    {6, col::f16},        {7, col::f16},        {12, col::f16},       {13, col::f16},       {29, col::f16},
    {16, col::point2d},   {17, col::point2d},   {23, col::point2d_f}, {25, col::point2d_f}};
constexpr column_entry diagnostics_entries[] = {{1, col::s64}, {2, col::u32}, {3, col::u32}, {4, col::u32},
                                                {5, col::u32}, {6, col::u32}, {7, col::blob}};
constexpr column_entry syncport_entries[] = {{1, col::s64}, {2, col::u32}, {3, col::u32}};
constexpr column_entry collection_entries[] = {
    {1, col::s64},  {2, col::u32},  {3, col::u32},  {4, col::u32},       {5, col::u32},
    {6, col::u32},  {7, col::u32},  {9, col::u32},  {10, col::u32},      {11, col::u32},
    {12, col::u32}, {13, col::u32}, {8, col::regions}, {14, col::leds}, {15, col::blob}};
#if !QIVRA_IS_CLIENT_BUILD
constexpr column_entry foveated_entries[] = {
    {1, col::s64}, {2, col::u32}, {3, col::point3d_f}, {4, col::point3d_f}, {5, col::point3d_f}, {6, col::f16}};
#endif
constexpr column_entry custom_entries[] = {{1, col::blob}};

constexpr column_table gaze_table = make_table(gaze_entries);
constexpr column_table image_table = make_table(image_entries);
constexpr column_table clean_ir_table = make_table(clean_ir_entries);
constexpr column_table presence_table = make_table(presence_entries);
constexpr column_table wearable_table = make_table(wearable_entries);
constexpr column_table diagnostics_table = make_table(diagnostics_entries);
constexpr column_table syncport_table = make_table(syncport_entries);
constexpr column_table collection_table = make_table(collection_entries);
#if !QIVRA_IS_CLIENT_BUILD
constexpr column_table foveated_table = make_table(foveated_entries);
#endif
constexpr column_table custom_table = make_table(custom_entries);

struct stream_entry {
    uint32_t stream_id;
    uint32_t stream_type;
    const column_table *columns;
    const char *name;
};

constexpr stream_entry streams[] = {
    {1280, ZVP_XDS_GAZE_DATA, &gaze_table, "parse_gazedata"},
    {1281, ZVP_XDS_IMAGE, &image_table, "parse_image"},
    {1282, ZVP_XDS_CLEAN_IR, &clean_ir_table, "parse_clean_ir"},
    {1284, ZVP_XDS_PRESENCE, &presence_table, "parse_presence"},
    {1285, ZVP_XDS_WEARABLE, &wearable_table, "parse_wearable"},
    {1286, ZVP_XDS_DIAGNOSTICS_IMAGE, &diagnostics_table, "parse_diagnostics_image"},
    {1287, ZVP_XDS_DIGITAL_SYNCPORT, &syncport_table, "parse_digital_syncport_data"},
    {1288, ZVP_XDS_IMAGE_COLLECTION, &collection_table, "parse_image_collection"},
#if !QIVRA_IS_CLIENT_BUILD
    {1291, ZVP_XDS_IMAGE_COLLECTION, &collection_table, "parse_image_collection"},
    {1289, ZVP_XDS_WEARABLE_FOVEATED, &foveated_table, "parse_wearable_foveated"},
#endif
    {6000, ZVP_XDS_CUSTOM, &custom_table, "parse_custom_binary"},
};

// Bytes of a field's value a row column can set: a blob, a list, a 3D point at most. Clearing
// these rather than the whole 512-byte value keeps a row's cost in its columns, not its clears.
constexpr size_t row_value_bytes = sizeof(zvp_field_t{}.value.blob) > sizeof(zvp_field_t{}.value.list)
                                       ? sizeof(zvp_field_t{}.value.blob)
                                       : sizeof(zvp_field_t{}.value.list);
static_assert(row_value_bytes >= sizeof(zvp_field_t{}.value.point3), "a 3D point fits the cleared bytes");

void clear_column(zvp_column_t &c) {
    c.column_id = 0;
    c.reserved = 0;
    c.value.type = ZVP_FIELD_NONE;
    c.value.reserved = 0;
    std::memset(&c.value.value, 0, row_value_bytes);
}

const stream_entry *find_stream(uint32_t stream_id) {
    for (const stream_entry &e : streams)
        if (e.stream_id == stream_id) return &e;
    return nullptr;
}

// One column's value; 0, -1 decode error, -3 scratch area too small.
int read_column(etp_ipq_t *q, zvp_detail::scratch &s, col kind, zvp_field_t &f) {
    switch (kind) {
    case col::skip: return etp_ipq_skip_next(q);
    case col::s64: f.type = ZVP_FIELD_S64; return etp_ipq_read_s64(q, &f.value.s64);
    case col::u32: f.type = ZVP_FIELD_U32; return etp_ipq_read_u32(q, &f.value.u32);
    case col::s32: f.type = ZVP_FIELD_S32; return etp_ipq_read_s32(q, &f.value.s32);
    case col::f16: f.type = ZVP_FIELD_FLOAT; return etp_ipq_read_f16x16(q, &f.value.f32);
    case col::point3d: {
        etp_point3d_t p;
        if (etp_ipq_read_point3d(q, &p)) return -1;
        f.type = ZVP_FIELD_POINT3;
        f.value.point3[0] = static_cast<float>(p.x);
        f.value.point3[1] = static_cast<float>(p.y);
        f.value.point3[2] = static_cast<float>(p.z);
        return 0;
    }
    case col::point3d_f: {
        etp_point3d_f_t p;
        if (etp_ipq_read_point3d_f(q, &p)) return -1;
        f.type = ZVP_FIELD_POINT3;
        f.value.point3[0] = p.x, f.value.point3[1] = p.y, f.value.point3[2] = p.z;
        return 0;
    }
    case col::point2d: {
        etp_point2d_t p;
        if (etp_ipq_read_point2d(q, &p)) return -1;
        f.type = ZVP_FIELD_POINT2;
        f.value.point2[0] = static_cast<float>(p.x);
        f.value.point2[1] = static_cast<float>(p.y);
        return 0;
    }
    case col::point2d_f: {
        etp_point2d_f_t p;
        if (etp_ipq_read_point2d_f(q, &p)) return -1;
        f.type = ZVP_FIELD_POINT2;
        f.value.point2[0] = p.x, f.value.point2[1] = p.y;
        return 0;
    }
    case col::blob: {
        const void *data;
        uint32_t n;
        if (etp_ipq_read_blob(q, &data, &n)) return -1;
        f.type = ZVP_FIELD_BLOB;
        f.value.blob.size = n;
        f.value.blob.data = data;
        return 0;
    }
    case col::flag:
        // The clean IR flag column says "present" by being there; its wire value is not used.
        if (etp_ipq_skip_next(q)) return -1;
        f.type = ZVP_FIELD_S32;
        f.value.s32 = 1;
        return 0;
    case col::regions:
        f.type = ZVP_FIELD_REGION_GROUP_CONFS;
        return zvp_detail::read_list<etp_region_group_conf_t>(
            q, s, f, [&](etp_region_group_conf_t &r) { return etp_ipq_read_region_group_conf(q, &r); });
    case col::leds:
        f.type = ZVP_FIELD_LED_CONFS;
        return zvp_detail::read_list<etp_led_conf_t>(q, s, f, [&](etp_led_conf_t &r) { return etp_ipq_read_led_conf(q, &r); });
    }
    return -1;
}

}  // namespace

zvp_parser_error_t zvp_detail::parse_row(zvp_parser_t *p, uint32_t stream_id, zvp_message_t *out) {
    const stream_entry *stream = find_stream(stream_id);
    if (!stream) {
        ZVP_REPORT(p, ZVP_PARSER_ERROR_UNKNOWN, "parse_subscription");
        return ZVP_PARSER_ERROR_UNKNOWN;
    }
    out->stream_type = stream->stream_type;
    etp_ipq_t *q = &p->ipq;
    uint32_t n;
    if (etp_ipq_read_xds_row(q, &n)) {
        ZVP_REPORT(p, ZVP_PARSER_ERROR_UNKNOWN, stream->name);
        return ZVP_PARSER_ERROR_UNKNOWN;
    }
    // The row field and its columns must fit in the room the owner gave the parser.
    scratch s{p->scratch, p->scratch_size, 0};
    auto *field = static_cast<zvp_field_t *>(s.take(sizeof(zvp_field_t)));
    auto *columns = field ? static_cast<zvp_column_t *>(s.take(static_cast<uint64_t>(n) * sizeof(zvp_column_t))) : nullptr;
    if (!field || (!columns && n)) {
        ZVP_REPORT(p, ZVP_PARSER_ERROR_BUFFER_TOO_SMALL, stream->name);
        return ZVP_PARSER_ERROR_BUFFER_TOO_SMALL;
    }
    std::memset(field, 0, sizeof *field);
    field->type = ZVP_FIELD_ROW;
    for (uint32_t i = 0; i < n; ++i) {
        zvp_column_t &c = columns[i];
        clear_column(c);
        int r = etp_ipq_read_xds_column(q, &c.column_id);
        if (r == 0) {
            col kind = c.column_id < max_listed_column ? (*stream->columns)[c.column_id] : col::skip;
            r = read_column(q, s, kind, c.value);
        }
        if (r) {
            zvp_parser_error_t e = r == -3 ? ZVP_PARSER_ERROR_BUFFER_TOO_SMALL : ZVP_PARSER_ERROR_UNKNOWN;
            ZVP_REPORT(p, e, stream->name);
            return e;
        }
    }
    field->value.list.count = n;
    field->value.list.items.row = columns;
    out->field_count = 1;
    out->fields = field;
    return ZVP_PARSER_ERROR_NO_ERROR;
}
