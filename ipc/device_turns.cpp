// Requests in turns between users, then between each user's clients: places linked per client,
// the clients in turn order (each user's among themselves), the users' order in their records.
#include "foundation/qivra_build.h"
#include "ipc/device_turns.h"

#include <algorithm>
#include <span>

namespace {

constexpr int16_t none = -1;

int find_client(const device_turns_t *turns, const client_message_t &of) {
    for (int i = 0; i < turns->client_count; ++i) {
        const device_turn_client_t &client = turns->clients[i];
        if (client.timesync == of.timesync && handle_equal(client.handle, of.handle)) return i;
    }
    return none;
}

// Clears the places and the clients; the users' records are the caller's to settle.
void reset(device_turns_t *turns) {
    turns->count = 0;
    turns->client_count = 0;
    for (int place = 0; place < device_turns_capacity; ++place)
        turns->next[place] = int16_t(place + 1 < device_turns_capacity ? place + 1 : none);
    turns->free_place = 0;
}

// The first client of `uid` (any user when `all`) in turn order whose oldest request may run.
bool first_runnable(const device_turns_t *turns, uint32_t uid, bool all, device_turns_may_run_t may_run, void *user,
                    client_message_t *out) {
    for (int i = 0; i < turns->client_count; ++i) {
        if (!all && turns->clients[i].uid != uid) continue;
        const client_message_t &oldest = turns->requests[turns->clients[i].first];
        if (may_run(oldest, user)) {
            *out = oldest;
            return true;
        }
    }
    return false;
}

// Takes the oldest request of `client` off its list and frees its place.
client_message_t pop_oldest(device_turns_t *turns, device_turn_client_t &client) {
    const int16_t place = client.first;
    client.first = turns->next[place];
    turns->next[place] = turns->free_place;
    turns->free_place = place;
    --turns->count;
    return turns->requests[place];
}

// The client at `at` leaves the turn order; those behind it move up.
void leave_order(device_turns_t *turns, int at) {
    device_turn_client_t *begin = turns->clients + at;
    std::rotate(begin, begin + 1, turns->clients + turns->client_count);
    --turns->client_count;
}

} // namespace

void device_turns_init(device_turns_t *turns, device_shares_t *shares) {
    turns->shares = shares;
    reset(turns);
}

bool device_turns_add(device_turns_t *turns, const client_message_t &request) {
    const int16_t place = turns->free_place;
    if (place == none) return false;
    turns->free_place = turns->next[place];
    turns->requests[place] = request;
    turns->next[place] = none;
    ++turns->count;
    const int at = find_client(turns, request);
    device_share_request_added(turns->shares, request.uid);
    if (at == none) {
        // Every queued request has a place, so there is room for its client too.
        turns->clients[turns->client_count++] = {request.handle, request.timesync, request.uid, place, place};
    } else {
        device_turn_client_t &client = turns->clients[at];
        turns->next[client.last] = place;
        client.last = place;
    }
    return true;
}

bool device_turns_next(const device_turns_t *turns, device_turns_may_run_t may_run, void *user, client_message_t *out) {
    if (turns->count == 0) return false;
    uint32_t users[device_share_turn_users];
    const int user_count = device_share_turn_order(turns->shares, users, device_share_turn_users);
    for (const uint32_t uid : std::span(users, size_t(user_count)))
        if (first_runnable(turns, uid, false, may_run, user, out)) return true;
    // A user the records had no room for still has its requests run, after the others.
    return first_runnable(turns, 0, true, may_run, user, out);
}

bool device_turns_take(device_turns_t *turns, const client_message_t &of, client_message_t *out) {
    const int at = find_client(turns, of);
    if (at == none) return false;
    device_turn_client_t client = turns->clients[at];
    *out = pop_oldest(turns, client);
    device_share_request_taken(turns->shares, client.uid);
    // The client leaves its place in the order; with requests left it stands at the back.
    leave_order(turns, at);
    if (client.first != none) turns->clients[turns->client_count++] = client;
    return true;
}

int device_turns_count(const device_turns_t *turns) { return turns->count; }

int device_turns_clients(const device_turns_t *turns, client_message_t *out, int capacity) {
    const int count = std::min<int>(turns->client_count, capacity);
    for (int i = 0; i < count; ++i) out[i] = turns->requests[turns->clients[i].first];
    return count;
}

int device_turns_take_client(device_turns_t *turns, const client_message_t &of, client_message_t *out, int capacity) {
    const int at = find_client(turns, of);
    if (at == none) return 0;
    device_turn_client_t &client = turns->clients[at];
    int taken = 0;
    while (client.first != none && taken < capacity) {
        out[taken++] = pop_oldest(turns, client);
        device_share_request_removed(turns->shares, client.uid);
    }
    if (client.first == none) leave_order(turns, at);
    return taken;
}

int device_turns_take_all(device_turns_t *turns, client_message_t *out, int capacity) {
    int written = 0;
    for (int i = 0; i < turns->client_count; ++i)
        for (int16_t place = turns->clients[i].first; place != none && written < capacity; place = turns->next[place])
            out[written++] = turns->requests[place];
    for (int i = 0; i < turns->client_count; ++i)
        for (int16_t place = turns->clients[i].first; place != none; place = turns->next[place])
            device_share_request_removed(turns->shares, turns->clients[i].uid);
    reset(turns);
    return written;
}
