// Test peers for socket code: raw peer, fake server, server driver and a boxed client.
#include "tests/support/transport/test_peers.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>

namespace transport_test {

namespace {

// Builds an abstract address: sun_path starts with a NUL, then the name with no terminator, and
// the length counts exactly those bytes. For example, "srv" gives offsetof(sun_path) + 4. A name
// that does not fit after the leading NUL is refused.
bool abstract_address(std::string_view name, sockaddr_un *address, socklen_t *length) {
    if (name.size() + 1 > sizeof address->sun_path) return false;
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path + 1, name.data(), name.size());
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return true;
}

// Retries when a signal interrupts the wait. Any reported event counts, including hangup or error,
// so a following recv sees end of stream instead of blocking.
bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

// Discards every log message.
void ignore_transport_log(logging_level, void *, const char *, const char *, logging_tag_list, const logging_metadata *) {}

} // namespace

int socket_type(int fd) {
    int type = -1;
    socklen_t length = sizeof type;
    // Returns -1 when the option cannot be read.
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 ? type : -1;
}

int peer_port(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // Returns -1 unless the peer is IPv4; the port is converted from network byte order.
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0 || peer.sin_family != AF_INET) return -1;
    return ntohs(peer.sin_port);
}

logging_setup no_logging() { return logging_setup{ignore_transport_log, 0, "transport-test", nullptr}; }

std::string unique_name(std::string_view base) {
    static std::atomic<unsigned> counter{0};
    // The process id keeps names apart across parallel test processes, and the atomic counter
    // keeps them apart across threads of one process.
    return std::string(base) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// The hello is the flag word, then the mode word, then the name as encoded by text0, concatenated
// in that order.
bytes prp_hello(uint32_t mode, std::string_view name, uint32_t flag) { return cat({le32(flag), le32(mode), text0(name)}); }

bytes service_hello(uint32_t mode, uint32_t pid) { return cat({le32(mode), le32(pid)}); }

// ---- raw_peer ----

raw_peer::raw_peer(raw_peer &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

// Without the self-check, close() would shut the descriptor that is about to be kept.
raw_peer &raw_peer::operator=(raw_peer &&other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

raw_peer::~raw_peer() { close(); }

raw_peer raw_peer::connect_abstract(std::string_view name, bool wait_for_room) {
    sockaddr_un address;
    socklen_t length;
    if (!abstract_address(name, &address, &length)) return raw_peer();
    // Unless wait_for_room is set, the socket is non-blocking during connect, so a full listen
    // backlog fails at once instead of waiting. Blocking mode is restored afterwards so later
    // sends and reads block as usual.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait_for_room ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return raw_peer();
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        (!wait_for_room && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
        ::close(fd);
        return raw_peer();
    }
    return raw_peer(fd);
}

bool raw_peer::send(std::span<const uint8_t> data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL makes writing to a closed peer return an error instead of raising SIGPIPE.
        // The loop resends until every byte is out.
        const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool raw_peer::send_split(std::span<const uint8_t> data, std::span<const size_t> cuts, int pause_ms) {
    size_t from = 0;
    for (size_t cut : cuts) {
        // Cuts are offsets into data. A cut not past the previous one, or at or past the end, is
        // ignored. For example, 10 bytes with cuts {3, 3, 12, 7} send [0,3), [3,7) and then
        // [7,10).
        if (cut <= from || cut >= data.size()) continue;
        if (!send(data.subspan(from, cut - from))) return false;
        from = cut;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return send(data.subspan(from));
}

bytes raw_peer::read_exact(size_t n, int timeout_ms) {
    bytes out;
    // One deadline covers the whole read. On timeout, end of stream or error, fewer than n bytes
    // come back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(fd_, static_cast<int>(left.count()))) break;
        uint8_t buffer[4096];
        // Asks only for the bytes still missing, so data of a later message stays in the socket.
        const ssize_t got = recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

bytes raw_peer::read_available(int quiet_ms) {
    bytes out;
    // Stops only after quiet_ms with no data, so a peer that keeps sending keeps this loop going.
    while (readable(fd_, quiet_ms)) {
        uint8_t buffer[4096];
        const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

bool raw_peer::wait_closed(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(fd_, static_cast<int>(left.count()))) return false;
        uint8_t buffer[4096];
        const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        // True on orderly end of stream or a hard error; EINTR and EAGAIN keep waiting. Data that
        // arrives meanwhile is read and thrown away.
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}

// The result is ignored, and the kernel may adjust the size it applies.
void raw_peer::set_receive_buffer(int size) { setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size); }

void raw_peer::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bytes prp_handshake(raw_peer &peer, uint32_t mode, uint32_t pid) {
    // A server that refuses closes the connection, which ends a read at once; one that answers
    // may take seconds to under a sanitizer on a loaded machine.
    constexpr int answer_ms = 30000;
    // The handshake order is: hello, expect the word le32(1), send the pid, then read the reply.
    if (!peer.send(prp_hello(mode))) return {};
    // Any other answer, or none in time, is treated as a refusal and yields empty.
    if (peer.read_exact(4, answer_ms) != le32(1)) return {};
    if (!peer.send(le32(pid))) return {};
    // The reply ends with the second NUL after the 4-byte client id.
    bytes reply = peer.read_exact(4, answer_ms);
    if (reply.size() < 4) return {};
    // Reads one byte at a time, so nothing past the reply's second zero byte is taken from the
    // socket.
    for (int nuls = 0; nuls < 2;) {
        const bytes next = peer.read_exact(1, answer_ms);
        if (next.empty()) return {};
        reply.push_back(next[0]);
        nuls += next[0] == 0;
    }
    return reply;
}

// ---- fake_server ----

step expect(size_t count) { return step{step::expect, count, {}, 0, {}}; }
step write(bytes data) { return step{step::write, 0, std::move(data), 0, {}}; }
step pause(int ms) { return step{step::pause, 0, {}, ms, {}}; }
step close_connection() { return step{step::close, 0, {}, 0, {}}; }
// The condition is polled about every millisecond while the stop pipe is watched.
step until(std::function<bool()> condition) { return step{step::until, 0, {}, 0, std::move(condition)}; }

// Binding happens in the constructor, so clients can connect as soon as it returns. If any setup
// step fails, listen_fd_ is -1 and no thread starts.
fake_server::fake_server(std::string abstract_name, std::vector<step> script)
    : name_(std::move(abstract_name)), script_(std::move(script)) {
    sockaddr_un address;
    socklen_t length;
    if (!abstract_address(name_, &address, &length)) return;
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(listen_fd_, 16) != 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        if (listen_fd_ >= 0) ::close(listen_fd_);
        listen_fd_ = -1;
        return;
    }
    thread_ = std::thread([this] { run(); });
}

fake_server::~fake_server() {
    if (thread_.joinable()) {
        const char one = 1;
        (void)!::write(stop_pipe_[1], &one, 1);
        thread_.join();
    }
    for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0) ::close(fd);
}

void fake_server::run() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno == EINTR) continue;
        // Stop is checked before each accept. Connections are served one at a time, and the next
        // accept waits until the current one ends.
        if (p[1].revents) return;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ucred cred{};
        socklen_t length = sizeof cred;
        // Reads the connecting process's credentials; if the call fails, the recorded pid stays 0.
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length);
        raw_peer peer(fd);
        {
            std::lock_guard lock(mutex_);
            ++connections_;
            peer_pid_ = cred.pid;
            // Each connection gets its own entry in received_, and expect steps append to the
            // newest one.
            received_.emplace_back();
        }
        for (const step &s : script_) {
            if (s.kind == step::expect) {
                // A short read within the 3 s limit is stored as it is, and the script carries on.
                bytes got = peer.read_exact(s.count, 3000);
                std::lock_guard lock(mutex_);
                received_.back().insert(received_.back().end(), got.begin(), got.end());
            } else if (s.kind == step::write) {
                // The send result is ignored, so a peer that has gone does not stop the script.
                peer.send(s.data);
            } else if (s.kind == step::pause) {
                pollfd stop{stop_pipe_[0], POLLIN, 0};
                // A stop during the pause ends the thread at once.
                if (poll(&stop, 1, s.ms) > 0) return;
            } else if (s.kind == step::until) {
                pollfd stop{stop_pipe_[0], POLLIN, 0};
                while (!s.condition())
                    if (poll(&stop, 1, 1) > 0) return;
            } else {
                // A close step ends the script, and any steps after it are not run.
                peer.close();
                break;
            }
        }
        // Without a close step the connection stays open until the peer leaves or we stop.
        if (peer.connected()) {
            pollfd q[2] = {{peer.fd(), POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
            // Reads and discards the peer's bytes until it closes or a stop arrives.
            while (poll(q, 2, -1) >= 0 && !q[1].revents) {
                uint8_t buffer[4096];
                if (recv(peer.fd(), buffer, sizeof buffer, 0) <= 0) break;
            }
            if (q[1].revents) return;
        }
    }
}

std::vector<bytes> fake_server::received() {
    std::lock_guard lock(mutex_);
    return received_;
}

// Every 2 ms, sums the bytes received over all connections until count is reached or the deadline
// passes.
bool fake_server::wait_received(size_t count, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t total = 0;
        for (const auto &r : received()) total += r.size();
        if (total >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

pid_t fake_server::last_peer_pid() {
    std::lock_guard lock(mutex_);
    return peer_pid_;
}

int fake_server::connections() {
    std::lock_guard lock(mutex_);
    return connections_;
}

// ---- foreign_listener ----

namespace {

constexpr uid_t nobody = 65534;

// The child: only system calls from here on (the parent may have had other threads).
[[noreturn]] void listen_as_nobody(std::string_view name, int report, int hold) {
    sockaddr_un address;
    socklen_t length;
    // The socket is made before the user changes, and it is checked for failure only in the
    // combined condition that follows.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // listen() fixes the credentials a connecting client reads, so the user changes first.
    const bool listening = setgid(nobody) == 0 && setuid(nobody) == 0 && abstract_address(name, &address, &length) &&
                           fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 &&
                           listen(fd, 64) == 0;
    const char ready = listening ? 1 : 0;
    // The parent learns the outcome before any client can connect; on failure the child exits with
    // status 1.
    if (::write(report, &ready, 1) != 1 || !listening) _exit(1);
    int peers[64];
    int count = 0;
    long total = 0;
    uint8_t buffer[4096];
    for (bool ending = false;;) {
        // Connections still in the backlog are taken and read too: their bytes count the same.
        for (int peer; count < 64 && (peer = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
            peers[count++] = peer;
        // The sockets are non-blocking, so each inner loop drains what is queued and stops.
        // Connections beyond 64 stay in the backlog.
        for (int i = 0; i < count; ++i)
            for (ssize_t n; (n = recv(peers[i], buffer, sizeof buffer, 0)) > 0;) total += n;
        if (ending) break;
        pollfd p[66];
        p[0] = {hold, POLLIN, 0};
        p[1] = {fd, POLLIN, 0};
        for (int i = 0; i < count; ++i) p[2 + i] = {peers[i], POLLIN, 0};
        // Closing the parent's hold end makes p[0] report, which sets ending. One last
        // accept-and-drain pass then runs before the report.
        if (poll(p, nfds_t(2 + count), -1) < 0 && errno != EINTR) _exit(2);
        ending = p[0].revents != 0;
    }
    // Sends the accepted-connection count and the total byte count as two raw longs.
    const long answer[2] = {count, total};
    _exit(::write(report, answer, sizeof answer) == sizeof answer ? 0 : 3);
}

} // namespace

// report carries data from child to parent. The parent keeps hold's write end, and closing it
// signals the child. Each side closes the ends it does not use.
child_link fork_linked(const std::function<void(int report, int hold)> &child) {
    int report[2], hold[2];
    if (pipe2(report, O_CLOEXEC) != 0) return {};
    if (pipe2(hold, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(report[0]);
        ::close(hold[1]);
        child(report[1], hold[0]);
        // _exit skips the exit handlers and static destructors the child inherited from the
        // parent.
        _exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    if (pid < 0) {
        ::close(report[0]);
        ::close(hold[1]);
        return {};
    }
    return {pid, report[0], hold[1]};
}

foreign_listener::foreign_listener(std::string_view abstract_name) {
    // Without root, no child is forked.
    if (geteuid() != 0) return;
    const child_link link = fork_linked([&](int report, int hold) { listen_as_nobody(abstract_name, report, hold); });
    child_ = link.pid;
    report_ = link.report;
    hold_ = link.hold;
    char ready = 0;
    // Ready only if the child reports 1 within 5 s.
    ok_ = child_ > 0 && readable(report_, 5000) && read(report_, &ready, 1) == 1 && ready == 1;
}

foreign_listener::~foreign_listener() { finish(); }

foreign_listener::heard foreign_listener::finish() {
    // After the first call child_ is -1, so later calls just return the stored result.
    if (child_ <= 0) return heard_;
    ::close(hold_);
    long answer[2];
    if (readable(report_, 5000) && read(report_, answer, sizeof answer) == sizeof answer)
        heard_ = {answer[0], answer[1]};
    ::close(report_);
    // The child is killed after its report, or after the wait times out, so waitpid never hangs.
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    child_ = -1;
    return heard_;
}

other_user::other_user(uid_t uid, const std::function<std::vector<long>()> &work) {
    if (geteuid() != 0) return;
    link_ = fork_linked([uid, &work](int report, int hold) {
        // The server's sockets made before the fork stay the parent's alone: a child holding them
        // would keep every connection the server closes open for its peer.
        const unsigned low = unsigned(std::min(report, hold)), high = unsigned(std::max(report, hold));
        // Closes every descriptor from 3 up except the two pipe ends, in ranges around them. With
        // report 5 and hold 8, that is 3–4, 6–7 and 9 onward.
        close_range(3, low - 1, 0);
        if (high > low + 1) close_range(low + 1, high - 1, 0);
        close_range(high + 1, ~0u, 0);
        const gid_t group = gid_t(uid);
        // Supplementary groups are dropped and the group is set before the user, since a process
        // that has given up root can no longer change its group. The group id equals uid.
        const char ready = setgroups(0, nullptr) == 0 && setresgid(group, group, group) == 0 &&
                                   setresuid(uid, uid, uid) == 0 && getuid() == uid
                               ? 1
                               : 0;
        if (::write(report, &ready, 1) != 1 || !ready) _exit(1);
        const std::vector<long> numbers = work();
        const long count = long(numbers.size());
        // Sends the count first, then each number, as raw longs.
        if (::write(report, &count, sizeof count) != sizeof count) _exit(2);
        for (long n : numbers)
            if (::write(report, &n, sizeof n) != sizeof n) _exit(2);
        char none = 0;
        // Blocks until the parent closes hold, so the child stays alive in its new identity until
        // finish().
        while (::read(hold, &none, 1) < 0 && errno == EINTR) {
        }
    });
    char ready = 0;
    ok_ = link_.pid > 0 && readable(link_.report, 5000) && read(link_.report, &ready, 1) == 1 && ready == 1;
}

other_user::~other_user() { finish(); }

std::vector<long> other_user::results(int timeout_ms) {
    std::vector<long> numbers;
    long count = 0;
    // A failed or timed-out count gives an empty list, and a short read partway through also gives
    // empty rather than a partial list.
    if (!ok_ || !readable(link_.report, timeout_ms) || read(link_.report, &count, sizeof count) != sizeof count)
        return numbers;
    for (long i = 0; i < count; ++i) {
        long n = 0;
        if (!readable(link_.report, 5000) || read(link_.report, &n, sizeof n) != sizeof n) return {};
        numbers.push_back(n);
    }
    return numbers;
}

void other_user::finish() {
    if (link_.pid <= 0) return;
    ::close(link_.hold);
    ::close(link_.report);
    kill(link_.pid, SIGKILL); // a child whose work never returned ends all the same
    waitpid(link_.pid, nullptr, 0);
    link_.pid = -1;
}

// ---- server_driver ----

server_driver::server_driver(const std::string &url, transport_mode_t mode, int max_clients)
    : memory_(transport_server_memory_size(max_clients)) {
    // The server memory is sized for max_clients and owned by the driver. The create result is
    // kept so that start() and the destructor act only on a server that was created.
    create_result_ = transport_server_create(&server_, url.c_str(), mode, max_clients, memory_.data(),
                                             static_cast<unsigned>(memory_.size()), no_logging());
    // The stop signal shares the wait with the server, so stop() wakes run() at once instead of
    // after the wait times out.
    transport_signal_create(&stop_signal_, signal_memory_, sizeof signal_memory_, no_logging());
}

server_driver::~server_driver() {
    // stop() joins the thread before destroy, so run() never touches a destroyed server.
    stop();
    if (create_result_ == TRANSPORT_ERROR_NO_ERROR) transport_server_destroy(server_);
    transport_signal_destroy(stop_signal_);
}

void server_driver::start() {
    if (create_result_ != TRANSPORT_ERROR_NO_ERROR || running_) return;
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void server_driver::stop() {
    if (!running_) return;
    running_ = false;
    // The flag is cleared before the signal is raised, so run() sees it as soon as the wait
    // returns.
    transport_signal_raise(stop_signal_);
    thread_.join();
}

void server_driver::set_answers(uint32_t client_id, std::string subscription_url, std::string timesync_url) {
    std::lock_guard lock(mutex_);
    client_id_ = client_id;
    subscription_url_ = std::move(subscription_url);
    timesync_url_ = std::move(timesync_url);
}

transport_callback_result_t server_driver::on_event(const transport_server_event_t *event,
                                                    transport_handshake_data_t *data, void *user) {
    auto *self = static_cast<server_driver *>(user);
    std::lock_guard lock(self->mutex_);
    // Queries are answered directly and are not recorded in events_.
    if (event->kind == TRANSPORT_SERVER_EVENT_QUERY) {
        // The server reads an answer's text until transport_server_process returns, after this
        // lock is gone, while the test may replace its answers: each answer is a copy that only
        // the driver thread owns and that lives until the next pass.
        switch (event->query) {
        // Returns 1 for each answer; an empty URL returns 0 instead.
        case TRANSPORT_QUERY_CLIENT_ID: *data = {0, self->client_id_, nullptr}; return 1;
        case TRANSPORT_QUERY_SUBSCRIPTION_URL:
            *data = {1, 0, self->answered_.emplace_back(self->subscription_url_).c_str()};
            return self->subscription_url_.empty() ? 0 : 1;
        default:
            *data = {2, 0, self->answered_.emplace_back(self->timesync_url_).c_str()};
            return self->timesync_url_.empty() ? 0 : 1;
        }
    }
    server_event e{event->kind, event->client, {}, event->pid, event->uid, event->mode};
    if (event->kind == TRANSPORT_SERVER_EVENT_DATA) {
        const auto *p = static_cast<const uint8_t *>(event->data);
        e.data.assign(p, p + event->size);
    }
    // Clients are queued here and disconnected by run() after transport_server_process returns,
    // outside the callback.
    if (event->kind == TRANSPORT_SERVER_EVENT_DISCONNECTED && self->auto_disconnect_)
        self->to_disconnect_.push_back(event->client);
    self->events_.push_back(std::move(e));
    // Wakes wait_for so it can check its predicate again.
    self->changed_.notify_all();
    return 1;
}

void server_driver::run() {
    transport_wait_object_t *objects[2] = {transport_signal_get_wait_object(stop_signal_),
                                           transport_server_get_wait_object(server_)};
    while (running_) {
        int ready = -1;
        const transport_error_t e = transport_wait(objects, 2, 200000, &ready);
        if (!running_) break;
        // Only index 1, the server, leads to a pass; the stop signal or a timeout loops back to
        // check running_.
        if (e != TRANSPORT_ERROR_NO_ERROR || ready != 1) continue;
        ++passes_;
        answered_.clear(); // the previous pass has returned: its answers are read no more
        transport_server_process(server_, on_event, this);
        std::vector<int> leaving;
        {
            std::lock_guard lock(mutex_);
            // Swapping under the lock takes each queued client once, and the disconnect calls then
            // run without the lock.
            leaving.swap(to_disconnect_);
        }
        for (int client : leaving) {
            transport_server_disconnect_client(server_, client);
            ++disconnects_;
        }
    }
}

std::vector<server_event> server_driver::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

bool server_driver::wait_for(const std::function<bool(const std::vector<server_event> &)> &predicate,
                             int timeout_ms) {
    std::unique_lock lock(mutex_);
    // The predicate runs under the lock at the start and after each notify. The result is false if
    // the timeout passes with it still false.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return predicate(events_); });
}

bytes data_of(const std::vector<server_event> &events, int client) {
    bytes out;
    // Concatenates the client's data events in arrival order.
    for (const auto &e : events)
        if (e.kind == TRANSPORT_SERVER_EVENT_DATA && e.client == client) out.insert(out.end(), e.data.begin(), e.data.end());
    return out;
}

bytes server_driver::data_of(int client) {
    std::lock_guard lock(mutex_);
    return transport_test::data_of(events_, client);
}

// ---- client_box ----

namespace {

// Each text is copied into box->texts. The item's pointer stays null because texts may reallocate,
// and the copy sits at the matching position in texts.
void keep_items(const transport_handshake_data_t *items, int count, void *user) {
    auto *box = static_cast<client_box *>(user);
    for (int i = 0; i < count; ++i) {
        // A null text is stored as an empty string.
        box->texts.emplace_back(items[i].text ? items[i].text : "");
        box->items.push_back({items[i].type, items[i].value, nullptr}); // texts live in `texts`
    }
}

bool append_bytes(const void *data, unsigned size, void *user) {
    auto *into = static_cast<bytes *>(user);
    const auto *p = static_cast<const uint8_t *>(data);
    into->insert(into->end(), p, p + size);
    // Always accepts, appending every chunk to the bytes given as user.
    return true;
}

} // namespace

client_box::client_box(const std::string &url, transport_mode_t mode, unsigned long long timeout_us,
                       transport_wait_callback_t wait, void *wait_user) {
    // The client lives in the box's own memory buffer. Its create error stays in result, and the
    // destructor destroys only a client that was created.
    result = transport_client_create(&client, url.c_str(), mode, timeout_us, keep_items, this, wait, wait_user, memory,
                                     sizeof memory, no_logging());
}

client_box::~client_box() {
    if (client) transport_client_destroy(client);
}

transport_error_t client_box::receive(bytes &into) { return transport_client_receive(client, append_bytes, &into); }

} // namespace transport_test
