/* The PRP client's few ties to the operating system: the process id and name it reports at
 * device connect, and the discovery of runtimes by their listening sockets.
 *
 * Internal to the client library (its `platform_*` names are not exported). Capacities are in
 * 32-bit characters, lengths in bytes. Failures are logged through the hook given, at error
 * level, tag list {"prp"}. No state is kept between calls; callbacks run on the calling thread. */
#ifndef QIVRA_CLIENT_PRP_PLATFORM_SPECIFIC_H
#define QIVRA_CLIENT_PRP_PLATFORM_SPECIFIC_H

#include <stdbool.h>
#include <stdint.h>

#include "foundation/logging.h"
#include "foundation/prp/prp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called once per runtime socket found; `url` is valid only during the call. */
typedef void (*prp_client_enumerate_callback_t)(const char *url, void *user);

/* Hidden from the library's exports, whatever its version script lets through. */
#define PLATFORM_INTERNAL __attribute__((visibility("hidden")))

PLATFORM_INTERNAL uint32_t platform_get_pid(void);

/* The base name of the program this process was started as, decoded from UTF-8 into one 32-bit
 * character per code point and NUL-terminated: at most name_capacity - 1 characters, length
 * (characters + 1) * 4 bytes. The argument text is always empty (length 0; `arguments` is not
 * touched). False, with nothing written, when the command line cannot be read. */
PLATFORM_INTERNAL bool platform_get_process_name(void *name, uint32_t name_capacity, uint32_t *name_length, void *arguments,
                               uint32_t arguments_capacity, uint32_t *arguments_length);

/* Calls `callback` with "qivra-prp://<name>" for each listening abstract socket named
 * "ZAVIZUDU-<name>", in the kernel's order. An unreadable socket table: no calls, NO_ERROR. A
 * name that does not fit a 255-character URL: INTERNAL (logged); the calls made stand. */
PLATFORM_INTERNAL prp_error_t platform_enumerate_devices(logging_setup log, prp_client_enumerate_callback_t callback, void *user);

#ifdef __cplusplus
}

// The same from another file, so tests can hand in command lines and socket tables.
#include <string_view>
namespace platform_seam {
// One line of the socket table: a listening runtime socket (its URL written to `url`), a name
// too long for a URL, or nothing of ours.
enum class line_result { none, listening, too_long };
line_result device_url_from_line(std::string_view line, char (&url)[256]);
// The same for any socket-name prefix and URL scheme.
line_result socket_url_from_line(std::string_view line, std::string_view prefix, std::string_view scheme,
                                 char (&url)[256]);
// Calls `callback` (may be null) with the URL of each listening socket named `prefix` + name in
// the table at `table_path`, in the table's order. False when a name does not fit a
// 255-character URL (the scan stops there; the calls made stand); an unreadable table: true.
bool scan_socket_table(const char *table_path, std::string_view prefix, std::string_view scheme,
                       prp_client_enumerate_callback_t callback, void *user);
bool get_process_name_from(const char *cmdline_path, void *name, uint32_t name_capacity, uint32_t *name_length,
                           uint32_t *arguments_length);
prp_error_t enumerate_devices_from(const char *table_path, logging_setup log, prp_client_enumerate_callback_t callback,
                                   void *user);
} // namespace platform_seam
#endif

#endif
