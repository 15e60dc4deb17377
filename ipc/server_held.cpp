// Request bytes held undecoded on a device's server: each user's against its share, the
// connections not read while their user holds its share, and the clients whose bytes wait, each
// on the list of what it waits for, so the client thread looks only at those that may go on.
#include "foundation/qivra_build.h"
#include "ipc/server.h"

#include "ipc/device_share.h"

#include <atomic>

namespace {

int32_t key_of(client_type_t type, int index) {
    return (type == CLIENT_TYPE_TIMESYNC ? server_max_clients : 0) + index;
}

bool valid_key(client_type_t type, int index) {
    return (type == CLIENT_TYPE_COMMAND || type == CLIENT_TYPE_TIMESYNC) && index >= 0 && index < server_max_clients;
}

client_type_t type_of(int32_t key) { return key >= server_max_clients ? CLIENT_TYPE_TIMESYNC : CLIENT_TYPE_COMMAND; }
int index_of(int32_t key) { return key % server_max_clients; }

// Doubly linked lists through the clients' entries, one set of links per kind of list.
struct wait_links {
    static int32_t &prev(server_held_client_t &c) { return c.wait_prev; }
    static int32_t &next(server_held_client_t &c) { return c.wait_next; }
};
struct pause_links {
    static int32_t &prev(server_held_client_t &c) { return c.pause_prev; }
    static int32_t &next(server_held_client_t &c) { return c.pause_next; }
};

template <typename Links> void list_append(server_held_t &held, server_held_list_t &list, int32_t key) {
    server_held_client_t &c = held.clients[key];
    Links::prev(c) = list.last;
    Links::next(c) = 0;
    if (list.last != 0) {
        Links::next(held.clients[list.last - 1]) = key + 1;
    } else {
        list.first = key + 1;
    }
    list.last = key + 1;
}

template <typename Links> void list_remove(server_held_t &held, server_held_list_t &list, int32_t key) {
    server_held_client_t &c = held.clients[key];
    const int32_t prev = Links::prev(c), next = Links::next(c);
    if (prev != 0) {
        Links::next(held.clients[prev - 1]) = next;
    } else {
        list.first = next;
    }
    if (next != 0) {
        Links::prev(held.clients[next - 1]) = prev;
    } else {
        list.last = prev;
    }
    Links::prev(c) = 0;
    Links::next(c) = 0;
}

bool shared_user(const server_t *server, uint32_t uid) { return uid != 0 && uid != server->trusted_uid; }

server_held_user_t *find_user(server_held_t &held, uint32_t uid) {
    for (int32_t i = 0; i < held.user_count; ++i)
        if (held.users[i].uid == uid) return &held.users[i];
    return nullptr;
}

// What `uid` holds after `delta` more (negative: fewer) bytes, counted in its record.
uint64_t count_bytes(server_held_t &held, uint32_t uid, int64_t delta) {
    return held.shares != nullptr ? device_share_add(held.shares, uid, DEVICE_SHARE_HELD_BYTES, delta) : 0;
}

// Every user with a waiting client or a paused one has an entry, and there are no more
// of them than clients: a table as long as the clients' never fills.
server_held_user_t &user_entry(server_held_t &held, uint32_t uid) {
    if (server_held_user_t *user = find_user(held, uid)) return *user;
    server_held_user_t &user = held.users[held.user_count++];
    user = {};
    user.uid = uid;
    return user;
}

// Lets a user's entry go once it waits for and pauses nothing.
void release_if_idle(server_held_t &held, server_held_user_t &user) {
    if (user.waiting.first != 0 || user.paused.first != 0) return;
    user = held.users[--held.user_count];
}

// The list a client's wait puts it on (none for its own answers: the answer finds it).
server_held_list_t *wait_list(server_held_t &held, server_held_client_t &c) {
    switch (c.wait) {
    case SERVER_WAIT_USER: {
        server_held_user_t *user = find_user(held, c.uid);
        return user != nullptr ? &user->waiting : nullptr;
    }
    case SERVER_WAIT_POOL: return &held.pool;
    case SERVER_WAIT_READY: return &held.ready;
    default: return nullptr;
    }
}

void end_wait(server_held_t &held, int32_t key) {
    server_held_client_t &c = held.clients[key];
    if (c.wait == SERVER_WAIT_NONE) return;
    if (server_held_list_t *list = wait_list(held, c)) list_remove<wait_links>(held, *list, key);
    const bool user_wait = c.wait == SERVER_WAIT_USER;
    c.wait = SERVER_WAIT_NONE;
    --held.waiting;
    if (user_wait)
        if (server_held_user_t *user = find_user(held, c.uid)) release_if_idle(held, *user);
}

void set_paused(server_t *server, int32_t key, bool paused) {
    transport_server_t *transport = server->channels[type_of(key)].transport;
    if (transport != nullptr) transport_server_pause_reading(transport, index_of(key), paused ? 1 : 0);
    server->held.clients[key].paused = paused;
}

void resume_all(server_t *server, server_held_user_t &user) {
    server_held_t &held = server->held;
    while (user.paused.first != 0) {
        const int32_t key = user.paused.first - 1;
        list_remove<pause_links>(held, user.paused, key);
        set_paused(server, key, false);
    }
}

} // namespace

void server_held_set_share(server_t *server, uint64_t share, device_shares_t *shares) {
    if (server == nullptr) return;
    server->held.share = share;
    server->held.shares = shares;
}

uint64_t server_held_bytes(server_t *server, uint32_t uid) {
    if (server == nullptr || server->held.shares == nullptr) return 0;
    return device_share_get(server->held.shares, uid, DEVICE_SHARE_HELD_BYTES);
}

void server_held_add(server_t *server, client_type_t type, int index, handle_t handle, uint32_t uid, uint64_t bytes) {
    if (server == nullptr || bytes == 0) return;
    server->held_request_bytes += bytes;
    server_held_t &held = server->held;
    sif_mutex_guard lock(held.mutex);
    const uint64_t user_bytes = count_bytes(held, uid, int64_t(bytes));
    if (held.share == 0 || !shared_user(server, uid) || user_bytes < held.share || !valid_key(type, index)) return;
    const int32_t key = key_of(type, index);
    server_held_client_t &c = held.clients[key];
    if (c.paused) return;
    server_held_user_t &user = user_entry(held, uid);
    c.handle = handle;
    c.uid = uid;
    list_append<pause_links>(held, user.paused, key);
    set_paused(server, key, true);
}

void server_held_remove(server_t *server, uint32_t uid, uint64_t bytes) {
    if (server == nullptr || bytes == 0) return;
    server->held_request_bytes -= bytes;
    server_held_t &held = server->held;
    sif_mutex_guard lock(held.mutex);
    const uint64_t user_bytes = count_bytes(held, uid, -int64_t(bytes));
    server_held_user_t *user = find_user(held, uid);
    if (user == nullptr) return;
    // Paused at the share, read again a quarter below it: one answer more must not wake every
    // connection of the user for one read each and pause it again at once.
    if (held.share == 0 || user_bytes <= held.share - held.share / 4) resume_all(server, *user);
    release_if_idle(held, *user);
}

void server_held_wait(server_t *server, client_type_t type, int index, handle_t handle, uint32_t uid,
                      server_wait_t why) {
    if (server == nullptr || !valid_key(type, index) || why == SERVER_WAIT_NONE) return;
    server_held_t &held = server->held;
    sif_mutex_guard lock(held.mutex);
    const int32_t key = key_of(type, index);
    end_wait(held, key);
    server_held_client_t &c = held.clients[key];
    c.handle = handle;
    c.uid = uid;
    c.wait = why;
    ++held.waiting;
    server_held_list_t *list = why == SERVER_WAIT_USER ? &user_entry(held, uid).waiting : wait_list(held, c);
    if (list != nullptr) list_append<wait_links>(held, *list, key);
}

void server_held_answered(server_t *server, client_type_t type, int index) {
    if (server == nullptr || !valid_key(type, index)) return;
    server_held_t &held = server->held;
    sif_mutex_guard lock(held.mutex);
    const int32_t key = key_of(type, index);
    server_held_client_t &c = held.clients[key];
    if (c.wait != SERVER_WAIT_OWN) return;
    c.wait = SERVER_WAIT_READY;
    list_append<wait_links>(held, held.ready, key);
}

int server_held_take_ready(server_t *server, int pool_room, bool (*user_may_go)(void *user_data, uint32_t uid),
                           void *user_data, server_held_ready_t *out, int max) {
    if (server == nullptr) return 0;
    server_held_t &held = server->held;
    sif_mutex_guard lock(held.mutex);
    int taken = 0;
    auto take_from = [&](server_held_list_t &list) {
        const int32_t key = list.first - 1;
        out[taken++] = {type_of(key), index_of(key), held.clients[key].handle, held.clients[key].uid};
        end_wait(held, key);
    };
    while (taken < max && held.ready.first != 0) take_from(held.ready);
    // Users are few: each is asked once; taking its waiters may let its entry go, so the walk
    // goes from the end, where a released entry's place is filled from.
    for (int32_t i = held.user_count - 1; i >= 0 && taken < max; --i) {
        if (i >= held.user_count || held.users[i].waiting.first == 0) continue;
        if (user_may_go != nullptr && !user_may_go(user_data, held.users[i].uid)) continue;
        const uint32_t uid = held.users[i].uid;
        while (taken < max) {
            server_held_user_t *user = find_user(held, uid);
            if (user == nullptr || user->waiting.first == 0) break;
            take_from(user->waiting);
        }
    }
    for (; pool_room > 0 && taken < max && held.pool.first != 0; --pool_room) take_from(held.pool);
    std::atomic_ref(held.visits).fetch_add(uint64_t(taken), std::memory_order_relaxed);
    return taken;
}

bool server_held_any_waiting(server_t *server) {
    if (server == nullptr) return false;
    sif_mutex_guard lock(server->held.mutex);
    return server->held.waiting > 0;
}

void server_held_forget(server_t *server, client_type_t type, int index) {
    if (server == nullptr || !valid_key(type, index)) return;
    server_held_t &held = server->held;
    sif_mutex_guard lock(held.mutex);
    const int32_t key = key_of(type, index);
    end_wait(held, key);
    server_held_client_t &c = held.clients[key];
    if (c.paused) {
        // The transport slot is given back already; only the list remembers it.
        c.paused = false;
        if (server_held_user_t *user = find_user(held, c.uid)) {
            list_remove<pause_links>(held, user->paused, key);
            release_if_idle(held, *user);
        }
    }
    c = {};
}
