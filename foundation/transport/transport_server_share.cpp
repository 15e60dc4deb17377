// Transport server: the share of the slots and descriptors each user may hold.
#include "foundation/qivra_build.h"

#include "foundation/transport/transport_internal.h"
#include "foundation/transport/transport_server_internal.h"

namespace {

// Root and the configured trusted uid pass every share and budget check, and share_charge never
// counts them in the budget.
bool trusted(const transport_server_t *server, uint32_t uid) { return uid == 0 || uid == server->trusted_uid; }

int slots_of(const transport_server_t *server, uint32_t uid) {
    // Counts occupied slots whose handshake record carries `uid`, including those still in their
    // handshake; a freed slot is skipped through in_use even if its old uid is still stored.
    int held = 0;
    for (int i = 0; i < server->capacity; ++i)
        held += server->base.sockets[i].in_use && server->handshakes[i].uid == uid;
    return held;
}

// The budget's entry of `uid`, or a free one for it (null when the table is full).
auto *budget_entry(transport_uid_budget_t *budget, uint32_t uid, bool take_free) {
    decltype(&budget->users[0]) free_entry = nullptr;
    for (auto &entry : budget->users) {
        if (entry.held > 0 && entry.uid == uid) return &entry;
        // An entry is free when its held count is zero, so a uid only matches while it holds
        // something; the first free entry is remembered in case `uid` has none.
        if (entry.held == 0 && free_entry == nullptr) free_entry = &entry;
    }
    if (!take_free || free_entry == nullptr) return decltype(free_entry){nullptr};
    // Claiming sets only the uid; held stays zero until share_charge raises it, so a claim that is
    // never charged leaves the entry free.
    free_entry->uid = uid;
    return free_entry;
}

} // namespace

namespace transport_internal {

bool share_admits(transport_server_t *server, uint32_t uid) {
    if (trusted(server, uid)) return true;
    // A share of zero turns the per-user slot limit off; with a share of 2 and two slots already
    // held by `uid`, a third connection is refused.
    if (server->uid_share > 0 && slots_of(server, uid) >= server->uid_share) {
        ++server->refusals.over_share;
        server->refusals.last_uid = uid;
        return false;
    }
    if (server->budget != nullptr) {
        const auto *entry = budget_entry(server->budget, uid, false);
        const uint32_t held = entry != nullptr ? entry->held : 0;
        // Refused when the user is at the limit (say limit 3, held 3) or has no entry and the
        // table has no free one.
        if (held >= server->budget->limit || (entry == nullptr && budget_entry(server->budget, uid, true) == nullptr)) {
            ++server->refusals.over_budget;
            server->refusals.last_uid = uid;
            return false;
        }
    }
    return true;
}

void share_charge(transport_server_t *server, int client) {
    transport_handshake_slot_t &h = server->handshakes[client];
    if (server->budget == nullptr || trusted(server, h.uid)) return;
    auto *entry = budget_entry(server->budget, h.uid, true);
    if (entry == nullptr) return; // share_admits found room a moment ago; nothing in between took it
    ++entry->held;
    // Marks the slot as counted, so share_credit gives back only what was charged, even if the
    // budget or trusted uid changes later.
    h.budgeted = 1;
}

void share_credit(transport_server_t *server, int client) {
    transport_handshake_slot_t &h = server->handshakes[client];
    if (!h.budgeted || server->budget == nullptr) return;
    h.budgeted = 0;
    if (auto *entry = budget_entry(server->budget, h.uid, false); entry != nullptr) --entry->held;
}

void count_refusal(transport_server_t *server, bool no_descriptor) {
    ++(no_descriptor ? server->refusals.no_descriptor : server->refusals.no_slot);
}

} // namespace transport_internal

extern "C" transport_error_t transport_server_share_by_uid(transport_server_t *server, int per_uid,
                                                           uint32_t trusted_uid, transport_uid_budget_t *budget) {
    if (server == nullptr || per_uid < 0) return TRANSPORT_ERROR_INVALID_PARAMETER;
    // The budget table is kept by pointer and used in place; null turns budget checks off.
    server->uid_share = per_uid;
    server->trusted_uid = trusted_uid;
    server->budget = budget;
    return TRANSPORT_ERROR_NO_ERROR;
}

extern "C" transport_error_t transport_server_get_refusals(const transport_server_t *server,
                                                           transport_refusals_t *out) {
    if (server == nullptr || out == nullptr) return TRANSPORT_ERROR_INVALID_PARAMETER;
    *out = server->refusals;
    return TRANSPORT_ERROR_NO_ERROR;
}
