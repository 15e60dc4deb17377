// Transport speed: PRP round trips between two processes through the transport, interleaved with
// a bare two-process ping-pong over an abstract unix socket of the same byte counts (the ratio is
// printed), and the stream throughput from one server to 64 clients (Google Benchmark).
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>

#include "bench/common/interleave.h"
#include "tests/support/transport/prp_frames.h"
#include "tests/support/transport/test_peers.h"

using namespace transport_test;

namespace {

// Builds a timesync command request; echo_event copies its transaction id into the response it
// sends back.
prp_message_t small_request(uint32_t transaction) {
    prp_message_t m;
    prp_init_message(&m);
    m.transaction_id = transaction;
    m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    m.command_request.command = PRP_COMMAND_ENUM_TIMESYNC;
    return m;
}

// round_trip_pair encodes one of these with transaction 1 to size the bare server's reply, so the
// floor moves the same byte counts as the subject.
prp_message_t small_response(uint32_t transaction) {
    prp_message_t m;
    prp_init_message(&m);
    m.transaction_id = transaction;
    m.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
    m.command_response.command = PRP_COMMAND_ENUM_TIMESYNC;
    m.command_response.response.timesync.timestamp_us = 123456789;
    return m;
}

// BM_stream_to_64_clients passes a new t on each iteration, so every frame sent carries its own
// timestamp.
prp_message_t gaze_package(int64_t t) {
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
    m.stream_package.data.gaze_point = {t, true, {0.25f, 0.75f}};
    return m;
}

// Discards every log call; kQuiet hands this sink to prp_serialize and prp_deserialize, so the
// frame codec writes no log output inside the timed loops.
void quiet(logging_level, void *, const char *, const char *, logging_tag_list, const logging_metadata *) {}
const logging_setup kQuiet{&quiet, 0, "bench", nullptr};

// Frames in and out of fixed buffers, as a runtime channel keeps them: no allocation per frame.
struct frame_buffer {
    std::array<uint8_t, 8192> bytes{};
    uint32_t size = 0;
    bool add(const void *data, unsigned n) {
        // Comparing n with the room left, rather than adding n to size, keeps the unsigned
        // arithmetic from wrapping, so size never passes 8192; a false return goes back to
        // transport_client_receive through into_frames.
        if (n > bytes.size() - size) return false;
        std::memcpy(bytes.data() + size, data, n);
        size += n;
        return true;
    }
    // Takes the next whole frame into `m`; false when none is complete.
    bool next(prp_message_t *m) {
        uint32_t consumed = 0;
        // Any error, including a frame not yet fully received, counts as no frame; the bytes stay
        // buffered until a later add completes them.
        if (prp_deserialize(bytes.data(), size, m, &consumed, kQuiet) != PRP_ERROR_NO_ERROR) return false;
        // Shifts the unread bytes to the front so the next frame starts at offset 0; the two
        // ranges can overlap, hence memmove.
        std::memmove(bytes.data(), bytes.data() + consumed, size - consumed);
        size -= consumed;
        return true;
    }
};

// Returns the byte count prp_serialize reports; the 256-byte array bounds every frame encoded
// here.
uint32_t encode(const prp_message_t &m, std::array<uint8_t, 256> &out) {
    uint32_t written = 0;
    prp_serialize(&m, uint32_t(out.size()), out.data(), &written, kQuiet);
    return written;
}

// Server process of the round trip: answers every request frame with a response frame, as the
// runtime's command channel does (decode, encode, send).
struct echo_state {
    // Set by transport_server_create in run_echo_server; echo_event uses it to send each reply.
    transport_server_t *server;
    frame_buffer in;
    std::array<uint8_t, 256> out{};
    // Set on disconnect; it ends run_echo_server's wait loop.
    bool gone = false;
};

transport_callback_result_t echo_event(const transport_server_event_t *e, transport_handshake_data_t *data, void *user) {
    auto *s = static_cast<echo_state *>(user);
    // Handshake query: fills in the handshake data and keeps processing by returning 1.
    if (e->kind == TRANSPORT_SERVER_EVENT_QUERY) {
        *data = {static_cast<int>(e->query), 1, "prp-internal://unused"};
        return 1;
    }
    // A disconnect is not a data event, so after setting gone it falls through to the return
    // below.
    if (e->kind == TRANSPORT_SERVER_EVENT_DISCONNECTED) s->gone = true;
    if (e->kind != TRANSPORT_SERVER_EVENT_DATA) return 1;
    // One data event may hold part of a frame or several frames, so bytes are gathered first and
    // each complete request gets its own response.
    s->in.add(e->data, e->size);
    prp_message_t m;
    while (s->in.next(&m)) {
        const uint32_t n = encode(small_response(m.transaction_id), s->out);
        // The reply goes to the client the data came from.
        transport_server_send(s->server, s->out.data(), n, e->client, 1000000);
    }
    return 1;
}

// Runs in the forked child; it ends with _exit so the parent's exit handlers never run here. The
// ready byte is written only once the server exists, so the parent's connect cannot come too
// early.
[[noreturn]] void run_echo_server(const std::string &url, int ready_fd) {
    std::vector<uint8_t> memory(transport_server_memory_size(2));
    echo_state s{};
    if (transport_server_create(&s.server, url.c_str(), TRANSPORT_MODE_PRP_COMMAND, 2, memory.data(),
                                static_cast<unsigned>(memory.size()), no_logging()) != TRANSPORT_ERROR_NO_ERROR)
        _exit(1);
    (void)!write(ready_fd, "r", 1);
    transport_wait_object_t *objects[] = {transport_server_get_wait_object(s.server)};
    while (!s.gone) {
        // A wait that fails or times out just loops again; only a disconnect ends the process.
        if (transport_wait(objects, 1, 1000000, nullptr) == TRANSPORT_ERROR_NO_ERROR)
            transport_server_process(s.server, echo_event, &s);
    }
    _exit(0);
}

// Forks and runs child with the pipe's write end; the parent blocks until the child writes a byte
// or exits. If fork fails, the parent holds the only pipe, so the read sees end of file at once
// and -1 is returned.
pid_t fork_ready(const std::function<void(int)> &child) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        child(fds[1]);
        // Stops the child here if child returns, so it never continues into the parent's code.
        _exit(0);
    }
    close(fds[1]);
    char c;
    (void)!read(fds[0], &c, 1);
    close(fds[0]);
    return pid;
}

// Abstract socket address: sun_path[0] stays zero from the value-initialisation, and the length
// counts that byte plus the name with no terminator; for a 10-byte name it is offsetof(sun_path) +
// 11.
sockaddr_un abstract_address(const std::string &name, socklen_t *length) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    *length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
}

// Loops over short reads until n bytes arrive; false on end of file or error, which is what ends
// the bare server's loop.
bool exact(int fd, uint8_t *into, size_t n) {
    for (size_t got = 0; got < n;) {
        const ssize_t r = recv(fd, into + got, n - got, 0);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

// The floor's server process: a blocking abstract-socket peer that reads a request's bytes and
// writes a response's bytes, with no framing, decoding or readiness wait.
[[noreturn]] void run_bare_server(const std::string &name, size_t request, size_t response, int ready_fd) {
    socklen_t length = 0;
    const sockaddr_un address = abstract_address(name, &length);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr *>(&address), length) != 0 || listen(listener, 1) != 0)
        _exit(1);
    (void)!write(ready_fd, "r", 1);
    // Accepts exactly one connection, the parent's bare_fd.
    const int fd = accept(listener, nullptr, nullptr);
    // Only the sizes matter: the reply bytes are all 1 and are never decoded.
    std::vector<uint8_t> in(request), out(response, 1);
    while (exact(fd, in.data(), request))
        if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) break;
    _exit(0);
}

bool into_frames(const void *data, unsigned size, void *user) { return static_cast<frame_buffer *>(user)->add(data, size); }

// One PRP round trip through the transport against one bare ping-pong of the same bytes.
void round_trip_pair(int rounds) {
    std::array<uint8_t, 256> scratch{};
    const size_t request = encode(small_request(1), scratch), response = encode(small_response(1), scratch);

    const std::string url = "qivra-prp://" + unique_name("bench-rt");
    // fork_ready returns only after each child is listening, so the client connections below do
    // not race the servers.
    const pid_t echo = fork_ready([&](int ready) { run_echo_server(url, ready); });
    const std::string bare_name = unique_name("bench-bare");
    const pid_t bare = fork_ready([&](int ready) { run_bare_server(bare_name, request, response, ready); });
    {
        client_box box(url, TRANSPORT_MODE_PRP_COMMAND, 5000000);
        socklen_t length = 0;
        const sockaddr_un address = abstract_address(bare_name, &length);
        const int bare_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // On any connect failure nothing is measured, but the cleanup below still runs.
        if (box.result != TRANSPORT_ERROR_NO_ERROR || bare_fd < 0 ||
            connect(bare_fd, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
            std::printf("round trip: connect failed\n");
        } else {
            transport_wait_object_t *objects[] = {transport_client_get_wait_object(box.client)};
            frame_buffer in;
            std::array<uint8_t, 256> out{};
            // Keeps counting across subject calls, so each request gets a fresh id.
            uint32_t transaction = 0;
            const auto subject = [&](size_t n) {
                for (size_t i = 0; i < n; ++i) {
                    const uint32_t size = encode(small_request(++transaction), out);
                    transport_client_send(box.client, out.data(), size, 1000000);
                    prp_message_t m;
                    // Waits and receives until a whole response frame is buffered; bytes past that
                    // frame stay in `in` for the next round trip.
                    while (!in.next(&m)) {
                        transport_wait(objects, 1, 1000000, nullptr);
                        transport_client_receive(box.client, into_frames, &in);
                    }
                    benchmark::DoNotOptimize(m.transaction_id);
                }
            };
            // Request-sized bytes out and response-sized bytes in, matching the subject's frames
            // byte for byte.
            std::vector<uint8_t> bare_out(request, 2), bare_in(response);
            const auto floor = [&](size_t n) {
                for (size_t i = 0; i < n; ++i) {
                    send(bare_fd, bare_out.data(), bare_out.size(), MSG_NOSIGNAL);
                    exact(bare_fd, bare_in.data(), bare_in.size());
                }
            };
            char label[96];
            std::snprintf(label, sizeof label, "PRP round trip, two processes (%zu B / %zu B)", request, response);
            bench_pair::run(label, floor, subject, 20000, rounds);
        }
        // Closing bare_fd gives the bare server end of file; the closing brace then destroys box,
        // whose disconnect sets gone in the echo server, so the waitpid calls below can return.
        if (bare_fd >= 0) close(bare_fd);
    }
    waitpid(echo, nullptr, 0);
    waitpid(bare, nullptr, 0);
}

// Stream fan-out: one server sends each gaze package to 64 clients held by another process,
// which drains them all; sends block when a client falls behind, so this is the steady rate.
void BM_stream_to_64_clients(benchmark::State &state) {
    constexpr int clients = 64;
    const std::string name = unique_name("bench-fan");
    // The driver accepts the 64 subscription clients that the child process opens.
    server_driver driver("prp-internal://" + name, TRANSPORT_MODE_PRP_SUBSCRIPTION, clients);
    driver.start();
    // The child writes the ready byte only after all 64 clients connect, then drains every client
    // with a callback that discards the bytes until the server drops each one.
    const pid_t child = fork_ready([&](int ready) {
        std::vector<std::unique_ptr<client_box>> boxes;
        for (int i = 0; i < clients; ++i) {
            boxes.push_back(std::make_unique<client_box>("prp-internal://" + name, TRANSPORT_MODE_PRP_SUBSCRIPTION));
            if (boxes.back()->result != TRANSPORT_ERROR_NO_ERROR) _exit(1);
        }
        (void)!write(ready, "r", 1);
        std::vector<transport_wait_object_t *> objects;
        for (auto &b : boxes) objects.push_back(transport_client_get_wait_object(b->client));
        int open = clients;
        std::vector<bool> closed(clients);
        while (open > 0) {
            // A failed or timed-out wait loops again without reading.
            if (transport_wait(objects.data(), clients, 2000000, nullptr) != TRANSPORT_ERROR_NO_ERROR) continue;
            for (int i = 0; i < clients; ++i) {
                if (closed[i]) continue;
                const transport_error_t e =
                    transport_client_receive(boxes[i]->client, [](const void *, unsigned, void *) { return true; }, nullptr);
                if (e == TRANSPORT_ERROR_CONNECTION_FAILED) {
                    closed[i] = true;
                    transport_client_destroy(boxes[i]->client); // a closed client drops out of the wait
                    --open;
                }
            }
        }
        _exit(0);
    });
    // Counts events of every kind, while slots below keeps only CONNECTED ones; the reported rates
    // use slots.size(), so they reflect the clients actually reached.
    driver.wait_for([](auto &ev) { return ev.size() >= static_cast<size_t>(clients); }, 10000);
    driver.stop(); // the driver's thread must not touch the clients while this thread sends
    std::vector<int> slots;
    for (const auto &e : driver.events())
        if (e.kind == TRANSPORT_SERVER_EVENT_CONNECTED) slots.push_back(e.client);
    int64_t t = 0;
    size_t frame_size = 0;
    for (auto _ : state) {
        // Each frame is built inside the timed loop, so framing cost is part of the rate.
        const bytes frame = prp_frame(gaze_package(++t));
        frame_size = frame.size();
        for (int slot : slots)
            transport_server_send(driver.server(), frame.data(), static_cast<unsigned>(frame.size()), slot, 1000000);
    }
    // Each iteration sends one frame to each slot: items are iterations × clients reached.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(slots.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(slots.size() * frame_size));
    // Disconnecting every slot gives each child client a connection failure, which lets the
    // child's loop end and waitpid return.
    for (int slot : slots) transport_server_disconnect_client(driver.server(), slot);
    waitpid(child, nullptr, 0);
}
BENCHMARK(BM_stream_to_64_clients)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    round_trip_pair(bench_pair::rounds_from(argc, argv, 21));
    bench_pair::run_google_benchmarks(argc, argv);
    return 0;
}
