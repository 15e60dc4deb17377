// Fuzzes what a local process can send a transport server: the bytes reach a live server through
// a real socket and the server's own process call, so the receive path and the handshake state
// machine (partial hellos, queries, replies, data after the handshake, a peer that leaves) run
// as they do in the runtime. Byte 0 picks the server (PRP or service handshake), byte 1 the piece
// size the bytes are sent in (at least 1/64 of them); the rest is the peer's stream.
#include "fuzz/fuzz_target.h"

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "foundation/transport/transport.h"
#include "tests/support/transport/test_peers.h"

namespace {

constexpr int k_clients = 2;

struct live_server {
    std::string name;
    std::vector<uint64_t> memory;
    transport_server_t *server = nullptr;
    std::vector<int> leaving; // clients that reported DISCONNECTED this pass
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignored;
    if (size < 2) return 0;
    live_server &box = server(data[0] & 1);
    const std::span<const uint8_t> stream(data + 2, size - 2);
    // At most 64 pieces per input, so that large inputs stay quick.
    const size_t piece = std::max(size_t(data[1]) * 64 + 1, stream.size() / 64 + 1);
    {
        transport_test::raw_peer peer = transport_test::raw_peer::connect_abstract(box.name);
        if (!peer.connected()) std::abort();
        process(box);
        for (size_t at = 0; at < stream.size(); at += piece) {
            const size_t n = std::min(piece, stream.size() - at);
            if (!peer.send(stream.subspan(at, n))) break; // the server dropped the peer
            process(box);
        }
        // Drain whatever the server answered so that its sends never fill the socket.
        peer.read_available(0);
    }
    // The peer has gone: the server reports it (or had dropped it) and frees its slot.
    process(box);
    process(box);
    return 0;
}
