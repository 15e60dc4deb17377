// Socket front end of the simulated tracker: abstract unix and TCP command channels, timesync.
#include "tests/support/simtracker/sim_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// Accepted connections beyond this many are closed at once in accept_clients.
constexpr size_t max_clients = 64;
// Only unsent bytes count toward this limit, that is out.size() minus out_sent.
constexpr size_t max_pending_output = 32u << 20;  // a client that reads nothing is dropped
// Requests and answers share this size; a stream client's bytes are gathered in `partial` until
// one request is complete.
constexpr size_t timesync_packet = 18;

// A unix client starts in hello, and its first byte picks the role: 1 command, 3 timesync, 4 idle,
// anything else closes it. A TCP client starts as command with no hello byte.
enum class role { hello, command, timesync, idle };

// Each client is owned by the server thread's list. The tracker thread reaches it only through
// on_output, so every field it touches sits behind out_mutex.
struct client {
    int fd = -1;
    role kind = role::hello;
    uint32_t connection = 0;  // tracker connection of a command channel
    std::vector<uint8_t> partial;  // timesync bytes short of a packet
    std::vector<uint8_t> late;     // the rest of a split timesync answer, sent at late_at
    std::chrono::steady_clock::time_point late_at{};

    // Written by the tracker thread's output callback, read by the server thread.
    std::mutex out_mutex;
    std::vector<uint8_t> out;  // guarded by out_mutex
    size_t out_sent = 0;       // bytes at the front of `out` already sent; guarded by out_mutex
    std::chrono::steady_clock::time_point pending_since{};  // when `out` last filled from empty; out_mutex
    bool device_closed = false;  // guarded by out_mutex
    bool overflow = false;       // guarded by out_mutex
    struct sim_socket_server *server = nullptr;
};

// Returns -1 when either fcntl call fails; accept_clients then closes the descriptor.
int make_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags < 0 ? -1 : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writing to the eventfd raises its counter, which makes poll on wake_fd return so the server
// thread rebuilds its poll set.
void wake(int fd) {
    uint64_t one = 1;
    // A full counter still wakes the poller; nothing to do on failure.
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
}

}  // namespace

// Built by placement new in caller memory and ended by an explicit destructor call. A descriptor
// of -1 means that channel is not configured.
struct sim_socket_server {
    sim_tracker_t *tracker = nullptr;
    int unix_fd = -1, tcp_fd = -1, udp_fd = -1, wake_fd = -1;
    int tcp_port = -1, udp_port = -1;
    std::atomic<bool> stop{false};
    // A copy of clients.size(), published at the end of each loop so other threads can read it
    // without touching the list.
    std::atomic<unsigned> count{0};
    // Counted by the hello byte for values below 5; a TCP accept counts as channel 1.
    std::atomic<unsigned> accepted[5] = {};  // by channel
    // Longest time in microseconds from `out` filling from empty to its last byte being sent.
    // sim_socket_server_take_longest_send_delay_us reads it and resets it to 0.
    std::atomic<uint64_t> longest_send_delay_us{0};
    std::mutex fault_mutex;
    sim_timesync_fault_kind_t timesync_fault = SIM_TIMESYNC_NORMAL;  // guarded by fault_mutex
    uint32_t timesync_fault_count = 0;                                // guarded by fault_mutex
    std::list<std::unique_ptr<client>> clients;  // server thread only
    // Until this moment the listening sockets are left out of poll and accept_clients returns at
    // once.
    std::chrono::steady_clock::time_point accept_pause{};
    std::thread thread;
};

namespace {

// Queues bytes for the client, out_mutex held: output that fills `out` from empty starts the
// wait that the longest send delay measures.
void append_output(client &c, const uint8_t *data, size_t size) {
    // The clock restarts only when nothing was waiting. For example, with 10 bytes still unsent,
    // new bytes keep the earlier start time.
    if (c.out_sent == c.out.size()) c.pending_since = std::chrono::steady_clock::now();
    c.out.insert(c.out.end(), data, data + size);
}

// Runs on the tracker thread. It ends by waking the server so the next poll set asks for POLLOUT.
void on_output(void *user, sim_output_kind_t kind, const uint8_t *data, size_t size) {
    auto *c = static_cast<client *>(user);
    {
        std::lock_guard lk(c->out_mutex);
        if (kind == SIM_OUTPUT_CLOSED) {
            c->device_closed = true;
        } else if (c->out.size() - c->out_sent + size > max_pending_output) {
            c->overflow = true;
        } else {
            append_output(*c, data, size);
        }
    }
    wake(c->server->wake_fd);
}

// The answer to one timesync request as the fault switch shapes it: the bytes to send now and,
// for a split, the bytes to send a little later. Nothing at all when the request is not valid.
bool shape_timesync(sim_socket_server &s, const uint8_t *request, size_t size, std::vector<uint8_t> &now,
                    std::vector<uint8_t> &later) {
    uint8_t reply[timesync_packet];
    // Returning false makes on_bytes close a stream client, while answer_datagrams just sends
    // nothing.
    if (!sim_tracker_is_plugged(s.tracker) ||
        sim_tracker_timesync_answer(s.tracker, request, size, reply) != SIM_ERROR_NONE)
        return false;
    sim_timesync_fault_kind_t fault;
    {
        std::lock_guard lk(s.fault_mutex);
        fault = s.timesync_fault;
        // A count of 0 keeps the fault until it is changed. Otherwise each answer decrements it,
        // and the answer that reaches zero is still faulted: with count 2 the first two answers
        // are faulted and the third is normal.
        if (fault != SIM_TIMESYNC_NORMAL && s.timesync_fault_count && --s.timesync_fault_count == 0)
            s.timesync_fault = SIM_TIMESYNC_NORMAL;
    }
    now.assign(reply, reply + timesync_packet);
    later.clear();
    switch (fault) {
    case SIM_TIMESYNC_NORMAL: break;
    case SIM_TIMESYNC_DROP: now.clear(); break;
    // Bytes 4 to 7 of the answer are read as a host-order uint32 and incremented.
    case SIM_TIMESYNC_WRONG_ID: {
        uint32_t id;
        std::memcpy(&id, reply + 4, 4);
        ++id;
        std::memcpy(now.data() + 4, &id, 4);
        break;
    }
    // The copied request gets 2 in its first four bytes, and the tracker's answer to that request
    // replaces the normal one.
    case SIM_TIMESYNC_KIND_2: {
        uint8_t version_request[timesync_packet];
        std::memcpy(version_request, request, timesync_packet);
        const uint32_t kind = 2;
        std::memcpy(version_request, &kind, 4);
        sim_tracker_timesync_answer(s.tracker, version_request, timesync_packet, now.data());
        break;
    }
    // The answer becomes 17 bytes here, 19 with LONG, and 36 with TWICE.
    case SIM_TIMESYNC_SHORT: now.pop_back(); break;
    case SIM_TIMESYNC_LONG: now.push_back(0); break;
    case SIM_TIMESYNC_TWICE: now.insert(now.end(), reply, reply + timesync_packet); break;
    // The first 7 bytes go out now and the remaining 11 after a delay.
    case SIM_TIMESYNC_SPLIT:
        later.assign(now.begin() + 7, now.end());
        now.resize(7);
        break;
    }
    return true;
}

// Setting fd to -1 makes a second call skip close and makes the later flush pass drop the client
// from the list.
void close_client(sim_socket_server &s, client &c) {
    // Closing the tracker connection first guarantees its callback no longer runs.
    if (c.kind == role::command) sim_tracker_close(s.tracker, c.connection);
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
}

// Sends what is pending; false when the client is to be closed.
bool flush(client &c) {
    // The lock is held for the whole send loop because the tracker thread may append to `out` at
    // any time.
    std::lock_guard lk(c.out_mutex);
    if (c.overflow) return false;
    // EINTR retries and EAGAIN waits for the next POLLOUT. A zero return or any other error closes
    // the client.
    while (c.out_sent < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
        if (n > 0) {
            c.out_sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    // Sent bytes are dropped from the front only now and then, so a backlog is not moved per send.
    if (c.out_sent == c.out.size()) {
        if (!c.out.empty()) {
            const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - c.pending_since);
            uint64_t longest = c.server->longest_send_delay_us.load();
            while (uint64_t(waited.count()) > longest &&
                   !c.server->longest_send_delay_us.compare_exchange_weak(longest, uint64_t(waited.count()))) {
            }
        }
        c.out.clear();
        c.out_sent = 0;
    } else if (c.out_sent > c.out.size() / 2) {
        c.out.erase(c.out.begin(), c.out.begin() + ptrdiff_t(c.out_sent));
        c.out_sent = 0;
    }
    // After the tracker closes the connection, the client stays until its queued output has gone
    // out.
    return !(c.device_closed && c.out.empty());
}

// Decides whether this client's poll entry asks for POLLOUT.
bool has_output(client &c) {
    std::lock_guard lk(c.out_mutex);
    return c.out_sent < c.out.size();
}

// Used for the server's own timesync answers, so they share the queue and delay measurement with
// tracker output.
void queue_reply(client &c, const uint8_t *data, size_t size) {
    std::lock_guard lk(c.out_mutex);
    append_output(c, data, size);
}

// Handles bytes from a client; false when the client is to be closed.
bool on_bytes(sim_socket_server &s, client &c, const uint8_t *data, size_t size) {
    // Bytes after the hello byte in the same read are handled under the new role on the next pass.
    while (size) {
        switch (c.kind) {
        case role::hello: {
            uint8_t channel = data[0];
            ++data, --size;
            // Channels 0 and 2 are still counted here, although the client is then closed.
            if (channel < 5) ++s.accepted[channel];
            // The tracker connection's output callback gets this client, so its output lands in
            // `out`.
            if (channel == 1) {
                if (sim_tracker_open(s.tracker, on_output, &c, &c.connection) != SIM_ERROR_NONE)
                    return false;
                c.kind = role::command;
            } else if (channel == 3) {
                c.kind = role::timesync;
            } else if (channel == 4) {
                c.kind = role::idle;
            } else {
                return false;
            }
            break;
        }
        case role::command:
            // All remaining bytes go to the tracker, and an error closes the client.
            return sim_tracker_input(s.tracker, c.connection, data, size) == SIM_ERROR_NONE;
        case role::idle:
            // Bytes on an idle channel are discarded.
            return true;
        case role::timesync: {
            // For example, 40 bytes give two full requests and two answers, and the last 4 bytes
            // wait in `partial`.
            size_t n = std::min(size, timesync_packet - c.partial.size());
            c.partial.insert(c.partial.end(), data, data + n);
            data += n, size -= n;
            if (c.partial.size() < timesync_packet) return true;
            std::vector<uint8_t> now, later;
            if (!shape_timesync(s, c.partial.data(), timesync_packet, now, later)) return false;
            c.partial.clear();
            if (!now.empty()) queue_reply(c, now.data(), now.size());
            if (!later.empty()) {
                // The server loop queues this tail once late_at has passed.
                c.late = std::move(later);
                c.late_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
            }
            break;
        }
        }
    }
    return true;
}

void accept_clients(sim_socket_server &s, int listen_fd, role first) {
    if (std::chrono::steady_clock::now() < s.accept_pause) return;
    for (;;) {
        // Loops until accept fails; the listening sockets are non-blocking, so an empty backlog
        // ends the loop.
        int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0) {
            // Out of descriptors: leave the backlog alone for a while instead of spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                s.accept_pause = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            return;
        }
        // The peer of a refused connection sees it closed right after connecting.
        if (s.clients.size() >= max_clients || make_nonblocking(fd) < 0 ||
            !sim_tracker_is_plugged(s.tracker)) {
            close(fd);
            continue;
        }
        auto c = std::make_unique<client>();
        c->fd = fd;
        c->server = &s;
        c->kind = role::hello;
        // A TCP connection skips the hello byte and opens its tracker connection at accept time.
        if (first == role::command) {
            // Small answers go out at once, as a tracker's do.
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (sim_tracker_open(s.tracker, on_output, c.get(), &c->connection) != SIM_ERROR_NONE) {
                close(fd);
                continue;
            }
            c->kind = role::command;
            ++s.accepted[1];
        }
        s.clients.push_back(std::move(c));
    }
}

// Reads datagrams until recvfrom fails, so one POLLIN drains every queued request.
void answer_datagrams(sim_socket_server &s) {
    for (;;) {
        uint8_t packet[64];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(s.udp_fd, packet, sizeof packet, 0,
                             reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0) return;
        std::vector<uint8_t> now, later;
        if (!shape_timesync(s, packet, size_t(n), now, later)) continue;
        // One datagram per answer; two answers are two datagrams.
        if (now.size() == 2 * timesync_packet) {
            sendto(s.udp_fd, now.data(), timesync_packet, 0, reinterpret_cast<sockaddr *>(&from), from_len);
            now.resize(timesync_packet);
        }
        now.insert(now.end(), later.begin(), later.end());
        if (!now.empty())
            sendto(s.udp_fd, now.data(), now.size(), 0, reinterpret_cast<sockaddr *>(&from), from_len);
    }
}

// Each pass rebuilds the poll set: the wake descriptor at index 0, then the listening sockets
// unless paused, then UDP, then one entry per client. owners runs parallel to it, with null for
// the non-client entries.
void server_thread(sim_socket_server *sp) {
    sim_socket_server &s = *sp;
    std::vector<pollfd> fds;
    std::vector<client *> owners;
    while (!s.stop) {
        fds.clear();
        owners.clear();
        fds.push_back({s.wake_fd, POLLIN, 0});
        owners.push_back(nullptr);
        bool accepting = std::chrono::steady_clock::now() >= s.accept_pause;
        for (int fd : {s.unix_fd, s.tcp_fd}) {
            if (fd >= 0 && accepting) {
                fds.push_back({fd, POLLIN, 0});
                owners.push_back(nullptr);
            }
        }
        if (s.udp_fd >= 0) {
            fds.push_back({s.udp_fd, POLLIN, 0});
            owners.push_back(nullptr);
        }
        const auto now = std::chrono::steady_clock::now();
        // Late tails that are due are queued before POLLOUT is decided, so they can go out in this
        // same pass.
        bool late_pending = false;
        for (auto &c : s.clients) {
            if (c->late.empty()) continue;
            if (now >= c->late_at) {
                queue_reply(*c, c->late.data(), c->late.size());
                c->late.clear();
            } else {
                late_pending = true;
            }
        }
        for (auto &c : s.clients) {
            short events = POLLIN;
            if (has_output(*c)) events |= POLLOUT;
            fds.push_back({c->fd, events, 0});
            owners.push_back(c.get());
        }
        // Waits 5 ms while a late tail is pending, 200 ms normally, and 20 ms during an accept
        // pause so its end is noticed soon.
        int ready = poll(fds.data(), nfds_t(fds.size()), late_pending ? 5 : accepting ? 200 : 20);
        if (ready < 0 && errno != EINTR) break;
        if (s.stop) break;
        uint64_t drained;
        // Draining the counter lets the next poll block again.
        if (read(s.wake_fd, &drained, sizeof drained) < 0) {
            // Nothing was pending; the eventfd is non-blocking.
        }
        // Starts at 1 to skip the wake descriptor.
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!owners[i]) {
                if (!(fds[i].revents & POLLIN)) continue;
                if (fds[i].fd == s.udp_fd)
                    answer_datagrams(s);
                else
                    accept_clients(s, fds[i].fd, fds[i].fd == s.tcp_fd ? role::command : role::hello);
                continue;
            }
            client &c = *owners[i];
            bool keep = true;
            // POLLHUP and POLLERR also lead to recv, which then returns 0 or an error and ends the
            // client.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                uint8_t buffer[16384];
                for (;;) {
                    ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
                    if (n > 0) {
                        if (!on_bytes(s, c, buffer, size_t(n))) {
                            keep = false;
                            break;
                        }
                        continue;
                    }
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    keep = false;  // peer closed or failed
                    break;
                }
            }
            // The client stays in the list for now; its fd of -1 removes it in the flush pass
            // below.
            if (!keep) close_client(s, c);
        }
        bool plugged = sim_tracker_is_plugged(s.tracker);
        for (auto it = s.clients.begin(); it != s.clients.end();) {
            client &c = **it;
            // While the tracker is unplugged, only command channels stay open.
            bool keep = c.fd >= 0 && flush(c) && (plugged || c.kind == role::command);
            if (!keep) {
                close_client(s, c);
                it = s.clients.erase(it);
            } else {
                ++it;
            }
        }
        s.count = unsigned(s.clients.size());
    }
    // On stop, every client is closed, which also ends its tracker connection.
    for (auto &c : s.clients) close_client(s, *c);
    s.clients.clear();
    s.count = 0;
}

// A port of 0 lets the system pick one, and getsockname reports the actual port through
// bound_port.
int bind_inet(int type, const char *address, int port, int *bound_port) {
    int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
        (type == SOCK_STREAM && listen(fd, 64) < 0)) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *bound_port = ntohs(a.sin_port);
    return fd;
}

// The zeroed sun_path keeps a leading NUL, which places the name in the Linux abstract namespace.
// The size check leaves room for that byte.
int bind_abstract(const char *name) {
    std::string full = std::string("QIVRA-") + name;
    sockaddr_un a{};
    if (full.size() + 1 > sizeof a.sun_path) return -1;
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, full.data(), full.size());
    // The abstract name is exactly the text: no trailing NUL in the address length.
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + full.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) < 0 || listen(fd, 64) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Only the server's own descriptors are closed here; client sockets are closed by the server
// thread.
void release(sim_socket_server &s) {
    for (int fd : {s.unix_fd, s.tcp_fd, s.udp_fd, s.wake_fd})
        if (fd >= 0) close(fd);
}

}  // namespace

extern "C" void sim_socket_config_default(sim_socket_config_t *out, const char *name) {
    if (!out) return;
    *out = {name, 4455, 4457, "127.0.0.1"};
}

// Callers provide at least this many bytes of suitably aligned memory to sim_socket_server_create.
extern "C" size_t sim_socket_server_size(void) { return sizeof(sim_socket_server); }

// Both ports set to -1 leave only the abstract unix socket.
extern "C" sim_error_t sim_socket_server_create_named(void *memory, size_t size, sim_tracker_t *tracker,
                                                      const char *name, sim_socket_server_t **out) {
    sim_socket_config_t config;
    sim_socket_config_default(&config, name);
    config.tcp_port = -1;
    config.udp_port = -1;
    return sim_socket_server_create(memory, size, tracker, &config, out);
}

extern "C" sim_error_t sim_socket_server_timesync_fault(sim_socket_server_t *s, sim_timesync_fault_kind_t kind,
                                                        uint32_t count) {
    // The range check uses the enum's order from NORMAL to SPLIT.
    if (!s || kind < SIM_TIMESYNC_NORMAL || kind > SIM_TIMESYNC_SPLIT) return SIM_ERROR_INVALID_PARAMETER;
    std::lock_guard lk(s->fault_mutex);
    s->timesync_fault = kind;
    s->timesync_fault_count = count;
    return SIM_ERROR_NONE;
}

extern "C" unsigned sim_socket_server_accept_count(const sim_socket_server_t *s, unsigned channel) {
    return s && channel < 5 ? s->accepted[channel].load() : 0;
}

// A negative port disables that channel, and 0 asks the system for one. On failure, the opened
// descriptors are closed and the object is destroyed, while the memory stays with the caller.
extern "C" sim_error_t sim_socket_server_create(void *memory, size_t size, sim_tracker_t *tracker,
                                                const sim_socket_config_t *config,
                                                sim_socket_server_t **out) {
    if (!memory || !tracker || !config || !out) return SIM_ERROR_INVALID_PARAMETER;
    if (size < sizeof(sim_socket_server)) return SIM_ERROR_BUFFER_TOO_SMALL;
    if (config->tcp_port > 65535 || config->udp_port > 65535) return SIM_ERROR_INVALID_PARAMETER;
    auto *s = new (memory) sim_socket_server;
    s->tracker = tracker;
    const char *address = config->address ? config->address : "127.0.0.1";
    bool failed = false;
    s->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    failed |= s->wake_fd < 0;
    // A null or empty name means no unix socket is opened.
    if (!failed && config->name && config->name[0]) {
        s->unix_fd = bind_abstract(config->name);
        failed |= s->unix_fd < 0;
    }
    if (!failed && config->tcp_port >= 0) {
        s->tcp_fd = bind_inet(SOCK_STREAM, address, config->tcp_port, &s->tcp_port);
        failed |= s->tcp_fd < 0;
    }
    if (!failed && config->udp_port >= 0) {
        s->udp_fd = bind_inet(SOCK_DGRAM, address, config->udp_port, &s->udp_port);
        failed |= s->udp_fd < 0;
    }
    if (!failed) {
        try {
            // The thread starts only after every socket is bound, so it never sees a half-built
            // server.
            s->thread = std::thread(server_thread, s);
        } catch (...) {
            failed = true;
        }
    }
    if (failed) {
        release(*s);
        s->~sim_socket_server();
        return SIM_ERROR_SYSTEM;
    }
    *out = s;
    return SIM_ERROR_NONE;
}

extern "C" void sim_socket_server_destroy(sim_socket_server_t *s) {
    if (!s) return;
    // The wake makes a blocked poll return at once. The join happens before the descriptors are
    // closed because the thread still uses them until it exits.
    s->stop = true;
    wake(s->wake_fd);
    if (s->thread.joinable()) s->thread.join();
    release(*s);
    s->~sim_socket_server();
}

extern "C" int sim_socket_server_tcp_port(const sim_socket_server_t *s) { return s ? s->tcp_port : -1; }
extern "C" int sim_socket_server_udp_port(const sim_socket_server_t *s) { return s ? s->udp_port : -1; }
extern "C" unsigned sim_socket_server_client_count(const sim_socket_server_t *s) {
    return s ? s->count.load() : 0;
}

extern "C" uint64_t sim_socket_server_take_longest_send_delay_us(sim_socket_server_t *s) {
    // Reading resets the maximum, so each call reports the longest delay since the previous call.
    return s ? s->longest_send_delay_us.exchange(0) : 0;
}
