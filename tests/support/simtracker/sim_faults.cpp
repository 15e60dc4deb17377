// Fault switches of the simulated tracker: what happens to a message on its way out.
#include <algorithm>

#include "tests/support/simtracker/sim_internal.h"

namespace sim {
namespace {

// Once this many faults are active, sim_tracker_add_fault returns SIM_ERROR_TOO_MANY.
constexpr size_t max_faults = 64;

// Spoils a message the way SIM_FAULT_MALFORMED asks for.
void malform(std::vector<uint8_t> &bytes, uint64_t how) {
    // The original payload length is read before any change; every branch that changes the payload
    // size rewrites the length word at bytes 20 to 23 to match.
    uint32_t len = read_header(bytes.data()).payload_length;
    if (how == SIM_MALFORMED_KIND) {
        bytes[3] = 'X';
    } else if (how == SIM_MALFORMED_FIELD_TAG) {
        // With more than 2 payload bytes, byte 26 is overwritten in place. A shorter payload is
        // replaced by a 7-byte one whose third byte is 0x63, and the length becomes 7.
        if (len > 2) {
            bytes[26] = 0x63;
        } else {
            const uint8_t bogus[] = {0, 0, 0x63, 0, 0, 0, 0};
            bytes.resize(header_size);
            bytes.insert(bytes.end(), bogus, bogus + sizeof bogus);
            store_be32(bytes.data() + 20, sizeof bogus);
        }
    } else if (how == SIM_MALFORMED_SHORT_FIELD && len > 6) {
        bytes.resize(bytes.size() - 4);
        store_be32(bytes.data() + 20, len - 4);
    } else if (len >= 2) {
        bytes[25] = 1;
    } else {
        bytes.push_back(0);
        bytes.push_back(1);
        store_be32(bytes.data() + 20, 2);
    }
}

}  // namespace

// Every outgoing message passes through here. Matching faults act in the order they were added,
// each on the bytes the earlier ones left: REFUSE followed by TRUNCATE cuts the refusal.
void emit(sim_tracker &t, connection &c, uint32_t message_class, std::vector<uint8_t> bytes) {
    // Nothing is sent on a closing connection or for bytes shorter than a header.
    if (c.closing || bytes.size() < header_size) return;
    outgoing m;
    bool drop = false, close = false, unplug = false;
    header h = read_header(bytes.data());
    for (size_t i = 0; i < t.faults.size();) {
        sim_fault_t &f = t.faults[i].fault;
        // A zero class mask matches responses only; a zero id or connection matches any.
        uint32_t classes = f.messages ? f.messages : SIM_MESSAGE_RESPONSE;
        bool match = (classes & message_class) && (!f.id || f.id == h.id) &&
                     (!f.connection || f.connection == c.id);
        if (!match) {
            ++i;
            continue;
        }
        switch (f.kind) {
        // With several matching delays, the last one sets the due time.
        case SIM_FAULT_DELAY: m.due_us = clock_us(t) + f.value; break;
        case SIM_FAULT_REFUSE:
            // Built from the header read before the loop, so the kind, transaction and id are the
            // original ones; the fault value is the status word.
            bytes = message(h.kind, h.transaction, h.id, uint32_t(f.value), {});
            break;
        case SIM_FAULT_DROP: drop = true; break;
        case SIM_FAULT_WRONG_TRANSACTION:
            // A value of 0 means plus 1: transaction 7 becomes 8.
            store_be32(bytes.data() + 4, h.transaction + uint32_t(f.value ? f.value : 1));
            break;
        case SIM_FAULT_MALFORMED: malform(bytes, f.value); break;
        case SIM_FAULT_TRUNCATE: {
            // Cuts at least 1 byte and at most the whole message: value 0 on a 30-byte message
            // leaves 29.
            size_t cut = size_t(std::min<uint64_t>(f.value ? f.value : 1, bytes.size()));
            bytes.resize(bytes.size() - cut);
            break;
        }
        case SIM_FAULT_SPLIT:
            m.split = true;
            m.split_size = f.value;
            break;
        case SIM_FAULT_COALESCE:
            m.coalesce = true;
            m.hold_us = f.value;
            break;
        case SIM_FAULT_CLOSE: close = true; break;
        case SIM_FAULT_UNPLUG: unplug = true; break;
        }
        // Count 0 keeps the fault until it is removed. Otherwise it is erased on its last use, and
        // `i` stays put so the next fault moves into that slot.
        if (f.count && --f.count == 0)
            t.faults.erase(t.faults.begin() + ptrdiff_t(i));
        else
            ++i;
    }
    // UNPLUG wins over CLOSE, and CLOSE wins over DROP; all three discard the message.
    if (unplug) {
        t.unplug_pending = true;
        t.wake.notify_all();
        return;
    }
    if (close) {
        // Marks the connection closing, so the check at the top drops every later emit on it.
        c.closing = true;
        t.wake.notify_all();
        return;
    }
    if (drop) return;
    // Stream messages are tagged as image rows or plain rows, depending on whether their stream
    // type carries pixels under the current profile.
    if (message_class == SIM_MESSAGE_STREAM)
        m.kind = carries_pixels(stream_type_of(h.id), t.model.p) ? SIM_OUTPUT_IMAGE_ROW : SIM_OUTPUT_ROW;
    m.bytes = std::move(bytes);
    if (m.due_us)
        c.delayed.push_back(std::move(m));
    else
        c.ready.push_back(std::move(m));
    t.wake.notify_all();
}

// Transaction 0 and status 0. Each connection gets its own emit, so connection-specific faults
// apply, and a counted fault can be used up by several connections from a single notification.
void notify_all(sim_tracker &t, uint32_t id, const writer &fields) {
    for (auto &[cid, c] : t.connections)
        emit(t, *c, SIM_MESSAGE_NOTIFICATION, message(kind_notification, 0, id, 0, fields.bytes));
}

}  // namespace sim

using namespace sim;

// Rejects null pointers and kinds outside DELAY..UNPLUG. Ids come from an increasing counter, and
// `fault_id` may be null.
extern "C" sim_error_t sim_tracker_add_fault(sim_tracker_t *t, const sim_fault_t *fault,
                                             uint32_t *fault_id) {
    if (!t || !fault || fault->kind < SIM_FAULT_DELAY || fault->kind > SIM_FAULT_UNPLUG)
        return SIM_ERROR_INVALID_PARAMETER;
    std::lock_guard lk(t->mutex);
    if (t->faults.size() >= max_faults) return SIM_ERROR_TOO_MANY;
    uint32_t id = t->next_fault++;
    t->faults.push_back({id, *fault});
    if (fault_id) *fault_id = id;
    return SIM_ERROR_NONE;
}

// A fault already erased after its count ran out is also reported as NOT_FOUND.
extern "C" sim_error_t sim_tracker_remove_fault(sim_tracker_t *t, uint32_t fault_id) {
    if (!t) return SIM_ERROR_INVALID_PARAMETER;
    std::lock_guard lk(t->mutex);
    auto it = std::find_if(t->faults.begin(), t->faults.end(),
                           [&](const fault_entry &f) { return f.id == fault_id; });
    if (it == t->faults.end()) return SIM_ERROR_NOT_FOUND;
    t->faults.erase(it);
    return SIM_ERROR_NONE;
}

// Removes every fault, including those whose count has not run out.
extern "C" void sim_tracker_clear_faults(sim_tracker_t *t) {
    if (!t) return;
    std::lock_guard lk(t->mutex);
    t->faults.clear();
}

