// Users' records of a device: a compact table, records in use at its front.
#include "foundation/qivra_build.h"
#include "ipc/device_share.h"

#include <algorithm>
#include <span>

namespace {

// The records in use are the first `count` entries of `shares`; entries past that index are left
// from released records and are never read through this span.
std::span<device_share_t> in_use(device_shares_t *shares) { return {shares->shares, size_t(shares->count)}; }

// A linear scan of the records in use. A uid has at most one record, because find_or_add appends
// only after this finds none. Returns null when the uid has no record.
device_share_t *find(device_shares_t *shares, uint32_t uid) {
    for (device_share_t &share : in_use(shares))
        if (share.uid == uid) return &share;
    return nullptr;
}

// Returns the existing record, or else appends one at index `count`. Null comes only when every
// one of device_share_capacity slots is taken, so callers read null as a full table.
device_share_t *find_or_add(device_shares_t *shares, uint32_t uid) {
    if (device_share_t *share = find(shares, uid)) return share;
    if (shares->count == device_share_capacity) return nullptr;
    device_share_t &share = shares->shares[shares->count++];
    // Clears requests, turn, joined and every held amount that a released record left behind in
    // this slot.
    share = {};
    share.uid = uid;
    return &share;
}

// A record that holds nothing goes: the last one fills its place.
void release_if_empty(device_shares_t *shares, device_share_t *share) {
    // A record stays while it has a request in turn or any nonzero held measure. Removal copies
    // the last record over this one, so after this call `share` may point at another user or at a
    // slot past `count`. When the record is already the last one, it copies onto itself and the
    // drop in count removes it.
    if (share->requests != 0) return;
    for (uint64_t amount : share->held)
        if (amount != 0) return;
    *share = shares->shares[--shares->count];
}

std::span<device_share_stamp_t> stamps_in_use(device_shares_t *shares) {
    return {shares->stamps, size_t(shares->stamp_count)};
}

// Where `uid` was last moved back to; 0 when not remembered.
uint64_t moved_back_to(device_shares_t *shares, uint32_t uid) {
    // There is one stamp per uid, because remember_moved_back overwrites a matching entry. A
    // result of 0 never beats `served | 1`, which is at least 1, so a forgotten user joins as a
    // newcomer would.
    for (const device_share_stamp_t &stamp : stamps_in_use(shares))
        if (stamp.uid == uid) return stamp.turn;
    return 0;
}

// Remembers where `uid` was moved back to; when full, the oldest stamp (the lowest: stamps only
// grow) is forgotten.
void remember_moved_back(device_shares_t *shares, uint32_t uid, uint64_t turn) {
    // A matching uid ends the loop, so it wins over any oldest entry picked before it. When the
    // stamp table is not full and no uid matches, `slot` stays null and a new entry is appended.
    // Example: the table is full with turns 4, 2, 6 and no match, so the entry with 2 is
    // overwritten.
    device_share_stamp_t *slot = nullptr;
    for (device_share_stamp_t &stamp : stamps_in_use(shares)) {
        if (stamp.uid == uid) {
            slot = &stamp;
            break;
        }
        if (shares->stamp_count == device_share_capacity && (slot == nullptr || stamp.turn < slot->turn)) slot = &stamp;
    }
    if (slot == nullptr) slot = &shares->stamps[shares->stamp_count++];
    *slot = {uid, turn};
}

// Rejects negative values and DEVICE_SHARE_MEASURE_COUNT or above before they can index `held`.
bool valid(device_share_measure_t measure) { return measure >= 0 && measure < DEVICE_SHARE_MEASURE_COUNT; }

} // namespace

// The arrays are left as they are; with both counts at 0, none of their entries is read.
void device_shares_init(device_shares_t *shares, sif_mutex *mutex) {
    shares->mutex = mutex;
    shares->clock = 0;
    shares->served = 0;
    shares->joins = 0;
    shares->count = 0;
    shares->stamp_count = 0;
}

bool device_share_request_added(device_shares_t *shares, uint32_t uid) {
    sif_mutex_guard lock(shares->mutex);
    device_share_t *share = find_or_add(shares, uid);
    if (share == nullptr) return false;
    // Only the first waiting request places the user. Later requests added while it already waits
    // keep its turn and join order.
    if (share->requests++ == 0) {
        // Odd: right after the one served last, before any stamp given at the back since.
        share->turn = std::max(shares->served | 1, moved_back_to(shares, uid));
        // `joins` only counts up, so users that joined later sort after earlier ones at the same
        // turn.
        share->joined = ++shares->joins;
    }
    return true;
}

void device_share_request_taken(device_shares_t *shares, uint32_t uid) {
    sif_mutex_guard lock(shares->mutex);
    device_share_t *share = find(shares, uid);
    // A user with no record, or with no request in turn, is left untouched.
    if (share == nullptr || share->requests == 0) return;
    --share->requests;
    // Never back: a user set aside and served after later ones leaves the place as it was.
    shares->served = std::max(shares->served, share->turn);
    // Adding 2 keeps the clock even and above every stamp given before; the first request taken
    // gets stamp 2.
    shares->clock += 2;
    share->turn = shares->clock;
    // The stamp outlives the record, so a user whose record is released and that joins again can
    // get this place back.
    remember_moved_back(shares, uid, share->turn);
    release_if_empty(shares, share);
}

// Unlike device_share_request_taken, this leaves the turn, `served` and the clock unchanged, so
// the user keeps its place.
void device_share_request_removed(device_shares_t *shares, uint32_t uid) {
    sif_mutex_guard lock(shares->mutex);
    device_share_t *share = find(shares, uid);
    if (share == nullptr || share->requests == 0) return;
    --share->requests;
    release_if_empty(shares, share);
}

int device_share_turn_order(device_shares_t *shares, uint32_t *uids, int capacity) {
    // (turn, joined, uid) of the users in turn, sorted; a handful of users in practice.
    struct waiting_t {
        uint64_t turn;
        uint64_t joined;
        uint32_t uid;
    };
    // Users beyond device_share_turn_users with requests are not listed.
    waiting_t waiting[device_share_turn_users];
    int count = 0;
    {
        // The lock is held only while copying. Sorting and writing `uids` happen outside it, so
        // the result is a snapshot.
        sif_mutex_guard lock(shares->mutex);
        for (const device_share_t &share : in_use(shares))
            if (share.requests != 0 && count < device_share_turn_users)
                waiting[count++] = {share.turn, share.joined, share.uid};
    }
    // Orders by turn first. Ties go by `joined`, so users at the same odd turn come out in the
    // order they joined.
    std::sort(waiting, waiting + count, [](const waiting_t &a, const waiting_t &b) {
        return a.turn != b.turn ? a.turn < b.turn : a.joined < b.joined;
    });
    // Only the first `capacity` users of the sorted order are written; the rest are dropped.
    const int written = std::min(count, capacity);
    for (int i = 0; i < written; ++i) uids[i] = waiting[i].uid;
    return written;
}

uint32_t device_share_requests(device_shares_t *shares, uint32_t uid) {
    sif_mutex_guard lock(shares->mutex);
    const device_share_t *share = find(shares, uid);
    return share != nullptr ? share->requests : 0;
}

uint64_t device_share_add(device_shares_t *shares, uint32_t uid, device_share_measure_t measure, int64_t delta,
                          bool *recorded) {
    // Set first so that an invalid measure, or a shrink of a user with no record, reports that it
    // was recorded.
    if (recorded != nullptr) *recorded = true;
    if (!valid(measure)) return 0;
    sif_mutex_guard lock(shares->mutex);
    // A zero or negative delta never creates a record: for a user with no record it returns 0 with
    // `*recorded` left true.
    device_share_t *share = delta > 0 ? find_or_add(shares, uid) : find(shares, uid);
    if (share == nullptr) {
        if (recorded != nullptr) *recorded = delta <= 0;
        return 0;
    }
    uint64_t &amount = share->held[measure];
    if (delta >= 0) {
        amount += uint64_t(delta);
    } else {
        // Example: delta -5 gives less = 5; an amount of 8 becomes 3, and an amount of 3 becomes
        // 0.
        const uint64_t less = uint64_t(0) - uint64_t(delta); // defined for the most negative too
        amount = less < amount ? amount - less : 0;
    }
    // Read before the release, because the release may overwrite this slot with the last record.
    const uint64_t now = amount;
    release_if_empty(shares, share);
    return now;
}

uint64_t device_share_get(device_shares_t *shares, uint32_t uid, device_share_measure_t measure) {
    if (!valid(measure)) return 0;
    sif_mutex_guard lock(shares->mutex);
    const device_share_t *share = find(shares, uid);
    return share != nullptr ? share->held[measure] : 0;
}

bool device_share_most_over(device_shares_t *shares, device_share_measure_t measure, uint64_t share, uint32_t skip_uid,
                            uint32_t *uid, uint64_t *amount) {
    if (!valid(measure)) return false;
    sif_mutex_guard lock(shares->mutex);
    const device_share_t *most = nullptr;
    // Picks the entry strictly above both `share` and the best so far. On equal amounts, the
    // record found first is kept.
    for (const device_share_t &entry : in_use(shares))
        if (entry.uid != skip_uid && entry.held[measure] > share &&
            (most == nullptr || entry.held[measure] > most->held[measure]))
            most = &entry;
    if (most == nullptr) return false;
    if (uid != nullptr) *uid = most->uid;
    if (amount != nullptr) *amount = most->held[measure];
    return true;
}

int device_share_users(device_shares_t *shares) {
    sif_mutex_guard lock(shares->mutex);
    return shares->count;
}

bool device_share_read(device_shares_t *shares, uint32_t uid, device_share_t *out) {
    sif_mutex_guard lock(shares->mutex);
    const device_share_t *share = find(shares, uid);
    if (share == nullptr) return false;
    *out = *share;
    return true;
}
