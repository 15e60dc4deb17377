// Two processes exchange framed PRP messages over a qivra-prp:// URL through the transport.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <gtest/gtest.h>

#include "tests/support/transport/prp_frames.h"
#include "tests/support/transport/test_peers.h"

using namespace transport_test;

namespace {

// The number of gaze-point packages streamed after the answer; each package's index also sets its
// timestamp and x position.
constexpr int packages = 200;
constexpr uint32_t custom_id = 77;

// Byte i is (i·31 + 7) mod 256: 0 gives 7, 1 gives 38, 9 gives 30. Shifted or lost bytes therefore
// fail the comparison.
bytes pattern(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
    return b;
}

// Child: ask once with a request larger than one receive chunk, then read the answer and the
// stream that follows. The exit code names the first thing that went wrong.
int client_process(const std::string &url) {
    client_box box(url, TRANSPORT_MODE_PRP_COMMAND, 5000000);
    if (box.result != TRANSPORT_ERROR_NO_ERROR) return 10;
    const bytes payload = pattern(10000);
    prp_message_t request;
    prp_init_message(&request);
    request.transaction_id = 1001;
    request.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    request.command_request.command = PRP_COMMAND_ENUM_CUSTOM_COMMAND;
    request.command_request.request.custom_command = {custom_id, {payload.data(), payload.size()}};
    const bytes frame = prp_frame(request);
    // An empty frame means framing failed, so the client exits before sending.
    if (frame.empty()) return 11;
    if (transport_client_send(box.client, frame.data(), static_cast<unsigned>(frame.size()), 1000000) !=
        TRANSPORT_ERROR_NO_ERROR)
        return 12;

    // The reader keeps bytes across receive calls. One frame may span several receives, and one
    // receive may hold several frames, so the inner loop drains messages until the reader needs
    // more data.
    prp_reader reader;
    transport_wait_object_t *objects[] = {transport_client_get_wait_object(box.client)};
    bool answered = false;
    int stream = 0;
    // The answer and the stream are each checked in whatever order they arrive, and the loop ends
    // only when both are complete.
    while (!answered || stream < packages) {
        if (transport_wait(objects, 1, 5000000, nullptr) != TRANSPORT_ERROR_NO_ERROR) return 13;
        if (transport_client_receive(box.client, prp_reader::receive, &reader) != TRANSPORT_ERROR_NO_ERROR) return 14;
        prp_message_t m;
        prp_error_t e;
        while ((e = reader.next(&m)) == PRP_ERROR_NO_ERROR) {
            if (m.operation == PRP_OPERATION_ENUM_COMMAND_RESPONSE) {
                const auto &r = m.command_response.response.custom_command;
                if (m.transaction_id != 1001 || m.command_response.error != PRP_ERROR_ENUM_NO_ERROR ||
                    r.custom_command_id != custom_id || r.data.size != payload.size() ||
                    std::memcmp(r.data.data, payload.data(), payload.size()) != 0)
                    return 15;
                answered = true;
            } else if (m.operation == PRP_OPERATION_ENUM_STREAM_PACKAGE) {
                const auto &g = m.stream_package.data.gaze_point;
                // Package n must carry timestamp n and x = n / 200, for example 100 gives 0.5.
                // This checks both order and content; both sides compute the float the same way,
                // so exact equality holds.
                if (m.stream_package.stream != PRP_STREAM_ENUM_GAZE_POINT || g.timestamp_us != stream ||
                    g.position_xy[0] != static_cast<float>(stream) / packages)
                    return 16;
                ++stream;
            } else {
                return 17;
            }
        }
        // Any reader error other than needing more data ends the child with 18.
        if (e != PRP_ERROR_NEED_MORE_DATA) return 18;
    }
    return 0;
}

// Shared between the callback and the test loop. The callback records the client slot, the framed
// response and whether the client asked or left; the loop does all sending.
struct server_side {
    transport_server_t *server;
    prp_reader reader;
    int client = -1;
    bool asked = false;
    bool gone = false;
    bytes response;
};

// A query for the client id is answered with {0, 1, nullptr}, and any other query with its own
// number, 0 and a URL string. Events other than query, connect and disconnect fall through and are
// treated as incoming data.
transport_callback_result_t on_event(const transport_server_event_t *event, transport_handshake_data_t *data, void *user) {
    auto *s = static_cast<server_side *>(user);
    switch (event->kind) {
    case TRANSPORT_SERVER_EVENT_QUERY:
        if (event->query == TRANSPORT_QUERY_CLIENT_ID) *data = {0, 1, nullptr};
        else *data = {static_cast<int>(event->query), 0, "prp-internal://unused"};
        return 1;
    case TRANSPORT_SERVER_EVENT_CONNECTED: s->client = event->client; return 1;
    case TRANSPORT_SERVER_EVENT_DISCONNECTED: s->gone = true; return 1;
    default: break;
    }
    // Bytes are appended first, because a request may arrive split over several data events.
    s->reader.add(event->data, event->size);
    prp_message_t m;
    while (s->reader.next(&m) == PRP_ERROR_NO_ERROR) {
        // Anything but a command request is skipped without an answer.
        if (m.operation != PRP_OPERATION_ENUM_COMMAND_REQUEST) continue;
        // Echo the custom command's data back in the response.
        prp_message_t r;
        prp_init_message(&r);
        r.transaction_id = m.transaction_id;
        r.operation = PRP_OPERATION_ENUM_COMMAND_RESPONSE;
        r.command_response.error = PRP_ERROR_ENUM_NO_ERROR;
        r.command_response.command = m.command_request.command;
        r.command_response.response.custom_command = {m.command_request.request.custom_command.custom_command_id,
                                                      m.command_request.request.custom_command.data};
        // Only the framed response is stored here; the test loop sends it after
        // transport_server_process returns.
        s->response = prp_frame(r);
        s->asked = true;
    }
    return 1;
}

TEST(transport_prp_exchange, two_processes_exchange_frames) {
    const std::string name = unique_name("exchange");
    // The caller owns the server's memory, sized for four clients; it stays alive until
    // transport_server_destroy at the end.
    std::vector<uint8_t> memory(transport_server_memory_size(4));
    server_side side{};
    ASSERT_EQ(transport_server_create(&side.server, ("qivra-prp://" + name).c_str(), TRANSPORT_MODE_PRP_COMMAND, 4,
                                      memory.data(), static_cast<unsigned>(memory.size()), no_logging()),
              TRANSPORT_ERROR_NO_ERROR);
    const pid_t child = fork();
    // The child connects to the name the parent already listens on, and its exit code is the step
    // that failed, or 0.
    if (child == 0) _exit(client_process("qivra-prp://" + name));

    transport_wait_object_t *objects[] = {transport_server_get_wait_object(side.server)};
    bool streamed = false;
    // The loop runs at most 1000 waits of 100000 each and stops early once the child's disconnect
    // is seen.
    for (int turn = 0; turn < 1000 && !side.gone; ++turn) {
        if (transport_wait(objects, 1, 100000, nullptr) == TRANSPORT_ERROR_NO_ERROR) {
            ASSERT_EQ(transport_server_process(side.server, on_event, &side), TRANSPORT_ERROR_NO_ERROR);
        }
        // The streamed flag makes the response and the 200 packages go out exactly once, right
        // after the first request is seen.
        if (side.asked && !streamed) {
            ASSERT_FALSE(side.response.empty());
            ASSERT_EQ(transport_server_send(side.server, side.response.data(), static_cast<unsigned>(side.response.size()),
                                            side.client, 1000000),
                      TRANSPORT_ERROR_NO_ERROR);
            for (int i = 0; i < packages; ++i) {
                prp_message_t p;
                prp_init_message(&p);
                p.operation = PRP_OPERATION_ENUM_STREAM_PACKAGE;
                p.stream_package.stream = PRP_STREAM_ENUM_GAZE_POINT;
                // Timestamp i and x = i / 200 match what the client checks for each package.
                p.stream_package.data.gaze_point = {i, true, {static_cast<float>(i) / packages, 0.5f}};
                const bytes frame = prp_frame(p);
                ASSERT_EQ(transport_server_send(side.server, frame.data(), static_cast<unsigned>(frame.size()),
                                                side.client, 1000000),
                          TRANSPORT_ERROR_NO_ERROR);
            }
            streamed = true;
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(streamed);
    // The client leaving only after it has checked everything is what ends the loop early.
    EXPECT_TRUE(side.gone);
    transport_server_destroy(side.server);
}

} // namespace
