// Test peers for socket code: a raw-socket peer, a scriptable fake server and a server driver.
//
// All of it is test support (C++, may throw nothing, blocks with time-outs). Socket names made
// with unique_name carry the test process id, so parallel test processes never meet.
#ifndef QIVRA_TESTS_SUPPORT_TRANSPORT_TEST_PEERS_H
#define QIVRA_TESTS_SUPPORT_TRANSPORT_TEST_PEERS_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/transport/transport.h"
#include "tests/support/common/bytes.h"

namespace transport_test {

using qivra_test::bytes;

// "<base>-<pid>-<counter>": unique to this process and call.
std::string unique_name(std::string_view base);

// Little-endian words and texts, concatenated.
using qivra_test::cat;
using qivra_test::le32;
using qivra_test::text0;

// The PRP hello a client sends: {1, mode, name, NUL}; the service hello: {mode, pid}.
bytes prp_hello(uint32_t mode, std::string_view name = "", uint32_t flag = 1);
bytes service_hello(uint32_t mode, uint32_t pid);

// A socket under the test's direct control.
class raw_peer {
public:
    raw_peer() = default;
    explicit raw_peer(int fd) : fd_(fd) {}
    raw_peer(raw_peer &&other) noexcept;
    raw_peer &operator=(raw_peer &&other) noexcept;
    ~raw_peer();

    // Connects a blocking stream socket to an abstract name (no leading NUL given, none added).
    // Without `wait_for_room` the connect itself does not wait, as the client library's: a
    // listener whose backlog is full refuses it at once.
    static raw_peer connect_abstract(std::string_view name, bool wait_for_room = true);
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(std::span<const uint8_t> data);
    // Sends `data` in pieces cut at `cuts` (offsets), pausing `pause_ms` between pieces.
    bool send_split(std::span<const uint8_t> data, std::span<const size_t> cuts, int pause_ms = 2);
    // Reads exactly n bytes; fewer when the time runs out or the peer closes.
    bytes read_exact(size_t n, int timeout_ms = 2000);
    // Reads what arrives until `quiet_ms` pass without bytes.
    bytes read_available(int quiet_ms = 50);
    // True once the other end closed (reads drain and discard data meanwhile).
    bool wait_closed(int timeout_ms = 2000);
    void set_receive_buffer(int size);
    void close();

private:
    int fd_ = -1;
};

// Runs the whole PRP handshake on a raw peer; returns the server's final reply (empty on failure).
bytes prp_handshake(raw_peer &peer, uint32_t mode, uint32_t pid = 1);

// One step of a fake server's script, run against each accepted connection in order.
struct step {
    enum kind_t { expect, write, pause, close, until } kind;
    size_t count = 0;                // expect: bytes to read
    bytes data;                      // write: bytes to send
    int ms = 0;                      // pause
    std::function<bool()> condition; // until: polled (on the server's thread) until it holds
};
step expect(size_t count);
step write(bytes data);
step pause(int ms);
step close_connection();
// Goes on once `condition` holds, however long the machine takes to make it so.
step until(std::function<bool()> condition);

// Listens on an abstract name and plays a script to every connection, on its own thread.
class fake_server {
public:
    fake_server(std::string abstract_name, std::vector<step> script);
    ~fake_server();
    // Bytes each connection sent, as the expect steps read them (joined).
    std::vector<bytes> received();
    // Waits until the connections together sent at least `count` bytes.
    bool wait_received(size_t count, int timeout_ms = 2000);
    pid_t last_peer_pid();
    int connections();
    const std::string &name() const { return name_; }

private:
    void run();
    std::string name_;
    std::vector<step> script_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<bytes> received_;
    pid_t peer_pid_ = 0;
    int connections_ = 0;
    std::thread thread_;
};

// A child process tied to its parent by two pipes: the child writes to `report`, which the parent
// reads, and ends once the parent closes `hold`. The child runs `child(report, hold)` and exits
// with 0 should that return. pid -1 (and no pipes) when it could not be started.
struct child_link {
    pid_t pid = -1;
    int report = -1; // the parent's reading end
    int hold = -1;   // the parent's writing end
};
child_link fork_linked(const std::function<void(int report, int hold)> &child);

// Listens on an abstract name as another user (nobody), in a child process, and counts the bytes
// its connections bring: what a client told a squatter on the name. Needs root: ok() is false
// otherwise, and when the child could not listen.
class foreign_listener {
public:
    explicit foreign_listener(std::string_view abstract_name);
    ~foreign_listener();
    foreign_listener(const foreign_listener &) = delete;
    foreign_listener &operator=(const foreign_listener &) = delete;
    bool ok() const { return ok_; }
    // Connections made so far (accepted or still waiting) and every byte they sent; -1 each when
    // the child could not say. Ends the child.
    struct heard {
        long connections = -1;
        long bytes = -1;
    };
    heard finish();

private:
    pid_t child_ = -1;
    int report_ = -1; // the child's answers
    int hold_ = -1;   // closed to end the child
    bool ok_ = false;
    heard heard_;
};

// Runs `work` in a child process as another user (`uid`, and the group of that number), which
// then keeps whatever it opened until finish(): clients of another user, for servers that tell
// users apart. `work` gives numbers back to the test. Needs root: ok() is false otherwise, and
// when the child could not change its user.
class other_user {
public:
    other_user(uid_t uid, const std::function<std::vector<long>()> &work);
    ~other_user();
    other_user(const other_user &) = delete;
    other_user &operator=(const other_user &) = delete;
    bool ok() const { return ok_; }
    // What `work` gave, once it has returned (empty when the child could not say).
    std::vector<long> results(int timeout_ms = 120000);
    // Ends the child: what it opened is closed.
    void finish();

private:
    child_link link_;
    bool ok_ = false;
};

// One event as a server driver saw it (data copied).
struct server_event {
    uint32_t kind;
    int client;
    bytes data;
    int32_t pid;
    uint32_t uid;
    uint32_t mode;
};

// Concatenated data of one client in a list of events (usable inside server_driver::wait_for).
bytes data_of(const std::vector<server_event> &events, int client);

// Owns a transport server and runs transport_wait + transport_server_process on a thread,
// answering handshake queries with the configured id and URLs and recording every event.
class server_driver {
public:
    server_driver(const std::string &url, transport_mode_t mode, int max_clients);
    ~server_driver();
    transport_error_t create_result() const { return create_result_; }
    transport_server_t *server() { return server_; }
    void start();
    void stop();

    // Answers for queries 0, 1 and 2; an empty URL answers the query with 0 (refusal).
    void set_answers(uint32_t client_id, std::string subscription_url, std::string timesync_url);
    std::vector<server_event> events();
    // Waits until `predicate(events)` holds or the time runs out.
    bool wait_for(const std::function<bool(const std::vector<server_event> &)> &predicate, int timeout_ms = 3000);
    // Concatenated data of one client.
    bytes data_of(int client);
    // Disconnect clients that reported DISCONNECTED, from the driver's thread.
    void set_auto_disconnect(bool on) { auto_disconnect_ = on; }
    // Counts process passes (to show that a wait does not spin).
    uint64_t passes() const { return passes_.load(); }
    // Clients the driver disconnected after their DISCONNECTED event (their slots are free).
    uint64_t disconnects() const { return disconnects_.load(); }

private:
    static transport_callback_result_t on_event(const transport_server_event_t *event, transport_handshake_data_t *data,
                                                void *user);
    void run();
    std::vector<uint8_t> memory_;
    transport_server_t *server_ = nullptr;
    transport_signal_t *stop_signal_ = nullptr;
    alignas(8) uint8_t signal_memory_[64];
    transport_error_t create_result_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<server_event> events_;
    uint32_t client_id_ = 7;
    std::string subscription_url_ = "prp-internal://sub";
    std::string timesync_url_ = "prp-internal://ts";
    std::deque<std::string> answered_; // texts of this pass's answers; the driver thread's own
    std::atomic<bool> running_{false};
    std::atomic<bool> auto_disconnect_{true};
    std::atomic<uint64_t> passes_{0};
    std::atomic<uint64_t> disconnects_{0};
    std::vector<int> to_disconnect_;
    std::thread thread_;
};

// Connects a transport client with the given URL and mode (default time-out 2 s).
struct client_box {
    alignas(8) uint8_t memory[sizeof(transport_client_t)];
    transport_client_t *client = nullptr;
    transport_error_t result = TRANSPORT_ERROR_INTERNAL;
    std::vector<transport_handshake_data_t> items; // texts are null here: see `texts`
    std::vector<std::string> texts;
    client_box(const std::string &url, transport_mode_t mode, unsigned long long timeout_us = 2000000,
               transport_wait_callback_t wait = nullptr, void *wait_user = nullptr);
    ~client_box();
    // Receives what is there now, appending to `into`.
    transport_error_t receive(bytes &into);
};

// The socket's type (SOCK_STREAM, SOCK_DGRAM) and the port of its IPv4 peer; -1 when unknown.
int socket_type(int fd);
int peer_port(int fd);

logging_setup no_logging();

} // namespace transport_test

#endif
