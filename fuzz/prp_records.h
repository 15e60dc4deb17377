// Fuzz inputs made of PRP frames sent over a server's channels, and the structure-aware mutator
// over them.
//
// An input is a flags byte and then records {kind u8, cut u16, length u16, bytes}: the bytes go
// to the channel the kind names, and the cut is where a read of the server ends inside them
// (the record's bytes up to the cut join what the channel holds unsent; the rest start the next
// read). A record shorter than its length takes what is left. So pipelined frames, reads that
// end anywhere inside a frame (its header included) and several channels in turn are all one
// record list, and every byte sequence is still some input.
//
// The mutator keeps frames looking like frames: it mutates one record of a frame's chain (a
// fixed part or an extension) and writes the chain's length words, the terminator and the
// header (length and check word) again, so mutated frames reach the decoder's record checks and
// the server's handling instead of stopping at the header. It also moves cuts (to the header's
// edges among others), changes channels, duplicates, drops and swaps records, and now and then
// mutates the raw bytes.
#ifndef QIVRA_FUZZ_PRP_RECORDS_H
#define QIVRA_FUZZ_PRP_RECORDS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/prp/prp.h"

// libFuzzer's own mutator; absent (null) when the target is linked to the corpus replayer.
extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size) __attribute__((weak));

namespace fuzz_prp {

constexpr uint32_t frame_magic = 0x50525051u;
constexpr size_t header_size = 12;
// Records a rig sends per input (later ones are ignored): every write costs a round trip.
constexpr size_t max_records = 64;

struct record {
    uint8_t kind = 0;
    uint16_t cut = 0;
    std::vector<uint8_t> bytes;
};

struct input {
    uint8_t flags = 0;
    std::vector<record> records;
};

inline uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
inline void put16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

inline input parse(const uint8_t *data, size_t size) {
    input in;
    if (size == 0) return in;
    in.flags = data[0];
    size_t at = 1;
    while (at + 5 <= size) {
        record r;
        r.kind = data[at];
        r.cut = uint16_t(data[at + 1] | data[at + 2] << 8);
        const size_t length = size_t(data[at + 3] | data[at + 4] << 8);
        at += 5;
        const size_t take = length < size - at ? length : size - at;
        r.bytes.assign(data + at, data + at + take);
        at += take;
        in.records.push_back(std::move(r));
    }
    return in;
}

inline std::vector<uint8_t> serialize(const input &in) {
    std::vector<uint8_t> out{in.flags};
    for (const record &r : in.records) {
        out.push_back(r.kind);
        put16(out, r.cut);
        put16(out, uint16_t(r.bytes.size()));
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    }
    return out;
}

// Writes `in` as the seed file `name` in the folder `dir`.
inline void write_seed(const std::string &dir, const std::string &name, const input &in) {
    const std::vector<uint8_t> bytes = serialize(in);
    std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), long(bytes.size()));
}

// The cut of a record as an offset into its bytes (0 to size).
inline size_t cut_offset(const record &r) { return r.bytes.empty() ? 0 : size_t(r.cut) % (r.bytes.size() + 1); }

inline std::vector<uint8_t> frame_of(const prp_message_t &message) {
    static const logging_setup quiet{[](logging_level, void *, const char *, const char *, logging_tag_list,
                                        const logging_metadata *) {},
                                     0, "fuzz", nullptr};
    std::vector<uint8_t> buffer(1024);
    for (;;) {
        uint32_t written = 0;
        const prp_error_t e = prp_serialize(&message, uint32_t(buffer.size()), buffer.data(), &written, quiet);
        if (e == PRP_ERROR_NO_ERROR) {
            buffer.resize(written);
            return buffer;
        }
        if (e != PRP_ERROR_BUFFER_TOO_SMALL || buffer.size() > (1u << 24)) return {};
        buffer.resize(buffer.size() * 2);
    }
}

// A frame's body as its chain: the pieces between length words (each piece holds its own
// length word first). False when the body is no whole chain.
inline bool split_chain(const std::vector<uint8_t> &frame, std::vector<std::vector<uint8_t>> *pieces) {
    if (frame.size() < header_size + 4) return false;
    size_t at = header_size;
    const size_t end = frame.size();
    for (;;) {
        if (at + 4 > end) return false;
        const uint32_t length = get32(&frame[at]);
        if (length == 0) return at + 4 == end;
        if (length < 4 || length > end - at) return false;
        pieces->emplace_back(frame.begin() + long(at), frame.begin() + long(at + length));
        at += length;
    }
}

// Writes the chain back with every length word, the terminator and the header consistent.
// Fixed parts (even positions) are padded to whole words.
inline std::vector<uint8_t> join_chain(std::vector<std::vector<uint8_t>> pieces) {
    std::vector<uint8_t> body;
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::vector<uint8_t> &p = pieces[i];
        if (p.size() < 4) p.resize(4);
        if (i % 2 == 0) p.resize((p.size() + 3) & ~size_t(3));
        const uint32_t length = uint32_t(p.size());
        std::memcpy(p.data(), &length, 4);
        body.insert(body.end(), p.begin(), p.end());
    }
    put32(body, 0);
    std::vector<uint8_t> frame;
    const uint32_t length = uint32_t(body.size());
    put32(frame, frame_magic);
    put32(frame, length);
    put32(frame, length ^ frame_magic);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// The header of a frame made to fit its bytes.
inline void fix_header(std::vector<uint8_t> &frame) {
    if (frame.size() < header_size) frame.resize(header_size);
    const uint32_t length = uint32_t(frame.size() - header_size);
    const uint32_t words[3] = {frame_magic, length, length ^ frame_magic};
    std::memcpy(frame.data(), words, sizeof words);
}

// libFuzzer's mutation of `bytes`, which may grow by up to `room` bytes.
inline void mutate_bytes(std::vector<uint8_t> &bytes, size_t room) {
    if (LLVMFuzzerMutate == nullptr) return;
    const size_t before = bytes.size();
    bytes.resize(before + room + 1);
    bytes.resize(LLVMFuzzerMutate(bytes.data(), before, bytes.size()));
}

// Mutates one piece of a frame's chain (or, when the bytes are no chain, the body) and makes
// the frame's lengths consistent again.
inline void mutate_frame(std::vector<uint8_t> &frame, std::mt19937 &rng, size_t room) {
    std::vector<std::vector<uint8_t>> pieces;
    if (!split_chain(frame, &pieces) || pieces.empty()) {
        std::vector<uint8_t> body(frame.begin() + long(frame.size() < header_size ? frame.size() : header_size),
                                  frame.end());
        mutate_bytes(body, room);
        frame.resize(header_size);
        frame.insert(frame.end(), body.begin(), body.end());
        fix_header(frame);
        return;
    }
    const size_t which = rng() % pieces.size();
    switch (rng() % 4) {
    case 0: // a copy of a record (fixed part and extension) after itself
        if (pieces.size() >= 2) {
            const size_t first = which & ~size_t(1);
            if (first + 1 < pieces.size()) {
                const auto fixed = pieces[first], extension = pieces[first + 1];
                pieces.insert(pieces.begin() + long(first) + 2, {fixed, extension});
            }
            break;
        }
        [[fallthrough]];
    case 1: // a record dropped
        if (pieces.size() > 2) {
            const size_t first = which & ~size_t(1);
            pieces.erase(pieces.begin() + long(first), pieces.begin() + long(std::min(first + 2, pieces.size())));
            break;
        }
        [[fallthrough]];
    default: { // the words or bytes of one piece (its length word kept aside)
        std::vector<uint8_t> &p = pieces[which];
        std::vector<uint8_t> payload(p.begin() + 4, p.end());
        mutate_bytes(payload, room);
        p.resize(4);
        p.insert(p.end(), payload.begin(), payload.end());
        break;
    }
    }
    frame = join_chain(std::move(pieces));
}

inline size_t input_size(const input &in) {
    size_t n = 1;
    for (const record &r : in.records) n += 5 + r.bytes.size();
    return n;
}

inline size_t mutate(uint8_t *data, size_t size, size_t max_size, unsigned seed, uint8_t kinds) {
    std::mt19937 rng(seed);
    input in = parse(data, size);
    if (in.records.empty() || rng() % 16 == 0) {
        return LLVMFuzzerMutate != nullptr ? LLVMFuzzerMutate(data, size, max_size) : size;
    }
    const size_t pick = rng() % in.records.size();
    record &r = in.records[pick];
    const size_t used = input_size(in);
    const size_t room = max_size > used + 64 ? std::min<size_t>(max_size - used - 64, 4096) : 0;
    switch (rng() % 10) {
    case 0:
    case 1:
    case 2: mutate_frame(r.bytes, rng, room); break;
    case 3: { // the read boundary: anywhere, or at the edges of the frame and its header
        static const int edges[] = {0, 1, 4, 8, 11, 12, 13, -1, -12, -13};
        if (rng() % 2 == 0) {
            r.cut = uint16_t(rng());
        } else {
            const int e = edges[rng() % (sizeof edges / sizeof edges[0])];
            const long at = e >= 0 ? e : long(r.bytes.size()) + e;
            r.cut = uint16_t(at < 0 ? 0 : at);
        }
        break;
    }
    case 4: r.kind = uint8_t(rng() % kinds); break;
    case 5: // the same frame again (pipelined), elsewhere in the list
        if (used + 5 + r.bytes.size() <= max_size && in.records.size() < max_records) {
            record copy = r;
            copy.cut = uint16_t(rng());
            in.records.insert(in.records.begin() + long(rng() % (in.records.size() + 1)), std::move(copy));
        }
        break;
    case 6:
        if (in.records.size() > 1) in.records.erase(in.records.begin() + long(pick));
        break;
    case 7: std::swap(r, in.records[rng() % in.records.size()]); break;
    case 8: in.flags ^= uint8_t(1u << (rng() % 8)); break;
    default: mutate_bytes(r.bytes, room); break;
    }
    std::vector<uint8_t> out = serialize(in);
    if (out.size() > max_size) out.resize(max_size);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

// Records of both inputs, taken in turn.
inline size_t cross_over(const uint8_t *a, size_t a_size, const uint8_t *b, size_t b_size, uint8_t *out,
                         size_t max_size, unsigned seed) {
    std::mt19937 rng(seed);
    const input x = parse(a, a_size), y = parse(b, b_size);
    input mixed;
    mixed.flags = rng() % 2 ? x.flags : y.flags;
    size_t i = 0, j = 0;
    while (i < x.records.size() || j < y.records.size()) {
        const bool from_x = j >= y.records.size() || (i < x.records.size() && rng() % 2 == 0);
        const record &r = from_x ? x.records[i++] : y.records[j++];
        if (rng() % 3 != 0 && input_size(mixed) + 5 + r.bytes.size() <= max_size && mixed.records.size() < max_records)
            mixed.records.push_back(r);
    }
    const std::vector<uint8_t> bytes = serialize(mixed);
    const size_t n = std::min(bytes.size(), max_size);
    std::memcpy(out, bytes.data(), n);
    return n;
}

} // namespace fuzz_prp

// A target's libFuzzer mutator and cross-over over these inputs, with records of `kinds` kinds.
#define FUZZ_PRP_MUTATORS(kinds)                                                                              \
    extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed) { \
        return fuzz_prp::mutate(data, size, max_size, seed, (kinds));                                         \
    }                                                                                                         \
    extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t *a, size_t a_size, const uint8_t *b, size_t b_size, \
                                                uint8_t *out, size_t max_size, unsigned int seed) {           \
        return fuzz_prp::cross_over(a, a_size, b, b_size, out, max_size, seed);                               \
    }

#endif
