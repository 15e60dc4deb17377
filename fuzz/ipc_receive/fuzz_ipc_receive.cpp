// A live IPC server fed by a local process: the threaded server over the fake platform module
// runs all its threads (client, command, the three senders), and each input is one client that
// connects its command, subscription and timesync channels through the real handshakes, pairs
// them with device connect (flag bit 0) and sends the input's records (fuzz/prp_records.h): PRP
// frames on any channel, with the server's reads ending where the records' cuts say (each piece
// is written once the server has read everything before it, so read boundaries are exactly the
// cuts). Kind 3 makes the fake module emit to whatever the client subscribed (the subscription
// sender then writes packages, some with binary data).
//
// The client reads everything it is sent unless the input says otherwise: kind 4 lets the
// command channel's reader take `cut` x 64 more bytes (what is there at once, the rest as it
// comes) and then stop reading (until the next kind 4), kind 5 does the same to the subscription channel's reader; kind 6 makes the module's
// answers (logs, diagnostic images, custom command: two entries each) and the custom stream data
// it emits `cut` x 64 bytes long; kind 7 moves the server's clock on by `cut` x 10 ms and
// wakes the command sender. So the command sender writes answers in parts as a reader takes them,
// gives up an answer whose reader stopped (by the deadline of its size, or for an answer over
// 1 MiB, after 5 s of the clock without a byte taken or too few bytes over 10 s) and drops
// that client, and the subscription sender drops a subscriber that stopped reading. The clock
// is the rig's: it also runs the deadline for pairing a connection (5 s) and the interval of
// the lines a peer causes, which the server writes to a log that takes them (and drops them
// unless QIVRA_FUZZ_LOG is set), so those rules take no time and a loaded machine moves none of
// them; at the end of the input a reader still stopped sees the clock moved past them. Flag
// bits 1-4 all set stop the server once the input's records are sent, whatever its senders
// still hold for the client (answers to a reader that stopped, packages kept for a subscriber
// that stopped), and start a new one (a new device takes a few hundred milliseconds: four bits
// keep such inputs rare among the mutated ones). The server's sockets to each input's command and
// subscription connections are given 64 KiB of send buffer instead of the 1 MiB the server asks
// for, so answers and packages of tens of KiB already fill a reader's socket.
//
// What every input must keep, or the rig aborts:
// - the outcome of whole delivery: each channel's bytes decoded at once tell whether the channel
//   holds only requests it takes; such a channel is never dropped, however its reads were cut,
//   and gets one answer per request; a complete frame it must refuse drops it (a request whose
//   answer no record can carry, such as a notification start for an unknown property, ends
//   the judging of that channel: the server may drop its client then);
// - a client whose command reader stopped gets all its answers written or is dropped; one whose
//   subscription reader stopped while packages came may be dropped; either may be dropped too
//   when the module's answers were over 32 KiB an entry, or when its answers of two entries (logs,
//   diagnostic images, custom command) came to over 32 KiB together: an answer waits for its reader
//   once the reader's socket holds the answers before it, and an answer that is not over 1 MiB has
//   a deadline of 15 ms and 1 ms per 64 KiB on the machine's clock, which a loaded machine can make
//   the rig miss; a connection whose handshake took longer than the transport's handshake
//   deadline may be refused, and one left unpaired past the pairing deadline (on the rig's
//   clock) may be closed;
// - the rig's allocator frees only blocks it handed out, and a stopped server holds none;
// - once the client has gone, every client slot is free, the device's message pool is full, no
//   subscription is left and the allocator holds as many blocks as before the input.
//
// QIVRA_FUZZ_LOG=1 prints the server's log lines.
// Seeds: QIVRA_WRITE_SEEDS=<dir> makes the libFuzzer build write its seed inputs there and exit
// (one per operation and record that carries binary data, on each channel, cut at the header).
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "fuzz/prp_records.h"
#include "fuzz/rig_allocator.h"
#include "ipc/device.h"
#include "ipc/module.h"
#include "ipc/zozo_internal.h"
#include "tests/support/fake_platmod/fake_platmod.h"

namespace {

using clock_type = std::chrono::steady_clock;
using fuzz_prp::frame_magic;
using fuzz_prp::header_size;

constexpr int k_command = 0, k_subscription = 1, k_timesync = 2, k_emit = 3, k_command_reads = 4,
              k_subscription_reads = 5, k_answer_size = 6, k_answer_clock = 7, k_kinds = 8;
// Answers whose entries are larger than this may not fit the reader's socket together.
constexpr size_t k_socket_sized_entry = 32768;
// Nor may the module's answers of one input together past this many bytes: the reader's socket
// (64 KiB) also holds the other answers and what the kernel counts beside the bytes, so a later
// answer may wait for the rig to read the earlier ones.
constexpr size_t k_socket_sized_answers = 32768;
constexpr uint8_t flag_pair = 1, flag_stop = 0x1e;
// Generous: a loaded machine must not make a healthy server look hung.
constexpr int k_deadline_ms = 20000;
// The server closes a connection still in its handshake this long after it began (on the
// machine's clock): a refused handshake that took longer is its due, one that took less a fault.
constexpr auto k_handshake_deadline = std::chrono::microseconds(TRANSPORT_HANDSHAKE_TIMEOUT_US);

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "fuzz_ipc_receive: %s\n", what);
    std::abort();
}

void quiet(logging_level, void *, const char *, const char *, logging_tag_list, const logging_metadata *) {}
const logging_setup k_quiet{quiet, 0, "fuzz", nullptr};

// ---- the client's side of one connection ----

struct peer {
    int fd = -1;
    std::vector<uint8_t> received;
    size_t frames = 0; // whole frames received
    bool closed = false;
    size_t budget = SIZE_MAX; // bytes the reader takes before it stops reading

    peer() = default;
    peer(const peer &) = delete;
    peer &operator=(const peer &) = delete;
    ~peer() { close(); }

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    bool connect(const std::string &abstract_name) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (abstract_name.size() + 1 > sizeof address.sun_path) return false;
        std::memcpy(address.sun_path + 1, abstract_name.data(), abstract_name.size());
        const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size());
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
            close();
            return false;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        return true;
    }

    // Reads what is there, as far as the budget goes (a reader that stopped only looks whether
    // the server closed the connection).
    void pump() {
        if (fd < 0 || closed) return;
        if (budget == 0) {
            pollfd p{fd, POLLRDHUP, 0};
            if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) closed = true;
            return;
        }
        uint8_t buffer[65536];
        for (;;) {
            const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, budget), MSG_DONTWAIT);
            if (n > 0) {
                received.insert(received.end(), buffer, buffer + n);
                if (budget != SIZE_MAX) budget -= size_t(n);
                if (budget == 0) return;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
            break;
        }
    }
    // Counts the whole frames received (the server writes only frames), and with a reader that
    // stopped those the socket holds for it too (looked at again only when it holds more).
    void count_frames(size_t skip) {
        size_t at = skip;
        size_t n = 0;
        while (received.size() - at >= header_size) {
            const size_t size = size_t(fuzz_prp::get32(&received[at + 4])) + header_size;
            if (received.size() - at < size) break;
            at += size;
            ++n;
        }
        frames = n;
        int queued = 0;
        if (budget == SIZE_MAX || fd < 0 || ioctl(fd, FIONREAD, &queued) != 0 || queued <= 0) return;
        if (size_t(queued) != peeked.size() || received.size() != peeked_after) {
            peeked.resize(size_t(queued));
            const ssize_t got = recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
            peeked.resize(got > 0 ? size_t(got) : 0);
            peeked_after = received.size();
            // The frames from `at` on, over what was received and what is queued behind it.
            const size_t total = received.size() - at + peeked.size();
            auto byte = [&](size_t i) { return i < received.size() - at ? received[at + i] : peeked[i - (received.size() - at)]; };
            peeked_frames = 0;
            for (size_t i = 0; total - i >= header_size;) {
                const uint32_t length = uint32_t(byte(i + 4)) | uint32_t(byte(i + 5)) << 8 | uint32_t(byte(i + 6)) << 16 |
                                        uint32_t(byte(i + 7)) << 24;
                if (total - i < size_t(length) + header_size) break;
                i += size_t(length) + header_size;
                ++peeked_frames;
            }
        }
        frames += peeked_frames;
    }
    std::vector<uint8_t> peeked; // what the socket held at the last look
    size_t peeked_after = 0;     // bytes received then
    size_t peeked_frames = 0;    // frames it completed or held whole

    // Bytes written that the server has not read yet.
    int unread() const {
        int n = 0;
        return fd >= 0 && ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
    }

    bool write_all(const uint8_t *data, size_t size) {
        while (size > 0) {
            if (fd < 0 || closed) return false;
            const ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                data += n;
                size -= size_t(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                closed = true;
                return false;
            }
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 5);
            pump();
        }
        return true;
    }
};

// Pauses a waiting loop: a few yields first (the server's threads usually answer within
// microseconds), then short sleeps on the peers' sockets.
void pause_wait(int round, pollfd *fds, nfds_t n) {
    if (round < 100) {
        sched_yield();
    } else if (round < 5000) {
        const timespec pause{0, 20000};
        nanosleep(&pause, nullptr);
    } else {
        ::poll(fds, n, 1);
    }
}

// Waits for `done` while reading every peer, so no server write ever waits on the rig.
template <typename Done> bool wait_for(std::initializer_list<peer *> peers, Done done, int timeout_ms = k_deadline_ms) {
    const auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (int round = 0;; ++round) {
        for (peer *p : peers) p->pump();
        if (done()) return true;
        if (clock_type::now() > end) return false;
        pollfd fds[4];
        nfds_t n = 0;
        for (peer *p : peers)
            if (p->fd >= 0 && !p->closed && n < std::size(fds)) fds[n++] = {p->fd, POLLIN, 0};
        pause_wait(round, fds, n);
    }
}

std::vector<uint8_t> le32(uint32_t v) {
    std::vector<uint8_t> out;
    fuzz_prp::put32(out, v);
    return out;
}

// The PRP handshake: hello {1, mode, ""}, the word 1, our process id, then the reply
// {client id, subscription URL, timesync URL}.
bool handshake(peer &p, uint32_t mode, uint32_t *client_id, std::string *subscription_url, std::string *timesync_url) {
    std::vector<uint8_t> hello = le32(1);
    const std::vector<uint8_t> m = le32(mode);
    hello.insert(hello.end(), m.begin(), m.end());
    hello.push_back(0);
    if (!p.write_all(hello.data(), hello.size())) return false;
    if (!wait_for({&p}, [&] { return p.received.size() >= 4 || p.closed; })) return false;
    if (p.received.size() < 4 || fuzz_prp::get32(p.received.data()) != 1) return false;
    p.received.erase(p.received.begin(), p.received.begin() + 4);
    const std::vector<uint8_t> pid = le32(uint32_t(getpid()));
    if (!p.write_all(pid.data(), pid.size())) return false;
    auto nuls = [&p] {
        int n = 0;
        for (size_t i = 4; i < p.received.size(); ++i) n += p.received[i] == 0;
        return n;
    };
    if (!wait_for({&p}, [&] { return (p.received.size() > 4 && nuls() >= 2) || p.closed; })) return false;
    if (p.received.size() < 6 || nuls() < 2) return false;
    *client_id = fuzz_prp::get32(p.received.data());
    const char *first = reinterpret_cast<const char *>(p.received.data() + 4);
    if (subscription_url != nullptr) *subscription_url = first;
    if (timesync_url != nullptr) *timesync_url = first + std::strlen(first) + 1;
    p.received.clear();
    return true;
}

std::string abstract_name_of(const std::string &url) {
    const size_t at = url.find("://");
    return at == std::string::npos ? url : url.substr(at + 3);
}

// ---- what whole delivery of a channel's bytes means ----

enum class verdict {
    requests, // only requests the channel takes, maybe with a partial one at the end
    refused,  // a complete frame the channel must refuse (the client goes)
    open,     // a partial frame at the end whose header already tells it is refused, or a
              // request whose answer cannot be encoded (it names an id no answer carries)
};

// Whether the answer to `request`, which repeats the request's id, can be encoded at all. A
// request that decodes may name a stream or property no response record can carry; what the
// server does with it is left open here.
bool answerable(const prp_message_t &request) {
    prp_message_t answer;
    prp_init_message(&answer);
    answer.transaction_id = request.transaction_id;
    switch (request.operation) {
    case PRP_OPERATION_ENUM_COMMAND_REQUEST: {
        const prp_command_enum_t command = request.command_request.command;
        switch (command) {
        case PRP_COMMAND_ENUM_CUSTOM_COMMAND:
        case PRP_COMMAND_ENUM_STREAM_START:
        case PRP_COMMAND_ENUM_STREAM_STOP:
        case PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START:
        case PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_STOP:
        case PRP_COMMAND_ENUM_CUSTOM_STREAM_START:
        case PRP_COMMAND_ENUM_CUSTOM_STREAM_STOP:
        case PRP_COMMAND_ENUM_COMPOUND_STREAM_START:
        case PRP_COMMAND_ENUM_COMPOUND_STREAM_STOP: break;
        default: return true;
        }
        answer.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
        answer.command_response.command = command;
        std::memcpy(&answer.command_response.response, &request.command_request.request, sizeof(uint32_t));
        return !fuzz_prp::frame_of(answer).empty();
    }
    default: return true;
    }
}

// Whether the module answers `request` with two entries of the bytes the rig sets (kind 6).
bool answered_with_entries(const prp_message_t &request) {
    if (request.operation != PRP_OPERATION_ENUM_COMMAND_REQUEST) return false;
    switch (request.command_request.command) {
    case PRP_COMMAND_ENUM_CUSTOM_COMMAND:
    case PRP_COMMAND_ENUM_LOGS_RETRIEVE:
    case PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE: return true;
    default: return false;
    }
}

uint32_t timesync_frame_size() {
    static const uint32_t size = [] {
        prp_message_t m;
        prp_init_message(&m);
        m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
        m.command_request.command = PRP_COMMAND_ENUM_TIMESYNC;
        return uint32_t(fuzz_prp::frame_of(m).size());
    }();
    return size;
}

struct judged {
    verdict outcome = verdict::requests;
    size_t requests = 0; // complete requests before the end or the first refused frame
    size_t module_answers = 0; // of them, those the module answers with two entries of its bytes
};

judged judge(const std::vector<uint8_t> &stream, bool timesync) {
    judged j;
    static prp_message_t message;
    const uint64_t limit = timesync ? timesync_frame_size() : device_max_command_frame + header_size;
    size_t at = 0;
    while (at < stream.size()) {
        const size_t left = stream.size() - at;
        if (left >= header_size) {
            const uint32_t magic = fuzz_prp::get32(&stream[at]), length = fuzz_prp::get32(&stream[at + 4]),
                           check = fuzz_prp::get32(&stream[at + 8]);
            const uint64_t frame = uint64_t(length) + header_size;
            const bool plausible = magic == frame_magic && check == (length ^ frame_magic) && length >= 4 && frame <= limit;
            if (left < frame || !plausible) {
                if (left < frame && plausible) return j;
                j.outcome = left >= frame ? verdict::refused : verdict::open;
                return j;
            }
        } else {
            return j; // a header not yet whole waits
        }
        uint32_t consumed = 0;
        if (prp_deserialize(&stream[at], uint32_t(std::min<size_t>(left, UINT32_MAX)), &message, &consumed, k_quiet) !=
            PRP_ERROR_NO_ERROR) {
            j.outcome = verdict::refused;
            return j;
        }
        const bool timesync_request = message.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST &&
                                      message.command_request.command == PRP_COMMAND_ENUM_TIMESYNC;
        if (timesync != timesync_request) {
            j.outcome = verdict::refused;
            return j;
        }
        if (!answerable(message)) {
            j.outcome = verdict::open;
            return j;
        }
        ++j.requests;
        j.module_answers += answered_with_entries(message);
        at += consumed;
    }
    return j;
}

// ---- the server ----

platmod_device_list_changed_data_t capable_device(const std::string &serial) {
    platmod_device_list_changed_data_t data{};
    data.change = PLATMOD_DEVICE_ADDED;
    std::snprintf(data.device_serial_number, sizeof data.device_serial_number, "%s", serial.c_str());
    data.device_info_valid = 1;
    std::snprintf(data.serial_number, sizeof data.serial_number, "%s", serial.c_str());
    std::snprintf(data.model, sizeof data.model, "%s", "KX9Q1");
    data.capabilities_valid = 1;
    for (platmod_id_list_t *list : {&data.readable_properties, &data.writable_properties, &data.subscribable_properties,
                                    &data.enumerable_properties})
        for (uint32_t id = 0; id < PLATMOD_PROPERTY_COUNT; ++id) list->ids[list->count++] = id;
    for (uint32_t id = 0; id < PLATMOD_STREAM_COUNT; ++id) data.streams.ids[data.streams.count++] = id;
    for (uint32_t id = 0; id <= PLATMOD_COMMAND_FACE_ID_ENROLL; ++id) data.commands.ids[data.commands.count++] = id;
    return data;
}

// The server's clock for a large answer's progress, for pairing and for the interval of the
// lines a peer causes: the rig moves it, so a large answer's reader stalls or trickles, and a
// connection waits unpaired, for as long as an input says without the input taking that long.
std::atomic<uint64_t> answer_clock_us{1000000};
uint64_t answer_clock() { return answer_clock_us.load(); }
uint64_t answer_clock_of(void *) { return answer_clock(); }

struct rig {
    fuzz_rig::allocator heap;
    size_t answer_size = 0; // bytes of each entry of the module's answers and custom data (0: its own)
    platmod_t *module = nullptr;
    zozo_t *server = nullptr;
    device_t *device = nullptr;
    std::string command_name;
    size_t baseline = 0;

    rig() {
        signal(SIGPIPE, SIG_IGN);
        start();
        baseline = heap.live();
    }

    // A new module and server, serving one device.
    void start() {
        module = fake_platmod::create();
        if (module == nullptr) fail("no fake platform module");
        fake().set_first_value(true);
        const zozo_custom_alloc_t allocator{&heap, fuzz_rig::allocator::alloc, fuzz_rig::allocator::free};
        // QIVRA_FUZZ_LOG=1 shows the server's log (to tell why a reproducer fails).
        // The lines are written, so the limits on the lines peers cause are at work.
        zozo_log_t log{};
        static const bool shown = std::getenv("QIVRA_FUZZ_LOG") != nullptr;
        log.log = [](void *, zozo_log_level_t, const char *line) {
            if (shown) std::fprintf(stderr, "%s\n", line);
        };
        zozo_limits_t limits;
        limits.answer_clock_us = answer_clock;
        limits.pairing_clock_us = answer_clock;
        limits.peer_log_clock = answer_clock_of;
        if (zozo_internal_create_with_limits(&server, module, log, allocator, nullptr, true, "qivra-prp://", limits) !=
                ZOZO_ERROR_NO_ERROR ||
            zozo_start(server) != ZOZO_ERROR_NO_ERROR)
            fail("the server did not start");
        const std::string serial = "fuzz-" + std::to_string(getpid());
        fake().announce(7, capable_device(serial));
        command_name = "ZAVIZUDU-" + serial;
        peer probe;
        const auto end = clock_type::now() + std::chrono::milliseconds(k_deadline_ms);
        while (!probe.connect(command_name)) {
            if (clock_type::now() > end) fail("the device never listened");
            ::poll(nullptr, 0, 1);
        }
        probe.close();
        {
            sif_mutex_guard lock(server->mutex);
            if (server->device_count != 1) fail("no device");
            device = server->device_table[0];
        }
        if (!quiet_server()) fail("the server did not settle after the probe");
    }

    // The server stopped with whatever it holds, and a new one started: the stopped one gave
    // back every block it took.
    void restart() {
        zozo_destroy(server);
        server = nullptr;
        device = nullptr;
        if (heap.live() != 0) {
            std::fprintf(stderr, "blocks %zu\n", heap.live());
            fail("a stopped server kept blocks of its allocator");
        }
        platmod_destroy(module);
        start();
        if (heap.live() != baseline) fail("a new server holds other blocks than the first");
    }

    fake_platmod::module &fake() { return fake_platmod::of(module); }

    // One thread reads every client and acts on each read (decodes it, drops its client) before
    // it polls again: once that thread has answered a new connection's hello, every read before
    // it was acted on. The client's connections are read meanwhile, so no answer waits on the rig.
    void sync(peer &command, peer &subscription, peer &timesync) {
        peer probe;
        const std::vector<uint8_t> hello = {1, 0, 0, 0, 0x21, 0x4e, 0, 0, 0}; // {1, mode 20001, ""}
        if (!probe.connect(command_name) || !probe.write_all(hello.data(), hello.size()) ||
            !wait_for({&probe, &command, &subscription, &timesync},
                      [&] { return probe.received.size() >= 4 || probe.closed; }) ||
            probe.received.size() < 4)
            fail("the server did not answer a hello");
    }

    int clients(client_type_t type) {
        sif_mutex_guard lock(device->prp_server->handles_by_ids_mutex);
        return device->prp_server->handles_by_ids_count[type];
    }
    int subscriptions() {
        sif_mutex_guard lock(device->subscription_mutex);
        return device->subscription_count;
    }
    bool pool_full() { return circular_buffer_count(&device->pool) == device_message_count; }

    // No client, a full pool, no subscription (and, once known, the blocks held before).
    bool quiet_server() {
        const auto end = clock_type::now() + std::chrono::milliseconds(k_deadline_ms);
        for (int round = 0;; ++round) {
            const bool quiet = clients(CLIENT_TYPE_COMMAND) == 0 && clients(CLIENT_TYPE_SUBSCRIPTION) == 0 &&
                               clients(CLIENT_TYPE_TIMESYNC) == 0 && pool_full() && subscriptions() == 0 &&
                               (baseline == 0 || heap.live() == baseline);
            if (quiet) return true;
            if (clock_type::now() > end) return false;
            pause_wait(round, nullptr, 0);
        }
    }

    // What the module hands subscribers: values, custom data and camera images carry bytes.
    void emit() {
        fake_platmod::module &f = fake();
        for (const char *key : {"device_paused", "calibration_active", "calibration_id", "power_save_active",
                                "enabled_eye", "exclusive_mode"})
            f.emit_value(key, 1);
        static const uint8_t bytes[48] = {1, 2, 3, 4, 5, 6, 7, 8};
        static std::vector<uint8_t> large;
        large.resize(answer_size, 0x5a);
        for (uint32_t id : {0u, 1u, 2u, 7u, 0xffffffffu}) {
            const platmod_stream_custom_t custom = answer_size > sizeof bytes
                                                       ? platmod_stream_custom_t{id, uint32_t(large.size()), large.data()}
                                                       : platmod_stream_custom_t{id, sizeof bytes, bytes};
            f.emit("custom:" + std::to_string(id), custom);
        }
        const platmod_stream_gaze_point_t gaze{1000, 1, 0.5f, 0.5f};
        f.emit("gaze_point", gaze);
        const platmod_stream_secondary_camera_image_t image{1000, 8, 4, 4, 4, 16};
        f.emit_secondary_camera_image(image, bytes, 16);
    }

    // The module's answers with entries of `size` bytes (0: the fake's own few bytes).
    void set_answer_size(size_t size) {
        answer_size = size;
        fake_platmod::answer a;
        if (size != 0) a.bytes.assign(size, 0xa5);
        for (const char *command : {"log_files_retrieve", "diagnostic_images_retrieve", "custom_command"})
            fake().set_answer(command, a);
    }

    // The server's sockets to this input's command and subscription connections hold 64 KiB
    // (the kernel doubles what is asked) instead of the 1 MiB the server asks for, so answers and
    // packages of tens of KiB already find a reader's socket full: a fuzzed input stays small.
    void shrink_send_buffers() {
        for (client_type_t type : {CLIENT_TYPE_COMMAND, CLIENT_TYPE_SUBSCRIPTION}) {
            transport_server_t *transport = device->prp_server->channels[type].transport;
            for (int i = 0; transport != nullptr && i < server_max_clients; ++i) {
                const int fd = transport_server_client_descriptor(transport, i);
                const int size = 32768;
                if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            }
        }
    }

    // Moves the answer clock on and wakes the command sender to look at its answers by it.
    void advance_answer_clock(uint64_t by_us) {
        answer_clock_us += by_us;
        zozo_signal_command_work(server);
    }
};

rig &the_rig() {
    static rig *r = new rig;
    return *r;
}

// The client of one input.
struct client {
    peer channels[3];
    uint32_t subscriber = 0;
    bool ok = false;
    const char *failed = nullptr; // the step that failed
    // Before the first connect: the server's deadlines for the client start later.
    const clock_type::time_point began = clock_type::now();
    const uint64_t began_clock_us = answer_clock();

    explicit client(rig &r) {
        uint32_t id = 0;
        std::string subscription_url, timesync_url;
        auto step = [this](const char *what, bool done) {
            if (!done) failed = what;
            return done;
        };
        ok = step("command connect", channels[k_command].connect(r.command_name)) &&
             step("command handshake",
                  handshake(channels[k_command], 20001, &id, &subscription_url, &timesync_url)) &&
             step("subscription connect", channels[k_subscription].connect(abstract_name_of(subscription_url))) &&
             step("subscription handshake", handshake(channels[k_subscription], 20002, &subscriber, nullptr, nullptr)) &&
             step("timesync connect", channels[k_timesync].connect(abstract_name_of(timesync_url))) &&
             step("timesync handshake", handshake(channels[k_timesync], 20003, &id, nullptr, nullptr));
    }

    // Writes `bytes` as one piece and waits until the server has read all of it.
    void write_piece(int channel, const std::vector<uint8_t> &bytes) {
        if (bytes.empty()) return;
        peer &p = channels[channel];
        if (!p.write_all(bytes.data(), bytes.size())) return;
        if (!wait_for({&channels[0], &channels[1], &channels[2]}, [&] { return p.closed || p.unread() == 0; }))
            fail("the server stopped reading a connected client");
    }
};

// Waits until the subscription sender has taken every package queued and the pool holds every
// message again (the sender has serialized each package it took; what a subscriber's socket
// takes it writes in the same pass, the rest it keeps, or it drops the subscriber), or the
// subscriber was dropped: the server's own state, whatever the machine's pace. A pass still
// writing then changes no verdict: a subscriber that stopped reading may be dropped.
void settle_subscription(rig &r, peer &subscriber, std::initializer_list<peer *> peers) {
    if (!wait_for(peers, [&] {
            if (subscriber.closed || r.clients(CLIENT_TYPE_SUBSCRIPTION) == 0) return true;
            return circular_buffer_count(&r.device->subscription_ring) == 0 && r.pool_full();
        }))
        fail("the subscription sender kept packages for a subscriber that stopped reading");
}

std::vector<uint8_t> device_connect_frame(uint32_t subscriber) {
    prp_message_t m;
    prp_init_message(&m);
    m.transaction_id = 0x7fff0001;
    m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    m.command_request.command = PRP_COMMAND_ENUM_DEVICE_CONNECT;
    prp_command_device_connect_request_t &c = m.command_request.request.device_connect;
    c.subscription_client_id = subscriber;
    c.version_major = 1;
    c.process_id = uint32_t(getpid());
    static const char arguments[] = "fuzz_ipc_receive";
    c.arguments = {arguments, sizeof arguments};
    return fuzz_prp::frame_of(m);
}

void write_seeds(const char *dir);

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_write_seeds_when_asked(write_seeds); }

namespace {

// One input's client and records, judged against whole delivery.
void feed(rig &r, const fuzz_prp::input &in) {
    static int starved = 0; // inputs in a row whose client the server refused as too slow
    client c(r);
    if (!c.ok) {
        static char why[128];
        const auto took = clock_type::now() - c.began;
        std::snprintf(why, sizeof why, "a client could not connect (%s failed after %lld ms)", c.failed,
                      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        // Past the server's handshake deadline the refusal is its due; the input is skipped.
        if (took < k_handshake_deadline || ++starved == 5) fail(why);
        return;
    }
    starved = 0;
    r.shrink_send_buffers();
    {
        peer &command = c.channels[k_command];
        peer &timesync = c.channels[k_timesync];
        peer &subscription = c.channels[k_subscription];
        const bool paired = (in.flags & flag_pair) != 0;
        size_t own_requests = 0;
        // Pairing that comes past the server's deadline (on the rig's clock) may find the
        // connections closed.
        auto before_pairing_deadline = [&c] { return answer_clock() - c.began_clock_us < zozo_unpaired_timeout_us; };
        bool paired_in_time = false;
        if (paired) {
            c.write_piece(k_command, device_connect_frame(c.subscriber));
            ++own_requests;
            if (!wait_for({&command, &subscription, &timesync}, [&] {
                    command.count_frames(0);
                    return command.frames >= 1 || command.closed;
                }))
                fail("device connect was not answered");
            paired_in_time = before_pairing_deadline();
        }
        std::vector<uint8_t> pending[3], whole[3];
        // Whether the server may drop the client for the rig's reads: a reader stopped (the
        // subscription's while packages came), or answers too large to meet their deadlines on
        // a loaded machine.
        bool command_stopped = false, subscription_stopped = false, large_answers = false;
        size_t largest_entry = 0; // of the module's answers during the input
        const size_t count = std::min(in.records.size(), fuzz_prp::max_records);
        for (size_t i = 0; i < count; ++i) {
            const fuzz_prp::record &rec = in.records[i];
            const int channel = rec.kind % k_kinds;
            if (channel == k_emit) {
                // After the answers to the requests so far (subscriptions among them), when the
                // reader takes them, so what a subscription brings does not race its request.
                const std::vector<uint8_t> sent(whole[k_command].begin(),
                                                whole[k_command].end() - long(pending[k_command].size()));
                const judged so_far = judge(sent, false);
                if (command.budget == SIZE_MAX && so_far.outcome == verdict::requests)
                    wait_for({&command, &subscription, &timesync}, [&] {
                        command.count_frames(0);
                        return command.closed || command.frames >= so_far.requests + own_requests;
                    });
                subscription_stopped = subscription_stopped || subscription.budget != SIZE_MAX;
                r.emit();
                continue;
            }
            if (channel == k_command_reads || channel == k_subscription_reads) {
                peer &reader = channel == k_command_reads ? command : subscription;
                reader.pump(); // what the reader takes before its new budget counts
                reader.budget = size_t(rec.cut) * 64;
                reader.pump(); // and what it takes of it now
                command_stopped = command_stopped || channel == k_command_reads;
                continue;
            }
            if (channel == k_answer_size) {
                r.set_answer_size(size_t(rec.cut) * 64);
                large_answers = large_answers || r.answer_size > k_socket_sized_entry;
                largest_entry = std::max(largest_entry, r.answer_size);
                continue;
            }
            if (channel == k_answer_clock) {
                // For a reader that stopped, the clock moves once the answers to the requests sent
                // so far are written or one of them waits for room (at most 200 ms): an answer
                // made after the clock moved would not see it.
                if (command.budget != SIZE_MAX) {
                    const std::vector<uint8_t> sent(whole[k_command].begin(),
                                                    whole[k_command].end() - long(pending[k_command].size()));
                    const judged so_far = judge(sent, false);
                    wait_for(
                        {&command, &subscription, &timesync},
                        [&] {
                            command.count_frames(0);
                            return command.closed || r.device->answers_waiting.load() > 0 ||
                                   command.frames >= so_far.requests + own_requests;
                        },
                        200);
                }
                r.advance_answer_clock(uint64_t(rec.cut) * 10000);
                continue;
            }
            const size_t cut = fuzz_prp::cut_offset(rec);
            pending[channel].insert(pending[channel].end(), rec.bytes.begin(), rec.bytes.begin() + long(cut));
            c.write_piece(channel, pending[channel]);
            pending[channel].assign(rec.bytes.begin() + long(cut), rec.bytes.end());
            whole[channel].insert(whole[channel].end(), rec.bytes.begin(), rec.bytes.end());
        }
        for (int channel : {k_command, k_subscription, k_timesync}) c.write_piece(channel, pending[channel]);
        if ((in.flags & flag_stop) == flag_stop) {
            r.restart();
            return;
        }
        // Packages for a reader that stopped: the subscription sender takes them all, and writes
        // them or drops the subscriber once one of them has waited past its deadline.
        if (subscription_stopped) settle_subscription(r, subscription, {&command, &subscription, &timesync});
        // A client dropped for its last read is taken off the server's count at once, its
        // sockets closed only later: seen only once the read is known to have been acted on.
        r.sync(command, subscription, timesync);
        bool command_gone = r.clients(CLIENT_TYPE_COMMAND) == 0;
        const bool timesync_gone = r.clients(CLIENT_TYPE_TIMESYNC) == 0;

        const judged on_command = judge(whole[k_command], false);
        const judged on_timesync = judge(whole[k_timesync], true);
        // Whole delivery's outcome: every request answered (written, for a reader that stopped),
        // or a refused frame's client gone (taken off the server's count at once, its socket
        // closed by the client thread's next pass).
        auto settled = [&r](peer &p, const judged &j, size_t extra, client_type_t type) {
            p.count_frames(0);
            const bool gone = p.closed || r.clients(type) == 0;
            if (j.outcome == verdict::requests) return gone || p.frames >= j.requests + extra;
            if (j.outcome == verdict::refused) return gone;
            return true;
        };
        // An answer over 1 MiB whose reader stopped waits for its reader as long as the answer
        // clock stands: once the server has had a moment, the clock moves past the rules, which
        // then give the answer up.
        auto moved = clock_type::now();
        if (!wait_for({&command, &subscription, &timesync}, [&] {
                const bool done = settled(command, on_command, own_requests, CLIENT_TYPE_COMMAND) &&
                                  settled(timesync, on_timesync, 0, CLIENT_TYPE_TIMESYNC);
                if (!done && command.budget != SIZE_MAX && clock_type::now() - moved > std::chrono::milliseconds(20)) {
                    r.advance_answer_clock(zozo_answer_stall_us);
                    moved = clock_type::now();
                }
                return done;
            }))
            fail("the server neither answered every request (wrote them, to a reader that stopped) nor dropped the "
                 "client that sent a refused frame or stopped reading");
        // Connections left unpaired are closed once the rig's clock passed the pairing deadline.
        const bool in_time = paired ? paired_in_time : before_pairing_deadline();
        large_answers = large_answers || 2 * largest_entry * on_command.module_answers > k_socket_sized_answers;
        const bool may_drop = command_stopped || subscription_stopped || large_answers;
        command_gone = command_gone || r.clients(CLIENT_TYPE_COMMAND) == 0;
        if (on_command.outcome == verdict::requests && (command.closed || command_gone) && in_time && !may_drop)
            fail("a command connection that sent only requests was dropped");
        if (on_command.outcome == verdict::requests && subscription.closed && in_time && !may_drop)
            fail("the subscription connection of a command connection that sent only requests was dropped");
        if (on_timesync.outcome == verdict::requests && (timesync.closed || timesync_gone))
            fail("a timesync connection that sent only timesync requests was dropped");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    rig &r = the_rig();
    if (r.answer_size != 0) r.set_answer_size(0);
    feed(r, fuzz_prp::parse(data, size));
    // The client has gone: the server must be as before it came.
    if (!r.quiet_server()) {
        std::fprintf(stderr, "clients %d/%d/%d, pool %d of %d, subscriptions %d, blocks %zu (before: %zu)\n",
                     r.clients(CLIENT_TYPE_COMMAND), r.clients(CLIENT_TYPE_SUBSCRIPTION), r.clients(CLIENT_TYPE_TIMESYNC),
                     int(circular_buffer_count(&r.device->pool)), device_message_count, r.subscriptions(),
                     r.heap.live(), r.baseline);
        fail("the server did not return to its state before the input");
    }
    r.fake().forget_calls();
    return 0;
}

FUZZ_PRP_MUTATORS(k_kinds)

// ---- seeds ----

namespace {

std::vector<uint8_t> bytes_of(const char *text) { return std::vector<uint8_t>(text, text + std::strlen(text)); }

struct seed_writer {
    std::string dir;
    void write(const std::string &name, const fuzz_prp::input &in) { fuzz_prp::write_seed(dir, name, in); }
};

fuzz_prp::record on(int channel, const prp_message_t &m, uint16_t cut = 0) {
    fuzz_prp::record r;
    r.kind = uint8_t(channel);
    r.cut = cut;
    r.bytes = fuzz_prp::frame_of(m);
    if (r.bytes.empty()) fail("a seed message does not encode");
    return r;
}

prp_message_t message(prp_operation_enum_t operation, uint32_t transaction) {
    prp_message_t m;
    prp_init_message(&m);
    m.transaction_id = transaction;
    m.operation = operation;
    return m;
}

prp_message_t command_request(prp_command_enum_t command) {
    prp_message_t m = message(PRP_OPERATION_ENUM_COMMAND_REQUEST, 1);
    m.command_request.command = command;
    return m;
}

prp_message_t command_response(prp_command_enum_t command) {
    prp_message_t m = message(PRP_OPERATION_ENUM_COMMAND_RESPONSE, 2);
    m.command_response.command = command;
    return m;
}

prp_message_t property_request(prp_operation_enum_t operation, prp_property_enum_t property) {
    prp_message_t m = message(operation, 3);
    switch (operation) {
    case PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST: m.property_get_request.property = property; break;
    case PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST: m.property_set_request.property = property; break;
    default: m.property_enumeration_request.property = property; break;
    }
    return m;
}

void write_seeds(const char *dir) {
    seed_writer w{dir};
    static const uint8_t blob[96] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const prp_binary_t data{blob, sizeof blob};

    // Messages that carry binary data, by the operation that carries them.
    std::vector<std::pair<std::string, prp_message_t>> binary;
    {
        prp_message_t m = command_request(PRP_COMMAND_ENUM_CUSTOM_COMMAND);
        m.command_request.request.custom_command = {5, data};
        binary.emplace_back("request-custom-command", m);
        m = command_request(PRP_COMMAND_ENUM_CALIBRATION_APPLY);
        m.command_request.request.calibration_apply.data = data;
        binary.emplace_back("request-calibration-apply", m);
        m = command_request(PRP_COMMAND_ENUM_DEVICE_CONNECT);
        m.command_request.request.device_connect.arguments = data;
        m.command_request.request.device_connect.executable_path = data;
        binary.emplace_back("request-device-connect", m);

        m = command_response(PRP_COMMAND_ENUM_CUSTOM_COMMAND);
        m.command_response.response.custom_command = {5, data};
        binary.emplace_back("response-custom-command", m);
        m = command_response(PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE);
        m.command_response.response.calibration_retrieve.data = data;
        binary.emplace_back("response-calibration-retrieve", m);
        m = command_response(PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE);
        m.command_response.response.diagnostic_images_retrieve.image_count = 2;
        for (int i = 0; i < 2; ++i) {
            m.command_response.response.diagnostic_images_retrieve.images[i].data = data;
            std::snprintf(m.command_response.response.diagnostic_images_retrieve.images[i].name, PRP_IMAGE_NAME_SIZE,
                          "image-%d", i);
        }
        binary.emplace_back("response-diagnostic-images", m);
        m = command_response(PRP_COMMAND_ENUM_LOGS_RETRIEVE);
        m.command_response.response.logs_retrieve.file_count = 2;
        for (int i = 0; i < 2; ++i) {
            m.command_response.response.logs_retrieve.files[i].data = data;
            std::snprintf(m.command_response.response.logs_retrieve.files[i].name, PRP_TEXT_SIZE, "pr_log%d.txt", i);
        }
        binary.emplace_back("response-logs", m);
        m = command_response(PRP_COMMAND_ENUM_DEVICE_CONNECT);
        binary.emplace_back("response-device-connect", m);

        prp_message_t s = message(PRP_OPERATION_ENUM_STREAM_PACKAGE, 4);
        s.stream_package.stream = PRP_STREAM_ENUM_CUSTOM;
        s.stream_package.data.custom = {3, data};
        binary.emplace_back("package-custom", s);
        s.stream_package.stream = PRP_STREAM_ENUM_IMAGE_COLLECTION;
        s.stream_package.data = {};
        s.stream_package.data.image_collection.data = data;
        binary.emplace_back("package-image-collection", s);
        s.stream_package.stream = PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE;
        s.stream_package.data = {};
        s.stream_package.data.wearable_limited_image.first = data;
        s.stream_package.data.wearable_limited_image.second = data;
        binary.emplace_back("package-wearable-limited-image", s);
        s.stream_package.stream = PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE;
        s.stream_package.data = {};
        s.stream_package.data.diagnostics_image.data = data;
        binary.emplace_back("package-diagnostics-image", s);
        s.stream_package.stream = PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE;
        s.stream_package.data = {};
        s.stream_package.data.secondary_camera_image.data = data;
        binary.emplace_back("package-secondary-camera-image", s);
    }
    // Each on the command and the timesync channel before and after device connect, whole and
    // read 12 bytes in (a held header).
    for (const auto &[name, m] : binary) {
        for (uint8_t flags : {uint8_t(0), flag_pair}) {
            const std::string when = flags ? "-after-connect" : "-before-connect";
            for (const auto &[channel, prefix] : {std::pair{k_command, "command-"}, std::pair{k_timesync, "timesync-"}}) {
                w.write(prefix + name + when, {flags, {on(channel, m)}});
                w.write(prefix + name + when + "-cut-12", {flags, {on(channel, m, 12)}});
            }
        }
        w.write("subscription-" + name, {flag_pair, {on(k_subscription, m)}});
    }

    // Every request kind the command channel takes.
    for (uint32_t p = 0; p < PRP_PROPERTYCOUNT; ++p) {
        fuzz_prp::input in{flag_pair, {}};
        for (prp_operation_enum_t op : {PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST, PRP_OPERATION_ENUM_PROPERTY_SET_REQUEST,
                                        PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST})
            in.records.push_back(on(k_command, property_request(op, prp_property_enum_t(p))));
        w.write("properties-" + std::to_string(p), in);
    }
    for (uint32_t command = 1; command < PRP_COMMANDCOUNT; ++command) {
        prp_message_t m = command_request(prp_command_enum_t(command));
        fuzz_prp::input in{flag_pair, {on(command == PRP_COMMAND_ENUM_TIMESYNC ? k_timesync : k_command, m)}};
        if (command == PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START || command == PRP_COMMAND_ENUM_CUSTOM_STREAM_START ||
            command == PRP_COMMAND_ENUM_STREAM_START)
            in.records.push_back({k_emit, 0, {}});
        w.write("command-" + std::to_string(command), in);
    }
    // Subscriptions that the module then feeds (custom data, values, images), and their stops.
    {
        fuzz_prp::input in{flag_pair, {}};
        prp_message_t m = command_request(PRP_COMMAND_ENUM_CUSTOM_STREAM_START);
        m.command_request.request.custom_stream_id = 7;
        in.records.push_back(on(k_command, m));
        m = command_request(PRP_COMMAND_ENUM_PROPERTY_NOTIFICATION_START);
        m.command_request.request.property = PRP_PROPERTY_ENUM_CALIBRATION_ID;
        in.records.push_back(on(k_command, m));
        m = command_request(PRP_COMMAND_ENUM_STREAM_START);
        m.command_request.request.stream = PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE;
        in.records.push_back(on(k_command, m));
        m.command_request.request.stream = PRP_STREAM_ENUM_GAZE_POINT;
        in.records.push_back(on(k_command, m));
        in.records.push_back({k_emit, 0, {}});
        in.records.push_back(on(k_timesync, command_request(PRP_COMMAND_ENUM_TIMESYNC)));
        in.records.push_back({k_emit, 0, {}});
        w.write("subscribed-and-fed", in);
    }
    // A 4,084-byte custom command and a 44-byte get in one write: the server's first read of
    // 4,096 bytes ends 12 bytes into the get. And two timesyncs, the read ending 12 bytes into
    // the second.
    {
        prp_message_t big = command_request(PRP_COMMAND_ENUM_CUSTOM_COMMAND);
        static uint8_t payload[4096];
        size_t n = 4000;
        for (int tries = 0; tries < 8; ++tries) {
            big.command_request.request.custom_command = {1, {payload, n}};
            const size_t size = fuzz_prp::frame_of(big).size();
            if (size == 4084) break;
            n = n + 4084 - size;
        }
        const prp_message_t get = property_request(PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST, PRP_PROPERTY_ENUM_CALIBRATION_ID);
        fuzz_prp::record first = on(k_command, big), second = on(k_command, get);
        second.cut = uint16_t(second.bytes.size());
        w.write("pipelined-custom-and-get", {flag_pair, {first, second}});
        second.cut = 12;
        w.write("pipelined-custom-and-get-cut-12", {flag_pair, {first, second}});
        const prp_message_t timesync = command_request(PRP_COMMAND_ENUM_TIMESYNC);
        w.write("pipelined-timesyncs-cut-12", {flag_pair, {on(k_timesync, timesync), on(k_timesync, timesync, 12)}});
    }
    // Readers that take part of what they are sent and stop: answers written in parts, given up
    // by their deadline or (over 1 MiB) by the answer clock's rules, and subscribers dropped.
    {
        auto control = [](int kind, uint16_t cut) { return fuzz_prp::record{uint8_t(kind), cut, {}}; };
        // Requests written whole, each in a write of its own.
        auto whole_on = [](int channel, const prp_message_t &m) {
            fuzz_prp::record r = on(channel, m);
            r.cut = uint16_t(r.bytes.size());
            return r;
        };
        const prp_message_t logs = command_request(PRP_COMMAND_ENUM_LOGS_RETRIEVE);
        prp_message_t custom = command_request(PRP_COMMAND_ENUM_CUSTOM_COMMAND);
        custom.command_request.request.custom_command = {5, data};
        // Custom command answers of 48 KiB: three are more than the reader's socket holds.
        w.write("command-reader-stopped",
                {flag_pair,
                 {control(k_answer_size, 768), control(k_command_reads, 0), whole_on(k_command, custom),
                  whole_on(k_command, custom), whole_on(k_command, custom)}});
        w.write("command-reader-takes-part",
                {flag_pair,
                 {control(k_answer_size, 768), control(k_command_reads, 1000), whole_on(k_command, custom),
                  whole_on(k_command, custom), whole_on(k_command, custom), control(k_command_reads, 300)}});
        // Log answers of 2 x 528 KiB, over 1 MiB: read in part, then nothing for 5 s of its clock ...
        constexpr uint16_t large = 8448;
        w.write("large-answer-stalled",
                {flag_pair,
                 {control(k_answer_size, large), control(k_command_reads, 1600), whole_on(k_command, logs),
                  control(k_answer_clock, 200), control(k_answer_clock, 400)}});
        // ... or a trickle of 48 KiB every 2 s: far below 256 KiB a second over 10 s (each read
        // frees more than half of the reader's socket, so the sender writes into it at once) ...
        {
            fuzz_prp::input in{flag_pair, {control(k_answer_size, large), control(k_command_reads, 768), whole_on(k_command, logs)}};
            for (int i = 0; i < 7; ++i) {
                in.records.push_back(control(k_answer_clock, 200));
                in.records.push_back(control(k_command_reads, 768));
            }
            w.write("large-answer-trickled", in);
        }
        // ... or taken slowly but steadily, then whole.
        w.write("large-answer-read-slowly",
                {flag_pair,
                 {control(k_answer_size, large), control(k_command_reads, 6000), whole_on(k_command, logs),
                  control(k_answer_clock, 100), control(k_command_reads, 6000), control(k_answer_clock, 100),
                  control(k_command_reads, 0xffff)}});
        // Two answers of 2 x 24 KiB diagnostic images, read whole: the second is written in parts.
        const prp_message_t images = command_request(PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE);
        w.write("images-beyond-the-socket",
                {flag_pair, {control(k_answer_size, 384), whole_on(k_command, images), whole_on(k_command, images)}});
        // A subscriber that stops reading while 256 KiB packages come: over 2 MiB of them wait for
        // it beyond its socket.
        prp_message_t start = command_request(PRP_COMMAND_ENUM_CUSTOM_STREAM_START);
        start.command_request.request.custom_stream_id = 7;
        for (uint16_t budget : {uint16_t(0), uint16_t(500)}) {
            fuzz_prp::input in{flag_pair,
                               {control(k_answer_size, 4096), whole_on(k_command, start), control(k_subscription_reads, budget)}};
            for (int i = 0; i < 12; ++i) in.records.push_back(control(k_emit, 0));
            w.write("subscriber-stops-after-" + std::to_string(budget * 64), in);
        }
    }
    // The server stopped while its senders hold answers for a reader that stopped, or packages
    // kept for a subscriber that stopped, or nothing; and a connection left unpaired past the
    // pairing deadline, then sending on.
    {
        auto control = [](int kind, uint16_t cut) { return fuzz_prp::record{uint8_t(kind), cut, {}}; };
        auto whole_on = [](int channel, const prp_message_t &m) {
            fuzz_prp::record r = on(channel, m);
            r.cut = uint16_t(r.bytes.size());
            return r;
        };
        prp_message_t custom = command_request(PRP_COMMAND_ENUM_CUSTOM_COMMAND);
        custom.command_request.request.custom_command = {5, data};
        w.write("stop-with-answers-held",
                {flag_pair | flag_stop,
                 {control(k_answer_size, 768), control(k_command_reads, 0), whole_on(k_command, custom),
                  whole_on(k_command, custom), whole_on(k_command, custom)}});
        prp_message_t start = command_request(PRP_COMMAND_ENUM_CUSTOM_STREAM_START);
        start.command_request.request.custom_stream_id = 7;
        fuzz_prp::input kept{flag_pair | flag_stop,
                             {control(k_answer_size, 4096), whole_on(k_command, start), control(k_subscription_reads, 0)}};
        for (int i = 0; i < 12; ++i) kept.records.push_back(control(k_emit, 0));
        w.write("stop-with-packages-kept", kept);
        const prp_message_t get = property_request(PRP_OPERATION_ENUM_PROPERTY_GET_REQUEST, PRP_PROPERTY_ENUM_CALIBRATION_ID);
        w.write("stop-idle", {flag_pair | flag_stop, {whole_on(k_command, get)}});
        w.write("unpaired-past-deadline",
                {0, {whole_on(k_command, get), control(k_answer_clock, 600), whole_on(k_command, get)}});
        // Refused frames, each a line of the same kind: those within the interval are held
        // back, the first after it says how many.
        fuzz_prp::record junk;
        junk.kind = k_command;
        junk.bytes = bytes_of("GET / HTTP/1.0\r\n\r\n");
        fuzz_prp::input lines{0, {}};
        for (int i = 0; i < 3; ++i) {
            lines.records.push_back(whole_on(k_timesync, get));
            lines.records.push_back(control(k_answer_clock, i == 1 ? 100 : 1));
        }
        lines.records.push_back(junk);
        w.write("peer-lines-held-back", lines);
    }
    // Bytes that are no frame, and a timesync on the command channel: refused.
    {
        fuzz_prp::record junk;
        junk.kind = k_command;
        junk.bytes = bytes_of("GET / HTTP/1.0\r\n\r\n");
        w.write("garbage", {flag_pair, {junk}});
        w.write("timesync-on-command", {flag_pair, {on(k_command, command_request(PRP_COMMAND_ENUM_TIMESYNC))}});
    }
}

} // namespace
