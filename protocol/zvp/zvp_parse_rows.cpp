// Stream rows: the stream id table and the column table of each stream.
#include "foundation/qivra_build.h"
#include <array>
#include <bit>
#include <cstring>

#include "protocol/zvp/etp_cursor.h"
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

// Clears a row's field. The compiler expands a memset of a known 520 bytes into a string
// instruction whose start-up costs as much as several columns of a row; with the size hidden
// from it, the library's memset clears them in a handful of wide stores.
void clear_row_field(zvp_field_t *field) {
    size_t bytes = sizeof *field;
    asm("" : "+r"(bytes));
    std::memset(field, 0, bytes);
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

// Columns a row read by layout may have; a row of more is read field by field.
constexpr uint32_t max_layout_columns = 64;

// Wire bytes of a column node before its value: its prolog field and its id field.
constexpr uint32_t column_head_bytes = 18;
constexpr uint32_t row_head_bytes = 9;

// Wire bytes of a column's value for the kinds whose width is fixed; 0 for the others.
constexpr uint32_t fixed_value_bytes(col kind) {
    switch (kind) {
    case col::s64: return 13;
    case col::u32: case col::s32: case col::f16: return 9;
    case col::point3d: return 9 + 3 * 13;
    case col::point3d_f: return 9 + 3 * 9;
    case col::point2d: return 9 + 2 * 13;
    case col::point2d_f: return 9 + 2 * 9;
    default: return 0;
    }
}

col listed_kind(const stream_entry &stream, uint32_t column_id) {
    return column_id < max_listed_column ? (*stream.columns)[column_id] : col::skip;
}

// Eight wire bytes as one load of them gives them on this host, for comparing framing bytes a
// word at a time.
constexpr uint64_t host_word(std::array<uint8_t, 8> bytes) {
    uint64_t v = 0;
    for (unsigned i = 0; i < 8; ++i)
        v |= uint64_t{bytes[i]} << (std::endian::native == std::endian::little ? 8 * i : 8 * (7 - i));
    return v;
}

constexpr uint8_t byte_of(uint32_t v, unsigned i) { return static_cast<uint8_t>(v >> (24 - 8 * i)); }

// A field's tag and 1-byte length word (lengths here are 4 or 8), in the first five bytes.
constexpr uint64_t head_word(uint8_t tag, uint8_t length) { return host_word({tag, 0, 0, 0, length, 0, 0, 0}); }
constexpr uint64_t head_mask = host_word({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0});

// A prolog field (9 bytes): its first eight bytes, and the ninth.
constexpr uint64_t prolog_word(uint32_t word) {
    return host_word({ETP_TAG_PROLOG, 0, 0, 0, 4, byte_of(word, 0), byte_of(word, 1), byte_of(word, 2)});
}

// A column node's 18 bytes before its value: its prolog, then the u32 field of its id, whose
// three high bytes are 0 for a listed id (below 128).
constexpr uint32_t column_word = ETP_PROLOG_WORD(ETP_NODE_XDS_COLUMN, 2);
constexpr uint64_t column_head_0 = prolog_word(column_word);
constexpr uint64_t column_head_1 = host_word({byte_of(column_word, 3), ETP_TAG_U32, 0, 0, 0, 4, 0, 0});

// Reads a row whose framing is known: every tag, length and prolog word is compared with what
// the layout expects, and a value is taken from where it must stand. The caller sees that a
// column's bytes are there before it is read, so the differences are gathered and judged once
// at the end of the row.
class layout_reader {
public:
    explicit layout_reader(const uint8_t *at) : at_(at) {}
    bool ok() const { return diff_ == 0; }

    void prolog(uint32_t word) {
        diff_ |= (load<uint64_t>(0) ^ prolog_word(word)) | (at_[8] ^ byte_of(word, 3));
        at_ += 9;
    }
    uint32_t column_id(uint8_t expected) {  // a listed id
        diff_ |= (load<uint64_t>(0) ^ column_head_0) | (load<uint64_t>(8) ^ column_head_1) |
                 (static_cast<uint32_t>(at_[16]) ^ 0u) | (static_cast<uint32_t>(at_[17]) ^ expected);
        at_ += column_head_bytes;
        return expected;
    }
    // A fixed-width field's value behind its head. Inlined everywhere, so that the reader's
    // position and differences stay in registers through a row.
    template <typename U> [[gnu::always_inline]] U field(uint8_t tag) {
        diff_ |= (load<uint64_t>(0) ^ head_word(tag, sizeof(U))) & head_mask;
        const U raw = load<U>(5);
        at_ += 5 + sizeof(U);
        if constexpr (sizeof(U) == 8)
            return __builtin_bswap64(raw);
        else
            return __builtin_bswap32(raw);
    }
    float f16() { return etp_cursor::from_fixed16x16(static_cast<int32_t>(field<uint32_t>(ETP_TAG_FIXED16X16))); }
    float f22() {
        return static_cast<float>(etp_cursor::from_fixed22x42(static_cast<int64_t>(field<uint64_t>(ETP_TAG_FIXED22X42))));
    }

    // A point node of N coordinates, each read by `read`.
    template <size_t N, typename Read>
    [[gnu::always_inline]] void point(zvp_field_t &f, uint32_t type, uint32_t node, float (&v)[N], Read read) {
        prolog(ETP_PROLOG_WORD(node, N));
        f.type = type;
        for (float &x : v) x = read();
    }

    void value(col kind, zvp_field_t &f) {
        switch (kind) {
        case col::s64:
            f.type = ZVP_FIELD_S64;
            f.value.s64 = static_cast<int64_t>(field<uint64_t>(ETP_TAG_S64));
            return;
        case col::u32:
            f.type = ZVP_FIELD_U32;
            f.value.u32 = field<uint32_t>(ETP_TAG_U32);
            return;
        case col::s32:
            f.type = ZVP_FIELD_S32;
            f.value.s32 = static_cast<int32_t>(field<uint32_t>(ETP_TAG_S32));
            return;
        case col::f16:
            f.type = ZVP_FIELD_FLOAT;
            f.value.f32 = f16();
            return;
        case col::point3d: return point(f, ZVP_FIELD_POINT3, ETP_NODE_POINT3D, f.value.point3, [this] { return f22(); });
        case col::point3d_f: return point(f, ZVP_FIELD_POINT3, ETP_NODE_POINT3D_F, f.value.point3, [this] { return f16(); });
        case col::point2d: return point(f, ZVP_FIELD_POINT2, ETP_NODE_POINT2D, f.value.point2, [this] { return f22(); });
        case col::point2d_f: return point(f, ZVP_FIELD_POINT2, ETP_NODE_POINT2D_F, f.value.point2, [this] { return f16(); });
        default: diff_ = 1; return;  // the caller passes fixed-width kinds only
        }
    }

private:
    template <typename U> U load(size_t offset) const {
        U v;
        std::memcpy(&v, at_ + offset, sizeof v);
        return v;
    }

    const uint8_t *at_;
    uint64_t diff_ = 0;
};

// The row through the layout of the row before it, whose columns are still in the scratch
// area: each column's id there is the id the new row must have in that place, and its kind is
// the stream table's for that id. The new row's columns are written over the old ones. False
// when the row does not follow that layout or does not fit; the row is then read field by
// field, which writes every column anew and gives the same result or the same refusal.
bool read_by_layout(zvp_parser_t *p, const stream_entry &stream, zvp_field_t *&field_out) {
    sbuff_t &sb = p->ipq.payload;
    zvp_detail::scratch s{p->scratch, p->scratch_size, 0};
    auto *field = static_cast<zvp_field_t *>(s.take(sizeof(zvp_field_t)));
    const uint32_t n = field ? field->value.list.count : 0;
    auto *columns = n <= max_layout_columns ? static_cast<zvp_column_t *>(s.take(uint64_t{n} * sizeof(zvp_column_t))) : nullptr;
    if (!columns || n == 0 || sb.available < row_head_bytes) return false;
    const uint8_t *const start = sb.data + sb.read_pos;
    uint32_t left = sb.available - row_head_bytes;
    layout_reader r(start);
    r.prolog(ETP_PROLOG_WORD(ETP_NODE_XDS_ROW, n));
    for (uint32_t i = 0; i < n; ++i) {
        zvp_column_t &c = columns[i];
        const uint32_t id = c.column_id;
        const col kind = listed_kind(stream, id);
        const uint32_t width = column_head_bytes + fixed_value_bytes(kind);
        if (width == column_head_bytes || left < width) return false;
        left -= width;
        clear_column(c);
        c.column_id = r.column_id(static_cast<uint8_t>(id));
        r.value(kind, c.value);
    }
    if (!r.ok()) return false;
    clear_row_field(field);
    field->type = ZVP_FIELD_ROW;
    field->value.list.count = n;
    field->value.list.items.row = columns;
    const uint32_t used = sb.available - left;
    sb.read_pos += used;
    sb.available = left;
    field_out = field;
    return true;
}

}  // namespace

zvp_parser_error_t zvp_detail::parse_row(zvp_parser_t *p, uint32_t stream_id, uint32_t layout_stream, zvp_message_t *out) {
    const stream_entry *stream = find_stream(stream_id);
    if (!stream) {
        ZVP_REPORT(p, ZVP_PARSER_ERROR_UNKNOWN, "parse_subscription");
        return ZVP_PARSER_ERROR_UNKNOWN;
    }
    out->stream_type = stream->stream_type;
    zvp_field_t *by_layout;
    if (layout_stream == stream_id && read_by_layout(p, *stream, by_layout)) {
        p->layout_stream = stream_id;
        out->field_count = 1;
        out->fields = by_layout;
        return ZVP_PARSER_ERROR_NO_ERROR;
    }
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
    clear_row_field(field);
    field->type = ZVP_FIELD_ROW;
    bool fixed = n > 0 && n <= max_layout_columns;
    for (uint32_t i = 0; i < n; ++i) {
        zvp_column_t &c = columns[i];
        clear_column(c);
        int r = etp_ipq_read_xds_column(q, &c.column_id);
        if (r == 0) {
            const col kind = listed_kind(*stream, c.column_id);
            fixed = fixed && fixed_value_bytes(kind) != 0;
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
    if (fixed) p->layout_stream = stream_id;
    out->field_count = 1;
    out->fields = field;
    return ZVP_PARSER_ERROR_NO_ERROR;
}
