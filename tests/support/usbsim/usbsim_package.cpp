// The synthetic firmware package that tests hand to the runtime and the simulated tracker checks.
#include "tests/support/usbsim/usbsim.h"
#include "tests/support/usbsim/usbsim_bytes.h"

#include <cstring>

namespace usbsim {
namespace {
// Header layout as built and checked below: the four-byte tag at offset 0, the image size at 4,
// the image checksum at 8 and the version length at 12, each little-endian; bytes 16 to 23 keep
// the vector's zero fill.
constexpr size_t k_header = 24;

// Each byte is XORed in and the sum then multiplied, with uint32_t arithmetic wrapping modulo
// 2^32; an empty range returns the starting value.
uint32_t fnv1a(const uint8_t *p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}
}  // namespace

std::vector<uint8_t> build_package(const std::string &version, size_t total_size) {
    // Raised so that the version always fits in the image: version "1.2" with total_size 10 gives
    // 27 bytes, a 3-byte image that is only the version.
    size_t min = k_header + version.size();
    if (total_size < min) total_size = min;
    std::vector<uint8_t> pkg(total_size);
    uint8_t *image = pkg.data() + k_header;
    size_t image_size = total_size - k_header;
    std::memcpy(image, version.data(), version.size());
    // Filler after the version: image byte i is (i * 7 + 3) mod 256, so i = 3 gives 24.
    for (size_t i = version.size(); i < image_size; ++i) image[i] = uint8_t(i * 7 + 3);
    std::memcpy(pkg.data(), "QVFW", 4);
    put_le32(pkg.data() + 4, uint32_t(image_size));
    put_le32(pkg.data() + 8, fnv1a(image, image_size));
    put_le32(pkg.data() + 12, uint32_t(version.size()));
    return pkg;
}

std::vector<uint8_t> build_refused_package(const std::string &version, size_t total_size) {
    std::vector<uint8_t> pkg = build_package(version, total_size);
    // The byte is flipped after the checksum was written; where the image is not empty that byte
    // is image, so verify_package's checksum comparison fails.
    pkg.back() ^= 0x5A;
    return pkg;
}

// The header must be exactly 24 bytes with the tag, the image must be exactly the stated size, and
// the version is its first vlen bytes; `version` may be null and is written only on success.
bool verify_package(const std::vector<uint8_t> &header, const std::vector<uint8_t> &image, std::string *version) {
    if (header.size() != k_header || std::memcmp(header.data(), "QVFW", 4) != 0) return false;
    uint32_t size = get_le32(header.data() + 4), sum = get_le32(header.data() + 8), vlen = get_le32(header.data() + 12);
    if (size != image.size() || vlen > image.size() || fnv1a(image.data(), image.size()) != sum) return false;
    if (version) version->assign(reinterpret_cast<const char *>(image.data()), vlen);
    return true;
}

}  // namespace usbsim
