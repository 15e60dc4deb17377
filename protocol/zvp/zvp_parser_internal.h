// Parser state, error reporting and the scratch-area allocator shared by the parser's files.
#ifndef QIVRA_PROTOCOL_ZVP_ZVP_PARSER_INTERNAL_H
#define QIVRA_PROTOCOL_ZVP_ZVP_PARSER_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "protocol/zvp/zvp_parser.h"

struct zvp_parser_t {
    etp_ipq_t ipq;
    uint8_t *scratch;      // the caller's block behind this state
    uint32_t scratch_size;
    uint32_t pending;      // an appended block is not used up yet
    uint32_t held;         // the last framing step may hold a payload buffer to release
    // A stream's rows repeat the same columns row after row. When the scratch area holds a row
    // of this stream whose columns all have fixed widths (0: it does not), that row's column ids
    // are the layout the next row of the stream is checked against and read by.
    uint32_t layout_stream;
    zvp_parser_log_fn log;
    void *log_user;
};

extern "C" {
// "<file>(<line>): error "<text>" (<value>) in function "<function>"", at level 0.
void zvp_parser_log(zvp_parser_log_fn log, void *user, const char *file, int line, const char *text,
                    uint32_t value, const char *function);
void zvp_parser_log_error(const zvp_parser_t *parser, const char *file, int line, int error, const char *function);
}

#define ZVP_REPORT(parser, error, function) zvp_parser_log_error((parser), __FILE__, __LINE__, (error), (function))
#define ZVP_REPORT_TEXT(parser, text, value, function) \
    zvp_parser_log((parser)->log, (parser)->log_user, __FILE__, __LINE__, (text), (value), (function))

namespace zvp_detail {

// Hands out 8-byte aligned pieces of the scratch area, never past its end.
struct scratch {
    uint8_t *base;
    size_t size;
    size_t used;

    void *take(uint64_t n) {
        size_t start = (used + 7) & ~static_cast<size_t>(7);
        if (start > size || n > size - start) return nullptr;
        used = start + static_cast<size_t>(n);
        return base + start;
    }
    bool room(uint64_t n) const {
        size_t start = (used + 7) & ~static_cast<size_t>(7);
        return start <= size && n <= size - start;
    }
};

// A list node of `n` elements of `Item` placed back to back in the scratch area, each read by
// `decode(Item&)`; 0, -1 decode error, -3 no room.
template <typename Item, typename Decode>
int read_list(etp_ipq_t *q, scratch &s, zvp_field_t &f, Decode decode) {
    uint32_t n, value;
    if (etp_ipq_read_list(q, &n, &value)) return -1;
    auto *items = static_cast<Item *>(s.take(static_cast<uint64_t>(n) * sizeof(Item)));
    if (!items && n) return -3;
    for (uint32_t i = 0; i < n; ++i)
        if (decode(items[i])) return -1;
    f.value.list.count = n;
    f.value.list.items.any = items;
    return 0;
}

// Copies at most cap - 1 characters and always terminates.
void copy_text(char *dst, size_t cap, const char *src);

// Decodes a stream row of `stream_id` into the scratch area; returns a parser error.
// `layout_stream` is the stream whose row the scratch area held before this message, or 0.
zvp_parser_error_t parse_row(zvp_parser_t *parser, uint32_t stream_id, uint32_t layout_stream, zvp_message_t *out);

}  // namespace zvp_detail

#endif
