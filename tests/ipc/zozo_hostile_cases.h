// The IPC server's cases against misbehaving peers that need nothing but sockets, written once
// for every server they run against: the in-process server over the fake platform module and
// the runtime daemon serving a simulated tracker. Each case runs beside a paired witness client
// that must keep getting its answers, timesyncs and packages.
#ifndef QIVRA_TESTS_IPC_ZOZO_HOSTILE_CASES_H
#define QIVRA_TESTS_IPC_ZOZO_HOSTILE_CASES_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/common/wait.h"
#include "tests/support/prp_client/prp_client.h"
#include "tests/support/transport/hostile_peer.h"
#include "tests/support/transport/test_peers.h"

namespace hostile_cases {

using prp_test::prp_client;
using transport_test::raw_peer;

// What the cases need of the server they run against.
class target {
public:
    virtual ~target() = default;
    // The device's command URL ("qivra-prp://" and the device id).
    virtual std::string device_url() = 0;
    // Log lines of the server containing `text` so far.
    virtual int log_count(const std::string &text) = 0;
    // Makes `client` a subscriber of a stream of the device whose packages `package_reaches`
    // produces; `nth` tells subscribers of different streams apart where the server allows it.
    virtual void subscribe(prp_client &client, int nth = 0) = 0;
    // True once a new package of `client`'s stream has reached it.
    virtual bool package_reaches(prp_client &client) = 0;
    // Waits until the server holds `count` subscription clients, where it can tell.
    virtual bool wait_subscription_clients(int count) {
        (void)count;
        return true;
    }
    // The paired witness every case runs beside.
    virtual prp_client &witness() = 0;
    // Waits until the server holds the first `count` bytes of a request a client sent on the
    // command (or timesync) channel, where it can tell; elsewhere it lets the witness's request
    // go round, which the server answers after reading what was sent before it.
    virtual void wait_held(bool timesync, size_t count) {
        (void)timesync;
        (void)count;
        EXPECT_TRUE(witness().property_get(PRP_PROPERTY_ENUM_DEVICE_NAME));
    }

    std::string command_name() { return "ZAVIZUDU-" + device_url().substr(std::strlen("qivra-prp://")); }
    static std::string internal_name(const std::string &url_text) {
        return url_text.substr(std::strlen("prp-internal://"));
    }
    raw_peer command_peer() {
        raw_peer peer = raw_peer::connect_abstract(command_name());
        transport_test::prp_handshake(peer, TRANSPORT_MODE_PRP_COMMAND, uint32_t(getpid()));
        return peer;
    }
    void expect_witness_served() {
        prp_client &w = witness();
        auto answer = w.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->message.operation, PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE);
        EXPECT_TRUE(w.timesync());
        EXPECT_TRUE(package_reaches(w));
    }
};

inline std::vector<uint8_t> header(uint32_t length, uint32_t magic = PRP_FRAME_MAGIC) {
    std::vector<uint8_t> bytes(12);
    const uint32_t words[3] = {magic, length, length ^ PRP_FRAME_MAGIC};
    std::memcpy(bytes.data(), words, sizeof words);
    return bytes;
}

// Bytes that are no PRP, frames declaring more than a command may hold, and a frame whose body
// fails half-way: the client and its subscription connection are closed.
inline void undecodable_bytes_drop_the_pair(target &t) {
    std::vector<uint8_t> halfway = header(40);
    halfway.resize(12 + 40, 0xff);
    const std::vector<std::vector<uint8_t>> cases = {
        std::vector<uint8_t>(64, 0xa5),
        header(17u * 1024u * 1024u),
        header(0xfffffff0u),
        halfway,
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        prp_client victim;
        ASSERT_TRUE(victim.connect(t.device_url()));
        ASSERT_TRUE(victim.send_command_bytes(cases[i]));
        EXPECT_TRUE(victim.command_closed()) << i;
        EXPECT_TRUE(victim.subscription_closed()) << i;
    }
    t.expect_witness_served();
}

// The timesync channel carries timesync requests only: anything else closes that connection
// and no other; a timesync on the command channel closes the pair.
inline void channels_carry_only_their_requests(target &t) {
    for (prp_command_enum_t command : {PRP_COMMAND_ENUM_DEVICE_CONNECT, PRP_COMMAND_ENUM_CUSTOM_COMMAND,
                                       PRP_COMMAND_ENUM_CALIBRATION_APPLY}) {
        prp_client victim;
        ASSERT_TRUE(victim.connect(t.device_url()));
        ASSERT_TRUE(victim.send_timesync_bytes(prp_test::frame_of(prp_test::make_command(command))));
        EXPECT_TRUE(victim.timesync_closed()) << command;
        EXPECT_TRUE(victim.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME)) << command;
    }
    prp_client victim;
    ASSERT_TRUE(victim.connect(t.device_url()));
    const std::string line = "Timesync request received from command client";
    const int logged = t.log_count(line);
    ASSERT_TRUE(victim.send_command_bytes(prp_test::frame_of(prp_test::make_command(PRP_COMMAND_ENUM_TIMESYNC))));
    EXPECT_TRUE(victim.command_closed());
    EXPECT_TRUE(victim.subscription_closed());
    EXPECT_TRUE(qivra_test::wait_for([&] { return t.log_count(line) == logged + 1; })) << t.log_count(line);
}

inline void two_hundred_garbage_writers(target &t) {
    std::vector<raw_peer> peers;
    for (int i = 0; i < 200; ++i) {
        peers.push_back(t.command_peer());
        ASSERT_TRUE(peers.back().send(std::vector<uint8_t>(32, uint8_t(i))));
    }
    for (raw_peer &peer : peers) EXPECT_TRUE(peer.wait_closed());
    t.expect_witness_served();
}

// A client that writes requests without pause and never reads its answers cannot hold the
// client thread: the witness is served throughout.
inline void endless_writer_does_not_hold_the_server(target &t) {
    prp_client writer;
    ASSERT_TRUE(writer.connect(t.device_url()));
    std::atomic<bool> writing{true};
    std::atomic<uint64_t> written{0};
    std::thread flood([&] {
        std::vector<uint8_t> burst;
        for (uint32_t i = 0; i < 64; ++i) {
            prp_message_t get = prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME);
            get.transaction_id = i + 1;
            const std::vector<uint8_t> frame = prp_test::frame_of(get);
            burst.insert(burst.end(), frame.begin(), frame.end());
        }
        while (writing.load() && writer.send_command_bytes(burst)) written += burst.size();
    });
    EXPECT_TRUE(qivra_test::wait_for([&] { return written.load() > 256 * 1024; }));
    for (int i = 0; i < 3; ++i) t.expect_witness_served();
    writing = false;
    flood.join();
}

inline void half_handshakes_and_wrong_modes(target &t) {
    {
        std::vector<raw_peer> peers;
        for (int i = 0; i < 1024; ++i) peers.push_back(transport_test::half_handshake(t.command_name(), TRANSPORT_MODE_PRP_COMMAND));
        t.expect_witness_served();
    }
    // Their slots come back once they leave.
    prp_client late;
    EXPECT_TRUE(qivra_test::wait_for([&] { return late.open_command(t.device_url()); }));
    late.close();
    const std::string subscription = target::internal_name(t.witness().subscription_url());
    const std::string timesync = target::internal_name(t.witness().timesync_url());
    for (auto [name, mode] : {std::pair{t.command_name(), TRANSPORT_MODE_PRP_SUBSCRIPTION},
                              std::pair{subscription, TRANSPORT_MODE_PRP_COMMAND},
                              std::pair{timesync, TRANSPORT_MODE_PRP_COMMAND}}) {
        raw_peer peer = raw_peer::connect_abstract(name);
        transport_test::prp_handshake(peer, mode, uint32_t(getpid()));
        EXPECT_TRUE(peer.wait_closed()) << name;
    }
}

// More connections than a channel holds: the surplus is refused, the rest served, and all of
// them leave nothing behind.
inline void eleven_hundred_connections(target &t) {
    constexpr int capacity = 1024; // clients per channel and device in the runtime
    transport_test::raise_descriptor_limit();
    // The refusals are said (at most once a second, so perhaps a moment later).
    const std::string refusal = "subscription connections: 0 of a user past its share";
    const int refusals = t.log_count(refusal);
    auto peers = transport_test::mass_connect(target::internal_name(t.witness().subscription_url()),
                                              TRANSPORT_MODE_PRP_SUBSCRIPTION, 1100);
    EXPECT_EQ(peers.size(), size_t(capacity - 1));
    EXPECT_TRUE(t.wait_subscription_clients(capacity));
    EXPECT_TRUE(qivra_test::wait_for([&] { return t.log_count(refusal) > refusals; }));
    t.expect_witness_served();
}

// Device connect naming a subscription connection that is another client's, or another
// process's, is refused; the witness stays paired. A client whose connect failed owes its
// pairing again, and the server closes it 5 s after its handshake: each attempt is therefore
// made by a thief connected just before it, never by one that waited through the pause below
// (a loaded machine stretched that wait past the deadline, and the second connect found the
// thief closed).
inline void device_connect_cannot_take_another_subscription(target &t) {
    const std::string line = "subscription client belongs to another connection";
    const int refusals = t.log_count(line);
    {
        prp_client thief;
        ASSERT_TRUE(thief.open(t.device_url()));
        auto taken = thief.device_connect(t.witness().subscriber_id());
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->message.command_response.error, PRP_ERROR_ENUM_CONNECTION_FAILED);
        EXPECT_TRUE(qivra_test::wait_for([&] { return t.log_count(line) == refusals + 1; })) << t.log_count(line);
    }
    // A runtime says a line of a kind a client causes at most once a second, whoever the client:
    // the second refusal comes when its line is said again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));

    int report[2];
    int release[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(release), 0);
    const std::string subscription_name = target::internal_name(t.witness().subscription_url());
    const pid_t child = fork();
    if (child == 0) {
        raw_peer peer = raw_peer::connect_abstract(subscription_name);
        const auto reply = transport_test::prp_handshake(peer, TRANSPORT_MODE_PRP_SUBSCRIPTION, 1);
        uint32_t index = UINT32_MAX;
        if (reply.size() >= 4) std::memcpy(&index, reply.data(), 4);
        (void)!write(report[1], &index, sizeof index);
        char done = 0;
        (void)!read(release[0], &done, 1);
        _exit(0);
    }
    uint32_t foreign = UINT32_MAX;
    EXPECT_EQ(read(report[0], &foreign, sizeof foreign), ssize_t(sizeof foreign));
    EXPECT_NE(foreign, UINT32_MAX);
    prp_client thief; // the child waits for its release below, whatever happens here
    EXPECT_TRUE(thief.open(t.device_url()));
    auto stolen = thief.device_connect(foreign);
    EXPECT_TRUE(stolen && stolen->message.command_response.error == PRP_ERROR_ENUM_CONNECTION_FAILED);
    EXPECT_TRUE(qivra_test::wait_for([&] { return t.log_count(line) == refusals + 2; })) << t.log_count(line);
    (void)!write(release[1], "x", 1);
    int status = 0;
    waitpid(child, &status, 0);
    for (int fd : {report[0], report[1], release[0], release[1]}) ::close(fd);
    t.expect_witness_served();
}

// Requests pipelined far beyond what a client may have in flight wait in its bytes and are all
// answered, in order.
inline void two_hundred_pipelined_requests_and_timesyncs(target &t) {
    prp_client busy;
    ASSERT_TRUE(busy.connect(t.device_url()));
    std::vector<uint8_t> requests;
    std::vector<uint8_t> timesyncs;
    for (uint32_t i = 0; i < 200; ++i) {
        prp_message_t get = prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME);
        get.transaction_id = 1000 + i;
        auto frame = prp_test::frame_of(get);
        requests.insert(requests.end(), frame.begin(), frame.end());
        prp_message_t sync = prp_test::make_command(PRP_COMMAND_ENUM_TIMESYNC);
        sync.transaction_id = 5000 + i;
        frame = prp_test::frame_of(sync);
        timesyncs.insert(timesyncs.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(busy.send_command_bytes(requests));
    ASSERT_TRUE(busy.send_timesync_bytes(timesyncs));
    for (uint32_t i = 0; i < 200; ++i) {
        ASSERT_TRUE(busy.wait_response(1000 + i)) << i;
        ASSERT_TRUE(busy.wait_timesync(5000 + i)) << i;
    }
    t.expect_witness_served();
}

inline void bytes_on_a_subscription_connection_are_ignored(target &t) {
    prp_client chatty;
    ASSERT_TRUE(chatty.connect(t.device_url()));
    t.subscribe(chatty, 1);
    ASSERT_TRUE(chatty.send_subscription_bytes(std::vector<uint8_t>(100, 0x33)));
    EXPECT_TRUE(t.package_reaches(chatty));
    EXPECT_TRUE(chatty.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME));
    t.expect_witness_served();
}

// A frame of `message` under the given transaction id.
inline std::vector<uint8_t> frame_with(prp_message_t message, uint32_t transaction) {
    message.transaction_id = transaction;
    return prp_test::frame_of(message);
}

// Every operation that is no request, and each record among them that carries binary data:
// decoded, such data points into the bytes the client sent.
struct named_message {
    std::string name;
    prp_message_t message;
};
inline std::vector<named_message> operations_no_client_sends() {
    static const uint8_t bytes[40] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                      21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40};
    const prp_binary_t data{bytes, sizeof bytes};
    std::vector<named_message> out;
    auto add = [&out](const char *name, prp_operation_enum_t operation, auto fill) {
        prp_message_t m;
        prp_init_message(&m);
        m.operation = operation;
        fill(m);
        out.push_back({name, m});
    };
    auto stream = [&](const char *name, prp_stream_enum_t id, auto fill) {
        add(name, PRP_OPERATION_ENUM_STREAM_PACKAGE, [&](prp_message_t &m) {
            m.stream_package.stream = id;
            fill(m.stream_package.data);
        });
    };
    auto response = [&](const char *name, prp_command_enum_t id, auto fill) {
        add(name, PRP_OPERATION_ENUM_COMMAND_RESPONSE, [&](prp_message_t &m) {
            m.command_response.command = id;
            fill(m.command_response.response);
        });
    };
    add("operation 0", PRP_OPERATION_ENUM_INVALID_OPERATION, [](prp_message_t &m) { m.invalid_operation_id = 3; });
    stream("custom stream package", PRP_STREAM_ENUM_CUSTOM, [&](prp_stream_union_t &u) {
        u.custom.custom_stream_id = 5;
        u.custom.data = data;
    });
    stream("image collection package", PRP_STREAM_ENUM_IMAGE_COLLECTION,
           [&](prp_stream_union_t &u) { u.image_collection.data = data; });
    stream("wearable limited image package", PRP_STREAM_ENUM_WEARABLE_LIMITED_IMAGE, [&](prp_stream_union_t &u) {
        u.wearable_limited_image.first = data;
        u.wearable_limited_image.second = {bytes + 8, 16};
    });
    stream("diagnostics image package", PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE,
           [&](prp_stream_union_t &u) { u.diagnostics_image.data = data; });
    stream("secondary camera image package", PRP_STREAM_ENUM_SECONDARY_CAMERA_IMAGE,
           [&](prp_stream_union_t &u) { u.secondary_camera_image.data = data; });
    add("property notification", PRP_OPERATION_ENUM_PROPERTY_NOTIFICATION,
        [](prp_message_t &m) { m.property_notification.property = PRP_PROPERTY_ENUM_DEVICE_PAUSED; });
    add("property set response", PRP_OPERATION_ENUM_PROPERTY_SET_RESPONSE,
        [](prp_message_t &m) { m.property_set_response.property = PRP_PROPERTY_ENUM_DEVICE_NAME; });
    add("property get response", PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE,
        [](prp_message_t &m) { m.property_get_response.property = PRP_PROPERTY_ENUM_DEVICE_NAME; });
    add("property enumeration response", PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_RESPONSE, [](prp_message_t &m) {
        m.property_enumeration_response.property = PRP_PROPERTY_ENUM_ADVANCED_GAZE_OUTPUT_FREQUENCY;
        m.property_enumeration_response.value_count = 1;
        m.property_enumeration_response.values[0].advanced_gaze_output_frequency = 60;
    });
    response("custom command response", PRP_COMMAND_ENUM_CUSTOM_COMMAND,
             [&](prp_command_response_union_t &u) { u.custom_command.data = data; });
    response("calibration retrieve response", PRP_COMMAND_ENUM_CALIBRATION_RETRIEVE,
             [&](prp_command_response_union_t &u) { u.calibration_retrieve.data = data; });
    response("diagnostic images retrieve response", PRP_COMMAND_ENUM_DIAGNOSTIC_IMAGES_RETRIEVE,
             [&](prp_command_response_union_t &u) {
                 u.diagnostic_images_retrieve.image_count = 2;
                 u.diagnostic_images_retrieve.images[0].data = data;
                 u.diagnostic_images_retrieve.images[1].data = {bytes + 4, 8};
             });
    response("logs retrieve response", PRP_COMMAND_ENUM_LOGS_RETRIEVE, [&](prp_command_response_union_t &u) {
        u.logs_retrieve.file_count = 2;
        u.logs_retrieve.files[0].data = data;
        u.logs_retrieve.files[1].data = {bytes + 4, 8};
    });
    add("compound stream package", PRP_OPERATION_ENUM_COMPOUND_STREAM_PACKAGE, [](prp_message_t &m) {
        m.compound_stream_package.compound_stream = PRP_COMPOUND_STREAM_ENUM_USER_POSITION_GUIDE_XYZ;
    });
    return out;
}

// Responses, packages and notifications are no requests. On the command channel each is refused
// as an operation the server does not know (before device connect as every request then is),
// and the client is served on; on the timesync channel it closes that connection alone. None of
// their binary data may be freed by the server: it lies in the client's bytes.
inline void operations_a_client_may_not_send_are_refused(target &t) {
    uint32_t transaction = 0x51000;
    for (const named_message &sent : operations_no_client_sends()) {
        SCOPED_TRACE(sent.name);
        const std::vector<uint8_t> frame = frame_with(sent.message, ++transaction);
        ASSERT_FALSE(frame.empty());
        for (bool connected : {false, true}) {
            prp_client sender;
            ASSERT_TRUE(connected ? sender.connect(t.device_url()) : sender.open(t.device_url()));
            ASSERT_TRUE(sender.send_command_bytes(frame));
            auto refusal = sender.wait_response(transaction);
            ASSERT_TRUE(refusal) << "connected " << connected;
            EXPECT_EQ(refusal->message.operation, PRP_OPERATION_ENUM_INVALID_OPERATION);
            EXPECT_EQ(refusal->message.invalid_operation_id,
                      uint32_t(connected ? PRP_ERROR_ENUM_UNKNOWN_OPERATION : PRP_ERROR_ENUM_OPERATION_FAILED));
            auto served = sender.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME);
            ASSERT_TRUE(served) << "connected " << connected;
            EXPECT_EQ(served->message.operation, connected ? PRP_OPERATION_ENUM_PROPERTY_GET_RESPONSE
                                                           : PRP_OPERATION_ENUM_INVALID_OPERATION);
        }
        prp_client sender;
        ASSERT_TRUE(sender.connect(t.device_url()));
        ASSERT_TRUE(sender.send_timesync_bytes(frame));
        EXPECT_TRUE(sender.timesync_closed());
        EXPECT_TRUE(sender.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME));
    }
    t.expect_witness_served();
}

// A custom command whose frame is `size` bytes long.
inline std::vector<uint8_t> custom_command_frame(size_t size, uint32_t transaction) {
    const std::vector<uint8_t> bytes(size, 0x6b);
    prp_message_t m = prp_test::make_command(PRP_COMMAND_ENUM_CUSTOM_COMMAND);
    m.command_request.request.custom_command.custom_command_id = 1;
    // Data of n bytes (a multiple of 4) makes the frame n bytes longer than one without.
    const size_t bare = frame_with(m, transaction).size();
    if (size < bare + 4 || (size - bare) % 4 != 0) return {};
    m.command_request.request.custom_command.data = {bytes.data(), size - bare};
    return frame_with(m, transaction);
}

// A request cut at any byte, its 12-byte header included, waits for the rest and is answered,
// on the command and the timesync channel; so is a request the server's first read of 4,096
// bytes ends in 12 bytes into, behind a custom command that filled the rest of the read.
inline void requests_cut_anywhere_are_answered(target &t) {
    prp_client client;
    ASSERT_TRUE(client.connect(t.device_url()));
    uint32_t transaction = 0x52000;
    auto cut_at = [&](bool timesync, const std::vector<uint8_t> &frame, size_t cut) {
        const std::vector<uint8_t> head(frame.begin(), frame.begin() + std::ptrdiff_t(cut));
        const std::vector<uint8_t> tail(frame.begin() + std::ptrdiff_t(cut), frame.end());
        ASSERT_TRUE(timesync ? client.send_timesync_bytes(head) : client.send_command_bytes(head));
        t.wait_held(timesync, cut);
        ASSERT_TRUE(timesync ? client.send_timesync_bytes(tail) : client.send_command_bytes(tail));
        ASSERT_TRUE(timesync ? client.wait_timesync(transaction) : client.wait_response(transaction))
            << (timesync ? "timesync" : "command") << " request of " << frame.size() << " bytes cut at " << cut;
    };
    for (bool timesync : {false, true}) {
        const prp_message_t request = timesync ? prp_test::make_command(PRP_COMMAND_ENUM_TIMESYNC)
                                               : prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME);
        const size_t size = frame_with(request, 0).size();
        for (size_t cut = 1; cut < size && !::testing::Test::HasFatalFailure(); ++cut)
            cut_at(timesync, frame_with(request, ++transaction), cut);
    }
    // A request beyond one read, cut where its header and its end are.
    for (size_t cut : {1u, 11u, 12u, 13u, 16u, 4083u, 4084u, 4085u, 4500u, 4999u}) {
        const std::vector<uint8_t> frame = custom_command_frame(5000, ++transaction);
        ASSERT_EQ(frame.size(), 5000u);
        cut_at(false, frame, cut);
        if (::testing::Test::HasFatalFailure()) return;
    }
    std::vector<uint8_t> pipelined = custom_command_frame(4084, ++transaction);
    ASSERT_EQ(pipelined.size(), 4084u);
    const uint32_t custom = transaction;
    const std::vector<uint8_t> get = frame_with(prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME), ++transaction);
    pipelined.insert(pipelined.end(), get.begin(), get.end());
    ASSERT_TRUE(client.send_command_bytes(pipelined));
    EXPECT_TRUE(client.wait_response(custom));
    EXPECT_TRUE(client.wait_response(transaction));
    EXPECT_TRUE(client.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME));
    t.expect_witness_served();
}

// Every case above, by name, for servers that run them one after another.
struct named_case {
    const char *name;
    void (*run)(target &);
};
inline const std::vector<named_case> &socket_cases() {
    static const std::vector<named_case> cases = {
        {"undecodable bytes", undecodable_bytes_drop_the_pair},
        {"channels carry only their requests", channels_carry_only_their_requests},
        {"200 garbage writers", two_hundred_garbage_writers},
        {"endless writer", endless_writer_does_not_hold_the_server},
        {"half handshakes and wrong modes", half_handshakes_and_wrong_modes},
        {"1,100 connections", eleven_hundred_connections},
        {"device connect taking another subscription", device_connect_cannot_take_another_subscription},
        {"200 pipelined requests and timesyncs", two_hundred_pipelined_requests_and_timesyncs},
        {"bytes on a subscription connection", bytes_on_a_subscription_connection_are_ignored},
        {"operations a client may not send", operations_a_client_may_not_send_are_refused},
        {"requests cut anywhere", requests_cut_anywhere_are_answered},
    };
    return cases;
}

} // namespace hostile_cases

#endif
