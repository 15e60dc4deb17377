// Fuzzes what a local process can send a transport server: the bytes reach a live server through
// a real socket and the server's own process call, so the receive path and the handshake state
// machine (partial hellos, queries, replies, data after the handshake, a peer that leaves) run
// as they do in the runtime.
//
// Input: byte 0 picks the server (PRP or service handshake); byte 1 gives the number of cut
// points (up to 64), which follow as 16-bit offsets; the rest is the peer's stream. The stream
// is delivered twice, by two peers in turn: whole, and in pieces ending at the cut points, each
// piece written once the server has read everything before it (so the server's reads end
// exactly there). Both deliveries must come out the same: the handshake's answer, whether the
// peer was taken as a client and with which mode and process id, the data the owner was handed,
// and whether the server dropped the peer. How a peer paces its bytes changes nothing. After
// each delivery the server holds nothing of the peer (slot, socket, handshake) once it has left.
#include "fuzz/fuzz_target.h"

#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "foundation/transport/transport.h"
#include "tests/support/transport/test_peers.h"

namespace {

constexpr int k_clients = 2;
constexpr size_t k_max_cuts = 64;

// What one delivery came to.
struct outcome {
    bool connected = false;
    uint32_t mode = 0;
    int process_id = 0;
    std::vector<uint8_t> data;  // what the owner was handed
    std::vector<uint8_t> reply; // what the peer read back
    bool dropped = false;       // the server closed the peer before it left
};

struct live_server {
    std::string name;
    std::vector<uint64_t> memory;
    transport_server_t *server = nullptr;
    std::vector<int> leaving; // clients that reported DISCONNECTED this pass
    outcome *current = nullptr;
};

transport_callback_result_t on_event(const transport_server_event_t *event, transport_handshake_data_t *data,
                                     void *user) {
    auto *box = static_cast<live_server *>(user);
    if (event->kind == TRANSPORT_SERVER_EVENT_QUERY) {
        switch (event->query) {
        case TRANSPORT_QUERY_CLIENT_ID: *data = {0, 7, nullptr}; return 1;
        case TRANSPORT_QUERY_SUBSCRIPTION_URL: *data = {1, 0, "prp-internal://fuzz-sub"}; return 1;
        default: *data = {2, 0, "prp-internal://fuzz-ts"}; return 1;
        }
    }
    if (event->kind == TRANSPORT_SERVER_EVENT_DATA && event->size && !event->data) std::abort();
    outcome *o = box->current;
    if (event->kind == TRANSPORT_SERVER_EVENT_CONNECTED && o != nullptr) {
        o->connected = true;
        o->mode = uint32_t(event->mode);
        o->process_id = event->pid;
    }
    if (event->kind == TRANSPORT_SERVER_EVENT_DATA && o != nullptr) {
        const auto *bytes = static_cast<const uint8_t *>(event->data);
        o->data.insert(o->data.end(), bytes, bytes + event->size);
    }
    if (event->kind == TRANSPORT_SERVER_EVENT_DISCONNECTED) box->leaving.push_back(event->client);
    return 1;
}

void process(live_server &box) {
    transport_server_process(box.server, on_event, &box);
    for (int client : box.leaving) transport_server_disconnect_client(box.server, client);
    box.leaving.clear();
}

live_server *make(const char *scheme, transport_mode_t mode) {
    auto *box = new live_server;
    box->name = transport_test::unique_name("fuzz-server");
    box->memory.resize(TRANSPORT_SERVER_MEMORY_SIZE(k_clients) / sizeof(uint64_t) + 1);
    const transport_error_t e =
        transport_server_create(&box->server, (std::string(scheme) + box->name).c_str(), mode, k_clients,
                                box->memory.data(), unsigned(box->memory.size() * sizeof(uint64_t)),
                                transport_test::no_logging());
    if (e != TRANSPORT_ERROR_NO_ERROR) std::abort();
    return box;
}

live_server &server(int which) {
    static live_server *servers[2] = {make("prp-internal://", TRANSPORT_MODE_PRP_COMMAND),
                                      make("qivra-lmsp://", TRANSPORT_MODE_SERVICE_1)};
    return *servers[which];
}

// Reads what the server wrote; an end of stream or a failed read means it dropped the peer.
void drain(int fd, outcome &o) {
    uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            o.reply.insert(o.reply.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) o.dropped = true;
        return;
    }
}

int unread(int fd) {
    int n = 0;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

// Lets the server read everything written so far (it is driven on this thread).
void serve_until_read(live_server &box, int fd, outcome &o) {
    for (int round = 0; round < 1000; ++round) {
        process(box);
        drain(fd, o);
        if (o.dropped || unread(fd) == 0) return;
    }
    std::fprintf(stderr, "fuzz_transport_server: the server stopped reading a peer\n");
    std::abort();
}

// Once its peer has gone, the server must hold no slot, no socket and no handshake of it: a slot
// kept for a peer that left shuts out later peers once every slot is taken.
void settle_slots(live_server &box) {
    auto holds = [&box] {
        const transport_server_t *s = box.server;
        for (int i = 0; i < s->capacity; ++i)
            if (s->base.sockets[i].in_use || s->base.sockets[i].socket >= 0 ||
                s->handshakes[i].state != TRANSPORT_HANDSHAKE_FREE)
                return true;
        return s->accept_paused != 0;
    };
    for (int round = 0; round < 1000 && holds(); ++round) process(box);
    if (!holds()) return;
    std::fprintf(stderr, "fuzz_transport_server: the server still holds a slot of a peer that has gone\n");
    std::abort();
}

outcome deliver(live_server &box, std::span<const uint8_t> stream, const std::vector<size_t> &cuts) {
    outcome o;
    box.current = &o;
    {
        transport_test::raw_peer peer = transport_test::raw_peer::connect_abstract(box.name);
        if (!peer.connected()) std::abort();
        process(box);
        size_t from = 0;
        std::vector<size_t> ends = cuts;
        ends.push_back(stream.size());
        for (size_t end : ends) {
            if (end <= from) continue;
            if (o.dropped || !peer.send(stream.subspan(from, end - from))) {
                o.dropped = true;
                break;
            }
            from = end;
            serve_until_read(box, peer.fd(), o);
        }
        drain(peer.fd(), o);
    }
    // The peer has gone: the server reports it (or had dropped it) and frees its slot.
    process(box);
    process(box);
    box.current = nullptr;
    settle_slots(box);
    return o;
}

void expect_same(const outcome &whole, const outcome &cut) {
    const char *differs = whole.connected != cut.connected       ? "whether the peer became a client"
                          : whole.mode != cut.mode               ? "the announced mode"
                          : whole.process_id != cut.process_id   ? "the process id"
                          : whole.data != cut.data               ? "the data handed to the owner"
                          : whole.reply != cut.reply             ? "the handshake's answer"
                          : whole.dropped != cut.dropped         ? "whether the server dropped the peer"
                                                                 : nullptr;
    if (differs == nullptr) return;
    std::fprintf(stderr, "fuzz_transport_server: delivered in pieces, %s differs from whole delivery\n", differs);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignored;
    if (size < 2) return 0;
    live_server &box = server(data[0] & 1);
    const size_t count = std::min<size_t>(data[1] % (k_max_cuts + 1), (size - 2) / 2);
    const std::span<const uint8_t> stream(data + 2 + 2 * count, size - 2 - 2 * count);
    std::vector<size_t> cuts;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = size_t(data[2 + 2 * i] | data[3 + 2 * i] << 8);
        if (at > 0 && at < stream.size()) cuts.push_back(at);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    const outcome whole = deliver(box, stream, {});
    if (cuts.empty()) return 0;
    expect_same(whole, deliver(box, stream, cuts));
    return 0;
}
