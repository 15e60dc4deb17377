// Bytes kept for a client whose socket did not take them: written first when it has room.
#include "ipc/send_backlog.h"

#include <algorithm>
#include <cstring>

// A null block gives an all-zero backlog with no capacity; otherwise the whole block waits, with
// begin 0 and both end and capacity equal to size.
send_backlog_t send_backlog_of_block(uint8_t *block, size_t size) {
    return block != nullptr ? send_backlog_t{block, size, 0, size} : send_backlog_t{};
}

// `*taken` is cleared first, so every early return reports that none of the pieces' bytes went
// out.
transport_error_t send_backlog_write(send_backlog_t *backlog, transport_server_t *transport, int client,
                                     const transport_piece_t *pieces, int count, size_t *taken) {
    *taken = 0;
    if (transport == nullptr) return TRANSPORT_ERROR_CONNECTION_FAILED;
    if (send_backlog_size(*backlog) > 0) {
        const size_t waiting = send_backlog_size(*backlog);
        // A piece carries a 32-bit size, so a backlog larger than UINT32_MAX bytes goes out over
        // several calls, each taking at most that many.
        const transport_piece_t rest{backlog->bytes + backlog->begin, unsigned(std::min<size_t>(waiting, UINT32_MAX))};
        size_t sent = 0;
        const transport_error_t result = transport_server_send_pieces_some(transport, &rest, 1, client, &sent);
        if (result != TRANSPORT_ERROR_NO_ERROR) return result;
        backlog->begin += sent;
        // While any old byte still waits, the pieces are not offered, so the client never gets new
        // bytes ahead of older ones; `*taken` stays 0.
        if (send_backlog_size(*backlog) > 0) return TRANSPORT_ERROR_NO_ERROR;
        // Once drained, begin and end go back to 0, so the next keep appends from the block's
        // start without a memmove.
        backlog->begin = backlog->end = 0;
    }
    if (count == 0) return TRANSPORT_ERROR_NO_ERROR;
    return transport_server_send_pieces_some(transport, pieces, count, client, taken);
}

bool send_backlog_keep(send_backlog_t *backlog, const zozo_custom_alloc_t &allocator, const transport_piece_t *pieces,
                       int count, size_t taken) {
    size_t rest = 0;
    for (int i = 0; i < count; ++i) rest += pieces[i].size;
    // `taken` may be at most the pieces' total; anything above that is clamped, and nothing is
    // kept.
    rest = rest > taken ? rest - taken : 0;
    if (rest == 0) return true;
    const size_t waiting = send_backlog_size(*backlog);
    if (backlog->end + rest > backlog->capacity) {
        if (waiting + rest <= backlog->capacity) {
            // Room enough once what was written makes way.
            std::memmove(backlog->bytes, backlog->bytes + backlog->begin, waiting);
        } else {
            // At least doubling keeps growth cheap. For example, capacity 100, 30 waiting and 80
            // new bytes need 110, so the new capacity is max(110, 200) = 200; a backlog with no
            // block gets exactly waiting + rest.
            const size_t capacity = std::max(waiting + rest, 2 * backlog->capacity);
            auto *grown = static_cast<uint8_t *>(allocator.alloc(allocator.user, capacity));
            if (grown == nullptr) return false;
            if (waiting > 0) std::memcpy(grown, backlog->bytes + backlog->begin, waiting);
            if (backlog->bytes != nullptr) allocator.free(allocator.user, backlog->bytes);
            backlog->bytes = grown;
            backlog->capacity = capacity;
        }
        backlog->begin = 0;
        backlog->end = waiting;
    }
    // Skips the bytes already sent. For example, pieces of 10 and 20 bytes with taken 15: the
    // first piece is skipped whole, leaving skip 5, and the last 15 bytes of the second are
    // copied.
    size_t skip = taken;
    for (int i = 0; i < count; ++i) {
        const size_t size = pieces[i].size;
        if (skip >= size) {
            skip -= size;
            continue;
        }
        std::memcpy(backlog->bytes + backlog->end, static_cast<const uint8_t *>(pieces[i].data) + skip, size - skip);
        backlog->end += size - skip;
        skip = 0;
    }
    return true;
}

void send_backlog_free(send_backlog_t *backlog, const zozo_custom_alloc_t &allocator) {
    if (backlog->bytes != nullptr) allocator.free(allocator.user, backlog->bytes);
    *backlog = send_backlog_t{};
}
