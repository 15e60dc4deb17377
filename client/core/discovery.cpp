// Discovery of older trackers on this machine: their listening sockets and their TCP port.
#include "client/core/discovery.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <span>

#include "client/prp/platform_specific.h"

#ifndef QIVRA_DISCOVERY_PRIVATE_ADDRESS
// A build may define this macro beforehand to choose the address that the private-network flag
// probes; otherwise this default is used.
#define QIVRA_DISCOVERY_PRIVATE_ADDRESS "192.168.205.1"
#endif

namespace qivra_discovery {

// Returns one function-local static, built on its first call, so tests can overwrite fields
// through the returned reference and every later lookup in this file sees their values.
discovery_places_t &discovery_places() {
    // The fields in order: socket table path, tracker TCP port, private-range host, and probe wait
    // in milliseconds.
    static discovery_places_t places{"/proc/net/unix", "4455", QIVRA_DISCOVERY_PRIVATE_ADDRESS, 200};
    return places;
}

} // namespace qivra_discovery

namespace {

// Prefix of every error line written by fail().
constexpr const char *unit = "discovery";
// Longest URL handed to a receiver; the buffer in enumerate_local_tcp_urls holds one more byte for
// the terminator.
constexpr size_t url_max = 255;
// Prepended to each host whose probe connected.
constexpr std::string_view tcp_scheme = "vok-tcp://";

void internal_logf(const discovery_custom_log_t *log, discovery_log_level_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Nothing is formatted when there is no hook. vsnprintf cuts the text at 255 characters plus the
// terminator, so long lines arrive truncated rather than overrunning.
void internal_logf(const discovery_custom_log_t *log, discovery_log_level_t level, const char *format, ...) {
    if (!log || !log->log_func)
        return;
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log->log_func(log->log_context, level, text);
}

// Only the internal error has a name. Any other value is formatted into a thread_local buffer, so
// the pointer stays valid until the same thread calls again, and two threads never share the text.
const char *error_name(discovery_error_t error) {
    if (error == DISCOVERY_ERROR_INTERNAL)
        return "DISCOVERY_ERROR_INTERNAL";
    thread_local char text[64];
    std::snprintf(text, sizeof text, "Undefined qivra error (0x%x).", static_cast<unsigned>(error));
    return text;
}

// Logs and returns the error unchanged, so a caller can write `return fail(...)` and keep its own
// line number and function in the message.
discovery_error_t fail(const discovery_custom_log_t *log, int line, discovery_error_t error, const char *function) {
    internal_logf(log, DISCOVERY_LOG_LEVEL_ERROR, "%s(%i): error \"%s\" (%08x) in function \"%s\"", unit, line,
                  error_name(error), static_cast<unsigned>(error), function);
    return error;
}

// The scan reports whether it read the whole table; a false result is logged here and returned as
// an internal error.
discovery_error_t enumerate_QIVRAprefixed_pipe_urls(const discovery_custom_log_t *log, discovery_receiver_t receiver,
                                                    void *user_data) {
    const bool whole = platform_seam::scan_socket_table(qivra_discovery::discovery_places().socket_table, "QIVRA-",
                                                        "qivra-zvp://", receiver, user_data);
    return whole ? DISCOVERY_ERROR_NO_ERROR : fail(log, __LINE__, DISCOVERY_ERROR_INTERNAL, __func__);
}

// One host under test. `reached` becomes true either when connect succeeds at once or when a later
// SO_ERROR reads zero; a host that never got a socket keeps fd -1 and is skipped when closing.
struct probe_t {
    const char *host = nullptr;
    int fd = -1;
    bool pending = false; // connect still under way
    bool reached = false;
};

// The loopback address and the private-range one: the probes live on the stack, so an
// enumeration takes nothing from any allocator.
constexpr size_t max_probes = 2;
using probes_t = std::span<probe_t>;

// Starts a non-blocking connect to the tracker port of `host`; a host that cannot be resolved or
// opened gets no socket.
void start_probe(probe_t &probe) {
    // Only IPv4 stream addresses are asked for, and only the first address found is tried.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // A lookup failure leaves fd at -1, pending and reached false, so the host is simply not
    // reported.
    if (getaddrinfo(probe.host, qivra_discovery::discovery_places().tcp_port, &hints, &found) != 0 || !found)
        return;
    // Non-blocking, so connect returns EINPROGRESS instead of stalling the caller; the outcome is
    // collected later by wait_probes.
    probe.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe.fd >= 0) {
        // A loopback connect can complete immediately; any error other than EINPROGRESS leaves the
        // probe neither pending nor reached.
        if (connect(probe.fd, found->ai_addr, found->ai_addrlen) == 0)
            probe.reached = true;
        else
            probe.pending = errno == EINPROGRESS;
    }
    // Freed on every path once a socket was attempted, whether or not it opened.
    freeaddrinfo(found);
}

// One wait of at most the probe time over every connect under way; it ends early once each has
// an outcome (a refused loopback port answers at once).
void wait_probes(probes_t probes) {
    using clock = std::chrono::steady_clock;
    // One deadline for the whole loop, so restarts after EINTR or after one probe finishes never
    // extend the total wait.
    const auto deadline = clock::now() + std::chrono::milliseconds(qivra_discovery::discovery_places().probe_wait_ms);
    for (;;) {
        // Rebuilt on every pass from the probes still pending, so a probe with an outcome is not
        // polled again.
        std::array<pollfd, max_probes> waits{};
        std::array<probe_t *, max_probes> owners{};
        size_t count = 0;
        for (probe_t &p : probes)
            if (p.pending) {
                waits[count] = {p.fd, POLLOUT, 0};
                owners[count++] = &p;
            }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        // Ends when nothing is pending or the deadline has passed; probes still pending then stay
        // unreached.
        if (count == 0 || left <= 0)
            return;
        // `left` is positive here and at most the configured wait, so the narrowing to int cannot
        // overflow for sane settings.
        const int ready = poll(waits.data(), count, static_cast<int>(left));
        // An interrupted poll loops and recomputes the time left; any other poll error gives up,
        // leaving pending probes unreached.
        if (ready < 0 && errno != EINTR)
            return;
        // Any returned event (POLLOUT, POLLERR or POLLHUP) means the connect finished; SO_ERROR
        // decides the result. A refused port reports ECONNREFUSED there, so that probe ends
        // unreached.
        for (size_t i = 0; ready > 0 && i < count; ++i) {
            if (waits[i].revents == 0)
                continue;
            int error = 0;
            socklen_t size = sizeof error;
            owners[i]->pending = false;
            owners[i]->reached = getsockopt(waits[i].fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
    }
}

discovery_error_t enumerate_local_tcp_urls(const discovery_custom_log_t *log, discovery_receiver_t receiver,
                                           void *user_data, uint32_t flags) {
    // At most two probes, held on the stack.
    std::array<probe_t, max_probes> all{};
    size_t count = 0;
    // Loopback is filled first, so its URL reaches the receiver before the private one.
    if (flags & DISCOVERY_FLAG_LOOPBACK)
        all[count++].host = "127.0.0.1";
    if (flags & DISCOVERY_FLAG_PRIVATE_NETWORK)
        all[count++].host = qivra_discovery::discovery_places().private_address;
    // The span covers only the filled entries, so unused slots are never started or closed.
    const probes_t probes(all.data(), count);
    if (probes.empty())
        return DISCOVERY_ERROR_NO_ERROR;
    // Every connect is started before the single shared wait, so two hosts together wait no longer
    // than the probe time, not twice it.
    for (probe_t &p : probes)
        start_probe(p);
    wait_probes(probes);
    discovery_error_t result = DISCOVERY_ERROR_NO_ERROR;
    // Sockets are closed before the check below, so every opened socket is closed even after a
    // failure.
    for (probe_t &p : probes) {
        if (p.fd >= 0)
            close(p.fd);
        // After the first failure no further URLs are delivered, though the loop still runs to
        // close the remaining sockets.
        if (!p.reached || result != DISCOVERY_ERROR_NO_ERROR)
            continue;
        char url[url_max + 1];
        const int length = std::snprintf(url, sizeof url, "%.*s%s", static_cast<int>(tcp_scheme.size()),
                                         tcp_scheme.data(), p.host);
        // snprintf returns the length it would have written, so a value above url_max means the
        // URL was cut and is not delivered.
        if (length < 0 || static_cast<size_t>(length) > url_max) {
            result = fail(log, __LINE__, DISCOVERY_ERROR_INTERNAL, __func__);
            continue;
        }
        // A null receiver is allowed; the probes still run and their sockets are closed.
        if (receiver)
            receiver(url, user_data);
    }
    return result;
}

} // namespace

extern "C" discovery_error_t discovery_enumerate_devices(const discovery_custom_log_t *log,
                                                         discovery_receiver_t receiver, void *user_data,
                                                         uint32_t flags) {
    discovery_error_t error = DISCOVERY_ERROR_NO_ERROR;
    // A failed socket scan skips the TCP probes altogether.
    if (flags & DISCOVERY_FLAG_LOCAL_SOCKETS)
        error = enumerate_QIVRAprefixed_pipe_urls(log, receiver, user_data);
    if (error == DISCOVERY_ERROR_NO_ERROR)
        error = enumerate_local_tcp_urls(log, receiver, user_data, flags);
    // A failure was already logged where it arose; it is logged again here under the exported
    // function's name.
    return error == DISCOVERY_ERROR_NO_ERROR ? error : fail(log, __LINE__, error, "discovery_enumerate_devices");
}
