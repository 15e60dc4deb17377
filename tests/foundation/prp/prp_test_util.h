// Shared helpers of the PRP codec tests: a capturing log hook, codec calls that hide the
// build's argument order, and the two-way golden check.
#ifndef QIVRA_TESTS_PRP_TEST_UTIL_H
#define QIVRA_TESTS_PRP_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/prp/prp.h"
#include "prp_frame_builder.h"

namespace prpt {

struct LogLine {
    logging_level level;
    std::string tag, text, file_name, function;
    std::vector<std::string> tags;
};

// A log hook that keeps every line; `setup()` is handed to the codec.
struct LogCapture {
    std::vector<LogLine> lines;
    static void hook(logging_level level, void *user, const char *tag, const char *text,
                     logging_tag_list tags, const logging_metadata *attributes) {
        LogLine line{level, tag ? tag : "", text, "", "", {}};
        for (uint32_t k = 0; k < tags.count; ++k) line.tags.emplace_back(tags.tags[k]);
        for (uint32_t k = 0; attributes && k < attributes->count; ++k) {
            std::string key = attributes->pairs[k].key;
            if (key == "FileName") line.file_name = attributes->pairs[k].value;
            if (key == "Function") line.function = attributes->pairs[k].value;
        }
        static_cast<LogCapture *>(user)->lines.push_back(line);
    }
    logging_setup setup() { return logging_setup{&hook, 0, "prp-test", this}; }
};

inline logging_setup quiet() {
    return logging_setup{[](logging_level, void *, const char *, const char *, logging_tag_list,
                            const logging_metadata *) {},
                         0, "prp-test", nullptr};
}

inline prp_error_t serialize_v(int32_t version, const prp_message_t *m, uint32_t size, void *buffer,
                               uint32_t *written, logging_setup log = quiet()) {
#if PRP_CLIENT_MODEL
    return prp_serialize_version(m, size, buffer, written, version, log);
#else
    return prp_serialize_version(version, m, size, buffer, written, log);
#endif
}

inline prp_error_t deserialize_v(int32_t version, const void *data, uint32_t size,
                                 prp_message_t *m, uint32_t *consumed,
                                 logging_setup log = quiet()) {
#if PRP_CLIENT_MODEL
    return prp_deserialize_version(data, size, m, consumed, version, log);
#else
    return prp_deserialize_version(version, data, size, m, consumed, log);
#endif
}

// Encodes into a roomy buffer; `out` holds the frame on success.
inline prp_error_t encode(const prp_message_t &m, Bytes &out, int32_t version = PRP_VERSION_NEWEST) {
    out.assign(1 << 16, 0xEE);
    uint32_t written = 0;
    prp_error_t e = serialize_v(version, &m, uint32_t(out.size()), out.data(), &written);
    out.resize(e == PRP_ERROR_NO_ERROR ? written : 0);
    return e;
}

inline prp_error_t decode(const Bytes &in, prp_message_t &m, int32_t version = PRP_VERSION_NEWEST) {
    uint32_t consumed = 0;
    prp_error_t e = deserialize_v(version, in.data(), uint32_t(in.size()), &m, &consumed);
    if (e == PRP_ERROR_NO_ERROR) {
        EXPECT_EQ(consumed, in.size());
    }
    return e;
}

inline prp_message_t blank(uint32_t transaction_id, prp_operation_enum_t operation) {
    prp_message_t m;
    prp_init_message(&m);
    m.transaction_id = transaction_id;
    m.operation = operation;
    return m;
}

// With PRP_CORPUS_DIR set, every frame a test checks is also written there as a seed of the
// fuzz target (byte 0: mode and version, byte 1: chunk seed, then the frame), once for direct
// decoding and once for the accumulator.
inline void dump_seed(const Bytes &frame, int32_t version) {
    const char *dir = std::getenv("PRP_CORPUS_DIR");
    if (dir == nullptr) return;
    static int counter = 0;
    int index = version == PRP_VERSION_NEWEST ? 0 : version >= 0 && version <= 3 ? version + 1 : 5;
    const auto *test = testing::UnitTest::GetInstance()->current_test_info();
    for (int mode = 0; mode < 2; ++mode) {
        std::string name = std::string(dir) + "/" + test->test_suite_name() + "-" + test->name() +
                           "-" + std::to_string(counter++) + (mode ? "-acc" : "");
        std::ofstream out(name, std::ios::binary);
        uint8_t head[2] = {uint8_t(index << 1 | mode), uint8_t(counter * 37)};
        out.write(reinterpret_cast<const char *>(head), 2);
        out.write(reinterpret_cast<const char *>(frame.data()), std::streamsize(frame.size()));
    }
}

// A decoded binary field must carry the original bytes; it then takes the original pointer so
// that the whole records can be compared byte for byte.
inline void same_binary(prp_binary_t &decoded, const prp_binary_t &original) {
    ASSERT_EQ(decoded.size, original.size);
    if (original.size == 0) {
        EXPECT_EQ(decoded.data, nullptr);
        return;
    }
    ASSERT_NE(decoded.data, nullptr);
    EXPECT_EQ(0, std::memcmp(decoded.data, original.data, size_t(original.size)));
    decoded.data = original.data;
}

using Patch = std::function<void(prp_message_t &decoded, const prp_message_t &original)>;

// Both directions: the codec writes exactly `golden`, and reading `golden` gives `m` back.
inline void expect_golden(const prp_message_t &m, const Bytes &golden, const Patch &patch = {},
                          int32_t version = PRP_VERSION_NEWEST) {
    dump_seed(golden, version);
    Bytes encoded;
    ASSERT_EQ(encode(m, encoded, version), PRP_ERROR_NO_ERROR);
    EXPECT_EQ(encoded, golden);
    // Decoded twice over different garbage: the bytes where the two differ are those the
    // decoder never touched. It clears the header and the record the message selects, which
    // always sit in front of the other union members, so the untouched bytes must be one tail;
    // in front of it every byte (padding too) is the original's.
    prp_message_t decoded, other;
    std::memset(static_cast<void *>(&decoded), 0x5A, sizeof decoded);
    std::memset(static_cast<void *>(&other), 0xA5, sizeof other);
    ASSERT_EQ(decode(golden, decoded, version), PRP_ERROR_NO_ERROR);
    ASSERT_EQ(decode(golden, other, version), PRP_ERROR_NO_ERROR);
    if (patch) patch(decoded, m);
    if (patch) patch(other, m);
    const auto *a = reinterpret_cast<const uint8_t *>(&decoded);
    const auto *o = reinterpret_cast<const uint8_t *>(&other);
    const auto *b = reinterpret_cast<const uint8_t *>(&m);
    size_t tail = sizeof m;
    while (tail > 0 && a[tail - 1] != o[tail - 1]) --tail;
    EXPECT_GT(tail, size_t(8)) << "the decoder left the whole body untouched";
    size_t first = tail;
    for (size_t k = 0; k < tail; ++k)
        if (a[k] != b[k] || o[k] != b[k]) {
            first = k;
            break;
        }
    EXPECT_EQ(first, tail) << "decoded record differs from byte " << first << " (selected part ends at "
                           << tail << ")";
}

} // namespace prpt

#endif
