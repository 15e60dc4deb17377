// Peers that misbehave on purpose, for the servers' robustness tests: one that reads a trickle,
// one that never reads, one that stops halfway through the handshake, and many at once.
#ifndef QIVRA_TESTS_SUPPORT_TRANSPORT_HOSTILE_PEER_H
#define QIVRA_TESTS_SUPPORT_TRANSPORT_HOSTILE_PEER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/transport/test_peers.h"

namespace transport_test {

// Raises the soft descriptor limit to the hard one; the new soft limit.
long raise_descriptor_limit();

// Sends the PRP hello and stops: the server waits for the process id that never comes.
// `hello_only` false: connects and sends nothing at all.
raw_peer half_handshake(std::string_view name, uint32_t mode, bool hello_only = true);

// A peer with a small receive buffer that finished the handshake and never reads again.
raw_peer non_reader(std::string_view name, uint32_t mode, int receive_buffer = 4096);

// Connects `count` peers and runs the whole handshake on each, one after the other. Peers the
// server refused are closed and left out; `replies` (optional) gets each kept peer's reply.
std::vector<raw_peer> mass_connect(std::string_view name, uint32_t mode, int count,
                                   std::vector<bytes> *replies = nullptr);

// Reads `chunk` bytes every `interval_ms` on its own thread until stopped or the peer closes.
class trickle_reader {
public:
    trickle_reader(raw_peer peer, size_t chunk, int interval_ms);
    ~trickle_reader();
    trickle_reader(const trickle_reader &) = delete;
    trickle_reader &operator=(const trickle_reader &) = delete;
    size_t received();
    bool closed() const { return closed_.load(); }
    void stop();

private:
    raw_peer peer_;
    std::atomic<bool> running_{true};
    std::atomic<bool> closed_{false};
    std::atomic<size_t> received_{0};
    std::thread thread_;
};

} // namespace transport_test

#endif
