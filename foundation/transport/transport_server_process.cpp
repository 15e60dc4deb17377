// Transport server processing: accepting clients, reading them and running their handshakes.
#include "foundation/qivra_build.h"
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "foundation/transport/transport_handshake.h"
#include "foundation/transport/transport_internal.h"
#include "foundation/transport/transport_server_internal.h"

using namespace transport_internal;

namespace {

struct processing {
    transport_server_t *server;
    transport_server_callback_t callback;
    void *user;
};

// Gives up the reserved descriptor for a moment to take one pending connection and close it,
// so the listening socket stops being ready; without the reserve, stop listening until a slot
// is freed. Either way a full descriptor table cannot make the owner's loop spin.
void shed_connection(transport_server_t *server) {
    if (server->spare_fd >= 0) {
        close(server->spare_fd);
        const int fd = accept4(server->base.listen_socket, nullptr, nullptr, SOCK_CLOEXEC);
        close_quietly(fd);
        server->spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && server->spare_fd >= 0) return;
    }
    pause_accept(server);
}

int free_slot(const transport_server_t *server) {
    for (int i = 0; i < server->capacity; ++i) {
        if (!server->base.sockets[i].in_use) return i;
    }
    return -1;
}

// Places one accepted socket; false when it was refused and closed.
bool place_client(transport_server_t *server, int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    // Pointers travel on the embedded channel: a peer in another process must never get in.
    if (server->same_process && cred.pid != getpid()) return false;
    // A user past its share is closed here, before it can hold a slot through a handshake.
    if (!share_admits(server, cred.uid)) return false;
    const int slot = free_slot(server);
    if (slot < 0) {
        count_refusal(server, false);
        server->refusals.last_uid = cred.uid;
        return false;
    }
    const int size = server_send_buffer;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(slot);
    if (epoll_ctl(server->poll_set, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    transport_socket_slot_t &s = server->base.sockets[slot];
    s.in_use = 1;
    s.closed = 0;
    s.socket = fd;
    server->handshakes[slot] = {TRANSPORT_HANDSHAKE_CONNECTED, 0, 0, cred.pid, cred.uid, 0, now_us(), 0, 0};
    share_charge(server, slot);
    return true;
}

// Accepts every pending connection; true when anything happened.
bool accept_pending(transport_server_t *server) {
    bool any = false;
    for (;;) {
        const int fd = accept4(server->base.listen_socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EINTR || err == ECONNABORTED) continue;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                count_refusal(server, true);
                shed_connection(server);
                return true;
            }
            return any;
        }
        any = true;
        if (!place_client(server, fd)) close(fd);
    }
}

transport_server_event_t event_for(const transport_server_t *server, uint32_t kind, int client) {
    transport_server_event_t e{};
    e.kind = kind;
    e.client = client;
    e.pid = server->handshakes[client].pid;
    e.uid = server->handshakes[client].uid;
    e.mode = server->handshakes[client].mode;
    return e;
}

// The slot still holds the socket it held before a callback (the owner may disconnect inside).
bool still_there(const transport_server_t *server, int client, int fd) {
    return server->base.sockets[client].in_use && server->base.sockets[client].socket == fd;
}

void deliver(const processing &p, int client, const uint8_t *data, size_t size) {
    transport_server_event_t e = event_for(p.server, TRANSPORT_SERVER_EVENT_DATA, client);
    e.data = data;
    e.size = static_cast<unsigned>(size);
    p.callback(&e, nullptr, p.user);
}

bool send_handshake(transport_server_t *server, int client, const uint8_t *bytes, size_t size) {
    // A zero time-out: a server never blocks on a client that does not read.
    return send_all(server->base.sockets[client].socket, bytes, size, 0) == TRANSPORT_ERROR_NO_ERROR;
}

using answer_text = std::array<char, TRANSPORT_HANDSHAKE_REPLY_MAX>;

// Asks the owner one query; a text answer is copied at once, so the owner may reuse its buffer
// for the next query. False: refused, no text, or a text that can never fit in the reply.
bool ask(const processing &p, int client, uint32_t query, transport_handshake_data_t *answer, answer_text *text) {
    transport_server_event_t e = event_for(p.server, TRANSPORT_SERVER_EVENT_QUERY, client);
    e.query = query;
    *answer = {};
    if (p.callback(&e, answer, p.user) == 0) return false;
    if (!text) return true;
    if (!answer->text) return false;
    const size_t length = strnlen(answer->text, text->size());
    if (length == text->size()) return false;
    std::memcpy(text->data(), answer->text, length);
    (*text)[length] = 0;
    return true;
}

// One handshake step on the bytes held so far. Returns the bytes it used (0: wait for more),
// or -1 when the client was dropped.
ptrdiff_t handshake_step(const processing &p, int client, std::span<const uint8_t> held) {
    transport_server_t *server = p.server;
    transport_handshake_slot_t &h = server->handshakes[client];
    const int fd = server->base.sockets[client].socket;
    size_t used = 0;
    if (h.state == TRANSPORT_HANDSHAKE_CONNECTED && server->handshake_kind == static_cast<uint32_t>(handshake_kind::service)) {
        service_hello hello{};
        const parse_result r = parse_service_hello(held, &hello, &used);
        if (r != parse_result::done) return r == parse_result::bad ? -1 : 0;
        uint8_t reply[4];
        store_u32(reply, static_cast<uint32_t>(client));
        if (!send_handshake(server, client, reply, sizeof reply)) return -1;
        h.mode = hello.mode; // the claimed pid is ignored: the kernel's is known
        h.state = TRANSPORT_HANDSHAKE_ESTABLISHED;
        const transport_server_event_t e = event_for(server, TRANSPORT_SERVER_EVENT_CONNECTED, client);
        p.callback(&e, nullptr, p.user);
        return static_cast<ptrdiff_t>(used);
    }
    if (h.state == TRANSPORT_HANDSHAKE_CONNECTED) {
        prp_hello hello{};
        const parse_result r = parse_prp_hello(held, TRANSPORT_RECEIVE_BUFFER_SIZE, &hello, &used);
        if (r != parse_result::done) return r == parse_result::bad ? -1 : 0;
        uint8_t ack[4];
        store_u32(ack, 1);
        if (!send_handshake(server, client, ack, sizeof ack)) return -1;
        h.state = TRANSPORT_HANDSHAKE_WAITING_FOR_PID;
        h.hello = 1;
        h.mode = hello.mode;
        return static_cast<ptrdiff_t>(used);
    }
    // Waiting for the process id (kind 2).
    uint32_t claimed_pid = 0;
    if (parse_word(held, &claimed_pid, &used) != parse_result::done) return 0;
    transport_handshake_data_t id{}, answer{};
    answer_text subscription, timesync;
    if (!ask(p, client, TRANSPORT_QUERY_CLIENT_ID, &id, nullptr) || !still_there(server, client, fd) ||
        !ask(p, client, TRANSPORT_QUERY_SUBSCRIPTION_URL, &answer, &subscription) || !still_there(server, client, fd) ||
        !ask(p, client, TRANSPORT_QUERY_TIMESYNC_URL, &answer, &timesync) || !still_there(server, client, fd))
        return -1;
    std::array<uint8_t, TRANSPORT_HANDSHAKE_REPLY_MAX> reply;
    const size_t size = build_prp_reply(id.value, subscription.data(), timesync.data(), reply);
    if (size == 0 || !send_handshake(server, client, reply.data(), size)) return -1;
    h.state = TRANSPORT_HANDSHAKE_ESTABLISHED;
    const transport_server_event_t e = event_for(server, TRANSPORT_SERVER_EVENT_CONNECTED, client);
    p.callback(&e, nullptr, p.user);
    return static_cast<ptrdiff_t>(used);
}

// Runs the handshake over the held bytes; bytes that follow a completed handshake are data.
void advance_handshake(const processing &p, int client) {
    transport_server_t *server = p.server;
    transport_handshake_slot_t &h = server->handshakes[client];
    transport_socket_slot_t &s = server->base.sockets[client];
    const int fd = s.socket;
    while (h.pending > 0) {
        const ptrdiff_t used = handshake_step(p, client, std::span<const uint8_t>(s.buffer, h.pending));
        if (used < 0) {
            if (still_there(server, client, fd)) release_slot(server, client);
            return;
        }
        if (used == 0 || !still_there(server, client, fd)) return;
        h.pending -= static_cast<uint32_t>(used);
        std::memmove(s.buffer, s.buffer + used, h.pending);
        if (h.state == TRANSPORT_HANDSHAKE_ESTABLISHED && h.pending > 0) {
            const uint32_t rest = h.pending;
            h.pending = 0;
            deliver(p, client, s.buffer, rest);
            return;
        }
    }
}

void peer_gone(const processing &p, int client) {
    transport_server_t *server = p.server;
    if (server->handshakes[client].state != TRANSPORT_HANDSHAKE_ESTABLISHED) {
        // The owner never saw this client, so nobody would ever free its slot.
        release_slot(server, client);
        return;
    }
    transport_socket_slot_t &s = server->base.sockets[client];
    s.closed = 1;
    epoll_ctl(server->poll_set, EPOLL_CTL_DEL, s.socket, nullptr);
    const transport_server_event_t e = event_for(server, TRANSPORT_SERVER_EVENT_DISCONNECTED, client);
    p.callback(&e, nullptr, p.user);
}

// What one read from one client did: nothing (the socket was empty or not ours to read), a read
// that drained the socket, or a full buffer that may have left bytes behind.
enum class read_outcome { nothing, drained, more };

read_outcome receive_from(const processing &p, int client) {
    transport_server_t *server = p.server;
    transport_socket_slot_t &s = server->base.sockets[client];
    transport_handshake_slot_t &h = server->handshakes[client];
    if (!s.in_use || s.closed || s.socket < 0 || h.state == TRANSPORT_HANDSHAKE_FREE) return read_outcome::nothing;
    if (h.paused) {
        // Ready while paused: its peer hung up (or the tag was fetched before the pause). Its
        // bytes stay unread either way.
        pollfd gone{s.socket, 0, 0};
        if (poll(&gone, 1, 0) == 1 && (gone.revents & (POLLHUP | POLLERR)) != 0) peer_gone(p, client);
        return read_outcome::nothing;
    }
    const bool established = h.state == TRANSPORT_HANDSHAKE_ESTABLISHED;
    const size_t offset = established ? 0 : h.pending;
    const size_t room = sizeof s.buffer - offset;
    ssize_t n;
    do {
        n = recv(s.socket, s.buffer + offset, room, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return read_outcome::nothing;
    if (n <= 0) {
        peer_gone(p, client);
        return read_outcome::drained;
    }
    if (established) {
        deliver(p, client, s.buffer, static_cast<size_t>(n));
    } else {
        h.pending += static_cast<uint32_t>(n);
        advance_handshake(p, client);
    }
    // A stream socket's read stops short only when nothing more is queued.
    return static_cast<size_t>(n) == room ? read_outcome::more : read_outcome::drained;
}

// Handles one batch of ready tags; true when something may still be pending that the batch did
// not cover (new clients, a read that filled the buffer), so another look is worth its call.
bool handle_batch(const processing &p, std::span<const uint64_t> tags) {
    transport_server_t *server = p.server;
    bool again = false;
    for (const uint64_t tag : tags) {
        if (tag == listen_marker) {
            again |= accept_pending(server);
        } else if (tag < static_cast<uint64_t>(server->capacity)) {
            again |= receive_from(p, static_cast<int>(tag)) == read_outcome::more;
        }
    }
    return again;
}

// Closes peers that have not finished their handshake in time; a peer that connects and says
// nothing (or half of it) must not hold a slot for ever. Looked at once per tenth of the time-out.
void expire_handshakes(transport_server_t *server) {
    if (server->handshake_timeout_us == 0) return;
    const uint64_t now = now_us();
    if (now < server->next_handshake_check_us) return;
    server->next_handshake_check_us = now + std::max<uint64_t>(server->handshake_timeout_us / 10, 1000);
    for (int client = 0; client < server->capacity; ++client) {
        const transport_socket_slot_t &s = server->base.sockets[client];
        const transport_handshake_slot_t &h = server->handshakes[client];
        if (!s.in_use || h.state == TRANSPORT_HANDSHAKE_FREE || h.state == TRANSPORT_HANDSHAKE_ESTABLISHED) continue;
        if (now - h.accepted_us >= server->handshake_timeout_us) release_slot(server, client);
    }
}

transport_error_t process(transport_server_t *server, transport_server_callback_t callback, void *user,
                          int max_rounds) {
    if (!server || !callback) return TRANSPORT_ERROR_INVALID_PARAMETER;
    const processing p{server, callback, user};
    // A paused listening socket was not in the poll set the wait looked at: look again.
    const bool idle = server->known_idle && !server->accept_paused;
    server->known_idle = 0;
    if (server->accept_paused) resume_accept(server);
    expire_handshakes(server);
    if (idle) return TRANSPORT_ERROR_NO_ERROR;
    // The owner's wait may already have fetched what is ready; only ask the kernel when it did not.
    bool look = server->fetched_count == 0;
    for (int round = 0; max_rounds <= 0 || round < max_rounds; ++round) {
        if (look) {
            const int n = fetch_ready(server, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return TRANSPORT_ERROR_NO_ERROR;
        }
        look = true;
        const uint32_t count = server->fetched_count;
        server->fetched_count = 0;
        // The batch is copied out: a callback may run a wait of its own on this server.
        std::array<uint64_t, fetch_capacity> tags;
        std::copy_n(server->fetched, count, tags.begin());
        const bool full = count == tags.size();
        if (!handle_batch(p, std::span<const uint64_t>(tags.data(), count)) && !full)
            return TRANSPORT_ERROR_NO_ERROR;
    }
    return TRANSPORT_ERROR_NO_ERROR;
}

} // namespace

namespace transport_internal {

int fetch_ready(transport_server_t *server, int timeout_ms) {
    std::array<epoll_event, fetch_capacity> ready;
    const int n = epoll_wait(server->poll_set, ready.data(), static_cast<int>(ready.size()), timeout_ms);
    server->fetched_count = n > 0 ? static_cast<uint32_t>(n) : 0;
    for (uint32_t i = 0; i < server->fetched_count; ++i) server->fetched[i] = ready[i].data.u64;
    return n;
}

} // namespace transport_internal

extern "C" transport_error_t transport_server_process(transport_server_t *server, transport_server_callback_t callback,
                                                      void *user) {
    return process(server, callback, user, 0);
}

extern "C" transport_error_t transport_server_process_rounds(transport_server_t *server,
                                                             transport_server_callback_t callback, void *user,
                                                             int max_rounds) {
    if (max_rounds <= 0) return TRANSPORT_ERROR_INVALID_PARAMETER;
    return process(server, callback, user, max_rounds);
}
