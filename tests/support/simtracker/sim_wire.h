// The simulator's own etp/zvp writer and reader (kept apart from the product codec on purpose).
//
// zvp message: six big-endian u32 words {kind letter, transaction id, 0, id, status, payload
// length}, then, when the payload length is not 0, a u16 prefix 0 and etp fields. An etp field is
// a tag byte, a big-endian u32 length and the value; a node is a prolog field (tag 5, length 4,
// word = child count << 16 | node type) followed by its children, which the prolog's length does
// not cover.
#ifndef QIVRA_TESTS_SUPPORT_SIMTRACKER_SIM_WIRE_H
#define QIVRA_TESTS_SUPPORT_SIMTRACKER_SIM_WIRE_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

namespace tag {
constexpr uint8_t s32 = 1, u32 = 2, fixed16 = 3, fixed22 = 4, prolog = 5, s64 = 6, u64 = 7;
constexpr uint8_t string = 20, blob = 21, s32_vec = 22, u32_vec = 23, fixed16_vec = 24;
constexpr uint8_t fixed22_vec = 25, string_vec = 26;
}  // namespace tag

namespace node {
constexpr uint16_t list = 256, row = 3000, column = 3001, stcol = 5000, sttype = 5001;
constexpr uint16_t confkey = 6000, point2d = 8000, point3d = 8001, point3d_f = 8002;
constexpr uint16_t point2d_f = 8003, extension = 9000, keyvaluepair = 10000, u32_pair = 11000;
constexpr uint16_t led_conf = 12000, region_group_conf = 13000, camera_mapping = 13100;
}  // namespace node

constexpr uint32_t kind_request = 'Q', kind_response = 'R', kind_stream = 'S';
constexpr uint32_t kind_notification = 'N';
constexpr size_t header_size = 24;

struct header {
    uint32_t kind = 0, transaction = 0, reserved = 0, id = 0, status = 0, payload_length = 0;
};

int32_t to_fixed16(float v);
int64_t to_fixed22(double v);
float from_fixed16(int32_t v);
double from_fixed22(int64_t v);

// Appends etp fields and nodes to a byte vector.
class writer {
public:
    std::vector<uint8_t> bytes;

    void be16(uint16_t v);
    void be32(uint32_t v);
    void be64(uint64_t v);
    void raw(std::span<const uint8_t> data);

    void s32(int32_t v);
    void u32(uint32_t v);
    void s64(int64_t v);
    void u64(uint64_t v);
    void fixed16(float v);
    void fixed22(double v);
    void string(std::string_view text);
    void blob(std::span<const uint8_t> data);
    void u32_vec(std::span<const uint32_t> values);
    void fixed16_vec(std::span<const float> values);
    void fixed22_vec(std::span<const double> values);
    void string_vec(std::span<const std::string> texts);
    void prolog(uint16_t type, uint16_t children);

    void list(uint32_t elements, uint32_t value) { prolog(node::list, uint16_t(elements + 1)); u32(value); }
    void row(uint16_t columns) { prolog(node::row, columns); }
    void column(uint32_t id) { prolog(node::column, 2); u32(id); }
    void point2d(double x, double y);
    void point2d_f(float x, float y);
    void point3d(double x, double y, double z);
    void point3d_f(float x, float y, float z);
    void u32_pair(uint32_t first, uint32_t second);
    void keyvaluepair(uint32_t key, std::string_view value);
    void sttype(uint32_t a, std::string_view s1, std::string_view s2, uint32_t b);
    void stcol(uint32_t a, std::string_view s1, std::string_view s2, uint32_t b, uint32_t c);
    void extension(uint32_t a, uint32_t b, std::string_view name, uint32_t c);
    void led_conf(uint32_t a, uint32_t b, uint32_t c, float d);
    void region_group_conf(uint32_t a, float b, float c, const uint32_t d[6]);
};

// A whole zvp message: header, then (when `fields` is not empty) the prefix and the fields.
std::vector<uint8_t> message(uint32_t kind, uint32_t transaction, uint32_t id, uint32_t status,
                             std::span<const uint8_t> fields);
header read_header(const uint8_t *bytes);  // 24 bytes

// A big-endian word at `p`; the caller has checked that four bytes are there.
inline uint32_t load_be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void store_be32(uint8_t *p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = uint8_t(v >> (24 - 8 * k));
}

// Reads etp fields from a span; every length is checked against the bytes present. After the
// first failure every call fails and ok() is false.
class reader {
public:
    explicit reader(std::span<const uint8_t> data) : data_(data) {}

    bool ok() const { return ok_; }
    bool at_end() const { return pos_ == data_.size(); }
    size_t remaining() const { return data_.size() - pos_; }
    int peek_tag() const { return pos_ < data_.size() ? data_[pos_] : -1; }

    bool s32(int32_t &v);
    bool u32(uint32_t &v);
    bool s64(int64_t &v);
    bool u64(uint64_t &v);
    bool fixed16(float &v);
    bool fixed22(double &v);
    bool string(std::string &text);
    bool blob(std::span<const uint8_t> &data);
    bool u32_vec(std::vector<uint32_t> &values, size_t max_count);
    bool prolog(uint16_t &type, uint16_t &children);
    bool expect_node(uint16_t type, uint16_t children);
    bool list(uint32_t &elements, uint32_t &value);
    bool point3d(double &x, double &y, double &z);
    bool u32_pair(uint32_t &first, uint32_t &second);
    bool skip();  // one field, or one node with all its descendants

private:
    bool fail() { ok_ = false; return false; }
    bool take(size_t n, const uint8_t *&p);
    bool be32(uint32_t &v);
    bool be64(uint64_t &v);
    bool field(uint8_t expected, uint32_t &length);
    bool skip_depth(int depth);

    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Splits a host byte stream into requests. The payload buffer grows only as bytes arrive, so a
// claimed length never allocates by itself; payloads above `max_payload` are skipped unread.
class framer {
public:
    struct message {
        header head;
        uint8_t head_raw[header_size] = {};  // the header as it arrived
        uint8_t prefix[2] = {};              // the payload prefix as it arrived
        size_t prefix_size = 0;
        std::vector<uint8_t> payload;  // without the prefix
        bool oversize = false;         // payload skipped; nothing to read
        bool bad_prefix = false;       // payload length 1, or prefix not 0
    };

    explicit framer(size_t max_payload) : max_payload_(max_payload) {}

    // Consumes bytes; every message completed by them is appended to `out`.
    void feed(std::span<const uint8_t> data, std::vector<message> &out);

private:
    size_t max_payload_;
    uint8_t head_bytes_[header_size] = {};
    size_t head_have_ = 0;
    bool in_payload_ = false;
    uint64_t payload_left_ = 0;
    message current_;
};

}  // namespace sim

#endif
