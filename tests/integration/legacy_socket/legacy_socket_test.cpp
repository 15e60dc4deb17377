// The client library's transport and zvp codec against the simulated tracker's socket front end.
//
// Two independently written sides meet on the wire here: requests built by the project's zvp
// builders go out through transport_client_*, the simulator (its own etp writer and reader)
// answers, and the project's parser takes the answers, stream rows and timesync packets apart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/transport/transport.h"
#include "protocol/zvp/zvp_parser.h"
#include "protocol/zvp/zvp_requests.h"
#include "tests/support/simtracker/sim_socket.h"

namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// What the legacy tracker client gives the transport for each of its connections.
constexpr unsigned client_storage = 4376;
constexpr uint32_t offered_versions[] = {0x10000, 0x10001, 0x10002, 0x10003, 0x10004,
                                         0x10005, 0x10006, 0x10007, 0x10008};

std::string unique_name(const char *what) {
    static std::atomic<int> counter{0};
    return std::string("legacy-") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

logging_setup no_logging() { return logging_setup{nullptr, 0, "test", nullptr}; }

// A simulated tracker and its socket front end, each in a block of its own.
class sim_device {
public:
    sim_device(const sim_socket_config_t &config, const std::function<void(sim_profile_t &)> &edit = {}) {
        sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
        if (edit) edit(profile);
        tracker_block_.reset(static_cast<std::max_align_t *>(std::malloc(sim_tracker_size())));
        if (sim_tracker_create(tracker_block_.get(), sim_tracker_size(), &profile, nullptr, nullptr, &tracker) !=
            SIM_ERROR_NONE)
            return;
        server_block_.reset(static_cast<std::max_align_t *>(std::malloc(sim_socket_server_size())));
        server_result = sim_socket_server_create(server_block_.get(), sim_socket_server_size(), tracker, &config, &server);
    }
    ~sim_device() {
        if (server_result == SIM_ERROR_NONE) sim_socket_server_destroy(server);
        if (tracker) sim_tracker_destroy(tracker);
    }
    bool ok() const { return tracker && server_result == SIM_ERROR_NONE; }

    sim_profile_t profile{};
    sim_tracker_t *tracker = nullptr;
    sim_socket_server_t *server = nullptr;
    sim_error_t server_result = SIM_ERROR_SYSTEM;

private:
    struct freer {
        void operator()(void *p) const { std::free(p); }
    };
    std::unique_ptr<std::max_align_t, freer> tracker_block_, server_block_;
};

sim_socket_config_t unix_only(const std::string &name) { return {name.c_str(), -1, -1, nullptr}; }

// One message as the parser delivered it, with the values copied out.
struct received {
    int result; // zvp_parser_error_t of the parse
    uint32_t transaction_id, kind, stream_type;
    std::vector<uint32_t> types;       // value type of each field
    std::vector<uint32_t> u32s;        // fields of type 1
    std::vector<std::string> texts;    // fields of type 7
    std::vector<uint32_t> column_ids;  // a stream row's columns
    int64_t row_timestamp = -1;        // a stream row's column 1
};

// A transport client on the command channel with the project's zvp parser behind it.
class command_link {
public:
    command_link(const std::string &url, transport_mode_t mode = TRANSPORT_MODE_TRACKER) : parser_block_(8192) {
        create_result = transport_client_create(&client, url.c_str(), mode, 100000, nullptr, nullptr, nullptr, nullptr,
                                                storage_, sizeof storage_, no_logging());
        EXPECT_EQ(zvp_parser_create(&parser_, parser_block_.data(), static_cast<uint32_t>(parser_block_.size() * 8),
                                    nullptr, nullptr, &command_link::alloc, &command_link::release, nullptr),
                  ZVP_PARSER_ERROR_NO_ERROR);
    }
    ~command_link() {
        if (parser_) zvp_parser_destroy(parser_);
        if (client) transport_client_destroy(client);
    }

    bool send(const uint8_t *data, int size) {
        return size > 0 && transport_client_send(client, data, static_cast<unsigned>(size), 1000000) ==
                               TRANSPORT_ERROR_NO_ERROR;
    }

    // Reads and parses until `done` holds for what arrived, or the time runs out.
    bool pump(const std::function<bool(const std::vector<received> &)> &done,
              std::chrono::milliseconds limit = 30000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        transport_wait_object_t *objects[] = {transport_client_get_wait_object(client)};
        while (!done(messages)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            const transport_error_t w = transport_wait(objects, 1, 50000, nullptr);
            if (w == TRANSPORT_ERROR_TIMED_OUT) continue;
            if (w != TRANSPORT_ERROR_NO_ERROR) return false;
            const transport_error_t r = transport_client_receive(client, &command_link::on_chunk, this);
            if (r != TRANSPORT_ERROR_NO_ERROR) return false;
        }
        return true;
    }

    const received *find(uint32_t transaction_id, uint32_t kind = ZVP_PACKET_RESPONSE) const {
        for (const auto &m : messages)
            if (m.transaction_id == transaction_id && m.kind == kind) return &m;
        return nullptr;
    }

    size_t rows(uint32_t stream_type) const {
        size_t n = 0;
        for (const auto &m : messages) n += m.kind == ZVP_PACKET_STREAM_DATA && m.stream_type == stream_type;
        return n;
    }

    transport_client_t *client = nullptr;
    transport_error_t create_result = TRANSPORT_ERROR_INTERNAL;
    std::vector<received> messages;

private:
    static void *alloc(void *, size_t size) { return std::malloc(size); }
    static void release(void *, void *block) { std::free(block); }

    static bool on_chunk(const void *data, unsigned size, void *user) {
        auto *self = static_cast<command_link *>(user);
        // The parser keeps pointing into the chunk until it asks for more.
        if (zvp_parser_add_data(self->parser_, data, size) != ZVP_PARSER_ERROR_NO_ERROR) return false;
        for (;;) {
            zvp_message_t m{};
            const zvp_parser_error_t r = zvp_parser_parse(self->parser_, &m);
            if (r == ZVP_PARSER_ERROR_NEED_MORE_DATA) return true;
            self->messages.push_back(copy_out(r, m));
        }
    }

    static received copy_out(int result, const zvp_message_t &m) {
        received out{result, m.transaction_id, m.kind, m.stream_type, {}, {}, {}, {}};
        for (uint32_t i = 0; i < m.field_count; ++i) {
            const zvp_field_t &f = m.fields[i];
            out.types.push_back(f.type);
            if (f.type == 1) out.u32s.push_back(f.value.u32);
            if (f.type == 7) out.texts.emplace_back(f.value.text ? f.value.text : "");
            if (f.type == 16) {
                for (uint32_t c = 0; c < f.value.list.count; ++c) {
                    const zvp_column_t &column = f.value.list.items.row[c];
                    out.column_ids.push_back(column.column_id);
                    if (column.column_id == 1 && column.value.type == 4) out.row_timestamp = column.value.value.s64;
                }
            }
        }
        return out;
    }

    alignas(8) uint8_t storage_[client_storage];
    std::vector<uint64_t> parser_block_; // 64 KiB: room for stream rows with every column
    zvp_parser_t *parser_ = nullptr;
};

bytes upgrade_request_bytes(uint32_t tid) {
    bytes b(128);
    const int n = zvp_upgrade_channel_protocol(tid, offered_versions, 9, b.data(), static_cast<uint32_t>(b.size()),
                                               nullptr);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
}

// Upgrades the channel as the legacy tracker client does first; returns the version chosen.
uint32_t upgrade(command_link &link, uint32_t tid) {
    const bytes request = upgrade_request_bytes(tid);
    EXPECT_TRUE(link.send(request.data(), static_cast<int>(request.size())));
    EXPECT_TRUE(link.pump([&](auto &) { return link.find(tid) != nullptr; }));
    const received *r = link.find(tid);
    if (!r) return 0;
    EXPECT_EQ(r->result, ZVP_PARSER_ERROR_NO_ERROR);
    EXPECT_EQ(r->types, std::vector<uint32_t>{1});
    return r->u32s.empty() ? 0 : r->u32s[0];
}

TEST(legacy_socket, request_bytes_as_built_for_the_wire) {
    // Upgrade, transaction 1: header of six big-endian words, then the u16 zero and one u32
    // vector field (tag 23, length 4 + 9 x 4) with the nine versions.
    bytes want = {0, 0, 0, 0x51, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x03, 0xe8, 0, 0, 0, 0, 0, 0, 0, 47,
                  0, 0, 23, 0, 0, 0, 40, 0, 0, 0, 9};
    for (uint32_t v : offered_versions) want.insert(want.end(), {0, 1, 0, static_cast<uint8_t>(v & 0xff)});
    EXPECT_EQ(upgrade_request_bytes(1), want);

    // Gaze subscription, transaction 2: stream id 1280 as a u32 field, then an empty u32 vector.
    const bytes subscribe = {0, 0, 0, 0x51, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0x04, 0xc4, 0, 0, 0, 0, 0, 0, 0, 20,
                             0, 0, 2, 0, 0, 0, 4, 0, 0, 0x05, 0x00, 23, 0, 0, 0, 4, 0, 0, 0, 0};
    bytes got(64);
    got.resize(static_cast<size_t>(zvp_xds_subscribe(2, 1, nullptr, 0, got.data(), static_cast<uint32_t>(got.size()))));
    EXPECT_EQ(got, subscribe);
}

TEST(legacy_socket, timesync_packet_bytes) {
    // Host byte order (little-endian here), unlike the zvp header.
    uint8_t packet[32];
    ASSERT_EQ(zvp_timesync_timestamp(0x0a0b0c0d, packet, sizeof packet), 18);
    const bytes want = {1, 0, 0, 0, 0x0d, 0x0c, 0x0b, 0x0a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bytes(packet, packet + 18), want);

    // A reply of seconds 4246 and microseconds 999,999.
    const uint8_t reply[18] = {1, 0, 0, 0, 0x0d, 0x0c, 0x0b, 0x0a, 0x96, 0x10, 0, 0, 0x3f, 0x42, 0x0f, 0, 0, 0};
    zvp_timesync_packet_t out{};
    ASSERT_EQ(zvp_timesync_parse(reply, 18, &out), 0);
    EXPECT_EQ(out.kind, 1u);
    EXPECT_EQ(out.sequence, 0x0a0b0c0du);
    EXPECT_EQ(out.first, 4246u);
    EXPECT_EQ(out.second, 999999u);
    EXPECT_EQ(zvp_timesync_parse(reply, 17, &out), 5);
}

TEST(legacy_socket, command_channel_over_the_abstract_socket) {
    const std::string name = unique_name("cmd");
    sim_device device(unix_only(name), [](sim_profile_t &p) { p.version_max = 0x10006; });
    ASSERT_TRUE(device.ok());
    command_link link("qivra-zvp://" + name);
    ASSERT_EQ(link.create_result, TRANSPORT_ERROR_NO_ERROR);
    ASSERT_LE(sizeof(transport_client_t), client_storage);

    // The tracker picks the highest offered version it supports.
    EXPECT_EQ(upgrade(link, 1), 0x10006u);

    uint8_t request[64];
    ASSERT_TRUE(link.send(request, zvp_info_get_unit_information(2, request, sizeof request, nullptr)));
    ASSERT_TRUE(link.pump([&](auto &) { return link.find(2) != nullptr; }));
    const received *info = link.find(2);
    EXPECT_EQ(info->result, ZVP_PARSER_ERROR_NO_ERROR);
    EXPECT_EQ(info->types, (std::vector<uint32_t>{7, 7, 7, 7}));
    EXPECT_EQ(info->texts, (std::vector<std::string>{device.profile.serial, device.profile.model,
                                                     device.profile.generation, device.profile.firmware}));

    // A refusal status comes back as the parser's mapped error, with the transaction id kept.
    sim_fault_t refuse{SIM_FAULT_REFUSE, 1700, 0, 0, 1, 0x20000501};
    ASSERT_EQ(sim_tracker_add_fault(device.tracker, &refuse, nullptr), SIM_ERROR_NONE);
    ASSERT_TRUE(link.send(request, zvp_name_get(3, request, sizeof request, nullptr)));
    ASSERT_TRUE(link.pump([&](auto &) { return link.find(3) != nullptr; }));
    EXPECT_EQ(link.find(3)->result, ZVP_PARSER_ERROR_PROTOCOL_UNSUPPORTED_OPERATION);
    EXPECT_TRUE(link.find(3)->types.empty());
    // ... and the next request is answered normally.
    ASSERT_TRUE(link.send(request, zvp_name_get(4, request, sizeof request, nullptr)));
    ASSERT_TRUE(link.pump([&](auto &) { return link.find(4) != nullptr; }));
    EXPECT_EQ(link.find(4)->result, ZVP_PARSER_ERROR_NO_ERROR);
    EXPECT_EQ(link.find(4)->texts, std::vector<std::string>{device.profile.name});
}

TEST(legacy_socket, gaze_subscription_streams_rows) {
    const std::string name = unique_name("gaze");
    sim_device device(unix_only(name));
    ASSERT_TRUE(device.ok());
    command_link link("qivra-zvp://" + name);
    ASSERT_EQ(link.create_result, TRANSPORT_ERROR_NO_ERROR);
    ASSERT_NE(upgrade(link, 1), 0u);

    const uint64_t clock_before = sim_tracker_clock_us(device.tracker);
    uint8_t request[64];
    ASSERT_TRUE(link.send(request, zvp_xds_subscribe(2, 1, nullptr, 0, request, sizeof request)));
    ASSERT_TRUE(link.pump([&](auto &) { return link.find(2) != nullptr && link.rows(1) >= 24; }));
    const uint64_t clock_after = sim_tracker_clock_us(device.tracker);
    EXPECT_EQ(link.find(2)->result, ZVP_PARSER_ERROR_NO_ERROR);

    int64_t previous = -1;
    for (const auto &m : link.messages) {
        if (m.kind != ZVP_PACKET_STREAM_DATA) continue;
        SCOPED_TRACE(m.row_timestamp);
        EXPECT_EQ(m.result, ZVP_PARSER_ERROR_NO_ERROR);
        EXPECT_EQ(m.stream_type, 1u);
        EXPECT_EQ(m.types, std::vector<uint32_t>{16});
        ASSERT_FALSE(m.column_ids.empty());
        EXPECT_EQ(m.column_ids.front(), 1u);
        // Device time stamps: inside the window the rows were made in, and rising.
        EXPECT_GE(m.row_timestamp, static_cast<int64_t>(clock_before) - 1000000);
        EXPECT_LE(m.row_timestamp, static_cast<int64_t>(clock_after));
        EXPECT_GT(m.row_timestamp, previous);
        previous = m.row_timestamp;
    }

    ASSERT_TRUE(link.send(request, zvp_xds_unsubscribe(3, 1, request, sizeof request)));
    ASSERT_TRUE(link.pump([&](auto &) { return link.find(3) != nullptr; }));
    EXPECT_EQ(link.find(3)->result, ZVP_PARSER_ERROR_NO_ERROR);
    // Nothing follows the answer to the unsubscription.
    std::this_thread::sleep_for(150ms);
    link.pump([](auto &) { return false; }, 50ms);
    const size_t settled = link.rows(1);
    link.pump([](auto &) { return false; }, 200ms);
    EXPECT_EQ(link.rows(1), settled);
}

// One timesync exchange on a timesync connection; false when no 18-byte reply came.
bool timesync_exchange(transport_client_t *client, const uint8_t *packet, zvp_timesync_packet_t *out) {
    if (transport_client_send(client, packet, 18, 100000) != TRANSPORT_ERROR_NO_ERROR) return false;
    transport_wait_object_t *objects[] = {transport_client_get_wait_object(client)};
    if (transport_wait(objects, 1, 1000000, nullptr) != TRANSPORT_ERROR_NO_ERROR) return false;
    bytes reply;
    const auto keep = [](const void *data, unsigned size, void *user) {
        auto *into = static_cast<bytes *>(user);
        into->insert(into->end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
        return true;
    };
    if (transport_client_receive(client, keep, &reply) != TRANSPORT_ERROR_NO_ERROR) return false;
    EXPECT_EQ(reply.size(), 18u);
    return zvp_timesync_parse(reply.data(), static_cast<uint32_t>(reply.size()), out) == 0;
}

void check_timesync_channel(sim_device &device, const std::string &url) {
    alignas(8) uint8_t storage[client_storage];
    transport_client_t *client = nullptr;
    ASSERT_EQ(transport_client_create(&client, url.c_str(), TRANSPORT_MODE_TRACKER_TIMESYNC, 100000, nullptr, nullptr,
                                      nullptr, nullptr, storage, sizeof storage, no_logging()),
              TRANSPORT_ERROR_NO_ERROR);
    for (uint32_t id = 1; id <= 3; ++id) {
        SCOPED_TRACE(id);
        uint8_t packet[32];
        ASSERT_EQ(zvp_timesync_timestamp(id, packet, sizeof packet), 18);
        const uint64_t before = sim_tracker_clock_us(device.tracker);
        zvp_timesync_packet_t reply{};
        ASSERT_TRUE(timesync_exchange(client, packet, &reply));
        const uint64_t after = sim_tracker_clock_us(device.tracker);
        EXPECT_EQ(reply.kind, 1u);
        EXPECT_EQ(reply.sequence, id);
        const uint64_t tracker_us = uint64_t{reply.first} * 1000000u + reply.second;
        EXPECT_LT(reply.second, 1000000u);
        EXPECT_GE(tracker_us, before);
        EXPECT_LE(tracker_us, after);
    }
    uint8_t packet[32];
    ASSERT_EQ(zvp_timesync_version(9, packet, sizeof packet), 18);
    zvp_timesync_packet_t reply{};
    ASSERT_TRUE(timesync_exchange(client, packet, &reply));
    EXPECT_EQ(reply.kind, 2u);
    EXPECT_EQ(reply.sequence, 9u);
    EXPECT_EQ(reply.first, device.profile.version_max);
    transport_client_destroy(client);
}

TEST(legacy_socket, timesync_connection_over_the_abstract_socket) {
    const std::string name = unique_name("ts");
    sim_device device(unix_only(name), [](sim_profile_t &p) { p.clock_start_us = 5000ull * 1000000u + 17; });
    ASSERT_TRUE(device.ok());
    // Past 2^32 microseconds: the seconds and microseconds words carry it without overflow.
    check_timesync_channel(device, "qivra-zvp://" + name);
    // A command connection beside it is unaffected.
    command_link link("qivra-zvp://" + name);
    ASSERT_EQ(link.create_result, TRANSPORT_ERROR_NO_ERROR);
    EXPECT_NE(upgrade(link, 1), 0u);
}

// The hello byte names the channel: the third channel (4) is kept open and silent, a byte that
// names no tracker channel (20001 gives 0x21) makes the tracker hang up.
TEST(legacy_socket, hello_byte_selects_the_channel) {
    const std::string name = unique_name("hello");
    sim_device device(unix_only(name));
    ASSERT_TRUE(device.ok());
    const auto receive_result = [](transport_client_t *client, int wait_ms) {
        transport_wait_object_t *objects[] = {transport_client_get_wait_object(client)};
        const transport_error_t w =
            transport_wait(objects, 1, static_cast<unsigned long long>(wait_ms) * 1000u, nullptr);
        if (w != TRANSPORT_ERROR_NO_ERROR) return w;
        size_t got = 0;
        const auto count = [](const void *, unsigned size, void *user) {
            *static_cast<size_t *>(user) += size;
            return true;
        };
        const transport_error_t r = transport_client_receive(client, count, &got);
        return r == TRANSPORT_ERROR_NO_ERROR && got > 0 ? TRANSPORT_ERROR_INTERNAL : r;
    };

    command_link third("qivra-zvp://" + name, TRANSPORT_MODE_TRACKER_THIRD);
    ASSERT_EQ(third.create_result, TRANSPORT_ERROR_NO_ERROR);
    const bytes request = upgrade_request_bytes(1);
    ASSERT_TRUE(third.send(request.data(), static_cast<int>(request.size())));
    EXPECT_EQ(receive_result(third.client, 200), TRANSPORT_ERROR_TIMED_OUT); // no answer, no hang-up

    command_link wrong("qivra-zvp://" + name, TRANSPORT_MODE_PRP_COMMAND);
    ASSERT_EQ(wrong.create_result, TRANSPORT_ERROR_NO_ERROR); // nothing is read back in this handshake
    EXPECT_EQ(receive_result(wrong.client, 2000), TRANSPORT_ERROR_CONNECTION_FAILED);
}

// The fixed ports of an older tracker on the loopback: TCP 4455 commands, UDP 4457 timesync.
TEST(legacy_socket, vok_tcp_command_and_udp_timesync) {
    sim_socket_config_t config;
    sim_socket_config_default(&config, nullptr);
    sim_device device(config);
    if (!device.ok()) {
        if (device.tracker && device.server_result == SIM_ERROR_SYSTEM)
            GTEST_SKIP() << "port 4455 or 4457 is in use on this machine";
        FAIL() << "the simulated tracker did not start";
    }
    ASSERT_EQ(sim_socket_server_tcp_port(device.server), 4455);
    ASSERT_EQ(sim_socket_server_udp_port(device.server), 4457);

    command_link link("vok-tcp://127.0.0.1");
    ASSERT_EQ(link.create_result, TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(upgrade(link, 1), device.profile.version_max);
    uint8_t request[64];
    ASSERT_TRUE(link.send(request, zvp_info_get_unit_information(2, request, sizeof request, nullptr)));
    ASSERT_TRUE(link.pump([&](auto &) { return link.find(2) != nullptr; }));
    EXPECT_EQ(link.find(2)->texts.at(0), device.profile.serial);
    ASSERT_TRUE(link.send(request, zvp_xds_subscribe(3, 1, nullptr, 0, request, sizeof request)));
    ASSERT_TRUE(link.pump([&](auto &) { return link.rows(1) >= 5; }));

    check_timesync_channel(device, "vok-tcp://127.0.0.1");
}

} // namespace
