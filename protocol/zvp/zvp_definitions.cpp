// Response definitions of the zvp operations and notifications, and the stream id tables.
#include "foundation/qivra_build.h"
#include <array>
#include <iterator>

#include "protocol/zvp/zvp_requests.h"

namespace {

// One response field: its field id and its ZVP_FIELD_* type.
struct field_def {
    uint32_t id;
    uint32_t type;
};

// Only the first count entries of fields are meaningful, and the rest stay zero.
struct definition {
    uint32_t op;
    uint32_t count;
    std::array<field_def, ZVP_DEFINITION_MAX_FIELDS> fields;
};

// Shared by the 1400 entry, which lists this same field eight times.
constexpr field_def corner{6, ZVP_FIELD_POINT3};

// Searched linearly by op, and the first match wins. Some entries depend on QIVRA_IS_CLIENT_BUILD:
// for example, 3210 answers with field 57 in one build and 54 in the other.
constexpr definition table[] = {
    {1000, 1, {{{0, ZVP_FIELD_U32}}}},
    {1032, 1, {{{52, ZVP_FIELD_U32}}}},
    {1071, 1, {{{52, ZVP_FIELD_U32}}}},
    {1090, 1, {{{1, ZVP_FIELD_REFUSED}}}},
    {1100, 1, {{{2, ZVP_FIELD_BLOB}}}},
    {1200, 1, {{{3, ZVP_FIELD_STREAM_TYPES}}}},
    {1210, 1, {{{4, ZVP_FIELD_STREAM_COLUMNS}}}},
    {1310, 1, {{{32, ZVP_FIELD_CONFKEY}}}},
    {1330, 1, {{{45, ZVP_FIELD_KEYVALUES_TO_END}}}},
    {1350, 1, {{{51, ZVP_FIELD_KEYVALUES}}}},
#if !QIVRA_IS_CLIENT_BUILD
    {1351, 1, {{{51, ZVP_FIELD_KEYVALUES}}}},
#endif
    {1400, 8, {{corner, corner, corner, corner, corner, corner, corner, corner}}},
    {1420, 4, {{{7, ZVP_FIELD_STRING}, {8, ZVP_FIELD_STRING}, {9, ZVP_FIELD_STRING}, {10, ZVP_FIELD_STRING}}}},
    {1430, 3, {{{14, ZVP_FIELD_POINT3}, {15, ZVP_FIELD_POINT3}, {16, ZVP_FIELD_POINT3}}}},
    {1450, 3, {{{14, ZVP_FIELD_POINT3}, {15, ZVP_FIELD_POINT3}, {16, ZVP_FIELD_POINT3}}}},
    {1460, 1, {{{17, ZVP_FIELD_U32}}}},
    {1480, 2, {{{19, ZVP_FIELD_POINT3}, {20, ZVP_FIELD_POINT3}}}},
    {1485, 1, {{{21, ZVP_FIELD_U32}}}},
    {1490, 1, {{{46, ZVP_FIELD_KEYVALUES_TO_END}}}},
    {1510, 1, {{{41, ZVP_FIELD_BLOB}}}},
    {1610, 1, {{{23, ZVP_FIELD_FLOAT}}}},
    {1630, 1, {{{24, ZVP_FIELD_FLOAT_VECTOR}}}},
    {1640, 1, {{{23, ZVP_FIELD_FLOAT}}}},
    {1650, 1, {{{47, ZVP_FIELD_U32_PAIR}}}},
    {1670, 1, {{{48, ZVP_FIELD_U32_PAIRS}}}},
    {1680, 1, {{{47, ZVP_FIELD_U32_PAIR}}}},
    {1700, 1, {{{25, ZVP_FIELD_STRING}}}},
    {1810, 1, {{{26, ZVP_FIELD_EXTENSIONS}}}},
    {1820, 1, {{{27, ZVP_FIELD_EXTENSIONS}}}},
    {1920, 1, {{{40, ZVP_FIELD_U32}}}},
    {2010, 1, {{{34, ZVP_FIELD_STRING}}}},
    {2030, 1, {{{33, ZVP_FIELD_STRING_VECTOR}}}},
    {2110, 5, {{{35, ZVP_FIELD_U32}, {36, ZVP_FIELD_FLOAT}, {37, ZVP_FIELD_FLOAT}, {38, ZVP_FIELD_POINT3},
                {39, ZVP_FIELD_POINT3}}}},
#if !QIVRA_IS_CLIENT_BUILD
    {2120, 3, {{{54, ZVP_FIELD_CAMERA_MAPPINGS}, {55, ZVP_FIELD_POINT3_LIST}, {56, ZVP_FIELD_S32}}}},
#endif
    {3060, 1, {{{42, ZVP_FIELD_STRING_VECTOR}}}},
    {3080, 2, {{{43, ZVP_FIELD_STRING}, {44, ZVP_FIELD_BLOB}}}},
    {3110, 1, {{{31, ZVP_FIELD_U32}}}},
    {3170, 1, {{{50, ZVP_FIELD_U32}}}},
    {3180, 1, {{{50, ZVP_FIELD_U32}}}},
    {3200, 1, {{{53, ZVP_FIELD_STRING}}}},
#if !QIVRA_IS_CLIENT_BUILD
    {3210, 1, {{{57, ZVP_FIELD_STRING}}}},
#else
    {3210, 1, {{{54, ZVP_FIELD_STRING}}}},
#endif
    {3220, 1, {{{49, ZVP_FIELD_U32}}}},
#if QIVRA_IS_CLIENT_BUILD
    {3300, 1, {{{55, ZVP_FIELD_STRING}}}},
    {3320, 1, {{{56, ZVP_FIELD_STRING_VECTOR}}}},
    {3330, 1, {{{55, ZVP_FIELD_STRING}}}},
#endif
    {5000, 1, {{{22, ZVP_FIELD_BLOB}}}},
};

// Index = stream type; the client library's legacy trackers know only types 1 to 11.
constexpr uint32_t stream_ids[] = {0, 1280, 1281, 1282, 1283, 1284, 1285, 1290, 6000, 1286, 1287, 1288,
#if !QIVRA_IS_CLIENT_BUILD
                                   1289, 1291
#endif
};
// Ties the table's length to the highest stream type each build converts, plus one for the unused
// index 0.
static_assert(std::size(stream_ids) ==
                  (QIVRA_IS_CLIENT_BUILD ? ZVP_XDS_IMAGE_COLLECTION : ZVP_XDS_WEARABLE_LIMITED_IMAGE) + 1,
              "one stream id per stream type the build converts");

struct id_type {
    uint32_t id;
    uint32_t type;
};
// Reverse of stream_ids, scanned linearly. It also maps 1289 and 1291 in the client build, whose
// stream_ids stops before them.
constexpr id_type stream_types[] = {{1280, 1}, {1281, 2},  {1282, 3},  {1283, 4},  {1284, 5},
                                    {1285, 6}, {1286, 9},  {1287, 10}, {1288, 11}, {1289, 12},
                                    {1290, 7}, {1291, 13}, {6000, 8}};

}  // namespace

extern "C" {

// For id 1420 it sets count 4, with field ids 7 to 10, all strings. An unknown id sets count 0 and
// leaves the arrays untouched, and a null out does nothing.
void zvp_response_definition(uint32_t id, zvp_response_definition_t *out) {
    if (!out) return;
    for (const definition &d : table) {
        if (d.op != id) continue;
        out->count = d.count;
        for (uint32_t i = 0; i < d.count; ++i) {
            out->field_id[i] = d.fields[i].id;
            out->type[i] = d.fields[i].type;
        }
        return;
    }
    out->count = 0;
}

// Index 0 and any type at or past the table's end give 0. For example, type 8 gives 6000.
uint32_t zvp_stream_id_from_xds(uint32_t stream_type) {
    return stream_type < std::size(stream_ids) ? stream_ids[stream_type] : 0;
}

// Returns 0 for an unknown id. For example, 1291 gives 13 and 6000 gives 8.
uint32_t zvp_xds_from_stream_id(uint32_t stream_id) {
    for (const id_type &e : stream_types)
        if (e.id == stream_id) return e.type;
    return 0;
}

}  // extern "C"
