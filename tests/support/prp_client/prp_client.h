// A PRP test client of the IPC server: the command, subscription and timesync connections over
// the transport, the connection handshake (device connect), requests answered by transaction id,
// timesyncs, raw bytes, and the packages the subscription connection receives.
//
// Test support: every wait has a deadline; nothing sleeps. Messages handed out carry their own
// copy of the frame they were decoded from, so their binary parts stay valid with them.
#ifndef QIVRA_TESTS_SUPPORT_PRP_CLIENT_PRP_CLIENT_H
#define QIVRA_TESTS_SUPPORT_PRP_CLIENT_PRP_CLIENT_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/prp/prp.h"
#include "foundation/transport/transport.h"

namespace prp_test {

// One decoded message and the bytes it points into.
struct received {
    std::shared_ptr<std::vector<uint8_t>> frame;
    prp_message_t message;
};

class prp_client {
public:
    explicit prp_client(int timeout_ms = 3000);
    ~prp_client();
    prp_client(const prp_client &) = delete;
    prp_client &operator=(const prp_client &) = delete;

    // Command connection (its handshake gives the client id and the other channels' URLs), then
    // the subscription connection (its handshake gives the subscriber id). False when either fails.
    bool open(const std::string &url);
    bool open_command(const std::string &url);
    bool open_subscription();
    bool open_timesync();
    // Device connect naming our subscriber id (or `subscription_index`); the response, or none.
    std::optional<received> device_connect(std::optional<uint32_t> subscription_index = std::nullopt);
    // `open` and a device connect answered NO_ERROR.
    bool connect(const std::string &url);

    // Sends on the command connection with the next transaction id (returned; 0 on failure).
    uint32_t send(prp_message_t message);
    std::optional<received> wait_response(uint32_t transaction_id);
    // The same, read as a slow reader does: one chunk (at most 4096 bytes) at a time, calling
    // `after_chunk` after each. Reading stops (none) when it returns false, the connection
    // closes or no chunk comes within the deadline.
    std::optional<received> read_response_chunkwise(uint32_t transaction_id, const std::function<bool()> &after_chunk);
    std::optional<received> request(const prp_message_t &message);
    std::optional<received> property_get(prp_property_enum_t property);
    std::optional<received> command(prp_command_enum_t command);
    // A timesync request on the timesync connection (opened on first use) and its answer.
    uint32_t send_timesync();
    std::optional<received> wait_timesync(uint32_t transaction_id);
    std::optional<received> timesync();
    bool send_command_bytes(const std::vector<uint8_t> &bytes);
    bool send_timesync_bytes(const std::vector<uint8_t> &bytes);
    bool send_subscription_bytes(const std::vector<uint8_t> &bytes);

    // Packages (stream, compound stream, property notification) received so far, after waiting
    // until at least `count` arrived or the deadline passed.
    std::vector<received> packages(size_t count = 0);
    // True once the server closed that connection (waits up to the deadline).
    bool command_closed();
    bool subscription_closed();
    bool timesync_closed();
    // True once the server closed the subscription connection, seen without reading what the
    // connection holds (a read makes room in the server's socket, which a writer there sees).
    bool subscription_hung_up();

    uint32_t client_id() const { return client_id_; }
    uint32_t subscriber_id() const { return subscriber_id_; }
    const std::string &subscription_url() const { return subscription_url_; }
    const std::string &timesync_url() const { return timesync_url_; }
    void set_timeout(int timeout_ms) { timeout_ms_ = timeout_ms; }
    int timeout() const { return timeout_ms_; }
    // Closes the connections (command first).
    void close();
    void close_command();
    void close_subscription();

    struct channel;

private:
    int timeout_ms_;
    uint32_t next_transaction_ = 1;
    uint32_t client_id_ = UINT32_MAX;
    uint32_t subscriber_id_ = UINT32_MAX;
    std::string subscription_url_;
    std::string timesync_url_;
    std::unique_ptr<channel> command_;
    std::unique_ptr<channel> subscription_;
    std::unique_ptr<channel> timesync_;
};

// A PRP frame of `message`; empty when it does not encode.
std::vector<uint8_t> frame_of(const prp_message_t &message);
prp_message_t make_command(prp_command_enum_t command);
prp_message_t make_property_get(prp_property_enum_t property);

} // namespace prp_test

#endif
