// Transport speed: PRP round trips between two processes beside a bare unix-socket ping-pong of
// the same bytes, and the stream throughput from one server to 64 clients.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <functional>
#include <memory>

#include "tests/support/transport/prp_frames.h"
#include "tests/support/transport/test_peers.h"

using namespace transport_test;

namespace {

prp_message_t small_request(uint32_t transaction) {
    prp_message_t m;
    prp_init_message(&m);
    m.transaction_id = transaction;
    m.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    m.command_request.command = PRP_COMMAND_ENUM_TIMESYNC;
    return m;
}

prp_message_t small_response(uint32_t transaction) {
    prp_message_t m;
    prp_init_message(&m);
    m.transaction_id = transaction;
    m.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
    m.command_response.command = PRP_COMMAND_ENUM_TIMESYNC;
    m.command_response.response.timesync.timestamp_us = 123456789;
    return m;
}

prp_message_t gaze_package(int64_t t) {
    prp_message_t m;
    prp_init_message(&m);
    m.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
    m.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
    m.stream_package.data.gaze_point = {t, true, {0.25f, 0.75f}};
    return m;
}

// Server process of the round trip: answers every request frame with a response frame, as the
// runtime's command channel does (decode, encode, send).
struct echo_state {
    transport_server_t *server;
    prp_reader reader;
    bool gone = false;
};

transport_callback_result_t echo_event(const transport_server_event_t *e, transport_handshake_data_t *data, void *user) {
    auto *s = static_cast<echo_state *>(user);
    if (e->kind == TRANSPORT_SERVER_EVENT_QUERY) {
        *data = {static_cast<int>(e->query), 1, "prp-internal://unused"};
        return 1;
    }
    if (e->kind == TRANSPORT_SERVER_EVENT_DISCONNECTED) s->gone = true;
    if (e->kind != TRANSPORT_SERVER_EVENT_DATA) return 1;
    s->reader.add(e->data, e->size);
    prp_message_t m;
    while (s->reader.next(&m) == PRP_ERROR_NO_ERROR) {
        const bytes frame = prp_frame(small_response(m.transaction_id));
        transport_server_send(s->server, frame.data(), static_cast<unsigned>(frame.size()), e->client, 1000000);
    }
    return 1;
}

[[noreturn]] void run_echo_server(const std::string &url, int ready_fd) {
    std::vector<uint8_t> memory(transport_server_memory_size(2));
    echo_state s{};
    if (transport_server_create(&s.server, url.c_str(), TRANSPORT_MODE_PRP_COMMAND, 2, memory.data(),
                                static_cast<unsigned>(memory.size()), no_logging()) != TRANSPORT_ERROR_NO_ERROR)
        _exit(1);
    (void)!write(ready_fd, "r", 1);
    transport_wait_object_t *objects[] = {transport_server_get_wait_object(s.server)};
    while (!s.gone) {
        if (transport_wait(objects, 1, 1000000, nullptr) == TRANSPORT_ERROR_NO_ERROR)
            transport_server_process(s.server, echo_event, &s);
    }
    _exit(0);
}

pid_t fork_ready(const std::function<void(int)> &child) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        child(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    char c;
    (void)!read(fds[0], &c, 1);
    close(fds[0]);
    return pid;
}

void BM_prp_round_trip(benchmark::State &state) {
    const std::string url = "qivra-prp://" + unique_name("bench-rt");
    const pid_t child = fork_ready([&](int ready) { run_echo_server(url, ready); });
    {
        client_box box(url, TRANSPORT_MODE_PRP_COMMAND, 5000000);
        if (box.result != TRANSPORT_ERROR_NO_ERROR) {
            state.SkipWithError("connect failed");
        } else {
            prp_reader reader;
            transport_wait_object_t *objects[] = {transport_client_get_wait_object(box.client)};
            uint32_t transaction = 0;
            for (auto _ : state) {
                const bytes frame = prp_frame(small_request(++transaction));
                transport_client_send(box.client, frame.data(), static_cast<unsigned>(frame.size()), 1000000);
                prp_message_t m;
                for (;;) {
                    if (reader.next(&m) == PRP_ERROR_NO_ERROR) break;
                    transport_wait(objects, 1, 1000000, nullptr);
                    transport_client_receive(box.client, prp_reader::receive, &reader);
                }
                benchmark::DoNotOptimize(m.transaction_id);
            }
            state.counters["request_bytes"] = static_cast<double>(prp_frame(small_request(1)).size());
            state.counters["response_bytes"] = static_cast<double>(prp_frame(small_response(1)).size());
        }
    }
    waitpid(child, nullptr, 0);
}
BENCHMARK(BM_prp_round_trip)->UseRealTime();

// The floor: the same byte counts over a blocking socketpair with no framing or decoding.
void BM_unix_ping_pong_floor(benchmark::State &state) {
    const size_t request = prp_frame(small_request(1)).size(), response = prp_frame(small_response(1)).size();
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        std::vector<uint8_t> in(request), out(response, 1);
        for (;;) {
            size_t got = 0;
            while (got < request) {
                const ssize_t n = recv(fds[1], in.data() + got, request - got, 0);
                if (n <= 0) _exit(0);
                got += static_cast<size_t>(n);
            }
            if (send(fds[1], out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) _exit(0);
        }
    }
    close(fds[1]);
    std::vector<uint8_t> out(request, 2), in(response);
    for (auto _ : state) {
        send(fds[0], out.data(), out.size(), MSG_NOSIGNAL);
        size_t got = 0;
        while (got < response) got += static_cast<size_t>(recv(fds[0], in.data() + got, response - got, 0));
    }
    close(fds[0]);
    waitpid(child, nullptr, 0);
}
BENCHMARK(BM_unix_ping_pong_floor)->UseRealTime();

// Stream fan-out: one server sends each gaze package to 64 clients held by another process,
// which drains them all; sends block when a client falls behind, so this is the steady rate.
void BM_stream_to_64_clients(benchmark::State &state) {
    constexpr int clients = 64;
    const std::string name = unique_name("bench-fan");
    server_driver driver("prp-internal://" + name, TRANSPORT_MODE_PRP_SUBSCRIPTION, clients);
    driver.start();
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
    driver.wait_for([](auto &ev) { return ev.size() >= static_cast<size_t>(clients); }, 10000);
    driver.stop(); // the driver's thread must not touch the clients while this thread sends
    std::vector<int> slots;
    for (const auto &e : driver.events())
        if (e.kind == TRANSPORT_SERVER_EVENT_CONNECTED) slots.push_back(e.client);
    int64_t t = 0;
    size_t frame_size = 0;
    for (auto _ : state) {
        const bytes frame = prp_frame(gaze_package(++t));
        frame_size = frame.size();
        for (int slot : slots)
            transport_server_send(driver.server(), frame.data(), static_cast<unsigned>(frame.size()), slot, 1000000);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(slots.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(slots.size() * frame_size));
    for (int slot : slots) transport_server_disconnect_client(driver.server(), slot);
    waitpid(child, nullptr, 0);
}
BENCHMARK(BM_stream_to_64_clients)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
