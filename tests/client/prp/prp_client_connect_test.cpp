// Create, connect, reconnect and destroy against a scripted server: the device-connect exchange,
// every way a connect fails, the send buffer and what a restart leaves.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/client/prp/prp_client_fixture.h"
#include "tests/support/transport/prp_frames.h"
#include "tests/support/transport/test_peers.h"

namespace {

using namespace prp_client_test;

// Compile-time check that the client struct fits in the 32768-byte block.
static_assert(sizeof(prp_client_t) <= 32768, "the device layer's 32 KiB block holds the client");
static_assert(sizeof(transport_client_t) <= 4376, "each channel's storage holds a transport client");

TEST(PrpClientLayout, SifContextFitsItsStorage) {
    // The context size needed for these arguments must fit in the 800-byte sif_storage member kept
    // inside the client.
    EXPECT_LE(sif_context_required_size(3, 0, 0), sizeof(prp_client_t::sif_storage));
    EXPECT_EQ(sizeof(prp_client_t::sif_storage), 800u);
}

// The bytes this process's name has on the wire: one little-endian word per character and a NUL.
fakeprp::bytes own_name_bytes() {
    // For example, "ab" encodes as 61 00 00 00 62 00 00 00 followed by four zero bytes, 12 bytes
    // in all.
    fakeprp::bytes out;
    const std::string name = program_invocation_short_name;
    for (char ch : name) out.insert(out.end(), {uint8_t(ch), 0, 0, 0});
    out.insert(out.end(), {0, 0, 0, 0});
    return out;
}

struct connect_seen {
    int calls = 0;
    std::string build_version;
    prp_client_t *client = nullptr;
    // Copies the build version into a std::string so it stays after the callback returns, and
    // records which client the callback was for.
    static void callback(prp_client_t *client, const prp_command_device_connect_response_t *response, void *user) {
        auto *self = static_cast<connect_seen *>(user);
        ++self->calls;
        self->client = client;
        self->build_version = response->build_version;
    }
};

TEST(PrpClientConnect, DeviceConnectCarriesSubscriberVersionPidAndNameExactly) {
    // The subscriber id comes from the server and must come back unchanged in the device-connect
    // body.
    fakeprp::server server({.subscriber_id = 0x1234});
    ASSERT_TRUE(server.ok());
    counting_allocator alloc;
    log_capture logs;
    connect_seen seen;
    client_holder h;
    ASSERT_EQ(h.create(config_for(server.url()), logs.setup(), alloc.hooks(), connect_seen::callback, &seen),
              PRP_ERROR_ENUM_NO_ERROR);
    // The client is built at the very start of the caller's storage; no separate block is
    // allocated.
    EXPECT_EQ(static_cast<void *>(h.client), static_cast<void *>(h.storage));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.client, h.client);
    EXPECT_EQ(seen.build_version, "1.13.15.0_e6a2c73");
    EXPECT_EQ(server.connections(TRANSPORT_MODE_PRP_COMMAND), 1);
    EXPECT_EQ(server.connections(TRANSPORT_MODE_PRP_SUBSCRIPTION), 1);
    // Create opens the command and subscription channels only.
    EXPECT_EQ(server.connections(TRANSPORT_MODE_PRP_TIMESYNC), 0); // opened by the first timesync

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const fakeprp::bytes name = own_name_bytes();
    prp_message_t expected;
    prp_init_message(&expected);
    // The device connect is the first request, so it carries transaction id 1.
    expected.transaction_id = 1;
    expected.operation = PRP_OPERATION_ENUM_COMMAND_REQUEST;
    expected.command_request.command = PRP_COMMAND_ENUM_DEVICE_CONNECT;
    auto &body = expected.command_request.request.device_connect;
    body.subscription_client_id = 0x1234;
    body.version_major = 3;
    body.version_minor = 2;
    body.version_revision = 0;
    body.version_build = 8784;
    body.process_id = uint32_t(getpid());
    body.executable_path = {name.data(), name.size()};
    // Compares the whole encoded frame, so any extra or reordered field fails. The path bytes are
    // then checked on their own, which makes a mismatch easy to read.
    EXPECT_EQ(requests[0].frame, transport_test::prp_frame(expected));
    const auto &got = requests[0].message().command_request.request.device_connect;
    ASSERT_EQ(got.executable_path.size, name.size());
    EXPECT_EQ(fakeprp::bytes(static_cast<const uint8_t *>(got.executable_path.data),
                             static_cast<const uint8_t *>(got.executable_path.data) + name.size()),
              name);
    EXPECT_EQ(got.arguments.size, 0u);
    EXPECT_EQ(logs.size(), 0u) << "a successful connect logs nothing";
    EXPECT_EQ(alloc.outstanding(), 0u) << "ordinary requests need no allocation";
}

TEST(PrpClientConnect, StorageMustHoldTheClient) {
    fakeprp::server server;
    counting_allocator alloc;
    log_capture logs;
    const prp_client_config_t config = config_for(server.url());
    // Words of uint64_t give 8-byte alignment, and sizeof / 8 + 1 words always cover
    // sizeof(prp_client_t) bytes. The 0xAB pattern shows whether anything was written.
    std::vector<uint64_t> block(sizeof(prp_client_t) / 8 + 1, 0xABABABABABABABABu);
    // A sentinel out-pointer: a failed create must leave it as it was.
    prp_client_t *client = reinterpret_cast<prp_client_t *>(0x1);
    // One byte too small is enough for the create to be refused before it touches the block or
    // logs.
    EXPECT_EQ(prp_client_create(&client, block.data(), sizeof(prp_client_t) - 1, &config, logs.setup(),
                                alloc.hooks(), nullptr, nullptr),
              PRP_ERROR_ENUM_INVALID_PARAMETER);
    EXPECT_EQ(client, reinterpret_cast<prp_client_t *>(0x1));
    EXPECT_EQ(block[0], 0xABABABABABABABABu) << "nothing is written";
    EXPECT_EQ(logs.size(), 0u);
    ASSERT_EQ(prp_client_create(&client, block.data(), sizeof(prp_client_t), &config, logs.setup(), alloc.hooks(),
                                nullptr, nullptr),
              PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(prp_client_destroy(client), PRP_ERROR_ENUM_NO_ERROR);
}

// Every way a connect can fail ends in CONNECTION_FAILED, with the cause in the log, nothing
// left open or allocated, and the connect callback never called.
TEST(PrpClientConnect, FailuresAreConnectionFailedWithTheCauseLogged) {
    struct row {
        const char *what;
        fakeprp::server::options options;
        std::function<fakeprp::reply(const fakeprp::request_record &)> script;
        const char *logged; // a line the failure must leave
    };
    const std::string long_url = "prp-internal://" + std::string(113, 'u'); // 128 characters
    const std::vector<row> rows = {
        {"version mismatch", {}, [](auto &) { return fakeprp::reply{.error = PRP_ERROR_ENUM_VERSION_MISMATCH}; },
         "PRP_ERROR_ENUM_VERSION_MISMATCH (00000009)"},
        {"refused before dispatch",
         {},
         [](auto &) { return fakeprp::reply{.kind = fakeprp::reply::refuse, .error = PRP_ERROR_ENUM_OPERATION_FAILED}; },
         "PRP_ERROR_ENUM_OPERATION_FAILED (00000007)"},
        {"no subscriber id", {.subscriber_id = 0xFFFFFFFFu}, nullptr, "PRP_ERROR_ENUM_CONNECTION_FAILED (00000003)"},
        {"subscription URL too long", {.subscription_url = long_url}, nullptr,
         "PRP_ERROR_ENUM_CONNECTION_FAILED (00000003)"},
        {"subscription URL nowhere", {.subscription_url = "prp-internal://nobody-listens-here"}, nullptr,
         "PRP_ERROR_ENUM_CONNECTION_FAILED (00000003)"},
        {"connection closed instead of an answer", {}, [](auto &) { return fakeprp::reply{.kind = fakeprp::reply::close}; },
         "PRP_ERROR_ENUM_CONNECTION_FAILED (00000003)"},
        {"garbage instead of an answer", {}, [](auto &) { return fakeprp::reply{.kind = fakeprp::reply::garbage}; },
         "PRP_ERROR_ENUM_INTERNAL (00000001)"},
        {"answer with a newer id", {}, [](auto &) { return fakeprp::reply{.transaction_offset = 1}; },
         "PRP_ERROR_ENUM_INTERNAL (00000001)"},
    };
    // Each row gets its own server, allocator and log, so one row's leftovers cannot affect the
    // next.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        fakeprp::server server(r.options);
        ASSERT_TRUE(server.ok());
        // Rows without a script fail through the server's options alone and get the default
        // answers.
        if (r.script) server.on_request(r.script);
        counting_allocator alloc;
        log_capture logs;
        connect_seen seen;
        client_holder h;
        EXPECT_EQ(h.create(config_for(server.url()), logs.setup(), alloc.hooks(), connect_seen::callback, &seen),
                  PRP_ERROR_ENUM_CONNECTION_FAILED);
        EXPECT_EQ(h.client, nullptr);
        EXPECT_EQ(seen.calls, 0);
        // The specific cause is logged, and the return is still CONNECTION_FAILED even when the
        // cause is INTERNAL.
        EXPECT_TRUE(logs.has(r.logged));
        EXPECT_TRUE(logs.has("PRP_ERROR_ENUM_CONNECTION_FAILED (00000003)"));
        EXPECT_EQ(alloc.outstanding(), 0u);
        // Create logs the failure last, in its own name.
        ASSERT_FALSE(logs.lines.empty());
        EXPECT_EQ(logs.lines.back().function, "prp_client_create");
    }
}

TEST(PrpClientConnect, NoServerAtTheUrl) {
    counting_allocator alloc;
    log_capture logs;
    client_holder h;
    // The pid makes the name unique, so no server listens there.
    EXPECT_EQ(h.create(config_for("qivra-prp://" + std::to_string(getpid()) + "-nobody"), logs.setup(), alloc.hooks()),
              PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_TRUE(logs.has("PRP_ERROR_ENUM_CONNECTION_FAILED (00000003)"));
}

// A runtime socket may be opened by any local user: the client trusts only root's or its own.
TEST(PrpClientConnect, ServerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
    const std::string name = "impostor-" + std::to_string(getpid());
    // ready carries bytes from child to parent: first whether the server started, then its request
    // count. hold keeps the child waiting until the parent closes its write end and the child's
    // read sees end of file.
    int ready[2], hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        close(hold[1]);
        // Switches the group before the user, since after setuid the process could no longer
        // change its group. Exit code 2 reports that the switch failed.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        {
            fakeprp::server impostor({.name = name});
            const char ok = impostor.ok() ? 1 : 0;
            (void)!write(ready[1], &ok, 1);
            char byte;
            (void)!read(hold[0], &byte, 1); // until the parent is done
            // What the impostor saw: no request at all.
            const char seen = char(impostor.requests().size());
            (void)!write(ready[1], &seen, 1);
        }
        // _exit leaves the child without running exit handlers or flushing stdio buffers it shares
        // with the parent.
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char ok = 0;
    // Blocks until the child reports that its server is listening.
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    counting_allocator alloc;
    log_capture logs;
    {
        client_holder h;
        EXPECT_EQ(h.create(config_for("qivra-prp://" + name), logs.setup(), alloc.hooks()),
                  PRP_ERROR_ENUM_CONNECTION_FAILED);
    }
    // Refused right after the command channel's handshake, before anything else was tried.
    ASSERT_EQ(logs.lines.size(), 2u);
    EXPECT_EQ(logs.lines[0].text, "PRP_ERROR_ENUM_CONNECTION_FAILED (00000003)");
    EXPECT_EQ(logs.lines[0].function, "prp_client_connect");
    EXPECT_EQ(logs.lines[1].function, "prp_client_create");
    // Closing the write end lets the child's read return, so the child sends its request count.
    close(hold[1]);
    char seen = 1;
    EXPECT_EQ(read(ready[0], &seen, 1), 1);
    EXPECT_EQ(seen, 0) << "no device connect went to the impostor";
    close(ready[0]);
    int status = 0;
    // Reaps the child. A zero exit status shows its user switch and its server both worked.
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Any user may take a name first: the runtime's own, or a subscription or timesync name the
// runtime hands out. Whichever channel meets such a squatter, the client tells it nothing: not
// even the hello, let alone its pid.
TEST(PrpClientConnect, SquatterOfAnotherUserOnAnyChannelHearsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    enum class channel { command, subscription, timesync };
    // One pass per channel that the squatter occupies, each with a fresh name, server and
    // listener.
    for (const channel on : {channel::command, channel::subscription, channel::timesync}) {
        SCOPED_TRACE(int(on));
        const std::string name = transport_test::unique_name("squatted");
        transport_test::foreign_listener squatter(on == channel::command ? "ZAVIZUDU-" + name : name);
        ASSERT_TRUE(squatter.ok());
        const std::string squatted = (on == channel::command ? "qivra-prp://" : "prp-internal://") + name;
        // The server hands out the squatted URL only for the channel under test, and its own
        // otherwise.
        fakeprp::server server({.subscription_url = on == channel::subscription ? squatted : "",
                                .timesync_url = on == channel::timesync ? squatted : ""});
        ASSERT_TRUE(server.ok());
        counting_allocator alloc;
        log_capture logs;
        {
            client_holder h;
            const prp_client_config_t config = config_for(on == channel::command ? squatted : server.url());
            // The timesync channel is opened only by the first timesync, so create succeeds here
            // and the timesync call is what meets the squatter.
            if (on == channel::timesync) {
                ASSERT_EQ(h.create(config, logs.setup(), alloc.hooks()), PRP_ERROR_ENUM_NO_ERROR);
                prp_client_timesync_data_t data{};
                EXPECT_EQ(prp_client_timesync(h.client, &data), PRP_ERROR_ENUM_OPERATION_FAILED);
            } else {
                EXPECT_EQ(h.create(config, logs.setup(), alloc.hooks()), PRP_ERROR_ENUM_CONNECTION_FAILED);
                // The failure reason is read from the storage even though create returned no
                // client.
                EXPECT_EQ(prp_client_last_failure(h.storage), PRP_CLIENT_FAILURE_UNTRUSTED_SERVER);
            }
        }
        EXPECT_TRUE(logs.has("PRP_ERROR_ENUM_CONNECTION_FAILED (00000003)"));
        const transport_test::foreign_listener::heard heard = squatter.finish();
        // The squatter was reached once, but no byte was written to it.
        EXPECT_EQ(heard.connections, 1) << "the client reached the squatter";
        EXPECT_EQ(heard.bytes, 0);
    }
}

TEST(PrpClientConnect, LogLinesCarryTheClientsFormAndNoHookLogsNothing) {
    fakeprp::server server;
    server.on_request([](auto &) { return fakeprp::reply{.error = PRP_ERROR_ENUM_VERSION_MISMATCH}; });
    counting_allocator alloc;
    log_capture logs;
    {
        client_holder h;
        EXPECT_EQ(h.create(config_for(server.url()), logs.setup(), alloc.hooks()), PRP_ERROR_ENUM_CONNECTION_FAILED);
    }
    ASSERT_FALSE(logs.lines.empty());
    for (const auto &line : logs.lines) {
        // Every line carries the client's tag, the single "PRP" tag, a file name starting
        // "prp_client(" and a function name.
        EXPECT_EQ(line.tag, "prp-client");
        EXPECT_EQ(line.tags, std::vector<std::string>{"PRP"});
        EXPECT_EQ(line.file.rfind("prp_client(", 0), 0u) << line.file;
        EXPECT_FALSE(line.function.empty());
    }
    // Without a log function nothing is logged, and the codec still works.
    server.on_request(nullptr);
    client_holder h;
    ASSERT_EQ(h.create(config_for(server.url()), logging_setup{}, alloc.hooks()), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(prp_client_stream_start(h.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    // An error in the answer comes back as the call's return value.
    server.on_request([](auto &) { return fakeprp::reply{.error = PRP_ERROR_ENUM_NOT_SUPPORTED}; });
    EXPECT_EQ(prp_client_stream_start(h.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NOT_SUPPORTED);
}

TEST(PrpClientConnect, AllocatorWithoutFunctionsIsInternal) {
    fakeprp::server server;
    log_capture logs;
    client_holder h;
    // An allocator with no functions fails create with INTERNAL before any channel opens.
    EXPECT_EQ(h.create(config_for(server.url()), logs.setup(), prp_accumulator_alloc_t{}), PRP_ERROR_ENUM_INTERNAL);
    EXPECT_TRUE(logs.has("PRP_ERROR_ENUM_INTERNAL (00000001)"));
    EXPECT_EQ(server.connections(TRANSPORT_MODE_PRP_COMMAND), 0);
}

TEST(PrpClientSend, LargeRequestGrowsTheBufferByDoublingAndDestroyReleasesIt) {
    fakeprp::server server;
    counting_allocator alloc;
    log_capture logs;
    {
        client_holder h;
        ASSERT_EQ(h.create(config_for(server.url()), logs.setup(), alloc.hooks()), PRP_ERROR_ENUM_NO_ERROR);
        // 10000 bytes do not fit the first 8192-byte buffer, so it is doubled to 16384.
        std::vector<uint8_t> data(10000, 0x5A);
        prp_command_request_union_t request{};
        request.custom_command.custom_command_id = 77;
        request.custom_command.data = {data.data(), data.size()};
        EXPECT_EQ(prp_client_command(h.client, PRP_COMMAND_ENUM_CUSTOM_COMMAND, &request, nullptr, nullptr),
                  PRP_ERROR_ENUM_NO_ERROR);
        // Two requests are expected: the device connect and the custom command.
        ASSERT_TRUE(server.wait_requests(2));
        const auto &sent = server.requests()[1].message().command_request.request.custom_command;
        ASSERT_EQ(sent.data.size, data.size());
        EXPECT_EQ(std::memcmp(sent.data.data, data.data(), data.size()), 0);
        {
            // The size list is read under the allocator's own mutex. Only the two send-buffer
            // sizes are kept, since other allocations may appear in between.
            std::lock_guard lock(alloc.mutex);
            std::vector<size_t> send_buffers;
            for (size_t s : alloc.sizes)
                if (s == 8192 || s == 16384) send_buffers.push_back(s);
            EXPECT_EQ(send_buffers, (std::vector<size_t>{8192, 16384}));
        }
        // The 8192-byte buffer was freed when the buffer grew; only the 16384-byte one remains.
        EXPECT_EQ(alloc.outstanding(), 1u) << "the grown buffer stays for later requests";
        // A later ordinary request reuses it.
        EXPECT_EQ(prp_client_stream_start(h.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_EQ(alloc.outstanding(), 1u);
    }
    // Leaving the block destroys the client, which frees the grown buffer.
    EXPECT_EQ(alloc.outstanding(), 0u);
}

TEST(PrpClientSend, RefusedGrowthIsInternalAndTheInlineBufferStays) {
    fakeprp::server server;
    counting_allocator alloc;
    log_capture logs;
    client_holder h;
    ASSERT_EQ(h.create(config_for(server.url()), logs.setup(), alloc.hooks()), PRP_ERROR_ENUM_NO_ERROR);
    alloc.refuse = true;
    // 6000 bytes need a buffer larger than the one already in place, and the refused allocation
    // makes the call fail before sending.
    std::vector<uint8_t> data(6000, 1);
    prp_command_request_union_t request{};
    request.calibration_apply.data = {data.data(), data.size()};
    EXPECT_EQ(prp_client_command(h.client, PRP_COMMAND_ENUM_CALIBRATION_APPLY, &request, nullptr, nullptr),
              PRP_ERROR_ENUM_INTERNAL);
    EXPECT_EQ(server.requests().size(), 1u) << "nothing was sent";
    alloc.refuse = false;
    // An ordinary request still works afterwards, using the buffer that was already there.
    EXPECT_EQ(prp_client_stream_start(h.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
}

TEST(PrpClientReconnect, AfterARestartAllChannelsReopenAndIdsContinue) {
    const std::string name = "restart-" + std::to_string(getpid());
    counting_allocator alloc;
    log_capture logs;
    client_holder h;
    std::vector<uint32_t> ids;
    {
        fakeprp::server first({.name = name});
        ASSERT_EQ(h.create(config_for(first.url()), logs.setup(), alloc.hooks()), PRP_ERROR_ENUM_NO_ERROR);
        EXPECT_EQ(prp_client_stream_start(h.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
        prp_client_timesync_data_t data{};
        EXPECT_EQ(prp_client_timesync(h.client, &data), PRP_ERROR_ENUM_NO_ERROR);
        // Only command-channel ids are collected: 1 for the device connect and 2 for the stream
        // start. The timesync travels on its own channel.
        for (const auto &r : first.requests())
            if (r.channel == TRANSPORT_MODE_PRP_COMMAND) ids.push_back(r.message().transaction_id);
    }
    // The server is gone: requests fail until the owner reconnects.
    EXPECT_EQ(prp_client_stream_start(h.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_CONNECTION_FAILED);
    // A reconnect with no server listening fails and leaves the client ready to try again.
    EXPECT_EQ(prp_client_reconnect(h.client, nullptr, nullptr), PRP_ERROR_ENUM_CONNECTION_FAILED);

    // Same name, so same URL: the reconnect reaches the new server.
    fakeprp::server second({.name = name});
    connect_seen seen;
    ASSERT_EQ(prp_client_reconnect(h.client, connect_seen::callback, &seen), PRP_ERROR_ENUM_NO_ERROR);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(prp_client_stream_stop(h.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_NO_ERROR);
    prp_client_timesync_data_t data{};
    EXPECT_EQ(prp_client_timesync(h.client, &data), PRP_ERROR_ENUM_NO_ERROR);
    // Each channel reopens exactly once. Timesync opens here only because a timesync was
    // requested.
    EXPECT_EQ(second.connections(TRANSPORT_MODE_PRP_COMMAND), 1);
    EXPECT_EQ(second.connections(TRANSPORT_MODE_PRP_SUBSCRIPTION), 1);
    EXPECT_EQ(second.connections(TRANSPORT_MODE_PRP_TIMESYNC), 1);
    std::vector<uint32_t> timesync_ids;
    // On the command channel, the failed stream start used id 3, so the second server sees 4 for
    // the device connect and 5 for the stream stop. The timesync on this server gets 2, following
    // the first server's 1.
    for (const auto &r : second.requests()) {
        if (r.channel == TRANSPORT_MODE_PRP_COMMAND) ids.push_back(r.message().transaction_id);
        else timesync_ids.push_back(r.message().transaction_id);
    }
    // The failed request used an id too; the count goes on across the reconnect.
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 4, 5}));
    EXPECT_EQ(timesync_ids, std::vector<uint32_t>{2u}) << "timesync sequence numbers continue";
}

} // namespace
