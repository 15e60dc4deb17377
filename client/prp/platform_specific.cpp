// Process identity and runtime discovery for the PRP client.
#include "client/prp/platform_specific.h"

#include <libgen.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "foundation/prp/prp_log.h"

namespace {

constexpr const char *kUnit = "platform_specific";
constexpr const char *kSelfCmdline = "/proc/self/cmdline";
constexpr const char *kUnixSocketTable = "/proc/net/unix";
constexpr std::string_view kSocketPrefix = "ZAVIZUDU-";
constexpr std::string_view kUrlScheme = "qivra-prp://";
constexpr std::string_view kListening = "00010000"; // the listening flag of /proc/net/unix
constexpr size_t kUrlMax = 255;
constexpr size_t kCmdlineMax = 4096;

// One code point per lead byte; continuation bytes are taken as they come, but a NUL always
// ends the text, so a cut sequence never reads past the end. Returns the characters written.
uint32_t decode_utf8(const char *text, uint32_t *out, uint32_t max_chars) {
    // Read as unsigned so that bytes of 0x80 and above compare as values from 0 to 255.
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    uint32_t n = 0;
    while (*p != 0 && n < max_chars) {
        const unsigned lead = *p;
        if (lead < 0x80) {
            out[n++] = lead;
            p += 1;
        } else if ((lead & 0x20) == 0) {
            if (p[1] == 0) break;
            out[n++] = ((lead & 0x1Fu) << 6) | (p[1] & 0x3Fu);
            p += 2;
        } else {
            if (p[1] == 0 || p[2] == 0) break;
            out[n++] = ((lead & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
            p += 3;
        }
    }
    return n;
}

// The fourth blank-separated field of a line.
std::string_view fourth_field(std::string_view line) {
    int field = 0;
    size_t i = 0;
    // Runs of spaces and tabs are skipped, and only non-empty tokens are counted. In a
    // /proc/net/unix line the fourth token is the Flags column.
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start && ++field == 4) return line.substr(start, i - start);
    }
    // A line with fewer than four fields gives an empty view, which never equals kListening.
    return {};
}

} // namespace

namespace platform_seam {

line_result device_url_from_line(std::string_view line, char (&url)[256]) {
    return socket_url_from_line(line, kSocketPrefix, kUrlScheme, url);
}

line_result socket_url_from_line(std::string_view line, std::string_view prefix, std::string_view scheme,
                                 char (&url)[256]) {
    // The prefix may appear anywhere on the line. The name is everything after its first
    // occurrence, up to the end of the line.
    const size_t at = line.find(prefix);
    if (at == std::string_view::npos) return line_result::none;
    // The newline left by getline is dropped so it does not become part of the URL.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    const std::string_view name = line.substr(at + prefix.size());
    if (scheme.size() + name.size() > kUrlMax) return line_result::too_long;
    if (fourth_field(line) != kListening) return line_result::none;
    std::memcpy(url, scheme.data(), scheme.size());
    std::memcpy(url + scheme.size(), name.data(), name.size());
    // The NUL lands at index 255 at most, which is still inside url[256].
    url[scheme.size() + name.size()] = '\0';
    return line_result::listening;
}

bool scan_socket_table(const char *table_path, std::string_view prefix, std::string_view scheme,
                       prp_client_enumerate_callback_t callback, void *user) {
    std::FILE *file = std::fopen(table_path, "rt");
    // An unreadable table counts as a scan that found nothing, not as a failure.
    if (file == nullptr) return true;
    // Whole lines, however long: a piece of a long line could otherwise pass for a socket name.
    char *line = nullptr;
    size_t capacity = 0;
    bool whole = true;
    ssize_t length;
    // getline grows and reuses one buffer across lines. It returns -1 at end of file or on error,
    // which ends the loop.
    while ((length = ::getline(&line, &capacity, file)) > 0) {
        char url[256];
        const line_result r = socket_url_from_line(std::string_view(line, size_t(length)), prefix, scheme, url);
        // The scan stops at the first name that is too long, and the callbacks already made are
        // not undone.
        if (r == line_result::too_long) {
            whole = false;
            break;
        }
        if (r == line_result::listening && callback != nullptr) callback(url, user);
    }
    std::free(line);
    std::fclose(file);
    return whole;
}

bool get_process_name_from(const char *cmdline_path, void *name, uint32_t name_capacity, uint32_t *name_length,
                           uint32_t *arguments_length) {
    // Invalid arguments are refused before the file is opened, so nothing is written to the
    // outputs.
    if (name == nullptr || name_capacity == 0 || name_length == nullptr || arguments_length == nullptr) return false;
    std::FILE *file = std::fopen(cmdline_path, "rb");
    if (file == nullptr) return false;
    char buffer[kCmdlineMax] = {};
    const size_t got = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    if (got == 0) return false;
    // /proc cmdline items are NUL-separated, so the text is the first item, the program path.
    // Forcing the last byte to NUL keeps a path that fills all 4096 bytes terminated.
    buffer[sizeof buffer - 1] = '\0';
    // libgen's basename may modify its argument, so it is given the local copy. Its result is used
    // before the function returns.
    const char *base = ::basename(buffer); // the first item: the program path
    auto *characters = static_cast<uint32_t *>(name);
    const uint32_t written = decode_utf8(base, characters, name_capacity - 1);
    characters[written] = 0;
    *name_length = (written + 1) * 4;
    *arguments_length = 0;
    return true;
}

prp_error_t enumerate_devices_from(const char *table_path, logging_setup log, prp_client_enumerate_callback_t callback,
                                   void *user) {
    // True covers both a fully scanned table and an unreadable one.
    if (scan_socket_table(table_path, kSocketPrefix, kUrlScheme, callback, user)) return PRP_ERROR_NO_ERROR;
    // Only the case of a name too long for a URL reaches this line.
    prp_log::failure_line(log, prp_error_name(PRP_ERROR_INTERNAL), PRP_ERROR_INTERNAL, "prp", kUnit, __LINE__,
                          "platform_enumerate_devices", LOGGING_LEVEL_DEBUG);
    return PRP_ERROR_INTERNAL;
}

} // namespace platform_seam

extern "C" {

uint32_t platform_get_pid(void) { return static_cast<uint32_t>(getpid()); }

bool platform_get_process_name(void *name, uint32_t name_capacity, uint32_t *name_length, void *arguments,
                               uint32_t arguments_capacity, uint32_t *arguments_length) {
    return platform_seam::get_process_name_from(kSelfCmdline, name, name_capacity, name_length, arguments_length);
}

prp_error_t platform_enumerate_devices(logging_setup log, prp_client_enumerate_callback_t callback, void *user) {
    return platform_seam::enumerate_devices_from(kUnixSocketTable, log, callback, user);
}

} // extern "C"
