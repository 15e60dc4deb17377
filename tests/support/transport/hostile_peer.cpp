// Misbehaving peers for robustness tests.
#include "tests/support/transport/hostile_peer.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace transport_test {

// Returns -1 only when the first read fails. The result of setrlimit is ignored, and the limit is
// read again so the return shows what the kernel actually kept.
long raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<long>(limit.rlim_cur);
}

raw_peer half_handshake(std::string_view name, uint32_t mode, bool hello_only) {
    raw_peer peer = raw_peer::connect_abstract(name);
    // With hello_only false, the peer is connected but sends nothing.
    if (peer.connected() && hello_only) peer.send(prp_hello(mode));
    return peer;
}

raw_peer non_reader(std::string_view name, uint32_t mode, int receive_buffer) {
    raw_peer peer = raw_peer::connect_abstract(name);
    if (!peer.connected()) return peer;
    peer.set_receive_buffer(receive_buffer);
    // A failed handshake closes the peer, so the caller sees a peer that is not connected.
    if (prp_handshake(peer, mode).empty()) peer.close();
    return peer;
}

std::vector<raw_peer> mass_connect(std::string_view name, uint32_t mode, int count, std::vector<bytes> *replies) {
    std::vector<raw_peer> peers;
    peers.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        raw_peer peer = raw_peer::connect_abstract(name);
        if (!peer.connected()) continue;
        // Every peer sends this process's own id as its pid.
        bytes reply = prp_handshake(peer, mode, static_cast<uint32_t>(getpid()));
        // A refused peer is dropped here, and its destructor closes the socket.
        if (reply.empty()) continue;
        if (replies != nullptr) replies->push_back(reply);
        peers.push_back(std::move(peer));
    }
    return peers;
}

trickle_reader::trickle_reader(raw_peer peer, size_t chunk, int interval_ms) : peer_(std::move(peer)) {
    // The thread uses this, so stop() joins it in the destructor before members go away.
    thread_ = std::thread([this, chunk, interval_ms] {
        std::vector<uint8_t> buffer(chunk);
        // running_ is checked only between waits. After a read, the thread waits up to two
        // intervals before it notices stop().
        while (running_.load()) {
            pollfd watch{peer_.fd(), POLLIN, 0};
            if (poll(&watch, 1, interval_ms) > 0) {
                ssize_t got = ::recv(peer_.fd(), buffer.data(), buffer.size(), 0);
                // End of stream or a receive error ends the thread and sets closed_.
                if (got <= 0) {
                    closed_ = true;
                    return;
                }
                received_ += static_cast<size_t>(got);
                // The trickle: wait out the interval before reading again.
                poll(nullptr, 0, interval_ms);
            }
        }
    });
}

trickle_reader::~trickle_reader() { stop(); }

size_t trickle_reader::received() { return received_.load(); }

void trickle_reader::stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

} // namespace transport_test
