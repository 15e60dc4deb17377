// Stream tables, subscriptions and the synthetic rows of every stream type.
#include <algorithm>
#include <cmath>
#include <span>

#include "tests/support/simtracker/sim_internal.h"

namespace sim {
namespace {

// Value encodings a column can have. The enumerator's number is also sent as the column's numeric
// type code (stream_columns passes uint32_t(c.type)), so reordering or inserting entries changes
// the codes the host sees.
enum class col { s64, u32, s32, p3d, p3d_f, p2d, p2d_f, f16, blob, regions, leds };

// One column of a stream row. The id is written before each value, and the type picks the
// encoding. The name goes into the column table, and write_value also matches on it (e.g. "bits
// per pixel", "origin") to choose values, so renaming a column changes the generated data.
struct column_def {
    uint32_t id;
    col type;
    const char *name;
};

// Gaze row layout. Only the first gaze_basic_columns entries are sent unless the profile sets
// gaze_extra_columns.
constexpr column_def gaze_columns[] = {
    {1, col::s64, "timestamp"},
    {2, col::p3d, "left gaze origin"},
    {3, col::p3d, "left eye position in track box"},
    {4, col::p3d, "left gaze point"},
    {5, col::p2d, "left gaze point on display"},
    {6, col::f16, "left pupil diameter"},
    {7, col::u32, "left validity"},
    {8, col::p3d, "right gaze origin"},
    {9, col::p3d, "right eye position in track box"},
    {10, col::p3d, "right gaze point"},
    {11, col::p2d, "right gaze point on display"},
    {12, col::f16, "right pupil diameter"},
    {13, col::u32, "right validity"},
    // Extra columns; 15 is one the host does not know and has to skip.
    {14, col::u32, "sync port signal"},
    {15, col::u32, "reserved"},
    {17, col::u32, "illumination"},
    {20, col::u32, "user position guide"},
    {21, col::u32, "left blink"},
    {22, col::u32, "right blink"},
    {23, col::p3d, "left eyeball center"},
    {24, col::p3d, "right eyeball center"},
    {27, col::u32, "combined validity"},
    {28, col::p2d, "combined gaze point on display"},
    {100, col::p3d, "left gaze direction"},
    {102, col::p3d, "right gaze direction"},
    {103, col::u32, "left direction validity"},
    {104, col::p3d, "combined gaze origin"},
    {106, col::p3d, "combined gaze direction"},
    {107, col::u32, "combined direction validity"},
};
// Must equal the position of the first extra entry (id 14), because columns_of cuts the table with
// first(gaze_basic_columns).
constexpr size_t gaze_basic_columns = 13;

constexpr column_def image_columns[] = {
    {1, col::s64, "timestamp"}, {2, col::u32, "bits per pixel"}, {3, col::u32, "width"},
    {4, col::u32, "height"},    {5, col::blob, "pixels"},
};
// Same as image_columns plus the "clean" flag, which write_value always sets to 1.
constexpr column_def clean_ir_columns[] = {
    {1, col::s64, "timestamp"}, {2, col::u32, "bits per pixel"}, {3, col::u32, "width"},
    {4, col::u32, "height"},    {5, col::blob, "pixels"},        {6, col::u32, "clean"},
};
constexpr column_def presence_columns[] = {{1, col::s64, "timestamp"}, {2, col::s32, "presence"}};
constexpr column_def wearable_columns[] = {
    {1, col::s64, "timestamp"},         {2, col::p3d_f, "left gaze origin"},
    {3, col::u32, "left origin valid"}, {4, col::p3d_f, "left gaze direction"},
    {5, col::u32, "left direction valid"}, {6, col::f16, "left pupil diameter"},
    {7, col::f16, "left eye openness"}, {8, col::p3d_f, "right gaze origin"},
    {9, col::u32, "right origin valid"}, {10, col::p3d_f, "right gaze direction"},
    {11, col::u32, "right direction valid"}, {12, col::f16, "right pupil diameter"},
    {13, col::f16, "right eye openness"}, {14, col::u32, "led mode"},
    {15, col::u32, "frame counter"},    {16, col::p2d, "left pupil position"},
    {17, col::p2d, "right pupil position"}, {18, col::p3d_f, "combined gaze direction"},
    {19, col::u32, "combined direction valid"}, {20, col::p3d_f, "combined gaze origin"},
    {21, col::u32, "combined origin valid"}, {22, col::u32, "left position guide valid"},
    {23, col::p2d_f, "left position guide"}, {24, col::u32, "right position guide valid"},
    {25, col::p2d_f, "right position guide"}, {26, col::u32, "improvement hint"},
    {27, col::u32, "calibration state"}, {28, col::u32, "ipd valid"},
    {29, col::f16, "ipd"},
};
// The custom stream has no timestamp column; its row is only the text blob written by write_value.
constexpr column_def custom_columns[] = {{1, col::blob, "payload"}};
constexpr column_def diagnostics_columns[] = {
    {1, col::s64, "timestamp"}, {2, col::u32, "camera"}, {3, col::u32, "bits per pixel"},
    {4, col::u32, "width"},     {5, col::u32, "height"}, {6, col::u32, "sequence"},
    {7, col::blob, "pixels"},
};
constexpr column_def syncport_columns[] = {
    {1, col::s64, "timestamp"}, {2, col::u32, "value"}, {3, col::u32, "direction"}};
// Shared by stream types 11 and 13.
constexpr column_def collection_columns[] = {
    {1, col::s64, "timestamp"},  {2, col::u32, "camera"},  {3, col::u32, "bits per pixel"},
    {4, col::u32, "width"},      {5, col::u32, "height"},  {6, col::u32, "offset x"},
    {7, col::u32, "offset y"},   {8, col::regions, "region groups"},
    {9, col::u32, "exposure"},   {10, col::u32, "gain"},   {11, col::u32, "frame"},
    {12, col::u32, "flags"},     {13, col::u32, "sequence"}, {14, col::leds, "leds"},
    {15, col::blob, "pixels"},
};
constexpr column_def foveated_columns[] = {
    {1, col::s64, "timestamp"},         {2, col::u32, "tracking state"},
    {3, col::p3d_f, "combined gaze direction"}, {4, col::p3d_f, "left gaze direction"},
    {5, col::p3d_f, "right gaze direction"},    {6, col::f16, "confidence"},
};
// Layout for every type columns_of does not list (4, 7 and any unknown number): a row carrying
// only its stamp.
constexpr column_def stamp_only_columns[] = {{1, col::s64, "timestamp"}};

// Maps a stream type to its column table. build_row, stream_columns and carries_pixels all go
// through here, so the announced table and the rows always agree.
std::span<const column_def> columns_of(uint32_t type, const sim_profile_t &p) {
    switch (type) {
    case 1:
        return p.gaze_extra_columns ? std::span(gaze_columns)
                                    : std::span(gaze_columns).first(gaze_basic_columns);
    case 2: return image_columns;
    case 3: return clean_ir_columns;
    case 5: return presence_columns;
    case 6: return wearable_columns;
    case 8: return custom_columns;
    case 9: return diagnostics_columns;
    case 10: return syncport_columns;
    case 11:
    case 13: return collection_columns;
    case 12: return foveated_columns;
    default: return stamp_only_columns;
    }
}

// Indexed by stream type. Entry 0 is 0, meaning no stream, and type 8 maps to 6000. The ids must
// stay distinct for stream_type_of's reverse search to be unambiguous.
constexpr uint32_t stream_ids[max_stream_types] = {0,    1280, 1281, 1282, 1283, 1284, 1285,
                                                   1290, 6000, 1286, 1287, 1288, 1289, 1291};

// Type name sent in the column table; the trailing "" is reached only for a value outside the
// enum.
const char *col_type_name(col c) {
    switch (c) {
    case col::s64: return "s64";
    case col::u32: return "u32";
    case col::s32: return "s32";
    case col::p3d: return "point3d";
    case col::p3d_f: return "point3d_f";
    case col::p2d: return "point2d";
    case col::p2d_f: return "point2d_f";
    case col::f16: return "fixed16x16";
    case col::blob: return "blob";
    case col::regions: return "region group list";
    case col::leds: return "led list";
    }
    return "";
}

// Values of one row: a slow Lissajous path of the gaze over the display and friends.
struct row_values {
    double t;  // seconds
    double u, v;  // gaze point on the display, normalized
    uint64_t index;
};

// Affine map of a normalized point onto the display plane, with area entries 0, 1 and 2 taken as
// top-left, top-right and bottom-left. For example, u = 1 and v = 0 gives the top-right corner,
// and u = v = 0.5 gives the centre of the parallelogram.
sim_point3_t display_point(const sim_profile_t &p, double u, double v) {
    const sim_point3_t &tl = p.display_area[0], &tr = p.display_area[1], &bl = p.display_area[2];
    return {float(tl.x + u * (tr.x - tl.x) + v * (bl.x - tl.x)),
            float(tl.y + u * (tr.y - tl.y) + v * (bl.y - tl.y)),
            float(tl.z + u * (tr.z - tl.z) + v * (bl.z - tl.z))};
}

void pixels(const sim_profile_t &p, uint64_t index, std::vector<uint8_t> &out) {
    size_t bytes_per_pixel = p.image_bits > 8 ? 2 : 1;
    size_t w = p.image_width, h = p.image_height;
    out.assign(w * h * bytes_per_pixel, 0x20);
    // A bright bar that moves one line per frame makes dropped or repeated frames visible.
    size_t line = h ? size_t(index % h) : 0;
    for (size_t x = 0; x < w * bytes_per_pixel; ++x) out[line * w * bytes_per_pixel + x] = 0xE0;
}

// Encodes one column value. It dispatches first on the column's encoding, then on stream type and
// column id or name. Every s64 column is the row's stamp.
void write_value(writer &w, const column_def &c, uint32_t type, const sim_tracker &t,
                 const row_values &r, uint64_t stamp) {
    const sim_profile_t &p = t.model.p;
    const uint32_t id = c.id;
    bool right = false;
    switch (c.type) {
    case col::s64: w.s64(int64_t(stamp)); return;
    case col::s32: w.s32(1); return;  // presence: user present
    case col::u32: {
        uint32_t v = 0;
        // Image-like streams pick u32 values by column name. Names not matched here ("camera",
        // "offset x", "offset y", "flags") stay 0.
        if (type == 2 || type == 3 || type == 9 || type == 11 || type == 13) {
            const char *n = c.name;
            std::string_view name(n);
            if (name == "bits per pixel") v = p.image_bits;
            else if (name == "width") v = p.image_width;
            else if (name == "height") v = p.image_height;
            else if (name == "sequence" || name == "frame") v = uint32_t(r.index);
            else if (name == "clean") v = 1;
            else if (name == "exposure") v = 4000;
            else if (name == "gain") v = 2;
        } else if (type == 1 && id == 27) {
            v = 1;  // the combined gaze point is valid (the eyes' validity words stay 0, the best)
        } else if (type == 1 && id == 14) {
            // Rows 0–63 give 0, rows 64–127 give 1, and so on.
            v = uint32_t(r.index / 64) & 1;  // a slow square wave on the sync port
        } else if (type == 6 && id == 15) {
            v = uint32_t(r.index);
        } else if (type == 6 && (id == 3 || id == 5 || id == 9 || id == 11 || id == 19 ||
                                 id == 21 || id == 22 || id == 24 || id == 28)) {
            v = 1;  // valid flags of the wearable row
        } else if (type == 10) {
            // The value column toggles every row (row 5 gives 1); the direction column stays 0.
            v = id == 2 ? uint32_t(r.index & 1) : 0;
        } else if (type == 12) {
            v = 1;  // tracking (2 would be extrapolated)
        }
        w.u32(v);
        return;
    }
    case col::f16: {
        // The default is a pupil diameter swinging between 3.1 and 3.3 with the row time. Wearable
        // openness, wearable ipd and foveated confidence override it with constants.
        float v = 3.2f + 0.1f * float(std::sin(r.t));
        if (type == 6 && (id == 7 || id == 13)) v = 0.9f;
        if (type == 6 && id == 29) v = 63.5f;
        if (type == 12) v = 0.95f;
        w.fixed16(v);
        return;
    }
    case col::p2d:
    case col::p2d_f: {
        double u = r.u, v = r.v;
        // Wearable pupil positions use the gaze path shrunk tenfold around the centre: u = 0.85
        // gives 0.5 + 0.1 × 0.35 = 0.535.
        if (type == 6) {
            u = 0.5 + 0.1 * (r.u - 0.5);
            v = 0.5 + 0.1 * (r.v - 0.5);
        }
        if (c.type == col::p2d)
            w.point2d(u, v);
        else
            w.point2d_f(float(u), float(v));
        return;
    }
    case col::p3d:
    case col::p3d_f: {
        // Right-eye columns are picked by id. Left and combined columns get side −1, so combined
        // origins sit on the left eye's x.
        right = (type == 1 && (id == 8 || id == 9 || id == 10 || id == 24 || id == 102)) ||
                (type == 6 && (id == 8 || id == 10));
        float side = right ? 1.0f : -1.0f;
        sim_point3_t v{};
        std::string_view name(c.name);
        // The name tests run in this order. "left eyeball center" is caught before "origin". "left
        // eye position in track box" matches only "position". Names with none of the words, such
        // as "left gaze point", become display points.
        if (name.find("eyeball") != std::string_view::npos) {
            v = {side * 31.5f, 0.0f, 662.0f};
        } else if (name.find("origin") != std::string_view::npos) {
            // Gaze-stream origins are 650 mm out; origins of other streams (wearable) are 15.
            v = {side * 31.5f, 0.0f, type == 1 ? 650.0f : 15.0f};
        } else if (name.find("position") != std::string_view::npos) {
            v = {0.5f - side * 0.05f, 0.5f, 0.5f};
        } else if (name.find("direction") != std::string_view::npos) {
            // The direction tilts with the gaze point and is normalized to unit length pointing
            // down −z. At u = v = 0.5, dx = dy = 0, giving (0, 0, −1).
            float dx = float(r.u - 0.5) * 0.6f, dy = float(0.5 - r.v) * 0.4f;
            float n = std::sqrt(dx * dx + dy * dy + 1.0f);
            v = {dx / n, dy / n, -1.0f / n};
        } else {
            v = display_point(p, r.u, r.v);
        }
        if (c.type == col::p3d)
            w.point3d(v.x, v.y, v.z);
        else
            w.point3d_f(v.x, v.y, v.z);
        return;
    }
    case col::blob: {
        if (type == 8) {
            char text[64];
            // The text is at most "custom row " plus 20 digits, well under 64 bytes, so n is the
            // full written length.
            int n = std::snprintf(text, sizeof text, "custom row %llu",
                                  static_cast<unsigned long long>(r.index));
            w.blob({reinterpret_cast<const uint8_t *>(text), size_t(n)});
            return;
        }
        // Every other blob is an image frame of the profile's size, with the bar placed by the row
        // index.
        std::vector<uint8_t> img;
        pixels(p, r.index, img);
        w.blob(img);
        return;
    }
    case col::regions: {
        // Two region groups, each with the same fixed 320×240 descriptor apart from its group
        // number.
        w.list(2, 0);
        for (uint32_t g = 0; g < 2; ++g) {
            const uint32_t d[6] = {g, 0, 0, 320, 240, 1};
            w.region_group_conf(g, 1.0f, 0.5f, d);
        }
        return;
    }
    case col::leds: {
        // Four identical LED entries, numbered 0–3.
        w.list(4, 0);
        for (uint32_t l = 0; l < 4; ++l) w.led_conf(l, 1, 850, 0.75f);
        return;
    }
    }
}

}  // namespace

// A type outside the table gives 0, the same as "no stream".
uint32_t stream_id_of(uint32_t type) { return type < max_stream_types ? stream_ids[type] : 0; }

// Linear reverse lookup over types 1 and up. Both id 0 and any unknown id give 0, so callers
// cannot tell them apart.
uint32_t stream_type_of(uint32_t id) {
    if (id == 0) return 0;
    for (uint32_t t = 1; t < max_stream_types; ++t)
        if (stream_ids[t] == id) return t;
    return 0;
}

// True for types whose table has a blob named "pixels": 2, 3, 9, 11 and 13. The custom stream's
// blob is "payload", so it does not count.
bool carries_pixels(uint32_t type, const sim_profile_t &p) {
    for (const auto &c : columns_of(type, p))
        if (c.type == col::blob && std::string_view(c.name) == "pixels") return true;
    return false;
}

// Gaze follows the selected output frequency, image-like streams the image rate, and wearable and
// foveated streams the wearable rate; the rest use the slow rate. A profile rate of 0 is raised to
// 1 Hz by the clamp.
uint32_t stream_rate(const sim_tracker &t, uint32_t type) {
    const sim_profile_t &p = t.model.p;
    uint32_t rate;
    switch (type) {
    case 1: rate = p.frequencies[p.frequency_index].output; break;
    case 2: case 3: case 11: case 13: rate = p.image_rate_hz; break;
    case 6: case 12: rate = p.wearable_rate_hz; break;
    default: rate = p.slow_rate_hz; break;
    }
    return std::clamp<uint32_t>(rate, 1, 100000);
}

// Writes the list header with the column count, then one entry per column, in the same order
// build_row writes values.
void stream_columns(uint32_t type, const sim_profile_t &p, writer &out) {
    auto cols = columns_of(type, p);
    out.list(uint32_t(cols.size()), 0);
    for (const auto &c : cols) out.stcol(c.id, c.name, col_type_name(c.type), uint32_t(c.type), 0);
}

// Subscribing to a running stream keeps its schedule. A new one starts at the current clock with
// row index 0.
void start_stream(sim_tracker &t, connection &c, uint32_t type) {
    subscription &s = c.subs[type];
    if (s.on) return;
    s.on = true;
    s.rate = stream_rate(t, type);
    s.start_us = clock_us(t);
    s.index = 0;
}

// Rebases only running subscriptions whose rate differs from the profile's current one; the others
// keep their schedules.
void restart_rates(sim_tracker &t) {
    for (auto &[id, c] : t.connections)
        for (uint32_t type = 1; type < max_stream_types; ++type) {
            subscription &s = c->subs[type];
            uint32_t rate = stream_rate(t, type);
            if (!s.on || s.rate == rate) continue;
            s.start_us = s.due();  // the next row keeps its place; the spacing changes after it
            s.index = 0;
            s.rate = rate;
        }
}

void generate_rows(sim_tracker &t, connection &c, uint64_t now, bool after_stall) {
    // A thread that fell behind catches up in bursts, so the time stamps stay gap-free: a slow
    // machine delays rows but never loses them; only a stall of seconds skips rows. The rows
    // are built with the tracker's mutex held: a burst stays short (about 50 ms of gaze at
    // 1,200 Hz, or one image) so that a request arriving meanwhile (an unsubscribe, say) is taken
    // within a turn rather than after seconds of rows; the next turn follows at once while rows
    // are due.
    constexpr uint64_t burst = 64;
    // The burst stops after 64 rows or once 256 KiB have been built, whichever comes first; the
    // rest waits for the next turn.
    constexpr size_t burst_bytes = 256 * 1024;
    for (uint32_t type = 1; type < max_stream_types; ++type) {
        subscription &s = c.subs[type];
        if (!s.on) continue;
        // After a stall, a schedule whose oldest due row is more than stall_us late restarts at
        // now, skipping the missed rows instead of replaying them.
        if (after_stall && s.due() <= now && now - s.due() > stall_us) {
            s.start_us = now;
            s.index = 0;
        }
        uint64_t n = 0;
        size_t bytes = 0;
        while (s.due() <= now && n < burst && bytes < burst_bytes) {
            // While paused or in power save, the index still advances past due rows without
            // sending them, so resuming brings no backlog burst.
            if (!t.model.paused && !t.model.power_save) {
                // Feeds sim_tracker_take_longest_row_delay_us: how late the worst row was built
                // compared with its stamp.
                t.longest_row_delay_us = std::max(t.longest_row_delay_us, now - s.due());
                std::vector<uint8_t> row = build_row(t, type, s.due(), s.index);
                bytes += row.size();
                if (t.row_observer) t.row_observer(t.row_observer_user, type, s.due());
                emit(t, c, SIM_MESSAGE_STREAM, std::move(row));
                ++t.rows_sent;
            }
            ++s.index;
            ++n;
        }
    }
}

// Time is measured from the profile's clock start. u swings between 0.15 and 0.85 at 0.25 Hz; v
// does the same at 0.33 Hz with a 0.5 rad phase offset. At sec = 1, u = 0.5 + 0.35 × sin(π/2) =
// 0.85. The row is a uint16 column count, then id and value pairs, wrapped as a stream message
// carrying the stream id.
std::vector<uint8_t> build_row(const sim_tracker &t, uint32_t type, uint64_t stamp, uint64_t index) {
    auto cols = columns_of(type, t.model.p);
    double sec = double(stamp - t.profile.clock_start_us) / 1e6;
    row_values r{sec, 0.5 + 0.35 * std::sin(2 * M_PI * 0.25 * sec),
                 0.5 + 0.35 * std::sin(2 * M_PI * 0.33 * sec + 0.5), index};
    writer w;
    w.row(uint16_t(cols.size()));
    for (const auto &c : cols) {
        w.column(c.id);
        write_value(w, c, type, t, r, stamp);
    }
    return message(kind_stream, 0, stream_id_of(type), 0, w.bytes);
}

}  // namespace sim
