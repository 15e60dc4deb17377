// The simulator's etp/zvp writer, reader and request framer.
#include "tests/support/simtracker/sim_wire.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim {

// Converts to signed 16.16 fixed point by scaling by 65536 and truncating toward zero. For
// example, 1.5 becomes 98304, and -0.00001 becomes 0 rather than -1. The multiply is done in
// double, so the product of any float is exact before the cut.
int32_t to_fixed16(float v) { return int32_t(std::trunc(double(v) * 65536.0)); }
// Uses the same scheme with 42 fractional bits. For example, 0.5 becomes 2199023255552, and any
// part finer than one step is dropped toward zero.
int64_t to_fixed22(double v) { return int64_t(std::trunc(v * 4398046511104.0)); }
// Undoes to_fixed16, so 98304 gives back 1.5. The division runs in float, so words with more
// significant bits than a float holds come back rounded.
float from_fixed16(int32_t v) { return float(v) / 65536.0f; }
double from_fixed22(int64_t v) { return double(v) / 4398046511104.0; }

// ---- writer ----------------------------------------------------------------------------------

void writer::be16(uint16_t v) {
    // Writes the high byte first, so 0x1234 appends 0x12 and then 0x34.
    bytes.push_back(uint8_t(v >> 8));
    bytes.push_back(uint8_t(v));
}
void writer::be32(uint32_t v) {
    // The shifts 24, 16, 8 and 0 append the four bytes most significant first.
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(uint8_t(v >> s));
}
void writer::be64(uint64_t v) {
    // Writing the high word before the low word keeps the whole 64-bit value big-endian.
    be32(uint32_t(v >> 32));
    be32(uint32_t(v));
}
void writer::raw(std::span<const uint8_t> data) { bytes.insert(bytes.end(), data.begin(), data.end()); }

// Each scalar field is a tag byte, a length that counts only the value (4 or 8), and then the
// value. Negative numbers go out as their two's-complement bits through the unsigned cast.
void writer::s32(int32_t v) { bytes.push_back(tag::s32); be32(4); be32(uint32_t(v)); }
void writer::u32(uint32_t v) { bytes.push_back(tag::u32); be32(4); be32(v); }
void writer::s64(int64_t v) { bytes.push_back(tag::s64); be32(8); be64(uint64_t(v)); }
void writer::u64(uint64_t v) { bytes.push_back(tag::u64); be32(8); be64(v); }
// The value is truncated to fixed point before it is written, so a reader gets back the truncated
// number, not the float that was passed in.
void writer::fixed16(float v) { bytes.push_back(tag::fixed16); be32(4); be32(uint32_t(to_fixed16(v))); }
void writer::fixed22(double v) { bytes.push_back(tag::fixed22); be32(8); be64(uint64_t(to_fixed22(v))); }

void writer::string(std::string_view text) {
    bytes.push_back(tag::string);
    // The field length counts the 4-byte count word plus the text. "abc" gives length 7, then
    // count 3, then the three bytes with no terminator.
    be32(uint32_t(text.size() + 4));
    be32(uint32_t(text.size()));
    raw({reinterpret_cast<const uint8_t *>(text.data()), text.size()});
}

void writer::blob(std::span<const uint8_t> data) {
    bytes.push_back(tag::blob);
    be32(uint32_t(data.size() + 4));
    be32(uint32_t(data.size()));
    raw(data);
}

void writer::u32_vec(std::span<const uint32_t> values) {
    bytes.push_back(tag::u32_vec);
    // The length counts the count word plus 4 bytes per element, so three values give 16.
    be32(uint32_t(4 * values.size() + 4));
    be32(uint32_t(values.size()));
    for (uint32_t v : values) be32(v);
}

void writer::fixed16_vec(std::span<const float> values) {
    bytes.push_back(tag::fixed16_vec);
    be32(uint32_t(4 * values.size() + 4));
    be32(uint32_t(values.size()));
    for (float v : values) be32(uint32_t(to_fixed16(v)));
}

void writer::fixed22_vec(std::span<const double> values) {
    bytes.push_back(tag::fixed22_vec);
    // Elements are 8 bytes each here, so two values give a length of 4 + 16 = 20.
    be32(uint32_t(8 * values.size() + 4));
    be32(uint32_t(values.size()));
    for (double v : values) be64(uint64_t(to_fixed22(v)));
}

void writer::string_vec(std::span<const std::string> texts) {
    // The length is summed first because it precedes the entries, and the sum is cut to 32 bits
    // when written. Each entry carries its own 4-byte size, so {"a", "bc"} gives 4 + 5 + 6 = 15.
    uint64_t length = 4;
    for (const auto &t : texts) length += 4 + t.size();
    bytes.push_back(tag::string_vec);
    be32(uint32_t(length));
    be32(uint32_t(texts.size()));
    for (const auto &t : texts) {
        be32(uint32_t(t.size()));
        raw({reinterpret_cast<const uint8_t *>(t.data()), t.size()});
    }
}

void writer::prolog(uint16_t type, uint16_t children) {
    bytes.push_back(tag::prolog);
    be32(4);
    // The child count goes in the high 16 bits and the node type in the low 16. For example,
    // point3d (type 8001, 3 children) gives 0x00031F41.
    be32(uint32_t(children) << 16 | type);
}

// Each composite node writes a prolog whose child count equals the fields it then appends.
// reader::skip depends on that count to step over the whole node.
void writer::point2d(double x, double y) { prolog(node::point2d, 2); fixed22(x); fixed22(y); }
void writer::point2d_f(float x, float y) { prolog(node::point2d_f, 2); fixed16(x); fixed16(y); }
void writer::point3d(double x, double y, double z) {
    prolog(node::point3d, 3);
    fixed22(x);
    fixed22(y);
    fixed22(z);
}
void writer::point3d_f(float x, float y, float z) {
    prolog(node::point3d_f, 3);
    fixed16(x);
    fixed16(y);
    fixed16(z);
}
void writer::u32_pair(uint32_t first, uint32_t second) { prolog(node::u32_pair, 2); u32(first); u32(second); }
void writer::keyvaluepair(uint32_t key, std::string_view value) {
    prolog(node::keyvaluepair, 2);
    u32(key);
    string(value);
}
void writer::sttype(uint32_t a, std::string_view s1, std::string_view s2, uint32_t b) {
    prolog(node::sttype, 4);
    u32(a);
    string(s1);
    string(s2);
    u32(b);
}
void writer::stcol(uint32_t a, std::string_view s1, std::string_view s2, uint32_t b, uint32_t c) {
    prolog(node::stcol, 5);
    u32(a);
    string(s1);
    string(s2);
    u32(b);
    u32(c);
}
void writer::extension(uint32_t a, uint32_t b, std::string_view name, uint32_t c) {
    prolog(node::extension, 4);
    u32(a);
    u32(b);
    string(name);
    u32(c);
}
void writer::led_conf(uint32_t a, uint32_t b, uint32_t c, float d) {
    prolog(node::led_conf, 4);
    u32(a);
    u32(b);
    u32(c);
    fixed16(d);
}
void writer::region_group_conf(uint32_t a, float b, float c, const uint32_t d[6]) {
    // The nine children are a, b, c and the six entries of d, so d must point at six values or
    // more.
    prolog(node::region_group_conf, 9);
    u32(a);
    fixed16(b);
    fixed16(c);
    for (int i = 0; i < 6; ++i) u32(d[i]);
}

std::vector<uint8_t> message(uint32_t kind, uint32_t transaction, uint32_t id, uint32_t status,
                             std::span<const uint8_t> fields) {
    writer w;
    // Reserves room for the header, the two prefix bytes and the fields; this only avoids regrowth
    // and writes nothing.
    w.bytes.reserve(header_size + 2 + fields.size());
    w.be32(kind);
    w.be32(transaction);
    // The third header word is always written as zero.
    w.be32(0);
    w.be32(id);
    w.be32(status);
    // The payload length counts the 2-byte prefix, so 10 field bytes give 12. Empty fields give 0
    // and no prefix at all.
    w.be32(fields.empty() ? 0 : uint32_t(fields.size() + 2));
    if (!fields.empty()) {
        // The prefix written is always 0; framer marks any other prefix as bad_prefix.
        w.be16(0);
        w.raw(fields);
    }
    return std::move(w.bytes);
}

header read_header(const uint8_t *b) {
    // Reads the six words in header order; the caller must supply header_size bytes.
    return {load_be32(b), load_be32(b + 4), load_be32(b + 8),
            load_be32(b + 12), load_be32(b + 16), load_be32(b + 20)};
}

// ---- reader ----------------------------------------------------------------------------------

bool reader::take(size_t n, const uint8_t *&p) {
    // Every read goes through this bounds check, and once ok_ is false every later call fails
    // here. pos_ only grows by checked amounts, so the subtraction cannot underflow. On failure
    // neither pos_ nor p changes.
    if (!ok_ || uint64_t(n) > uint64_t(data_.size() - pos_)) return fail();
    p = data_.data() + pos_;
    pos_ += n;
    return true;
}

bool reader::be32(uint32_t &v) {
    const uint8_t *p;
    if (!take(4, p)) return false;
    v = load_be32(p);
    return true;
}

bool reader::be64(uint64_t &v) {
    uint32_t hi, lo;
    // Short-circuiting stops after a failed high word, and v is left untouched.
    if (!be32(hi) || !be32(lo)) return false;
    v = uint64_t(hi) << 32 | lo;
    return true;
}

bool reader::field(uint8_t expected, uint32_t &length) {
    const uint8_t *p;
    if (!take(1, p)) return false;
    // A wrong tag puts the reader in the failed state even though the tag byte was consumed. No
    // later read can succeed, so the lost byte never matters.
    if (*p != expected) return fail();
    return be32(length);
}

bool reader::s32(int32_t &v) {
    uint32_t len, raw;
    // A scalar must carry exactly the length the writer uses; any other length is a failure, not
    // something to skip over.
    if (!field(tag::s32, len) || len != 4 || !be32(raw)) return fail();
    v = int32_t(raw);
    return true;
}
bool reader::u32(uint32_t &v) {
    uint32_t len;
    if (!field(tag::u32, len) || len != 4 || !be32(v)) return fail();
    return true;
}
bool reader::s64(int64_t &v) {
    uint32_t len;
    uint64_t raw;
    if (!field(tag::s64, len) || len != 8 || !be64(raw)) return fail();
    v = int64_t(raw);
    return true;
}
bool reader::u64(uint64_t &v) {
    uint32_t len;
    if (!field(tag::u64, len) || len != 8 || !be64(v)) return fail();
    return true;
}
bool reader::fixed16(float &v) {
    uint32_t len, raw;
    if (!field(tag::fixed16, len) || len != 4 || !be32(raw)) return fail();
    v = from_fixed16(int32_t(raw));
    return true;
}
bool reader::fixed22(double &v) {
    uint32_t len;
    uint64_t raw;
    if (!field(tag::fixed22, len) || len != 8 || !be64(raw)) return fail();
    v = from_fixed22(int64_t(raw));
    return true;
}

bool reader::string(std::string &text) {
    uint32_t len, n;
    const uint8_t *p;
    // The declared length must equal count + 4, compared in 64 bits so a count near the 32-bit
    // maximum cannot wrap. take then confirms the bytes are present before anything is copied.
    if (!field(tag::string, len) || !be32(n) || uint64_t(len) != uint64_t(n) + 4 || !take(n, p))
        return fail();
    text.assign(reinterpret_cast<const char *>(p), n);
    return true;
}

bool reader::blob(std::span<const uint8_t> &data) {
    uint32_t len, n;
    const uint8_t *p;
    if (!field(tag::blob, len) || !be32(n) || uint64_t(len) != uint64_t(n) + 4 || !take(n, p))
        return fail();
    // The span points into the reader's input, so it stays valid only as long as that buffer does.
    data = {p, n};
    return true;
}

bool reader::u32_vec(std::vector<uint32_t> &values, size_t max_count) {
    uint32_t len, n;
    // The check uses 64-bit arithmetic, so a count such as 0x40000000 cannot wrap the length down
    // to something small.
    if (!field(tag::u32_vec, len) || !be32(n) || uint64_t(len) != uint64_t(n) * 4 + 4) return fail();
    // Both the caller's cap and the bytes present are checked before resize. A claimed count
    // therefore never allocates more than the input can fill.
    if (n > max_count || uint64_t(n) * 4 > remaining()) return fail();
    values.resize(n);
    for (auto &v : values)
        if (!be32(v)) return false;
    return true;
}

bool reader::prolog(uint16_t &type, uint16_t &children) {
    uint32_t len, word;
    if (!field(tag::prolog, len) || len != 4 || !be32(word)) return fail();
    type = uint16_t(word);
    // Only 12 bits of the high half hold the child count, and the top four bits must be zero. For
    // example, 0x00031F41 gives type 8001 with 3 children.
    children = uint16_t((word >> 16) & 0xFFF);
    if (word >> 28) return fail();
    return true;
}

bool reader::expect_node(uint16_t type, uint16_t children) {
    uint16_t t, c;
    if (!prolog(t, c)) return false;
    // A type or count mismatch marks the reader failed; fail() returns false, so the whole
    // expression is false.
    return (t == type && c == children) || fail();
}

bool reader::list(uint32_t &elements, uint32_t &value) {
    uint16_t t, c;
    // A list node counts its leading u32 value among its children, so the count must be at least
    // 1. Four children mean 3 elements.
    if (!prolog(t, c) || t != node::list || c < 1) return fail();
    elements = c - 1u;
    return u32(value);
}

bool reader::point3d(double &x, double &y, double &z) {
    // Only the double form is accepted; a point3d_f node (type 8002) fails the type check.
    return expect_node(node::point3d, 3) && fixed22(x) && fixed22(y) && fixed22(z);
}

bool reader::u32_pair(uint32_t &first, uint32_t &second) {
    return expect_node(node::u32_pair, 2) && u32(first) && u32(second);
}

bool reader::skip() { return skip_depth(0); }

// depth is 0 for a top-level node and grows by one per level of nesting.
bool reader::skip_depth(int depth) {
    // Nesting deeper than any node of the protocol is refused rather than followed.
    if (depth > 16) return fail();
    const uint8_t *p;
    uint32_t len;
    if (!take(1, p) || !be32(len)) return fail();
    // Any tag other than prolog is treated as a plain field and skipped by its declared length.
    // take checks that length against the bytes left.
    if (*p != tag::prolog) return take(len, p);
    uint32_t word;
    if (len != 4 || !be32(word)) return fail();
    // The child count is taken with the same 12-bit mask that prolog() uses.
    uint32_t children = (word >> 16) & 0xFFF;
    // Each child may be a node of its own and is skipped one level deeper. The first child that
    // fails ends the whole skip.
    for (uint32_t i = 0; i < children; ++i)
        if (!skip_depth(depth + 1)) return false;
    return true;
}

// ---- framer ----------------------------------------------------------------------------------

void framer::feed(std::span<const uint8_t> data, std::vector<message> &out) {
    // Input may be split anywhere. State that spans calls lives in head_bytes_, head_have_,
    // in_payload_, payload_left_ and current_.
    size_t pos = 0;
    while (pos < data.size()) {
        if (!in_payload_) {
            // Copies only the header bytes still missing. With 10 already held and 30 arriving, it
            // takes 14 and leaves 16 for the payload.
            size_t n = std::min(header_size - head_have_, data.size() - pos);
            std::memcpy(head_bytes_ + head_have_, data.data() + pos, n);
            head_have_ += n;
            pos += n;
            // A partial header is kept in head_bytes_ until the next feed completes it.
            if (head_have_ < header_size) return;
            head_have_ = 0;
            current_ = message{};
            current_.head = read_header(head_bytes_);
            std::memcpy(current_.head_raw, head_bytes_, header_size);
            payload_left_ = current_.head.payload_length;
            // Oversize is judged from the claimed length alone. Such a payload is then counted
            // down as it arrives but never stored.
            current_.oversize = payload_left_ > max_payload_;
            // A zero payload length completes the message at once, with no prefix and an empty
            // payload; the loop goes on to the next header.
            if (payload_left_ == 0) {
                out.push_back(std::move(current_));
                continue;
            }
            in_payload_ = true;
            continue;
        }
        // Takes no more than this message still needs, so bytes after it in the same chunk start
        // the next header.
        size_t n = size_t(std::min<uint64_t>(payload_left_, data.size() - pos));
        if (!current_.oversize)
            current_.payload.insert(current_.payload.end(), data.begin() + pos, data.begin() + pos + n);
        pos += n;
        payload_left_ -= n;
        // The payload is still short, so current_ waits for the next feed.
        if (payload_left_ != 0) return;
        in_payload_ = false;
        if (!current_.oversize) {
            auto &p = current_.payload;
            // One stored byte gives bad_prefix with prefix_size 1. A non-zero prefix is flagged
            // but still stripped. Oversize messages skip all of this and keep prefix_size 0 and
            // bad_prefix false.
            current_.bad_prefix = p.size() < 2 || p[0] != 0 || p[1] != 0;
            current_.prefix_size = std::min<size_t>(2, p.size());
            std::memcpy(current_.prefix, p.data(), current_.prefix_size);
            p.erase(p.begin(), p.begin() + std::min<size_t>(2, p.size()));
        }
        // current_ is moved out and then reset by the next header.
        out.push_back(std::move(current_));
    }
}

}  // namespace sim
