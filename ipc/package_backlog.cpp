// Packages kept once for every subscriber that lags behind them.
#include "ipc/package_backlog.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// References one write gathers from a backlog; a socket with room for more is written again.
constexpr int write_pieces = 64;

// Finds the nth waiting package, 0 being the oldest, in the ring; it needs a non-zero capacity, so
// it is used only while packages wait or after grow.
shared_package_t *&at(package_backlog_t &backlog, uint32_t nth) {
    return backlog.packages[(backlog.first + nth) % backlog.capacity];
}

// Lets go of the `sent` bytes written from the front.
void consume(package_backlog_t &backlog, const zozo_custom_alloc_t &allocator, size_t sent) {
    // `sent` is at most what the write offered, itself part of `bytes`, so the total can drop by
    // all of it at once.
    backlog.bytes -= sent;
    while (sent > 0 && backlog.count > 0) {
        shared_package_t *front = at(backlog, 0);
        const size_t rest = front->size - backlog.written;
        // A partial write of the front only moves `written`: a front of 100 bytes with 30 written
        // and `sent` 50 has `rest` 70, so `written` becomes 80.
        if (sent < rest) {
            backlog.written += unsigned(sent);
            return;
        }
        // The front is fully written and released, and the next package starts from byte 0; with
        // `sent` 90 and `rest` 70, the next package gets the other 20.
        sent -= rest;
        shared_package_release(front, allocator);
        backlog.first = (backlog.first + 1) % backlog.capacity;
        --backlog.count;
        backlog.written = 0;
    }
}

bool grow(package_backlog_t &backlog, const zozo_custom_alloc_t &allocator, uint32_t needed) {
    if (needed <= backlog.capacity) return true;
    // At least doubles and never goes below 16: an empty ring needing 1 gets 16, and a full ring
    // of 16 needing 17 gets 32.
    const uint32_t capacity = std::max<uint32_t>({needed, 2 * backlog.capacity, 16});
    auto **packages = static_cast<shared_package_t **>(allocator.alloc(allocator.user, capacity * sizeof(void *)));
    if (packages == nullptr) return false;
    // Copies oldest first from index 0, which unwraps the ring, so `first` becomes 0.
    for (uint32_t i = 0; i < backlog.count; ++i) packages[i] = at(backlog, i);
    if (backlog.packages != nullptr) allocator.free(allocator.user, backlog.packages);
    backlog.packages = packages;
    backlog.capacity = capacity;
    backlog.first = 0;
    return true;
}

} // namespace

shared_package_t *shared_package_make(const zozo_custom_alloc_t &allocator, const void *bytes, unsigned size) {
    void *block = allocator.alloc(allocator.user, sizeof(shared_package_t) + size);
    if (block == nullptr) return nullptr;
    // The header and bytes share one block, and the bytes follow the header where
    // shared_package_bytes looks; the count starts at 1 for the caller.
    auto *package = new (block) shared_package_t{1, size};
    if (size > 0) std::memcpy(package + 1, bytes, size);
    return package;
}

void shared_package_release(shared_package_t *package, const zozo_custom_alloc_t &allocator) {
    if (package != nullptr && --package->references == 0) allocator.free(allocator.user, package);
}

transport_error_t package_backlog_write(package_backlog_t *backlog, const zozo_custom_alloc_t &allocator,
                                        transport_server_t *transport, int client, const transport_piece_t *pieces,
                                        int count, size_t *taken) {
    *taken = 0;
    if (transport == nullptr) return TRANSPORT_ERROR_CONNECTION_FAILED;
    // What waits goes first, so that new pieces never overtake older packages on the socket.
    while (backlog->count > 0) {
        transport_piece_t waiting[write_pieces];
        const int gathered = int(std::min<uint32_t>(backlog->count, write_pieces));
        size_t offered = 0;
        for (int i = 0; i < gathered; ++i) {
            const shared_package_t *package = at(*backlog, uint32_t(i));
            // Only the first package can already be partly written.
            const unsigned skip = i == 0 ? backlog->written : 0;
            waiting[i] = {shared_package_bytes(package) + skip, package->size - skip};
            offered += waiting[i].size;
        }
        size_t sent = 0;
        const transport_error_t result = transport_server_send_pieces_some(transport, waiting, gathered, client, &sent);
        if (result != TRANSPORT_ERROR_NO_ERROR) return result;
        consume(*backlog, allocator, sent);
        // The socket took less than it was offered, so it is full; the new pieces are left unsent
        // and `*taken` stays 0.
        if (sent < offered) return TRANSPORT_ERROR_NO_ERROR;
    }
    // Everything was written, so the ring's memory goes as well.
    package_backlog_free(backlog, allocator);
    if (count == 0) return TRANSPORT_ERROR_NO_ERROR;
    return transport_server_send_pieces_some(transport, pieces, count, client, taken);
}

bool package_backlog_keep(package_backlog_t *backlog, const zozo_custom_alloc_t &allocator,
                          const transport_piece_t *pieces, shared_package_t **shared, int count, size_t taken) {
    size_t skip = taken;
    for (int i = 0; i < count; ++i) {
        const unsigned size = pieces[i].size;
        // Pieces wholly inside `taken` are skipped. With pieces of 40 and 60 bytes and `taken` 50,
        // the first is skipped and the second is kept from byte 10, adding 50 to `bytes`.
        if (skip >= size) {
            skip -= size;
            continue;
        }
        // The block is made only for the first subscriber that lags; later subscribers reuse
        // `shared[i]`.
        if (shared[i] == nullptr) shared[i] = shared_package_make(allocator, pieces[i].data, size);
        if (shared[i] == nullptr || !grow(*backlog, allocator, backlog->count + 1)) return false;
        // Only a backlog that was empty is written new pieces, so only its first can be cut.
        if (backlog->count == 0) backlog->written = unsigned(skip);
        // Each backlog holds its own reference, which consume or package_backlog_free releases.
        ++shared[i]->references;
        at(*backlog, backlog->count++) = shared[i];
        backlog->bytes += size - skip;
        skip = 0;
    }
    return true;
}

void package_backlog_free(package_backlog_t *backlog, const zozo_custom_alloc_t &allocator) {
    // Releases every reference before freeing the ring; the zeroed backlog has capacity 0, so a
    // later grow allocates anew.
    for (uint32_t i = 0; i < backlog->count; ++i) shared_package_release(at(*backlog, i), allocator);
    if (backlog->packages != nullptr) allocator.free(allocator.user, backlog->packages);
    *backlog = package_backlog_t{};
}
