// The runtime serving gaze at 1,200 Hz to N client processes, beside its floor in the same run:
// a relay process on the same USB stack and tracker object whose gaze callback hands each record
// to a thread that sends what arrived to N unix sockets, one send per socket and pass. Per N it
// prints the age of the records on arrival at p50 and p99 for both, measured three times: from the
// sample's device time mapped onto the monotonic clock (what an application sees), from the moment
// the simulated device's thread queued the row for the USB pipe, and from the reap of the bulk IN
// transfer that completed the row (this process answers the host's usbdevfs calls, so it sees the
// reap; from there on both sides run the same USB reader and tracker object, and umockdev's ioctl
// round trips, milliseconds at p99, are behind it: what differs is the server). Then the samples
// that went missing, the runtime's drop lines with the records they count, and the CPU each server
// used per second of streaming. Each N runs a few rounds of both sides, interleaved, since where the
// simulated device's USB packing falls moves a p50 by milliseconds from one phase to the next;
// the summary row gives the medians. Run by hand, as root or not, under the umockdev preload:
//   umockdev-wrapper ./bench_runtime --runtime ./platform_runtime_console [--clients 1,8,64,1024] [--rounds 3]
// Receivers wake on every arrival, about 1,100 times a second at this rate; with
// --receiver-tick-ms T they look every T ms instead (both sides alike), so that 1,024 of them fit
// on a machine of a few cores and what is measured is the servers, not the receivers' wake-ups.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/runtime/latency.h"
#include "runtime/runtime.h"
#include "runtime/tracker/tracker.h"
#include "runtime/usb/usb_manager.h"
#include "tests/support/common/bytes.h"
#include "tests/support/simtracker/sim_tracker.h"
#include "tests/support/simtracker/sim_wire.h"
#include "tests/support/usbsim/usbman_tracker_type.h"
#include "tests/support/usbsim/usbsim.h"
#include "tests/support/usbsim/usbsim_tracker.h"

extern char **environ;

namespace {

using bench_runtime::handover_ring;
using bench_runtime::handover_rings;
using bench_runtime::monotonic_us;
using bench_runtime::tally;

constexpr uint32_t rate_hz = 1200;
constexpr int64_t period_us = 1000000 / rate_hz;
const char *const serial = "KX9Q1-BENCH-0001";

std::string relay_name() { return "qivra-bench-relay-" + std::to_string(getppid()); }

sockaddr_un abstract_address(const std::string &name, socklen_t *length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    *length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

// ---- a child process with its standard input and output on pipes ----

struct process {
    pid_t pid = -1;
    int in = -1;  // its standard input
    int out = -1; // its standard output
    std::string buffer;
    bool ready = false;
    std::string report;

    ~process() { stop(SIGKILL); }
    // `env` null: this process's own environment.
    bool start(const std::vector<std::string> &argv, char *const *env = nullptr) {
        int to[2], from[2];
        if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from[1], STDOUT_FILENO);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        const int e = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env != nullptr ? env : environ);
        posix_spawn_file_actions_destroy(&actions);
        close(to[0]);
        close(from[1]);
        in = to[1];
        out = from[0];
        fcntl(out, F_SETFL, O_NONBLOCK);
        if (e != 0) pid = -1;
        return e == 0;
    }
    // Reads what is there; complete lines go to `line`.
    template <typename F> void drain(F &&line) {
        char chunk[65536];
        for (;;) {
            const ssize_t n = read(out, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, size_t(n));
        }
        for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
            line(buffer.substr(0, end));
            buffer.erase(0, end + 1);
        }
    }
    void close_input() {
        if (in >= 0) close(in);
        in = -1;
    }
    bool wait_exit(int timeout_ms) {
        for (int waited = 0; pid > 0 && waited < timeout_ms; waited += 10) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            usleep(10000);
        }
        return pid <= 0;
    }
    void stop(int signal_number) {
        if (pid > 0) {
            kill(pid, signal_number);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        close_input();
        if (out >= 0) close(out);
        out = -1;
    }
};

// This process's environment without the umockdev preload. Only the servers open the simulated
// USB device; the receivers are clients as an application is, and an application does not run
// under the preload. (Measured: it costs a receiver little; its wake-ups are what cost.)
std::vector<char *> environment_without_preload() {
    std::vector<char *> out;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) out.push_back(*e);
    out.push_back(nullptr);
    return out;
}

// User and system seconds the process has used.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return 0;
    std::istringstream rest(text.substr(close_paren + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

// ---- the floor: relay and its receivers ----

// The relay hands each record to a sender thread, which writes every socket what has come since
// its last pass in one send (what a socket does not take waits for the next pass): the least any
// server does that keeps the tracker's thread free and does not wake each client per record.
struct relay_state {
    std::mutex lock;
    std::condition_variable arrived;
    std::string incoming; // records since the sender's last pass
    bool stopping = false;
    std::vector<int> sockets;       // under `lock`
    std::vector<std::string> pending; // the sender's own
    // The part both sides share, from the reap of the transfer that completed a row to the tracker
    // object's hand-off of its record (the USB reader's and the tracker's thread's own).
    const handover_ring *reaped = nullptr;
    std::vector<uint32_t> shared_buckets = std::vector<uint32_t>(bench_runtime::handover_bucket_count);
    uint64_t shared_count = 0;
};

int relay_gaze(void *user, const tracker_gaze_data_t *record) {
    auto *r = static_cast<relay_state *>(user);
    if (const int64_t left = r->reaped != nullptr ? r->reaped->left_at(record->timestamp_us) : 0) {
        const size_t since = size_t(std::max<int64_t>(0, monotonic_us() - left));
        ++r->shared_buckets[std::min(since, r->shared_buckets.size() - 1)];
        ++r->shared_count;
    }
    {
        std::lock_guard<std::mutex> hold(r->lock);
        r->incoming.append(reinterpret_cast<const char *>(&record->timestamp_us), sizeof record->timestamp_us);
    }
    r->arrived.notify_one();
    return 1;
}

void relay_send(relay_state *r) {
    std::string batch;
    std::vector<int> sockets;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(r->lock);
            r->arrived.wait(hold, [&] { return r->stopping || !r->incoming.empty(); });
            if (r->stopping) return;
            batch.swap(r->incoming);
            r->incoming.clear();
            sockets = r->sockets;
        }
        r->pending.resize(sockets.size());
        for (size_t i = 0; i < sockets.size(); ++i) {
            std::string &p = r->pending[i];
            p.append(batch);
            const ssize_t sent = send(sockets[i], p.data(), p.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent > 0) p.erase(0, size_t(sent));
        }
    }
}

struct usb_events {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<usbman_device_event_t> added;
};

void on_usb_event(uint32_t kind, void *user, const usbman_device_event_t *event) {
    auto *e = static_cast<usb_events *>(user);
    if (kind != USBMAN_EVENT_ADDED || event->mode != USBMAN_DEVICE_MODE_OPERATIONAL) return;
    std::lock_guard<std::mutex> hold(e->lock);
    e->added.push_back(*event);
    e->changed.notify_all();
}

int run_relay(const char *ring_name) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);

    usb_events events;
    const usbman_device_type_t type =
        usbsim::tracker_server_type(RUNTIME_USB_VENDOR_ID, RUNTIME_USB_PRODUCT_ID, RUNTIME_SERIAL_NUMBER_PATTERN);
    const usbman_type_table_t table{&type, 1};
    if (!usbman_start(on_usb_event, nullptr, nullptr, nullptr, nullptr, &events, &table)) return 1;
    usbman_device_event_t device{};
    {
        std::unique_lock<std::mutex> hold(events.lock);
        if (!events.changed.wait_for(hold, std::chrono::seconds(30), [&] { return !events.added.empty(); })) return 1;
        device = events.added.front();
    }
    relay_state relay;
    handover_rings rings;
    if (rings.map(ring_name, false, period_us)) relay.reaped = &rings.of[bench_runtime::SINCE_REAPED];
    tracker_config_t config{};
    std::snprintf(config.url, sizeof config.url, "%s%u", TRACKER_USB_URL_PREFIX, device.device_id);
    config.user = &relay;
    config.on_gaze_data = relay_gaze;
    std::vector<max_align_t> memory(tracker_object_size() / sizeof(max_align_t) + 1);
    tracker_t *tracker = nullptr;
    if (tracker_create(&tracker, &config, nullptr, nullptr, memory.data(), memory.size() * sizeof(max_align_t),
                       nullptr, nullptr, nullptr) != TRACKER_ERROR_NO_ERROR ||
        tracker_set_frequencies_output(tracker, rate_hz) != TRACKER_ERROR_NO_ERROR ||
        tracker_gaze_start(tracker) != TRACKER_ERROR_NO_ERROR)
        return 1;

    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    const sockaddr_un address = abstract_address(relay_name(), &length);
    if (bind(listener, reinterpret_cast<const sockaddr *>(&address), length) != 0 || listen(listener, 4096) != 0)
        return 1;
    std::thread sender(relay_send, &relay);
    std::thread acceptor([&] {
        for (;;) {
            const int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0) return;
            std::lock_guard<std::mutex> hold(relay.lock);
            relay.sockets.push_back(s);
        }
    });
    std::printf("relay listening\n");
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&term, &signal_number);
    shutdown(listener, SHUT_RDWR);
    close(listener);
    acceptor.join();
    tracker_destroy(tracker);
    {
        std::lock_guard<std::mutex> hold(relay.lock);
        relay.stopping = true;
    }
    relay.arrived.notify_one();
    sender.join();
    usbman_stop();
    // The shared part over the whole phase, p50 and p99 in microseconds.
    auto shared = [&](double fraction) {
        return tally::percentile_of(relay.shared_buckets, relay.shared_count, bench_runtime::handover_bucket_us,
                                    fraction);
    };
    std::printf("shared %.1f %.1f\n", shared(0.5), shared(0.99));
    std::fflush(stdout);
    return 0;
}

// Sleeps to the next multiple of `tick_ms` on the monotonic clock (nothing when 0): a receiver
// that looks at its socket on a tick, as an application polling once a frame does.
void wait_tick(int tick_ms) {
    if (tick_ms <= 0) return;
    const int64_t tick_us = int64_t(tick_ms) * 1000;
    const int64_t now = monotonic_us();
    usleep(useconds_t(tick_us - now % tick_us));
}

int run_receiver(int64_t offset_us, int tick_ms, const char *ring_name) {
    tally t;
    t.offset_us = offset_us;
    t.period_us = period_us;
    handover_rings rings;
    if (rings.map(ring_name, false, period_us)) t.rings = &rings;
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    const sockaddr_un address = abstract_address(relay_name(), &length);
    // getppid() of a receiver is the orchestrator, as for the relay.
    if (connect(s, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        std::printf("failed connect\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK);
    std::string window, bytes;
    bool windowed = false;
    while (!windowed || monotonic_us() < t.end_us) {
        wait_tick(tick_ms);
        pollfd fds[2] = {{s, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        poll(fds, windowed ? 1 : 2, 10);
        char chunk[65536];
        const ssize_t n = recv(s, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0) break;
        if (n > 0) bytes.append(chunk, size_t(n));
        size_t used = 0;
        for (; used + 8 <= bytes.size(); used += 8) {
            int64_t device_us = 0;
            std::memcpy(&device_us, bytes.data() + used, 8);
            t.add(device_us);
        }
        bytes.erase(0, used);
        if (!windowed) {
            const ssize_t w = read(STDIN_FILENO, chunk, sizeof chunk);
            if (w > 0) window.append(chunk, size_t(w));
            windowed = window.find('\n') != std::string::npos && bench_runtime::parse_window(window, &t);
        }
    }
    std::printf("%s\n", t.line().c_str());
    return 0;
}

// ---- the reap clock ----

// Follows the bulk IN byte stream as the host reaps it: channel frames {u32 channel mask, u32
// length with these 8 bytes}, each channel's payload a zvp byte stream. Frames and messages may be
// cut anywhere across transfers. Every gaze row a reap completes gets that reap's monotonic time
// in the ring, keyed by its time stamp (column 1); other messages are skipped.
struct reap_clock {
    static constexpr size_t channels = 12;
    static constexpr size_t largest_gaze_row = 16384; // larger messages (images) are skipped unread

    const handover_ring *ring = nullptr;
    uint32_t gaze_stream_id = 0;
    uint8_t head[8] = {};
    size_t head_have = 0;
    size_t frame_left = 0; // payload bytes of the current frame still to come
    size_t channel = channels; // of the current frame; `channels`: none
    std::vector<sim::framer> streams = std::vector<sim::framer>(channels, sim::framer(largest_gaze_row));
    std::vector<sim::framer::message> messages;

    // Between plugs: a new device node starts a new stream.
    void reset() {
        head_have = frame_left = 0;
        channel = channels;
        streams.assign(channels, sim::framer(largest_gaze_row));
    }

    static void observe(void *user, uint8_t endpoint, const uint8_t *bytes, size_t length) {
        static_cast<reap_clock *>(user)->feed(monotonic_us(), endpoint, std::span(bytes, length));
    }

    void feed(int64_t now, uint8_t endpoint, std::span<const uint8_t> bytes) {
        if (endpoint != 0x83) return;
        while (!bytes.empty()) {
            if (frame_left == 0) {
                const size_t n = std::min(sizeof head - head_have, bytes.size());
                std::memcpy(head + head_have, bytes.data(), n);
                head_have += n;
                bytes = bytes.subspan(n);
                if (head_have < sizeof head) return;
                head_have = 0;
                const uint32_t mask = qivra_test::get_le32(head), total = qivra_test::get_le32(head + 4);
                channel = mask != 0 ? size_t(__builtin_ctz(mask)) : channels;
                frame_left = total > sizeof head ? total - sizeof head : 0;
                continue;
            }
            const size_t n = std::min(frame_left, bytes.size());
            if (channel < channels) streams[channel].feed(bytes.first(n), messages);
            bytes = bytes.subspan(n);
            frame_left -= n;
        }
        for (const sim::framer::message &m : messages)
            if (int64_t stamp = 0; is_gaze_row(m) && row_stamp(m.payload, &stamp)) ring->left(stamp, now);
        messages.clear();
    }

    bool is_gaze_row(const sim::framer::message &m) const {
        return m.head.kind == sim::kind_stream && m.head.id == gaze_stream_id && !m.oversize && !m.bad_prefix;
    }
    // Column 1 of a row: its time stamp.
    static bool row_stamp(std::span<const uint8_t> payload, int64_t *stamp) {
        sim::reader in(payload);
        uint16_t type = 0, columns = 0;
        if (!in.prolog(type, columns) || type != sim::node::row) return false;
        for (uint16_t c = 0; c < columns; ++c) {
            uint32_t id = 0;
            if (!in.expect_node(sim::node::column, 2) || !in.u32(id)) return false;
            if (id == 1) return in.s64(*stamp);
            if (!in.skip()) return false;
        }
        return false;
    }
};

// ---- the orchestrator ----

struct phase_result {
    bool ok = false;
    double p50 = 0, p99 = 0;
    double queued_p50 = 0, queued_p99 = 0; // since the device queued the row
    double reaped_p50 = 0, reaped_p99 = 0; // since the host reaped the transfer that completed it
    double shared_p50 = 0, shared_p99 = 0; // the relay's: reap to the tracker object's hand-off
    uint64_t count = 0, missing = 0;
    int drop_lines = 0;
    uint64_t dropped = 0; // records the drop lines count
    double cpu_per_second = 0;
};

struct options {
    std::string runtime;
    std::string client;
    std::vector<int> clients{1, 8, 64, 1024};
    double seconds = 10;
    int rounds = 3;
    int tick_ms = 0; // receivers look on every arrival
    std::string ring; // shared-memory base name of the queued and reaped rings
};

bool is_drop_line(const std::string &line) {
    return line.find("Dropped subscription package") != std::string::npos ||
           line.find("from message pool") != std::string::npos ||
           line.find("Failed to write package") != std::string::npos;
}

phase_result run_phase(bool subject, int n, const options &o, const std::string &self, const std::string &storage,
                       int64_t offset_us) {
    phase_result result;
    process server;
    const std::vector<std::string> server_argv =
        subject ? std::vector<std::string>{o.runtime, storage} : std::vector<std::string>{self, "--relay", o.ring};
    if (!server.start(server_argv)) return result;
    const std::string ready_text = subject ? "Server listening for incoming connections" : "relay listening";
    bool server_ready = false;
    auto server_line = [&](const std::string &line) {
        if (!subject && std::sscanf(line.c_str(), "shared %lf %lf", &result.shared_p50, &result.shared_p99) == 2) return;
        if (line.find(ready_text) != std::string::npos) server_ready = true;
        // The first few drop lines of a phase go to standard error: they say which resource ran out.
        if (!is_drop_line(line)) return;
        // A line counts the records dropped since the one before it; older lines, one each.
        const char *const counted = "records dropped since the last line: ";
        const size_t at = line.find(counted);
        result.dropped += at != std::string::npos ? std::strtoull(line.c_str() + at + std::strlen(counted), nullptr, 10) : 1;
        if (++result.drop_lines <= 3) std::fprintf(stderr, "runtime: %s\n", line.c_str());
    };
    const int64_t deadline = monotonic_us() + 60000000;
    while (!server_ready && monotonic_us() < deadline) {
        pollfd fd{server.out, POLLIN, 0};
        poll(&fd, 1, 100);
        server.drain(server_line);
    }
    if (!server_ready) {
        std::fprintf(stderr, "bench_runtime: the %s did not start\n", subject ? "runtime" : "relay");
        return result;
    }
    std::vector<std::unique_ptr<process>> receivers;
    const std::vector<char *> receiver_environment = environment_without_preload();
    for (int i = 0; i < n; ++i) {
        auto r = std::make_unique<process>();
        const std::vector<std::string> argv =
            subject ? std::vector<std::string>{o.client, std::string("qivra-prp://") + serial,
                                               std::to_string(offset_us), std::to_string(period_us),
                                               std::to_string(o.tick_ms), o.ring}
                    : std::vector<std::string>{self, "--receive", std::to_string(offset_us), std::to_string(o.tick_ms),
                                               o.ring};
        if (!r->start(argv, receiver_environment.data())) return result;
        receivers.push_back(std::move(r));
    }
    // Everything read as it comes, so no pipe fills and stalls its writer.
    std::vector<pollfd> fds;
    auto pump = [&](int timeout_ms) {
        fds.clear();
        fds.push_back({server.out, POLLIN, 0});
        for (auto &r : receivers) fds.push_back({r->out, POLLIN, 0});
        poll(fds.data(), fds.size(), timeout_ms);
        server.drain(server_line);
        for (auto &r : receivers)
            r->drain([&](const std::string &line) {
                if (line == "ready") r->ready = true;
                else r->report = line;
            });
    };
    auto all = [&](auto predicate) {
        for (auto &r : receivers)
            if (!predicate(*r)) return false;
        return true;
    };
    const int64_t ready_deadline = monotonic_us() + 180000000;
    while (!all([](process &r) { return r.ready || !r.report.empty(); }) && monotonic_us() < ready_deadline) pump(50);
    if (!all([](process &r) { return r.ready; })) {
        std::fprintf(stderr, "bench_runtime: not every receiver started\n");
        return result;
    }
    const int64_t start = monotonic_us() + 1000000;
    const int64_t end = start + int64_t(o.seconds * 1e6);
    const std::string window = std::to_string(start) + " " + std::to_string(end) + "\n";
    for (auto &r : receivers) (void)!write(r->in, window.data(), window.size());
    while (monotonic_us() < start) pump(10);
    const int drops_before = result.drop_lines;
    const uint64_t dropped_before = result.dropped;
    const double cpu_start = cpu_seconds(server.pid);
    while (monotonic_us() < end) pump(10);
    const double cpu_end = cpu_seconds(server.pid);
    const int64_t report_deadline = end + 60000000;
    while (!all([](process &r) { return !r.report.empty(); }) && monotonic_us() < report_deadline) pump(50);
    result.drop_lines -= drops_before;
    result.dropped -= dropped_before;
    tally merged;
    result.ok = true;
    for (auto &r : receivers) result.ok = merged.merge(r->report) && result.ok;
    result.count = merged.count;
    result.missing = merged.missing;
    result.p50 = merged.percentile(0.5);
    result.p99 = merged.percentile(0.99);
    result.queued_p50 = merged.since_percentile(bench_runtime::SINCE_QUEUED, 0.5);
    result.queued_p99 = merged.since_percentile(bench_runtime::SINCE_QUEUED, 0.99);
    result.reaped_p50 = merged.since_percentile(bench_runtime::SINCE_REAPED, 0.5);
    result.reaped_p99 = merged.since_percentile(bench_runtime::SINCE_REAPED, 0.99);
    // A record whose time a ring no longer held would be missing from that measure.
    const char *const moments[bench_runtime::SINCE_COUNT] = {"queueing", "reap"};
    for (size_t k = 0; k < bench_runtime::SINCE_COUNT; ++k) {
        const uint64_t found = merged.since[k].count;
        if (found + found / 1000 >= merged.count) continue;
        std::fprintf(stderr, "bench_runtime: %llu of %llu records without a %s time\n",
                     (unsigned long long)(merged.count - found), (unsigned long long)merged.count, moments[k]);
        result.ok = false;
    }
    result.cpu_per_second = (cpu_end - cpu_start) / o.seconds;
    for (auto &r : receivers) r->stop(SIGTERM);
    if (subject) {
        server.close_input(); // the console runtime stops at the end of its input
        if (!server.wait_exit(30000)) server.stop(SIGKILL);
    } else {
        // The relay says how long the shared part took as it ends.
        kill(server.pid, SIGTERM);
        const int64_t until = monotonic_us() + 30000000;
        while (result.shared_p50 == 0 && monotonic_us() < until) {
            pollfd fd{server.out, POLLIN, 0};
            if (poll(&fd, 1, 100) > 0 && (fd.revents & POLLIN) == 0) break; // closed without a line
            server.drain(server_line);
        }
        server.stop(SIGTERM);
    }
    return result;
}

std::vector<int> parse_list(const char *text) {
    std::vector<int> out;
    for (const char *p = text; *p != '\0';) {
        out.push_back(std::atoi(p));
        p = std::strchr(p, ',');
        if (p == nullptr) break;
        ++p;
    }
    return out;
}

int run_orchestrator(int argc, char **argv) {
    options o;
    char self_path[4096] = {};
    if (readlink("/proc/self/exe", self_path, sizeof self_path - 1) <= 0) return 1;
    const std::string self = self_path;
    const std::string folder = self.substr(0, self.rfind('/'));
    o.client = folder + "/bench_runtime_client";
    bool help = false;
    for (int i = 1; i < argc; ++i) help = help || std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--runtime") o.runtime = argv[i + 1];
        else if (arg == "--client") o.client = argv[i + 1];
        else if (arg == "--clients") o.clients = parse_list(argv[i + 1]);
        else if (arg == "--seconds") o.seconds = std::atof(argv[i + 1]);
        else if (arg == "--rounds") o.rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--receiver-tick-ms") o.tick_ms = std::max(0, std::atoi(argv[i + 1]));
    }
    if (help || o.runtime.empty()) {
        std::fprintf(help ? stdout : stderr,
                     "usage: umockdev-wrapper bench_runtime --runtime PATH/platform_runtime_console "
                     "[--client PATH/bench_runtime_client] [--clients 1,8,64,1024] [--seconds 10] [--rounds 3] [--receiver-tick-ms 0]\n");
        return help ? 0 : 2;
    }
    // Three descriptors per client in the runtime, two pipes per receiver here.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    std::unique_ptr<usbsim::testbed> testbed = usbsim::testbed::create();
    if (!testbed) {
        std::fprintf(stderr, "bench_runtime: run it under umockdev-wrapper\n");
        return 2;
    }
    sim_profile_t profile;
    sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
    std::snprintf(profile.serial, sizeof profile.serial, "%s", serial);
    for (uint32_t i = 0; i < profile.frequency_count; ++i)
        if (profile.frequencies[i].output == rate_hz) profile.frequency_index = i;
    std::string why;
    auto tracker = usbsim::simulated_tracker::create(*testbed, profile, RUNTIME_USB_VENDOR_ID, RUNTIME_USB_PRODUCT_ID, &why);
    if (!tracker) {
        std::fprintf(stderr, "bench_runtime: %s\n", why.c_str());
        return 1;
    }
    // The simulated device clock runs on the monotonic clock from its own start.
    const int64_t offset_us = int64_t(sim_tracker_clock_us(tracker->core())) - monotonic_us();
    char storage_template[] = "/tmp/qivra-bench-runtime-XXXXXX";
    const std::string storage = mkdtemp(storage_template) != nullptr ? storage_template : "/tmp";
    // Every gaze row's queueing and reap, for the receivers of both sides to read.
    o.ring = handover_rings::name(getpid());
    handover_rings rings;
    struct unlink_at_exit {
        std::string name;
        ~unlink_at_exit() { handover_rings::unlink(name); }
    } ring_owner{o.ring};
    if (!rings.map(o.ring, true, period_us)) {
        std::fprintf(stderr, "bench_runtime: no shared memory for the rings\n");
        return 1;
    }
    sim_tracker_set_row_observer(
        tracker->core(),
        [](void *user, uint32_t stream_type, uint64_t timestamp_us) {
            if (stream_type == SIM_STREAM_GAZE)
                static_cast<handover_ring *>(user)->left(int64_t(timestamp_us), monotonic_us());
        },
        &rings.of[bench_runtime::SINCE_QUEUED]);
    reap_clock reaps;
    reaps.ring = &rings.of[bench_runtime::SINCE_REAPED];
    {
        // The gaze stream's message id, as the simulated device writes it.
        uint8_t row[4096];
        if (sim_tracker_build_row(tracker->core(), SIM_STREAM_GAZE, 0, row, sizeof row) >= sim::header_size)
            reaps.gaze_stream_id = sim::read_header(row).id;
    }

    std::printf("gaze at %u Hz, %.0f s per phase, %d rounds per N (floor and runtime interleaved); age of a record on "
                "arrival, p50 / p99 in microseconds: from the sample's device time, from the device's queueing of the "
                "row and from the host's reap of the transfer that completed it; then on a second line: received, the "
                "share of the records sent within the window; drops, the runtime's drop lines and the records they "
                "count; shared, the relay's reap to its tracker callback; and each side's reaped p50 beyond it\n",
                rate_hz, o.seconds, o.rounds);
    if (o.tick_ms > 0) std::printf("receivers look every %d ms, not on every arrival\n", o.tick_ms);
    std::printf("%5s %5s | %17s %17s %13s | %17s %17s %13s | %17s %17s %13s\n", "N", "round", "device: floor",
                "runtime", "p50x p99x", "queued: floor", "runtime", "p50x p99x", "reaped: floor", "runtime",
                "p50x p99x");
    std::printf("%11s | %17s %14s | %15s | %22s | %13s | %20s\n", "", "missing fl/rt", "drops lines/n",
                "received fl/rt", "cpu relay/rt ratio", "shared p50/99", "p50 beyond shared");
    auto ratio = [](double subject, double floor) { return floor > 0 ? subject / floor : 0; };
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    // One age measure of a row: floor and runtime at p50 and p99, and the runtime's ratios.
    struct ages {
        double fp50, fp99, sp50, sp99, p50x, p99x;
    };
    constexpr size_t clocks = 1 + bench_runtime::SINCE_COUNT; // device time, queued, reaped
    // One printed row: per round, or the medians of the rounds.
    struct figures {
        ages age[clocks];
        unsigned long long fmissing, smissing, dropped;
        int drops;
        double freceived, sreceived, fcpu, scpu, cpux;
        double shared50, shared99; // of the reaped age, the part both sides share
        double serverx; // the reaped p50 beyond the shared part, runtime over floor
        bool ok;
    };
    auto row = [&](int n, const std::string &round, const figures &f) {
        std::printf("%5d %5s", n, round.c_str());
        for (const ages &a : f.age)
            std::printf(" | %8.0f %8.0f %8.0f %8.0f %5.2fx %5.2fx", a.fp50, a.fp99, a.sp50, a.sp99, a.p50x, a.p99x);
        const ages &reaped = f.age[1 + bench_runtime::SINCE_REAPED];
        std::printf("\n%11s | %8llu %8llu %5d %8llu | %6.1f%% %6.1f%% | %6.3fs %6.3fs %5.2fx | %6.0f %6.0f | %6.0f %6.0f "
                    "%5.2fx%s\n",
                    "", f.fmissing, f.smissing, f.drops, f.dropped, f.freceived, f.sreceived, f.fcpu, f.scpu, f.cpux,
                    f.shared50, f.shared99, reaped.fp50 - f.shared50, reaped.sp50 - f.shared50, f.serverx,
                    f.ok ? "" : "  (incomplete)");
        std::fflush(stdout);
    };
    bool first_subject = false;
    for (int n : o.clients) {
        const double expected = double(n) * rate_hz * o.seconds;
        std::vector<figures> rounds;
        for (int round = 1; round <= o.rounds; ++round) {
            phase_result floor, subject;
            // Alternate which side runs first, so neither always meets a cold or a warm machine.
            for (int side = 0; side < 2; ++side) {
                const bool is_subject = (side == 0) == first_subject;
                reaps.reset();
                tracker->usb().set_reap_observer(reap_clock::observe, &reaps);
                tracker->usb().plug();
                tracker->usb().wait_idle();
                (is_subject ? subject : floor) = run_phase(is_subject, n, o, self, storage, offset_us);
                tracker->usb().unplug();
                tracker->usb().wait_idle();
                // No reap is observed once this returns, so the next phase's reset races nothing.
                tracker->usb().set_reap_observer(nullptr, nullptr);
            }
            first_subject = !first_subject;
            auto age = [&](double phase_result::*p50, double phase_result::*p99) {
                return ages{floor.*p50,          floor.*p99, subject.*p50, subject.*p99, ratio(subject.*p50, floor.*p50),
                            ratio(subject.*p99, floor.*p99)};
            };
            const figures f{{age(&phase_result::p50, &phase_result::p99),
                             age(&phase_result::queued_p50, &phase_result::queued_p99),
                             age(&phase_result::reaped_p50, &phase_result::reaped_p99)},
                            floor.missing,
                            subject.missing,
                            subject.dropped,
                            subject.drop_lines,
                            100.0 * double(floor.count) / expected,
                            100.0 * double(subject.count) / expected,
                            floor.cpu_per_second,
                            subject.cpu_per_second,
                            ratio(subject.cpu_per_second, floor.cpu_per_second),
                            floor.shared_p50,
                            floor.shared_p99,
                            ratio(subject.reaped_p50 - floor.shared_p50, floor.reaped_p50 - floor.shared_p50),
                            floor.ok && subject.ok};
            rounds.push_back(f);
            row(n, std::to_string(round), f);
        }
        if (o.rounds < 2) continue;
        // Medians of the rounds, with the ratios as the median of each round's own ratio; missing
        // records, drop lines and dropped records are the sums over all rounds.
        auto med = [&](auto of) {
            std::vector<double> v;
            for (const figures &f : rounds) v.push_back(of(f));
            return median(v);
        };
        figures m{};
        for (size_t k = 0; k < clocks; ++k)
            for (double ages::*member : {&ages::fp50, &ages::fp99, &ages::sp50, &ages::sp99, &ages::p50x, &ages::p99x})
                m.age[k].*member = med([&](const figures &f) { return f.age[k].*member; });
        for (double figures::*member : {&figures::freceived, &figures::sreceived, &figures::fcpu, &figures::scpu,
                                        &figures::cpux, &figures::shared50, &figures::shared99, &figures::serverx})
            m.*member = med([&](const figures &f) { return f.*member; });
        m.ok = true;
        for (const figures &f : rounds) {
            m.fmissing += f.fmissing;
            m.smissing += f.smissing;
            m.dropped += f.dropped;
            m.drops += f.drops;
            m.ok = m.ok && f.ok;
        }
        row(n, "med", m);
        // The spread of the rounds' own ratios, since one round proves little on a shared machine.
        auto spread = [&](auto of) {
            double low = 1e9, high = 0;
            for (const figures &f : rounds) {
                low = std::min(low, of(f));
                high = std::max(high, of(f));
            }
            char text[32];
            std::snprintf(text, sizeof text, "%.2f-%.2f", low, high);
            return std::string(text);
        };
        std::printf("%5d range", n);
        const char *const names[clocks] = {"device", "queued", "reaped"};
        for (size_t k = 0; k < clocks; ++k)
            std::printf(" | %s p50x %s p99x %s", names[k], spread([&](const figures &f) { return f.age[k].p50x; }).c_str(),
                        spread([&](const figures &f) { return f.age[k].p99x; }).c_str());
        std::printf(" | cpu %s | beyond shared p50x %s\n", spread([](const figures &f) { return f.cpux; }).c_str(),
                    spread([](const figures &f) { return f.serverx; }).c_str());
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 3 && std::strcmp(argv[1], "--relay") == 0) return run_relay(argv[2]);
    if (argc >= 5 && std::strcmp(argv[1], "--receive") == 0)
        return run_receiver(std::atoll(argv[2]), std::atoi(argv[3]), argv[4]);
    return run_orchestrator(argc, argv);
}
