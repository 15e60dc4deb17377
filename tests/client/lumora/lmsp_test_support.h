// What the lmsp tests share: a log that keeps its lines, a counting allocator that can be told
// to fail, a send hook that keeps frames, a reader of flatbuffer tables written independently of
// the module (it finds fields by id number through the vtable), and a context fixture.
#ifndef QIVRA_TESTS_CLIENT_LUMORA_LMSP_TEST_SUPPORT_H
#define QIVRA_TESTS_CLIENT_LUMORA_LMSP_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/lumora/lmsp.h"
#include "tests/support/common/bytes.h"

namespace lmsp_test {

using qivra_test::bytes;
using qivra_test::get_le32;

struct log_line {
    int level;
    std::string tag, text, file, function;
    std::vector<std::string> tags;
};

struct log_capture {
    std::vector<log_line> lines;
    // Builds one log_line per call: a null tag becomes an empty string, each tag is copied in
    // order, and only the "FileName" and "Function" attributes are kept (the last one wins if a
    // key repeats); attributes may be null.
    static void hook(logging_level level, void *user, const char *tag, const char *text, logging_tag_list tags,
                     const logging_metadata *attributes) {
        log_line line{int(level), tag ? tag : "", text, "", "", {}};
        for (uint32_t i = 0; i < tags.count; ++i) line.tags.push_back(tags.tags[i]);
        for (uint32_t i = 0; attributes != nullptr && i < attributes->count; ++i) {
            if (std::string(attributes->pairs[i].key) == "FileName") line.file = attributes->pairs[i].value;
            if (std::string(attributes->pairs[i].key) == "Function") line.function = attributes->pairs[i].value;
        }
        static_cast<log_capture *>(user)->lines.push_back(line);
    }
    // Passes this object as the user pointer, which hook casts back to append to lines.
    logging_setup setup() { return {&log_capture::hook, 0, "legacy service", this}; }
};

// Counts blocks and bytes; fails every allocation once `fail` is set, or from the n-th one on.
struct counting_allocator {
    // Each block handed out and not yet freed, with the size asked for; TearDown checks that it
    // ends empty.
    std::map<void *, size_t> live;
    std::vector<size_t> sizes; // every size asked for, in order
    bool fail = false;
    long fail_after = -1; // allocations still allowed before failing; -1 never
    long allocations = 0, frees = 0; // blocks given and given back
    // The size is recorded before the failure checks, so refused requests still appear in sizes
    // but not in allocations. Example: fail_after = 2 lets two allocations through and returns
    // null from the third on. A zero size gets one real byte, so the block is a distinct non-null
    // pointer that can be tracked in live.
    static void *do_malloc(void *user, size_t size) {
        auto *self = static_cast<counting_allocator *>(user);
        self->sizes.push_back(size);
        if (self->fail) return nullptr;
        if (self->fail_after == 0) return nullptr;
        if (self->fail_after > 0) --self->fail_after;
        void *block = std::malloc(size == 0 ? 1 : size);
        self->live[block] = size;
        ++self->allocations;
        return block;
    }
    // Null is ignored and not counted; freeing a block twice, or one not in live, makes erase
    // return 0 and fails the test.
    static void do_free(void *user, void *block) {
        auto *self = static_cast<counting_allocator *>(user);
        if (block == nullptr) return;
        EXPECT_EQ(self->live.erase(block), 1u) << "a block freed that this allocator did not give";
        ++self->frees;
        std::free(block);
    }
    lmsp_allocator_t allocator() { return {this, &do_malloc, &do_free}; }
};

struct frame_sink {
    std::vector<bytes> frames;
    // Copies the frame's bytes into frames, so tests read them after the hook returns.
    static void hook(const void *frame, size_t length, void *user) {
        auto *p = static_cast<const uint8_t *>(frame);
        static_cast<frame_sink *>(user)->frames.emplace_back(p, p + length);
    }
};

// Reads flatbuffer tables by field id, straight from the bytes.
class wire_table {
public:
    wire_table(const uint8_t *base, size_t size, size_t position) : base_(base), size_(size), pos_(position) {}
    // Skips the 12-byte header that framed writes; the body's first 4 bytes give the root table's
    // offset from the body start.
    static wire_table root_of_frame(const bytes &frame) {
        const uint8_t *body = frame.data() + 12;
        return wire_table(body, frame.size() - 12, get_le32(body));
    }
    // A field is present when its vtable entry is nonzero; ids past the vtable's slots read as
    // absent.
    bool has(int id) const { return field_offset(id) != 0; }
    uint32_t u32(int id) const { return has(id) ? get_le32(at(id)) : 0; }
    uint8_t u8(int id) const { return has(id) ? *at(id) : 0; }
    // Reinterprets the stored bits through memcpy; an absent field gives 0.0f because its bits are
    // zero.
    float f32(int id) const {
        const uint32_t raw = u32(id);
        float value;
        std::memcpy(&value, &raw, 4);
        return value;
    }
    // The field holds an offset counted from the field's own position, so the child table lies at
    // field position plus that offset.
    std::optional<wire_table> table(int id) const {
        if (!has(id)) return std::nullopt;
        const size_t field = size_t(at(id) - base_);
        return wire_table(base_, size_, field + get_le32(at(id)));
    }
    // Follows the field's offset to a 4-byte length, then reads that many bytes after it.
    std::optional<std::string> string(int id) const {
        if (!has(id)) return std::nullopt;
        const uint8_t *s = at(id) + get_le32(at(id));
        return std::string(reinterpret_cast<const char *>(s + 4), get_le32(s));
    }
    std::optional<std::vector<uint32_t>> u32_vector(int id) const {
        if (!has(id)) return std::nullopt;
        const uint8_t *v = at(id) + get_le32(at(id));
        std::vector<uint32_t> out(get_le32(v));
        for (size_t i = 0; i < out.size(); ++i) out[i] = get_le32(v + 4 + 4 * i);
        return out;
    }
    // Each element is an offset counted from its own slot; an absent field yields an empty vector,
    // the same as a present empty one.
    std::vector<wire_table> table_vector(int id) const {
        std::vector<wire_table> out;
        if (!has(id)) return out;
        const uint8_t *v = at(id) + get_le32(at(id));
        for (uint32_t i = 0; i < get_le32(v); ++i) {
            const uint8_t *element = v + 4 + 4 * i;
            out.emplace_back(base_, size_, size_t(element - base_) + get_le32(element));
        }
        return out;
    }
    int field_count() const { // ids with a value
        int count = 0;
        for (int id = 0; id < vtable_slots(); ++id) count += has(id) ? 1 : 0;
        return count;
    }

private:
    // A table begins with a signed 32-bit offset, and its vtable lies that far before the table.
    const uint8_t *vtable() const { return base_ + pos_ - int32_t(get_le32(base_ + pos_)); }
    // The vtable's first 16-bit value is its byte size, including two 16-bit header entries; e.g.
    // 12 bytes gives 12/2 - 2 = 4 field slots.
    int vtable_slots() const { return (vtable()[0] | vtable()[1] << 8) / 2 - 2; }
    uint16_t field_offset(int id) const {
        if (id >= vtable_slots()) return 0;
        // Entries follow the 4-byte header, two bytes per id, little-endian, each an offset from
        // the table's start.
        const uint8_t *entry = vtable() + 4 + 2 * id;
        return uint16_t(entry[0] | entry[1] << 8);
    }
    const uint8_t *at(int id) const { return base_ + pos_ + field_offset(id); }
    const uint8_t *base_;
    size_t size_;
    size_t pos_;
};

// The 12-byte header in front of a body.
inline bytes framed(const uint8_t *body, size_t size) {
    // The header is the magic, the body length, and the length XORed with the magic; for an empty
    // body it is magic, 0, magic.
    bytes out = qivra_test::cat({qivra_test::le32(LMSP_FRAME_MAGIC), qivra_test::le32(uint32_t(size)),
                                 qivra_test::le32(uint32_t(size) ^ LMSP_FRAME_MAGIC)});
    out.insert(out.end(), body, body + size);
    return out;
}

struct parsed {
    std::vector<lmsp_message_t> messages;
    static void hook(const lmsp_message_t *message, void *user) {
        static_cast<parsed *>(user)->messages.push_back(*message);
    }
};

class context_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        const lmsp_allocator_t a = memory.allocator();
        allocator = a;
        // allocator is a member, so the address passed here stays valid for the fixture's whole
        // life.
        ASSERT_EQ(lmsp_context_create(&context, storage, sizeof storage, &allocator, log.setup()), 0);
    }
    void TearDown() override {
        // Destroy is called only when a context pointer was set.
        if (context != nullptr) {
            EXPECT_EQ(lmsp_context_destroy(context), 0);
        }
        // Every block handed out must have been freed by the time destroy returns.
        EXPECT_TRUE(memory.live.empty()) << memory.live.size() << " blocks left";
    }
    int parse(const bytes &data) { return lmsp_parse_message(context, data.data(), data.size(), &parsed::hook, &out); }
    // Needs at least one frame in sent; back() on an empty vector is undefined.
    const bytes &last_frame() const { return sent.frames.back(); }

    counting_allocator memory;
    lmsp_allocator_t allocator{};
    log_capture log;
    // Zeroed and 16-byte aligned; its size is LMSP_CONTEXT_STORAGE, passed to create as the
    // capacity.
    alignas(16) unsigned char storage[LMSP_CONTEXT_STORAGE]{};
    lmsp_context_t *context = nullptr;
    frame_sink sent;
    parsed out;
};

} // namespace lmsp_test

#endif
