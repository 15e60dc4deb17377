// Device-free logic of the USB stack: serial globs, type matching, channel framing, SCP parsing.
#include "runtime/usb/fw_upgrade.h"
#include "runtime/usb/m7srv_framing.h"
#include "runtime/usb/usb_manager.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Each row checks one rule of the glob: '*' also matches an empty run ("KX9Q1*" against "KX9Q1"),
// '?' takes exactly one character, the whole serial must match ("XKX9Q1" fails), and letters
// compare case-sensitively ("kx9q1*" against "KX9Q1A" fails).
TEST(UsbmanMatch, SerialGlob) {
    struct row {
        const char *pattern, *serial;
        bool match;
    };
    const row rows[] = {
        {"KX9Q1*", "KX9Q1", true},       {"KX9Q1*", "KX9Q1ABC", true}, {"KX9Q1*", "KX9Q", false},
        {"KX9Q1*", "XKX9Q1", false},     {"?", "", false},             {"?", "A", true},
        {"?", "AB", false},              {"", "", true},               {"", "A", false},
        {"*", "", true},                 {"a*b*c", "aXXbYYc", true},   {"a*b*c", "aXXbYY", false},
        {"kx9q1*", "KX9Q1A", false},     {"A?C", "ABC", true},         {"*?", "", false},
    };
    for (const auto &r : rows) EXPECT_EQ(usbman_match_serial(r.pattern, r.serial), r.match) << r.pattern << " / " << r.serial;
    // Many stars against a long non-matching text must finish promptly (no exponential work).
    std::string pattern(60, '*');
    pattern += "X";
    EXPECT_FALSE(usbman_match_serial(pattern.c_str(), std::string(63, 'a').c_str()));
    // A null pattern must give no match rather than be read.
    EXPECT_FALSE(usbman_match_serial(nullptr, "A"));
}

// A type entry matches only when the vendor is equal, the product id passes the entry's kind and
// the serial fits its glob; each of the failing checks below breaks exactly one of these.
TEST(UsbmanMatch, TypeEntries) {
    usbman_device_type_t upgrade{};
    upgrade.vendor_id = 0x3A7C;
    upgrade.match_kind = USBMAN_MATCH_PRODUCT_LIST;
    upgrade.product_ids[0] = 0x0102;
    upgrade.product_id_count = 1;
    std::strcpy(upgrade.serial_pattern, "KX9Q1*");
    // The copy keeps vendor, serial glob and product_id_count 1; the range kind still reads both
    // product_ids[0] and [1] as inclusive bounds, so 0x0110 and 0x0120 match and 0x0121 does not.
    usbman_device_type_t range = upgrade;
    range.match_kind = USBMAN_MATCH_PRODUCT_RANGE;
    range.product_ids[0] = 0x0110;
    range.product_ids[1] = 0x0120;
    usbman_device_type_t none = upgrade;
    // A list kind with a count of 0 has no listed ids, so nothing matches even though
    // product_ids[0] still holds 0x0102.
    none.product_id_count = 0;
    usbman_device_type_t odd = upgrade;
    // A match_kind of neither known kind rejects every device.
    odd.match_kind = 7;

    EXPECT_TRUE(usbman_type_matches(&upgrade, 0x3A7C, 0x0102, "KX9Q1A"));
    EXPECT_FALSE(usbman_type_matches(&upgrade, 0x3A7C, 0x0120, "KX9Q1A"));
    EXPECT_FALSE(usbman_type_matches(&upgrade, 0x3A7D, 0x0102, "KX9Q1A"));
    EXPECT_FALSE(usbman_type_matches(&upgrade, 0x3A7C, 0x0102, "ZZ"));
    EXPECT_TRUE(usbman_type_matches(&range, 0x3A7C, 0x0110, "KX9Q1A"));
    EXPECT_TRUE(usbman_type_matches(&range, 0x3A7C, 0x0120, "KX9Q1A"));
    EXPECT_FALSE(usbman_type_matches(&range, 0x3A7C, 0x0121, "KX9Q1A"));
    EXPECT_FALSE(usbman_type_matches(&none, 0x3A7C, 0x0102, "KX9Q1A"));
    EXPECT_FALSE(usbman_type_matches(&odd, 0x3A7C, 0x0102, "KX9Q1A"));
}

TEST(UsbmanRecords, EventLayoutIsFixed) {
    // The platform module copies the event record whole; its layout does not depend on the target.
    EXPECT_EQ(sizeof(usbman_device_event_t), 76u);
    EXPECT_EQ(offsetof(usbman_device_event_t, mode), 8u);
    EXPECT_EQ(offsetof(usbman_device_event_t, serial), 12u);
}

TEST(UsbmanNames, EveryValueNamed) {
    // The value sets have gaps: status 1 and request result 2 fall between named values and must
    // come back as "UNKNOWN".
    for (int v : {0, 2, 3, 5}) EXPECT_STRNE(usbman_status_name(v), "UNKNOWN") << v;
    for (int v : {0, 1, 4, 5}) EXPECT_STRNE(usbman_request_result_name(v), "UNKNOWN") << v;
    for (int v = 0; v <= 6; ++v) EXPECT_STRNE(usbman_completion_kind_name(v), "UNKNOWN") << v;
    EXPECT_STREQ(usbman_status_name(1), "UNKNOWN");
    EXPECT_STREQ(usbman_request_result_name(2), "UNKNOWN");
    EXPECT_STREQ(usbman_completion_kind_name(7), "UNKNOWN");
}

// Splits a write of `length` bytes the way a sender would, asking m7_output_chunk for each next
// piece of what remains; the loop ends only because every chunk is nonzero and no larger than the
// remainder.
std::vector<uint32_t> chunks(uint32_t length) {
    std::vector<uint32_t> out;
    while (length > 0) {
        uint32_t c = m7_output_chunk(length);
        out.push_back(c);
        length -= c;
    }
    return out;
}

TEST(M7Framing, OutputChunksAvoidWholePackets) {
    // 10000 gives two full 4087-byte chunks and a remainder of 10000 - 8174 = 1826; no expected
    // chunk is a multiple of 512, so an exact 512 or 1024 is split as 511 or 1023 followed by 1.
    EXPECT_EQ(chunks(10000), (std::vector<uint32_t>{4087, 4087, 1826}));
    EXPECT_EQ(chunks(512), (std::vector<uint32_t>{511, 1}));
    EXPECT_EQ(chunks(1024), (std::vector<uint32_t>{1023, 1}));
    EXPECT_EQ(chunks(1), (std::vector<uint32_t>{1}));
    // 4599 bytes take one 4087 chunk, which leaves exactly 512, which is then split as 511 and 1.
    EXPECT_EQ(chunks(4087 + 512), (std::vector<uint32_t>{4087, 511, 1}));
    uint8_t h[8];
    m7_output_header(h, 11, 0x0102);
    // The header holds two little-endian 32-bit words: the first argument (11), then the second
    // (0x0102 as bytes 2, 1, 0, 0).
    EXPECT_EQ(std::vector<uint8_t>(h, h + 8), (std::vector<uint8_t>{11, 0, 0, 0, 2, 1, 0, 0}));
}

struct piece {
    uint32_t mask;
    std::string bytes;
};

// Input callback for the tests: `user` is the piece vector, and each call appends its mask with a
// copy of its bytes.
void collect(void *user, uint32_t mask, const uint8_t *p, uint32_t n) {
    static_cast<std::vector<piece> *>(user)->push_back({mask, std::string(reinterpret_cast<const char *>(p), n)});
}

// Builds a frame whose header holds the mask and then the total length, both little-endian; the
// total defaults to 8 plus the payload size, and a nonzero override writes a false total, so a
// total of 0 cannot be forced.
std::string frame(uint32_t mask, const std::string &payload, uint32_t total_override = 0) {
    std::string f(8, '\0');
    uint32_t total = total_override ? total_override : uint32_t(8 + payload.size());
    for (int i = 0; i < 4; ++i) {
        f[size_t(i)] = char(mask >> (8 * i));
        f[size_t(4 + i)] = char(total >> (8 * i));
    }
    return f + payload;
}

// Hands the whole string to the parser as a single transfer.
uint32_t feed(m7_input_t &in, const std::string &bytes, std::vector<piece> &out) {
    return m7_input_consume(&in, reinterpret_cast<const uint8_t *>(bytes.data()), uint32_t(bytes.size()), collect,
                            &out);
}

TEST(M7Framing, InputFramesSplitPackedAndEmpty) {
    m7_input_t in;
    m7_input_reset(&in);
    std::vector<piece> out;
    // A frame split inside its header and inside its payload, then two frames in one transfer.
    std::string f = frame(0b101, std::string(100, 'x'));
    // 5 bytes stop inside the header; the next 50 finish its 3 remaining header bytes and carry 47
    // payload bytes, which arrive as the first piece. The last 53 of the 100 come next, under the
    // same mask.
    feed(in, f.substr(0, 5), out);
    feed(in, f.substr(5, 50), out);
    feed(in, f.substr(55) + frame(2, "ab") + frame(8, ""), out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].mask, 0b101u);
    EXPECT_EQ(out[0].bytes.size(), 47u);
    EXPECT_EQ(out[1].bytes.size(), 53u);
    EXPECT_EQ(out[2].mask, 2u);
    EXPECT_EQ(out[2].bytes, "ab");
    // A frame with an empty payload is still reported, as a zero-length piece.
    EXPECT_EQ(out[3].mask, 8u);
    EXPECT_EQ(out[3].bytes, "");
    // After whole frames the parser is back in state 0.
    EXPECT_EQ(in.state, 0u);
}

TEST(M7Framing, ShortTotalDropsTheRestOfTheTransfer) {
    m7_input_t in;
    m7_input_reset(&in);
    std::vector<piece> out;
    // A total of 3 is shorter than the 8-byte header, so the call returns 1, reports nothing and
    // drops the frame that follows in the same transfer; the next transfer is parsed from a fresh
    // header.
    EXPECT_EQ(feed(in, frame(1, "", 3) + frame(1, "lost"), out), 1u);
    EXPECT_TRUE(out.empty());
    feed(in, frame(1, "kept"), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, "kept");
}

TEST(ScpMetadata, ParsesKnownKeysOnly) {
    scp_metadata_t m;
    std::string text = "/fw/fwversion=2.41.0-f2dc56e\nno equals here\n/hw/platformtype=dravel\n"
                       "/other/key=1\n/fw/m7serverversion=a=b\n";
    // Each line is split at its first '=', so "a=b" survives as a value, while lines without '='
    // and unknown keys are skipped; a key not present stays an empty string.
    scp_parse_metadata(text.data(), uint32_t(text.size()), &m);
    EXPECT_STREQ(m.fw_version, "2.41.0-f2dc56e");
    EXPECT_STREQ(m.platform_type, "dravel");
    EXPECT_STREQ(m.m7_server_version, "a=b");
    EXPECT_STREQ(m.upgrade_protocol_version, "");

    // Only the first 512 bytes count, and a value never overruns its field.
    std::string long_text = "/fw/fwversion=" + std::string(600, 'v');
    scp_parse_metadata(long_text.data(), uint32_t(long_text.size()), &m);
    // "/fw/fwversion=" takes 14 of the 512 counted bytes, leaving 498 characters of value.
    EXPECT_EQ(std::strlen(m.fw_version), 512u - 14u);
    // Five bytes hold no whole key, and fw_version, which was set by the previous parse, comes
    // back empty, so every parse starts from cleared fields.
    scp_parse_metadata(text.data(), 5, &m);
    EXPECT_STREQ(m.fw_version, "");
}

}  // namespace

#include "runtime/usb/usb_firmware.h"

namespace {
// The default build carries no package: no version, so no check and no download.
TEST(UsbFirmware, DefaultBuildCarriesNone) {
    usb_firmware_t f{};
    EXPECT_FALSE(usb_firmware_get(&f));
    EXPECT_EQ(f.package, nullptr);
    EXPECT_EQ(f.size, 0u);
    EXPECT_STREQ(f.version, "");
    // A null output must also be refused.
    EXPECT_FALSE(usb_firmware_get(nullptr));
}
}  // namespace
