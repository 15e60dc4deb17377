// One record per user of a device: its turn among the users with requests waiting, and what it
// holds on the device (requests in flight, request bytes held undecoded, bytes its lagging
// subscribers keep). Every queue of the device asks the user's record before it serves it or
// keeps more for it, so a user's place and weight are the same whatever number of connections it
// opens. Stored values are not counted here: the settings store keeps one pending write per
// setting of a device whoever sets it, so no user can make more of them wait.
//
// Turns: a user whose requests wait stands in the turn order, lowest stamp first. Each time one
// of its requests is taken it goes to the back (a new stamp, the latest given) and the stamp it
// had then becomes the one served last. A user that joins (its first request waiting) takes the
// place right after the one served last, ahead of the users moved back since, unless it was
// itself moved back later than that: then it takes the place it was moved back to. So a user
// that was not served lately waits for the request in hand only, however many requests another
// user keeps queued back to back (joining at the back, it would wait for one more of theirs),
// and a user that asks again as soon as it is answered still goes behind those moved back
// before it, so asking again at once never puts it first. Where a user was moved back is
// remembered for the last `device_share_capacity` users served, after its record is gone; a user
// forgotten stands as a newcomer does. Stamps given at the back are even, so the place right
// after the one served last is an odd stamp nobody moved back holds; users at the same stamp go
// in the order they joined. A user all of whose waiting requests may not run yet, or whose
// request left unserved, keeps its place. Between one user's connections the requests' queue
// keeps its own order (`ipc/device_turns.h`).
//
// A record lives while it holds anything (a request in turn, a byte, a subscriber) and goes
// when it holds nothing, so the table holds no more users than hold something on the device.
//
// Thread context: every function takes the table's mutex (given at init, the owner's, which
// outlives the table) for its own span only and calls nothing under it: the mutex is a leaf lock,
// taken under the device's turns mutex or a client's slot, never the other way round.
#ifndef QIVRA_IPC_DEVICE_SHARE_H
#define QIVRA_IPC_DEVICE_SHARE_H

#include "foundation/qivra_build.h"

#include <cstdint>

#include "foundation/sif/sif.h"
#include "ipc/server.h"

// Every client of each kind could be of a user of its own.
constexpr int device_share_capacity = client_type_count * server_max_clients;

// The most users a turn order names: no more than this many requests wait in a device's turns.
constexpr int device_share_turn_users = 256;

// What a user holds on a device, each counted in its own unit.
enum device_share_measure_t {
    DEVICE_SHARE_HELD_BYTES,          // request bytes waiting undecoded in its clients' accumulators
    DEVICE_SHARE_LAGGING_BYTES,       // bytes kept for its subscribers whose sockets are full
    DEVICE_SHARE_LAGGING_SUBSCRIBERS, // its subscribers with bytes kept
    DEVICE_SHARE_REQUESTS_IN_FLIGHT,  // requests taken from its clients' bytes and not answered yet
    DEVICE_SHARE_MEASURE_COUNT
};

struct device_share_t {
    uint32_t uid;
    uint32_t requests; // its requests in turn (taken from the ring, not yet run)
    uint64_t turn;     // its place in the turns; the lowest goes first
    uint64_t joined;   // when it last joined the turns: orders users at the same place
    uint64_t held[DEVICE_SHARE_MEASURE_COUNT];
};

// Where a user was last moved back to, kept beyond its record.
struct device_share_stamp_t {
    uint32_t uid;
    uint64_t turn;
};

struct device_shares_t {
    sif_mutex *mutex; // the owner's; guards what follows
    uint64_t clock;   // the latest stamp given at the back (even)
    uint64_t served;  // the stamp of the user served last, when its request was taken
    uint64_t joins;   // users that joined the turns so far
    int32_t count;    // records in use, at the front of `shares`
    int32_t stamp_count; // entries in use, at the front of `stamps`
    device_share_t shares[device_share_capacity];
    device_share_stamp_t stamps[device_share_capacity];
};

// An empty table guarded by `mutex` (not null).
void device_shares_init(device_shares_t *shares, sif_mutex *mutex);

// ---- turns ----
// A request of `uid` joined the turns; a user that had none joins right after the one served
// last, or where it was moved back to when that is later. False (the user has no record and so
// no place) only when the table is full.
bool device_share_request_added(device_shares_t *shares, uint32_t uid);
// A request of `uid` was taken to run: the user goes to the back of the turns.
void device_share_request_taken(device_shares_t *shares, uint32_t uid);
// A request of `uid` left the turns without being served (dropped, the queue emptied): the user
// keeps its place.
void device_share_request_removed(device_shares_t *shares, uint32_t uid);
// The users with requests in turn, first to be served first (at most `capacity`, and at most
// `device_share_turn_users`); how many.
int device_share_turn_order(device_shares_t *shares, uint32_t *uids, int capacity);
uint32_t device_share_requests(device_shares_t *shares, uint32_t uid);

// ---- what a user holds ----
// Adds `delta` (negative: lets go) to what `uid` holds of `measure`; a count never goes below
// zero. What it holds of that measure afterwards; false in `*recorded` (when given) when a
// growth found the table full and nothing was counted.
uint64_t device_share_add(device_shares_t *shares, uint32_t uid, device_share_measure_t measure, int64_t delta,
                          bool *recorded = nullptr);
uint64_t device_share_get(device_shares_t *shares, uint32_t uid, device_share_measure_t measure);
// The user holding the most of `measure` beyond `share`, and how much it holds; false when none
// holds more than `share`. `skip_uid` (a trusted user, or none) is never named.
bool device_share_most_over(device_shares_t *shares, device_share_measure_t measure, uint64_t share, uint32_t skip_uid,
                            uint32_t *uid, uint64_t *amount);
// Users with a record (tests, statistics).
int device_share_users(device_shares_t *shares);
// A copy of the record of `uid`; false when it has none.
bool device_share_read(device_shares_t *shares, uint32_t uid, device_share_t *out);

#endif
