// The fixed-layout path of the codec (internal, C++ only): packages whose records are all fixed
// parts (gaze point, gaze origin, head pose, user position guide, presence, ...) are written and
// read through a per-record layout table instead of the generic record chain.
//
// The table is built at compile time from the record visitors themselves (a probe codec runs
// each visitor and notes the length of its fixed part and whether it carries texts, data or
// arrays), so a field is still laid out in one place. For each fixed record the same visitor is
// instantiated once more against codecs that lay records out back to back without a check
// each: the frame's size is known from the table, so the encoder checks the room once, and the
// decoder checks the frame against the table's layout (the header, every length word, the
// terminator) before it reads a word. Anything else, including every frame that differs from
// the table's layout in any length word, goes to the generic codec, which refuses or accepts it
// as before. The bytes on the wire are the same either way.
#ifndef QIVRA_FOUNDATION_PRP_PRP_FIXED_H
#define QIVRA_FOUNDATION_PRP_PRP_FIXED_H

#include <array>
#include <utility>

#include "foundation/prp/prp_message_io.h"

namespace prp_fixed {

using prp_wire::load_u32;
using prp_wire::load_pair;
using prp_wire::pair;
using prp_wire::store_pair;

// Body bytes around the record: root {12, transaction id, operation} and its extension {4},
// operation record {8, id} and its extension {4}; after the record its extension {4} and the
// terminator.
constexpr uint32_t kBodyBefore = 16 + 12;
constexpr uint32_t kBodyAfter = 4 + 4;

constexpr uint32_t body_size(uint32_t record_length) { return kBodyBefore + record_length + kBodyAfter; }
constexpr uint32_t frame_size(uint32_t record_length) {
    return PRP_FRAME_HEADER_SIZE + body_size(record_length);
}

// The words of a frame that are the same in every frame of a record of length `n`, as pairs at
// frame offsets: the header {magic, body length} and {check, root length 12}, {root extension 4,
// operation record length 8}, {operation extension 4, record length n}, {record extension 4,
// terminator 0}. The encoder stores them as these pairs and the decoder reads them as these
// pairs (a read of two fresh separate stores stalled a decode right after an encode by more than
// the rest of the decode took).
struct frame_pairs {
    uint32_t at[5];
    uint64_t value[5];
};

constexpr frame_pairs pairs_of(uint32_t n) {
    const uint32_t body = body_size(n);
    const uint32_t b = PRP_FRAME_HEADER_SIZE;
    return {{0, 8, b + 12, b + 24, b + kBodyBefore + n},
            {pair(PRP_FRAME_MAGIC, body), pair(body ^ PRP_FRAME_MAGIC, 12), pair(4, 8), pair(4, n), pair(4, 0)}};
}

// Writes a frame whose room the caller has checked against the table: records back to back,
// each with an empty extension.
class FixedEncoder {
public:
    static constexpr bool reading = false;
    const char *function = "";

    FixedEncoder(uint8_t *frame, int32_t version) : frame_(frame), version_(version) {}
    prp_error_t error() const { return error_; }
    int32_t version() const { return version_; }
    void fail(prp_error_t e) {
        if (error_ == PRP_ERROR_NO_ERROR) error_ = e;
    }
    uint8_t *buffer() const { return frame_; }
    // Variable data has no room in a fixed layout; the table holds no record that has any.
    bool reserve(uint64_t, uint64_t &) {
        fail(PRP_ERROR_INTERNAL);
        return false;
    }
    template <class T> static const T &fresh(const T &r) { return r; }
    template <class T, class U> static void fresh_head(const T &, const U &) {}

    // The record's fields only: finish() writes the length words and extensions with the rest
    // of the frame's structure.
    prp_wire::EncWindowT<FixedEncoder> record(uint32_t length, uint32_t) {
        uint64_t pos = end_;
        end_ += uint64_t(length) + 4;
        return prp_wire::EncWindowT<FixedEncoder>(this, frame_ + pos, pos + length);
    }

    // The frame's structure for a record of length `n`; returns the frame size.
    template <uint32_t n> uint32_t finish() {
        constexpr frame_pairs p = pairs_of(n);
        for (int k = 0; k < 5; ++k) store_pair(frame_ + p.at[k], p.value[k]);
        return frame_size(n);
    }

private:
    uint8_t *frame_;
    uint64_t end_ = PRP_FRAME_HEADER_SIZE;
    int32_t version_;
    prp_error_t error_ = PRP_ERROR_NO_ERROR;
};

// Reads a body that the caller has matched to the table's layout word for word: records back
// to back, each followed by an extension of 4. Reads stay bounded by each record's window.
class FixedDecoder : public prp_wire::ClearsRecords {
public:
    const char *function = "";

    FixedDecoder(const uint8_t *body, int32_t version) : body_(body), version_(version) {}
    prp_error_t error() const { return error_; }
    int32_t version() const { return version_; }
    void fail() {
        if (error_ == PRP_ERROR_NO_ERROR) error_ = PRP_ERROR_INVALID_DATA;
    }
    const uint8_t *body() const { return body_; }

    prp_wire::DecWindowT<FixedDecoder> record(uint32_t length, uint32_t) {
        uint64_t pos = next_;
        next_ += uint64_t(length) + 4;
        return prp_wire::DecWindowT<FixedDecoder>(this, pos, length, pos + length, 4);
    }

private:
    const uint8_t *body_;
    uint64_t next_ = 0;
    int32_t version_;
    prp_error_t error_ = PRP_ERROR_NO_ERROR;
};

// ------------------------------------------------------------------ the layout probe

class Probe;

// Takes every field by reference and reads none: the probe runs on a record that is not the
// active member of its union, at compile time.
class ProbeWindow {
public:
    constexpr explicit ProbeWindow(Probe *p) : p_(p) {}
    constexpr bool ok() const { return true; }
    constexpr int32_t version() const;
    constexpr bool present(int32_t min_version, uint32_t) const { return version() >= min_version; }
    constexpr uint32_t word(int) const { return 0; }
    template <class T> constexpr void u32(int, const T &) {}
    template <class T> constexpr void i32(int, const T &) {}
    template <class T> constexpr void f32(int, const T &) {}
    template <class T> constexpr void flag(int, const T &) {}
    template <class T> constexpr void i64(int, const T &) {}
    template <class T> constexpr void f64(int, const T &) {}
    template <class T> constexpr void id(int, const T &) {}
    template <class T> constexpr bool id_below(int, const T &, uint32_t) { return true; }
    template <class T> constexpr void floats(int, const T &) {}
    template <class T> constexpr void doubles(int, const T &) {}
    template <class T> constexpr void u32s(int, const T &) {}
    constexpr void reserved(int, int) {}
    template <class T> constexpr void text(int, const T &);
    template <class T> constexpr void data(int, const T &);
    template <class Count, class F> constexpr void array(int, const Count &, uint32_t, uint32_t, F &&);

private:
    Probe *p_;
};

class Probe {
public:
    static constexpr bool reading = false;
    const char *function = "";
    int32_t version_;
    uint32_t records = 0;
    uint32_t length = 0;
    bool variable = false; // a text, data or an array

    constexpr explicit Probe(int32_t version) : version_(version) {}
    constexpr int32_t version() const { return version_; }
    template <class T> static constexpr T &fresh(T &r) { return r; }
    template <class T, class U> static constexpr void fresh_head(const T &, const U &) {}
    constexpr ProbeWindow record(uint32_t fixed, uint32_t) {
        ++records;
        length = fixed;
        return ProbeWindow(this);
    }
};

constexpr int32_t ProbeWindow::version() const { return p_->version(); }
template <class T> constexpr void ProbeWindow::text(int, const T &) { p_->variable = true; }
template <class T> constexpr void ProbeWindow::data(int, const T &) { p_->variable = true; }
template <class Count, class F>
constexpr void ProbeWindow::array(int, const Count &, uint32_t, uint32_t, F &&) {
    p_->variable = true;
}

// The record that the operation record {8, id} of `Operation` selects, run through its visitor.
template <prp_operation_enum_t Operation> constexpr bool probe_record(Probe &c, uint32_t id) {
    if constexpr (Operation == PRP_OPERATION_ENUM_STREAM_PACKAGE) {
        prp_stream_union_t u{};
        return prp_io::stream_record(c, prp_stream_enum_t(id), u);
    } else if constexpr (Operation == PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE) {
        prp_compound_stream_union_t u{};
        return prp_io::compound_record(c, prp_compound_stream_enum_t(id), u);
    } else {
        static_assert(Operation == PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION);
        prp_property_union_t u{};
        return prp_io::property_value(c, prp_property_enum_t(id), u);
    }
}

// The fixed part's length when the record is one fixed part at every version, else 0.
template <prp_operation_enum_t Operation> constexpr uint32_t fixed_length(uint32_t id) {
    uint32_t length = 0;
    for (int32_t version : {0, 1, 2, 3, int32_t(PRP_VERSION_NEWEST)}) {
        Probe c(version);
        if (!probe_record<Operation>(c, id) || c.records != 1 || c.variable) return 0;
        if (length != 0 && c.length != length) return 0;
        length = c.length;
    }
    return length;
}

// ------------------------------------------------------------------ the table

// The generic codec, for everything the table does not serve (prp_serialize.cpp,
// prp_deserialize.cpp). A record's entry below falls back to it with the arguments it was given,
// so that the entry point calls the record's entry and is done. The arguments come in the public
// entry points' order with the version last, so that an entry point hands its registers on as
// they are.
[[gnu::noinline]] prp_error_t serialize_chain(const prp_message_t *message, uint32_t buffer_size, void *buffer,
                                              uint32_t *written, const logging_setup &logging, int32_t version);
[[gnu::noinline]] prp_error_t deserialize_chain(const void *data, uint32_t size, prp_message_t *message,
                                                uint32_t *consumed, const logging_setup &logging, int32_t version);

using serialize_entry = decltype(&serialize_chain);
using deserialize_entry = decltype(&deserialize_chain);

struct layout {
    uint32_t length; // of the record's fixed part; 0: not a fixed-layout record
    // Writes the whole frame into room the caller has checked, and its size.
    prp_error_t (*encode)(const prp_message_t &, uint8_t *frame, int32_t version, uint32_t &written);
    // Reads a frame of `size` bytes when it is laid out exactly as the table says; false: not
    // read, the generic decoder's to judge.
    bool (*decode)(const uint8_t *frame, uint32_t size, int32_t version, prp_message_t &);
    // The entry points for the record: the table's path where it holds, else the chain.
    serialize_entry serialize;
    deserialize_entry deserialize;
};

template <prp_operation_enum_t Operation, uint32_t Id>
prp_error_t encode_record(const prp_message_t &m, uint8_t *frame, int32_t version, uint32_t &written) {
    FixedEncoder c(frame, version);
    // The ids are the table's and its records have no part that could fail.
    prp_io::message_body(c, m, prp_io::ids_fixed<Operation, Id>{});
    written = c.template finish<fixed_length<Operation>(Id)>();
    return c.error();
}

template <prp_operation_enum_t Operation, uint32_t Id>
bool decode_record(const uint8_t *frame, uint32_t size, int32_t version, prp_message_t &m) {
    constexpr uint32_t n = fixed_length<Operation>(Id);
    constexpr frame_pairs p = pairs_of(n);
    // The header and every length word where the table has it, and nothing before or after: a
    // longer or shorter record, a record more or a missing terminator is the generic decoder's
    // to judge. The record's length is a constant, so each pair is one comparison.
    if (size < frame_size(n) || load_pair(frame + p.at[0]) != p.value[0] ||
        load_pair(frame + p.at[1]) != p.value[1] || load_pair(frame + p.at[2]) != p.value[2] ||
        load_pair(frame + p.at[3]) != p.value[3] || load_pair(frame + p.at[4]) != p.value[4])
        return false;
    const uint8_t *body = frame + PRP_FRAME_HEADER_SIZE;
    FixedDecoder c(body, version);
    return prp_io::message_body(c, m, prp_io::ids_fixed<Operation, Id>{}) &&
           c.error() == PRP_ERROR_NO_ERROR;
}

// The table's path alone, without the fallback: what the codec's tests hold to the generic chain.
template <prp_operation_enum_t Operation, uint32_t Id>
[[gnu::flatten]] prp_error_t encode_entry(const prp_message_t &m, uint8_t *frame, int32_t version,
                                          uint32_t &written) {
    return encode_record<Operation, Id>(m, frame, version, written);
}

template <prp_operation_enum_t Operation, uint32_t Id>
[[gnu::flatten]] bool decode_entry(const uint8_t *frame, uint32_t size, int32_t version, prp_message_t &m) {
    return decode_record<Operation, Id>(frame, size, version, m);
}

// The record's entry points. Hot: without it the compiler laid them out for size and cleared a
// decoded record with a string instruction that cost more than the rest of the decode.

// Room for the frame and the 4 bytes the codec keeps unused, else the chain (too little room is
// its answer to give).
template <prp_operation_enum_t Operation, uint32_t Id>
[[gnu::flatten, gnu::hot]] prp_error_t serialize_record(const prp_message_t *message, uint32_t buffer_size,
                                                         void *buffer, uint32_t *written,
                                                         const logging_setup &logging, int32_t version) {
    if (uint64_t(buffer_size) < uint64_t(frame_size(fixed_length<Operation>(Id))) + 4) [[unlikely]]
        return serialize_chain(message, buffer_size, buffer, written, logging, version);
    return encode_record<Operation, Id>(*message, static_cast<uint8_t *>(buffer), version, *written);
}

template <prp_operation_enum_t Operation, uint32_t Id>
[[gnu::flatten, gnu::hot]] prp_error_t deserialize_record(const void *data, uint32_t size,
                                                           prp_message_t *message, uint32_t *consumed,
                                                           const logging_setup &logging, int32_t version) {
    if (!decode_record<Operation, Id>(static_cast<const uint8_t *>(data), size, version, *message))
        return deserialize_chain(data, size, message, consumed, logging, version);
    *consumed = frame_size(fixed_length<Operation>(Id));
    return PRP_ERROR_NO_ERROR;
}

template <prp_operation_enum_t Operation, uint32_t Id> constexpr layout layout_of() {
    constexpr uint32_t length = fixed_length<Operation>(Id);
    if constexpr (length == 0)
        return layout{0, nullptr, nullptr, nullptr, nullptr};
    else
        return layout{length, &encode_entry<Operation, Id>, &decode_entry<Operation, Id>,
                      &serialize_record<Operation, Id>, &deserialize_record<Operation, Id>};
}

template <prp_operation_enum_t Operation, size_t... Id>
constexpr std::array<layout, sizeof...(Id)> layouts_of(std::index_sequence<Id...>) {
    return {{layout_of<Operation, uint32_t(Id)>()...}};
}

// One row per record id of each operation that has fixed records.
template <class T> struct per_operation {
    std::array<T, PRP_STREAMCOUNT> stream;
    std::array<T, PRP_COMPOUNDSTREAMCOUNT> compound;
    std::array<T, PRP_PROPERTYCOUNT> property;
};

// `get` of the row of `table` for a record, or of null for another operation or an id past its
// rows. Stream packages first: they are nearly all of the traffic. (`get` is applied in each
// branch, so that a row's field is read with one scaled load.)
template <class T, class Get> auto row(const per_operation<T> &table, uint32_t operation, uint32_t id, Get get) {
    const auto in = [&](const auto &rows) { return get(id < rows.size() ? &rows[id] : nullptr); };
    if (operation == PRP_OPERATION_ENUM_STREAM_PACKAGE) [[likely]]
        return in(table.stream);
    if (operation == PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE) return in(table.compound);
    if (operation == PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION) return in(table.property);
    return get(static_cast<const T *>(nullptr));
}

// Hidden: the codec reads the tables relative to its own code, not through the global offset
// table.
[[gnu::visibility("hidden")]] inline constexpr per_operation<layout> layouts = {
    layouts_of<PRP_OPERATION_ENUM_STREAM_PACKAGE>(std::make_index_sequence<PRP_STREAMCOUNT>{}),
    layouts_of<PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE>(std::make_index_sequence<PRP_COMPOUNDSTREAMCOUNT>{}),
    layouts_of<PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION>(std::make_index_sequence<PRP_PROPERTYCOUNT>{})};

static_assert(layouts.stream[PRP_STREAM_ENUM_GAZE_POINT].length == 24, "the gaze point is fixed");
static_assert(layouts.stream[PRP_STREAM_ENUM_IMAGE_COLLECTION].length == 0, "images are not");

// The entry points alone, one pointer per record id (null: the chain's), for the codec's own
// entry points: one scaled load finds a record's entry.
template <class Entry, size_t N>
constexpr std::array<Entry, N> entries_of(const std::array<layout, N> &rows, Entry layout::*entry) {
    std::array<Entry, N> out{};
    for (size_t id = 0; id < N; ++id) out[id] = rows[id].*entry;
    return out;
}

template <class Entry> constexpr per_operation<Entry> entries_for(Entry layout::*entry) {
    return {entries_of(layouts.stream, entry), entries_of(layouts.compound, entry),
            entries_of(layouts.property, entry)};
}

[[gnu::visibility("hidden")]] inline constexpr auto serializers = entries_for(&layout::serialize);
[[gnu::visibility("hidden")]] inline constexpr auto deserializers = entries_for(&layout::deserialize);

template <class Entry> Entry entry(const per_operation<Entry> &table, uint32_t operation, uint32_t id) {
    return row(table, operation, id, [](const Entry *e) { return e != nullptr ? *e : nullptr; });
}

// The layout for a record; null for everything the generic codec serves.
inline const layout *find(uint32_t operation, uint32_t id) {
    return row(layouts, operation, id, [](const layout *l) { return l != nullptr && l->length != 0 ? l : nullptr; });
}

// The record id the operation record of `m` carries; 0 for an operation without one.
inline uint32_t record_id(const prp_message_t &m) {
    if (m.operation == PRP_OPERATION_ENUM_STREAM_PACKAGE) [[likely]]
        return uint32_t(m.stream_package.stream);
    if (m.operation == PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE)
        return uint32_t(m.compound_stream_package.compound_stream);
    if (m.operation == PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION)
        return uint32_t(m.property_notification.property);
    return 0;
}

inline const layout *find(const prp_message_t &m) { return find(uint32_t(m.operation), record_id(m)); }

// The entry that writes the record `m` carries; null leaves it to the generic encoder.
inline serialize_entry serializer(const prp_message_t &m) {
    return entry(serializers, uint32_t(m.operation), record_id(m));
}

// Bytes enough to hold the operation and record words of a frame, whatever its record.
constexpr uint32_t kLeastFrame = frame_size(0);

// The operation and record id words of a frame of at least kLeastFrame bytes.
inline uint32_t operation_word(const uint8_t *frame) { return load_u32(frame + PRP_FRAME_HEADER_SIZE + 8); }
inline uint32_t id_word(const uint8_t *frame) { return load_u32(frame + PRP_FRAME_HEADER_SIZE + 20); }

// The entry that reads the record a frame of `size` bytes names in its operation record; null
// leaves it to the generic decoder.
inline deserialize_entry deserializer(const uint8_t *frame, uint32_t size) {
    return size < kLeastFrame ? nullptr : entry(deserializers, operation_word(frame), id_word(frame));
}

// Decodes a frame of `size` bytes when it is laid out exactly as the table says for the record
// it names; false leaves it to the generic decoder.
inline bool deserialize(const uint8_t *frame, uint32_t size, int32_t version, prp_message_t &m) {
    const layout *l = size < kLeastFrame ? nullptr : find(operation_word(frame), id_word(frame));
    return l != nullptr && l->decode(frame, size, version, m);
}

} // namespace prp_fixed

#endif
