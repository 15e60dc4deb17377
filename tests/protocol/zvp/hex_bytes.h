// Byte strings written as hex text ("00 0a ff", separators ignored) for hand-worked wire tests.
#ifndef QIVRA_TESTS_PROTOCOL_ZVP_HEX_BYTES_H
#define QIVRA_TESTS_PROTOCOL_ZVP_HEX_BYTES_H

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace hex_bytes {

inline std::vector<uint8_t> hex(const std::string &text) {
    std::vector<uint8_t> out;
    int nibble = -1;
    for (char ch : text) {
        if (!std::isxdigit(static_cast<unsigned char>(ch))) continue;
        int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::tolower(ch) - 'a' + 10;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    EXPECT_LT(nibble, 0) << "odd number of hex digits";
    return out;
}

}  // namespace hex_bytes

#endif
