// The requests a device's command thread has taken from its rings and not yet run (clock exchanges
// among them, each a request like any other), served in turns between their clients: each client's requests in the order they came, the clients one after
// the other, so that how many requests one client keeps queued never decides how long another
// waits.
//
// Turns go between users first, then between one user's connections: the users stand in the turn
// order their records keep (`ipc/device_share.h`), and each user's clients with requests queued
// in an order of their own here. A client joins at the back of its user's clients, and goes to
// the back again each time one of its requests is taken. The next request is the oldest of the
// first client, of the first user, whose oldest request may run now; a client whose oldest request
// may not run (set aside for a while) keeps its place and its later requests wait behind it, so
// once it may run it goes ahead of every client served meanwhile. A user opening more connections
// thus gets no more turns: its connections share its one.
//
// No lock: the owner guards the queue (a device, with its own mutex). The queue owns nothing; the
// messages stay the owner's.
#ifndef QIVRA_IPC_DEVICE_TURNS_H
#define QIVRA_IPC_DEVICE_TURNS_H

#include "foundation/qivra_build.h"

#include <cstdint>

#include "ipc/circular_buffer.h"
#include "ipc/device_share.h"

// Room for every message a device can hand its command thread (its pool's and its bulky places').
constexpr int device_turns_capacity = 256;
static_assert(device_turns_capacity <= device_share_turn_users, "every user with a request queued has its turn");

// A client is its handle on its channel: a timesync client's handle may equal a command client's.
struct device_turn_client_t {
    handle_t handle;
    bool timesync;
    uint32_t uid;
    int16_t first; // the places of its oldest and newest request
    int16_t last;
};

struct device_turns_t {
    device_shares_t *shares; // the users' records, where their turns are kept
    client_message_t requests[device_turns_capacity]; // by place
    int16_t next[device_turns_capacity]; // the place of the client's next request, or of the next free place; -1: none
    int16_t free_place;                  // -1: full
    int16_t count;                       // requests queued
    int16_t client_count;
    device_turn_client_t clients[device_turns_capacity]; // in turn order
};

// Whether `request` (the oldest of its client) may run now; `user` is the caller's.
using device_turns_may_run_t = bool (*)(const client_message_t &request, void *user);

// An empty queue whose users' turns are kept in `shares` (the owner's, which outlives it).
void device_turns_init(device_turns_t *turns, device_shares_t *shares);
// Queues `request` behind the earlier ones of its client (of the user `request.uid`); false
// (nothing queued) when full.
bool device_turns_add(device_turns_t *turns, const client_message_t &request);
// The request whose turn it is (it stays queued until taken); false when none may run now.
bool device_turns_next(const device_turns_t *turns, device_turns_may_run_t may_run, void *user, client_message_t *out);
// Takes the oldest request of the client of `of` (its handle on its channel) and sends that client
// to the back of its user's clients, and its user to the back of the users; false when it has none
// queued.
bool device_turns_take(device_turns_t *turns, const client_message_t &of, client_message_t *out);
int device_turns_count(const device_turns_t *turns);
// The oldest request of each client with requests queued, in turn order (at most `capacity`);
// how many.
int device_turns_clients(const device_turns_t *turns, client_message_t *out, int capacity);
// Takes the oldest requests of the client of `of` out of the turns into `out` (at most
// `capacity`), in their order; how many. A client left with none leaves the turns; its user keeps
// its place.
int device_turns_take_client(device_turns_t *turns, const client_message_t &of, client_message_t *out, int capacity);
// Empties the queue into `out` (room for `capacity`, at least the count), each client's requests
// in their order; how many were written.
int device_turns_take_all(device_turns_t *turns, client_message_t *out, int capacity);

#endif
