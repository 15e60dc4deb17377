// SCP metadata: the two vendor requests that read a tracker's version texts, and their parser.
#include "runtime/usb/fw_upgrade.h"
#include "runtime/usb/usb_bytes.h"
#include "runtime/usb/usbman_internal.h"

#include <cstring>
#include <string_view>

namespace {
constexpr int k_debug = 3; // the USB manager's debug level
} // namespace

extern "C" void scp_parse_metadata(const char *text, uint32_t length, scp_metadata_t *out) {
    // Zeroing the output first leaves every key that the text lacks as an empty string.
    std::memset(out, 0, sizeof *out);
    if (!text) return;
    std::string_view all(text, length < SCP_TEXT_SIZE ? length : SCP_TEXT_SIZE);
    // The text ends at the first NUL within the length; with none, all of it is kept.
    all = all.substr(0, all.find('\0'));
    struct key {
        std::string_view name;
        char *field;
    };
    const key keys[] = {{"/fw/upgradeprotocolversion", out->upgrade_protocol_version},
                        {"/hw/platformtype", out->platform_type},
                        {"/fw/m7serverversion", out->m7_server_version},
                        {"/fw/fwversion", out->fw_version}};
    // Each line is split at its first '='; a line without one is skipped, and a last line with no
    // line end is still read.
    while (!all.empty()) {
        size_t end = all.find('\n');
        std::string_view line = all.substr(0, end);
        all = end == std::string_view::npos ? std::string_view() : all.substr(end + 1);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = line.substr(0, eq), value = line.substr(eq + 1);
        // The cut lets the value and the terminator written below fit in SCP_TEXT_SIZE bytes.
        if (value.size() > SCP_TEXT_SIZE - 1) value = value.substr(0, SCP_TEXT_SIZE - 1);
        // Names must match exactly, with no trimming, and a later line with the same name
        // overwrites an earlier one.
        for (const auto &k : keys) {
            if (k.name != name) continue;
            std::memcpy(k.field, value.data(), value.size());
            k.field[value.size()] = '\0';
        }
    }
}

extern "C" bool scp_read_metadata(pul_handle_t *device, scp_metadata_t *out) {
    if (!out) return false;
    // The buffer serves the request and then the answer: 24 bytes of header and up to 488 of text.
    uint8_t buffer[512] = {};
    // Six words are written little-endian into the first 24 bytes, which the request below sends.
    const uint32_t words[6] = {1, 0, 1, 4, 0, 0};
    for (int i = 0; i < 6; ++i) usb_bytes::put_le32(buffer + i * 4, words[i]);
    int n = 0;
    pul_control_setup_t request{0x41, 0x30, 0, 0, 24, buffer};
    if (pul_device_control_transfer(device, &request, &n) != PUL_OK) {
        // The caller says that the metadata could not be read; this says which step failed.
        USBMAN_LOG(k_debug, "pul_device_control_transfer() failed for SCP request");
        return false;
    }
    USBMAN_LOG(k_debug, "SCP request, bytes transferred = %d", n);
    std::memset(buffer, 0, sizeof buffer);
    pul_control_setup_t response{0xC1, 0x30, 0, 0, sizeof buffer, buffer};
    if (pul_device_control_transfer(device, &response, &n) != PUL_OK) {
        USBMAN_LOG(k_debug, "pul_device_control_transfer() failed for SCP response");
        return false;
    }
    USBMAN_LOG(k_debug, "SCP response, bytes transferred = %d", n);
    // The text is the part past the 24-byte header, limited by the length word at offset 20: with
    // n = 124 and 200 announced, 100 bytes are parsed; with 50 announced, 50.
    uint32_t received = n > 24 ? uint32_t(n) - 24 : 0;
    uint32_t announced = usb_bytes::get_le32(buffer + 20);
    uint32_t text_length = announced < received ? announced : received;
    scp_parse_metadata(reinterpret_cast<const char *>(buffer + 24), text_length, out);
    // A response of 24 bytes or less still returns true, with every field empty.
    return true;
}
