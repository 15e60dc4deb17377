// Word-level writer and reader of PRP record chains (internal to the codec, C++ only).
//
// A body is a chain of records, each a fixed part {length word, field words...} followed by an
// extension {length word E, E-4 bytes of texts, arrays and binary data}; offsets of variable
// data count from the extension word. The record visitors (prp_stream_io.h, prp_command_io.h)
// are written once against the window interface below and instantiated for both directions:
// EncWindow fills wire words from a const record, DecWindow fills a record from wire words.
#ifndef QIVRA_FOUNDATION_PRP_WIRE_H
#define QIVRA_FOUNDATION_PRP_WIRE_H

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/prp/prp.h"

namespace prp_wire {

// Wire words are little-endian: one unaligned load or store (the compiler did not merge the
// four byte stores into one, and a gaze package is mostly words).
template <class T> inline T little_endian(T v) {
    if constexpr (std::endian::native == std::endian::big) {
        if constexpr (sizeof v == 8)
            v = __builtin_bswap64(v);
        else
            v = __builtin_bswap32(v);
    }
    return v;
}

template <class T> inline T load_le(const uint8_t *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return little_endian(v);
}

template <class T> inline void store_le(uint8_t *p, T v) {
    v = little_endian(v);
    std::memcpy(p, &v, sizeof v);
}

inline uint32_t load_u32(const uint8_t *p) { return load_le<uint32_t>(p); }
inline void store_u32(uint8_t *p, uint32_t v) { store_le(p, v); }

// Two consecutive wire words as one 64-bit value, the first word in the low half: one load or
// store where two were. A reader of words the writer stored as a pair reads them as a pair too,
// since a 64-bit read of two separate 32-bit stores cannot be forwarded from the store buffer.
inline uint64_t load_pair(const uint8_t *p) { return load_le<uint64_t>(p); }
inline void store_pair(uint8_t *p, uint64_t v) { store_le(p, v); }

constexpr uint64_t pair(uint32_t first, uint32_t second) { return first | uint64_t(second) << 32; }

// The body length a frame header announces; false when its magic or check word is wrong.
inline bool header_body_length(const uint8_t *header, uint32_t &length) {
    length = load_u32(header + 4);
    return load_u32(header) == PRP_FRAME_MAGIC && load_u32(header + 8) == (length ^ PRP_FRAME_MAGIC);
}

inline uint64_t pad4(uint64_t n) { return (n + 3) & ~uint64_t(3); }

template <class To, class From> inline To bits(From v) {
    static_assert(sizeof(To) == sizeof(From));
    To out;
    std::memcpy(&out, &v, sizeof out);
    return out;
}

// ---------------------------------------------------------------- encoding

// `Enc` is the encoder the window writes for: Encoder, or FixedEncoder (prp_fixed.h).
template <class Enc> class EncWindowT {
public:
    // `words`: word 0 of the window, in the frame, or the encoder's scratch for a record that
    // did not fit (its words are then written where they harm nothing, without a check each).
    EncWindowT(Enc *enc, uint8_t *words, uint64_t ext) : enc_(enc), words_(words), ext_(ext) {}
    bool ok() const { return enc_->error() == PRP_ERROR_NO_ERROR; }
    int32_t version() const { return enc_->version(); }
    // A writer carries the words of layout `min_version` when its own version reaches it.
    bool present(int32_t min_version, uint32_t) const { return version() >= min_version; }

    void u32(int i, uint32_t v) { store_u32(words_ + 4 * uint64_t(i), v); }
    void i32(int i, int32_t v) { u32(i, uint32_t(v)); }
    void f32(int i, float v) { u32(i, bits<uint32_t>(v)); }
    void flag(int i, bool v) { u32(i, v ? 1u : 0u); }
    // High word first on the wire: the pair with its halves swapped.
    void i64(int i, int64_t v) { store_pair(words_ + 4 * uint64_t(i), std::rotl(uint64_t(v), 32)); }
    void f64(int i, double v) { i64(i, bits<int64_t>(v)); }
    template <class E> void id(int i, E v) { u32(i, uint32_t(v)); }
    // Lists whose reader drops values of `limit` and above; the writer writes them as they are.
    template <class E> bool id_below(int i, E v, uint32_t) {
        id(i, v);
        return true;
    }
    template <size_t N> void floats(int i, const float (&a)[N]) {
        for (size_t k = 0; k < N; ++k) f32(i + int(k), a[k]);
    }
    template <size_t N> void doubles(int i, const double (&a)[N]) {
        for (size_t k = 0; k < N; ++k) f64(i + 2 * int(k), a[k]);
    }
    template <size_t N> void u32s(int i, const uint32_t (&a)[N]) {
        for (size_t k = 0; k < N; ++k) u32(i + int(k), a[k]);
    }
    // Reserved words, `n` from word `i`: written as 0.
    void reserved(int i, int n) {
        for (int k = 0; k < n; ++k) u32(i + k, 0);
    }
    template <size_t N> void text(int i, const char (&a)[N]) { text_bytes(i, a, strnlen(a, N)); }

    void data(int i, const prp_binary_t &d) {
        if (d.data == nullptr || d.size == 0) {
            u32(i, 0);
            u32(i + 1, 0);
            return;
        }
        uint64_t pos = 0;
        if (d.size > UINT32_MAX) { // the size word has 32 bits, and no frame could hold it
            enc_->fail(PRP_ERROR_BUFFER_TOO_SMALL);
            return;
        }
        if (!enc_->reserve(pad4(d.size), pos)) return;
        uint8_t *out = enc_->buffer() + pos;
        std::memcpy(out, d.data, size_t(d.size));
        std::memset(out + d.size, 0, size_t(pad4(d.size) - d.size));
        u32(i, uint32_t(d.size));
        u32(i + 1, uint32_t(pos - ext_));
    }

    template <class Count, class F>
    void array(int i, const Count &count, uint32_t capacity, uint32_t element_size, F &&fn) {
        if (!ok()) return;
        if (uint64_t(count) > capacity) { // a count past the list would read beyond the record
            enc_->fail(PRP_ERROR_INTERNAL);
            return;
        }
        uint64_t pos = 0;
        if (!enc_->reserve(uint64_t(count) * element_size, pos)) return;
        u32(i, uint32_t(count));
        u32(i + 1, uint32_t(pos - ext_));
        for (uint32_t k = 0; k < uint32_t(count) && ok(); ++k) {
            EncWindowT element(enc_, enc_->buffer() + pos + uint64_t(k) * element_size, ext_);
            fn(element, k);
        }
    }

private:
    void text_bytes(int i, const char *s, size_t n) {
        uint64_t pos = 0;
        if (!enc_->reserve(pad4(uint64_t(n) + 1), pos)) return;
        uint8_t *out = enc_->buffer() + pos;
        std::memcpy(out, s, n);
        std::memset(out + n, 0, size_t(pad4(uint64_t(n) + 1) - n));
        u32(i, uint32_t(pos - ext_));
    }
    Enc *enc_;
    uint8_t *words_; // word 0
    uint64_t ext_;   // absolute position of the record's extension word
};

class Encoder;
using EncWindow = EncWindowT<Encoder>;

class Encoder {
public:
    static constexpr bool reading = false;

    // The body starts at byte 12; the codec keeps the last 4 bytes of the buffer unused.
    Encoder(uint8_t *buffer, uint32_t buffer_size, int32_t version)
        : buffer_(buffer), limit_(buffer_size >= 4 ? buffer_size - 4u : 0u), end_(PRP_FRAME_HEADER_SIZE),
          version_(version) {}

    prp_error_t error() const { return error_; }
    int32_t version() const { return version_; }
    // The step named in the log line when encoding fails with INTERNAL.
    const char *function = "prp_serialize_version";

    void fail(prp_error_t e) {
        if (error_ == PRP_ERROR_NO_ERROR) error_ = e;
    }

    // Reserves `n` bytes at the end, left as they are: the visitors write every word of a fixed
    // part or array element exactly once (reserved words as 0), so no field is written twice.
    bool reserve(uint64_t n, uint64_t &pos) {
        if (error_ != PRP_ERROR_NO_ERROR) return false;
        if (n > limit_ - end_) {
            fail(PRP_ERROR_BUFFER_TOO_SMALL);
            return false;
        }
        pos = end_;
        end_ += n;
        return true;
    }

    // The record a message selects: the encoder only reads it (see Decoder::fresh).
    template <class T> static const T &fresh(const T &r) { return r; }
    template <class T, class U> static void fresh_head(const T &, const U &) {}

    // Begins a record of `length` fixed bytes (`least` is the reader's concern).
    EncWindow record(uint32_t length, uint32_t /*least*/) {
        close_extension();
        uint64_t pos = 0;
        if (!reserve(uint64_t(length) + 4, pos)) return EncWindow(this, scratch_, 0);
        store_u32(buffer_ + pos, length);
        open_ext_ = pos + length;
        has_open_ = true;
        return EncWindow(this, buffer_ + pos, open_ext_);
    }

    // Terminator and header; the frame size goes to `written`.
    bool finish(uint32_t &written) {
        close_extension();
        uint64_t pos = 0;
        if (!reserve(4, pos)) return false;
        store_u32(buffer_ + pos, 0);
        uint32_t body = uint32_t(end_ - PRP_FRAME_HEADER_SIZE);
        store_u32(buffer_, PRP_FRAME_MAGIC);
        store_u32(buffer_ + 4, body);
        store_u32(buffer_ + 8, body ^ PRP_FRAME_MAGIC);
        written = uint32_t(end_);
        return true;
    }

    uint8_t *buffer() const { return buffer_; }

private:
    void close_extension() {
        if (has_open_ && error_ == PRP_ERROR_NO_ERROR)
            store_u32(buffer_ + open_ext_, uint32_t(end_ - open_ext_));
        has_open_ = false;
    }

    uint8_t *buffer_;
    uint64_t limit_;
    uint64_t end_;
    uint64_t open_ext_ = 0;
    bool has_open_ = false;
    int32_t version_;
    prp_error_t error_ = PRP_ERROR_NO_ERROR;
    // Larger than any record's fixed part (the largest is 220 bytes).
    alignas(4) uint8_t scratch_[512];
};

// ---------------------------------------------------------------- decoding

// `Dec` is the decoder the window reads for: Decoder, or FixedDecoder (prp_fixed.h).
template <class Dec> class DecWindowT {
public:
    DecWindowT(Dec *dec, uint64_t base, uint32_t size, uint64_t ext, uint32_t ext_size)
        : dec_(dec), base_(base), size_(size), ext_(ext), ext_size_(ext_size) {}
    bool ok() const { return dec_->error() == PRP_ERROR_NO_ERROR; }
    int32_t version() const { return dec_->version(); }
    void fail() { dec_->fail(); }
    // The words of layout `min_version` count when the reader knows it and the record has them.
    bool present(int32_t min_version, uint32_t min_length) const {
        return version() >= min_version && size_ >= min_length;
    }

    // Word `i` of the window; 0 for words past its end. A window of a record that failed has
    // size 0, so it reads 0 without asking the decoder; a failure found later leaves words that
    // are read, but the whole message is refused then.
    uint32_t word(int i) const {
        uint64_t off = 4 * uint64_t(i);
        if (off + 4 > size_) return 0;
        return load_u32(at(base_ + off));
    }
    void u32(int i, uint32_t &v) { v = word(i); }
    void i32(int i, int32_t &v) { v = int32_t(word(i)); }
    void f32(int i, float &v) { v = bits<float>(word(i)); }
    void flag(int i, bool &v) { v = word(i) != 0; }
    void i64(int i, int64_t &v) {
        const uint64_t off = 4 * uint64_t(i);
        if (off + 8 <= size_)
            v = int64_t(std::rotl(load_pair(at(base_ + off)), 32));
        else
            v = int64_t(uint64_t(word(i)) << 32 | word(i + 1));
    }
    void f64(int i, double &v) {
        int64_t raw = 0;
        i64(i, raw);
        v = bits<double>(raw);
    }
    template <class E> void id(int i, E &v) { v = E(word(i)); }
    template <class E> bool id_below(int i, E &v, uint32_t limit) {
        uint32_t w = word(i);
        if (w >= limit) return false;
        v = E(w);
        return true;
    }
    template <size_t N> void floats(int i, float (&a)[N]) {
        for (size_t k = 0; k < N; ++k) f32(i + int(k), a[k]);
    }
    template <size_t N> void doubles(int i, double (&a)[N]) {
        for (size_t k = 0; k < N; ++k) f64(i + 2 * int(k), a[k]);
    }
    template <size_t N> void u32s(int i, uint32_t (&a)[N]) {
        for (size_t k = 0; k < N; ++k) u32(i + int(k), a[k]);
    }
    void reserved(int, int) {}
    template <size_t N> void text(int i, char (&a)[N]) { text_into(i, a, N); }

    void data(int i, prp_binary_t &d) {
        uint32_t size = word(i);
        uint32_t offset = word(i + 1);
        d.data = nullptr;
        d.size = 0;
        if (size == 0 || offset == 0) return; // no data: never a null pointer with a size
        if (offset < 4 || uint64_t(offset) + size > ext_size_) return fail();
        d.data = at(ext_ + offset);
        d.size = size;
    }

    // Reads elements while the list has room; `fn` returns false to drop an element.
    template <class F>
    void array(int i, uint32_t &count, uint32_t capacity, uint32_t element_size, F &&fn) {
        uint32_t n = word(i);
        uint32_t offset = word(i + 1);
        count = 0;
        if (!ok() || n == 0) return;
        if (offset < 4 || uint64_t(offset) + uint64_t(n) * element_size > ext_size_) return fail();
        for (uint32_t k = 0; k < n && count < capacity && ok(); ++k) {
            DecWindowT element(dec_, ext_ + offset + uint64_t(k) * element_size, element_size, ext_,
                               ext_size_);
            if (fn(element, count)) ++count;
        }
    }

private:
    const uint8_t *at(uint64_t pos) const { return dec_->body() + pos; }
    void text_into(int i, char *out, size_t capacity) {
        uint32_t offset = word(i);
        out[0] = '\0';
        if (!ok()) return;
        if (offset < 4 || offset >= ext_size_) return fail();
        const uint8_t *s = at(ext_ + offset);
        const void *nul = std::memchr(s, 0, ext_size_ - offset);
        if (nul == nullptr) return fail();
        size_t n = size_t(static_cast<const uint8_t *>(nul) - s);
        if (n > capacity - 1) n = capacity - 1;
        std::memcpy(out, s, n);
        out[n] = '\0';
    }
    Dec *dec_;
    uint64_t base_;     // body offset of word 0
    uint32_t size_;     // bytes of the window (fixed length or element size)
    uint64_t ext_;      // body offset of the extension word
    uint32_t ext_size_; // extension length E
};

class Decoder;
using DecWindow = DecWindowT<Decoder>;

// What a decoder clears before it reads: the record a message selects, so that what the frame
// leaves unset reads as 0 and the rest of the message (other operations, other streams) is not
// touched.
struct ClearsRecords {
    static constexpr bool reading = true;
    template <class T> static T &fresh(T &r) {
        std::memset(static_cast<void *>(&r), 0, sizeof r);
        return r;
    }
    // Clears a record's leading fields and padding up to `tail`: its last member, which holds
    // the selected sub-record and is cleared by its own visitor. The length is the record's size
    // less the tail's (with the record's alignment nothing pads after the tail): a constant,
    // where the distance between the two addresses was computed and handed to memset.
    template <class T, class U> static void fresh_head(T &r, U &tail) {
        static_assert(alignof(U) == alignof(T), "nothing pads after the tail");
        assert(reinterpret_cast<char *>(&tail) + sizeof(U) == reinterpret_cast<char *>(&r) + sizeof(T));
        (void)tail;
        std::memset(static_cast<void *>(&r), 0, sizeof(T) - sizeof(U));
    }
};

class Decoder : public ClearsRecords {
public:
    const char *function = "prp_deserialize_version"; // set by the shared visitors, not logged

    // `body` is the L body bytes; every read is bounded by them, and rest_ends_at_terminator checks
    // the chain past the records read.
    Decoder(const uint8_t *body, uint32_t body_length, int32_t version)
        : body_(body), length_(body_length), version_(version) {}

    prp_error_t error() const { return error_; }
    int32_t version() const { return version_; }
    void fail() {
        if (error_ == PRP_ERROR_NO_ERROR) error_ = PRP_ERROR_INVALID_DATA;
    }
    const uint8_t *body() const { return body_; }

    // The next record of the chain; its fixed part must be at least `least` bytes.
    DecWindow record(uint32_t /*length*/, uint32_t least) {
        if (error_ != PRP_ERROR_NO_ERROR) return DecWindow(this, 0, 0, 0, 0);
        uint64_t p = next_;
        uint64_t end = length_ >= 4 ? length_ - 4u : 0u; // records end before the terminator
        if (p + 4 > end) return dead();
        uint32_t fixed = load_u32(body_ + p);
        if (fixed < 4 || fixed < least || p + fixed + 4 > end) return dead();
        uint32_t ext = load_u32(body_ + p + fixed);
        if (ext < 4 || p + fixed + ext > end) return dead();
        next_ = p + fixed + ext;
        return DecWindow(this, p, fixed, p + fixed, ext);
    }

    // The chain of length words from the first record not read must stay inside the body and
    // end on a 0 word that is exactly its last 4 bytes.
    bool rest_ends_at_terminator() const {
        uint64_t p = next_;
        while (p + 4 <= length_) {
            uint32_t step = load_u32(body_ + p);
            if (step == 0) return p + 4 == length_;
            p += step;
        }
        return false;
    }

private:
    DecWindow dead() {
        fail();
        return DecWindow(this, 0, 0, 0, 0);
    }
    const uint8_t *body_;
    uint32_t length_;
    uint64_t next_ = 0;
    int32_t version_;
    prp_error_t error_ = PRP_ERROR_NO_ERROR;
};

} // namespace prp_wire

#endif
