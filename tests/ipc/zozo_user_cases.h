// What clients of other users do to an IPC server, written once for the in-process server and
// the runtime daemon: each is a piece of work for a child process run as another user
// (transport_test::other_user), giving numbers back to the test.
#ifndef QIVRA_TESTS_IPC_ZOZO_USER_CASES_H
#define QIVRA_TESTS_IPC_ZOZO_USER_CASES_H

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/prp_client/prp_client.h"
#include "tests/support/transport/hostile_peer.h"
#include "tests/support/transport/prp_frames.h"
#include "tests/support/transport/test_peers.h"

namespace user_cases {

using transport_test::raw_peer;

constexpr uid_t first_user = 65534;
constexpr uid_t second_user = 65533;

// `count` times: connects to the command channel, finishes the handshake, writes bytes that are
// no PRP and waits until the server has closed the connection. Gives back how many were closed.
inline std::function<std::vector<long>()> garbage_cycles(const std::string &name, int count) {
    return [name, count] {
        long closed = 0;
        for (int i = 0; i < count; ++i) {
            raw_peer peer = raw_peer::connect_abstract(name);
            transport_test::prp_handshake(peer, TRANSPORT_MODE_PRP_COMMAND, uint32_t(getpid()));
            closed += peer.send(std::vector<uint8_t>(64, 0xa5)) && peer.wait_closed(5000);
        }
        return std::vector<long>{closed};
    };
}

// Connects `count` peers to each of the named channels (command, subscription, timesync), each
// through the whole handshake, and keeps them; gives back how many each channel kept.
inline std::function<std::vector<long>()> take_every_slot(const std::vector<std::string> &names, int count) {
    return [names, count] {
        transport_test::raise_descriptor_limit();
        static std::vector<std::vector<raw_peer>> kept; // held until the test ends the child
        std::vector<long> held;
        const uint32_t modes[] = {TRANSPORT_MODE_PRP_COMMAND, TRANSPORT_MODE_PRP_SUBSCRIPTION,
                                  TRANSPORT_MODE_PRP_TIMESYNC};
        for (size_t i = 0; i < names.size(); ++i) {
            kept.push_back(transport_test::mass_connect(names[i], modes[i], count));
            held.push_back(long(kept.back().size()));
        }
        return held;
    };
}

// `count` connects to each of the named channels made at once and left in the server's backlog,
// no handshake begun; each connect waits for no room, as the client library's. They stay until
// the child ends. Gives back how many each listener took.
inline std::function<std::vector<long>()> pending_connects(const std::vector<std::string> &names, int count) {
    return [names, count] {
        transport_test::raise_descriptor_limit();
        static std::vector<raw_peer> kept; // held until the test ends the child
        std::vector<long> taken;
        for (const std::string &name : names) {
            const size_t before = kept.size();
            for (int i = 0; i < count; ++i) {
                raw_peer peer = raw_peer::connect_abstract(name, false);
                if (peer.connected()) kept.push_back(std::move(peer));
            }
            taken.push_back(long(kept.size() - before));
        }
        return taken;
    };
}

// A whole client: connects and pairs, reads a property and syncs its clock; 1 for each that worked.
inline std::function<std::vector<long>()> served_client(const std::string &url) {
    return [url] {
        prp_test::prp_client client(30000); // a loaded machine's sanitized server may take seconds
        const bool connected = client.connect(url);
        const bool got = connected && client.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME).has_value();
        const bool synced = connected && client.timesync().has_value();
        return std::vector<long>{connected, got, synced};
    };
}

// `clients` clients open their connections without pairing (so no command thread need answer
// first) and each sends `each` property reads at once, more than may be in flight; then each
// waits for its answers. Gives back how many were answered and how many of the clients stayed.
inline std::function<std::vector<long>()> request_flood(const std::string &url, int clients, int each) {
    return [url, clients, each] {
        std::vector<std::unique_ptr<prp_test::prp_client>> flood;
        std::vector<std::vector<uint32_t>> sent(static_cast<size_t>(clients));
        for (int i = 0; i < clients; ++i) {
            flood.push_back(std::make_unique<prp_test::prp_client>(60000));
            if (!flood.back()->open(url)) return std::vector<long>{0, 0};
        }
        for (int k = 0; k < each; ++k)
            for (int i = 0; i < clients; ++i)
                sent[size_t(i)].push_back(flood[size_t(i)]->send(prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME)));
        long answered = 0, stayed = 0;
        for (int i = 0; i < clients; ++i) {
            bool all = true;
            for (uint32_t id : sent[size_t(i)]) all = flood[size_t(i)]->wait_response(id).has_value() && all;
            answered += all ? each : 0;
            stayed += all;
        }
        return std::vector<long>{answered, stayed};
    };
}

// `clients` whole clients each keep `in_flight` property reads in flight until each had `each`
// answered, one client's answer waited for after the other's. Gives back how many were answered
// and how many of the clients got all theirs.
inline std::function<std::vector<long>()> pipelined_reads(const std::string &url, int clients, int in_flight, int each) {
    return [url, clients, in_flight, each] {
        std::vector<std::unique_ptr<prp_test::prp_client>> pipeline;
        for (int i = 0; i < clients; ++i) {
            pipeline.push_back(std::make_unique<prp_test::prp_client>(60000));
            if (!pipeline.back()->connect(url)) return std::vector<long>{0, 0};
        }
        const prp_message_t read = prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME);
        std::vector<std::vector<uint32_t>> sent(static_cast<size_t>(clients));
        for (int i = 0; i < clients; ++i)
            for (int k = 0; k < std::min(in_flight, each); ++k) sent[size_t(i)].push_back(pipeline[size_t(i)]->send(read));
        long answered = 0;
        std::vector<bool> all(static_cast<size_t>(clients), true);
        for (int k = 0; k < each; ++k) {
            for (int i = 0; i < clients; ++i) {
                auto &client = *pipeline[size_t(i)];
                const bool got = all[size_t(i)] && client.wait_response(sent[size_t(i)][size_t(k)]).has_value();
                all[size_t(i)] = got;
                answered += got;
                if (got && k + in_flight < each) sent[size_t(i)].push_back(client.send(read));
            }
        }
        return std::vector<long>{answered, long(std::count(all.begin(), all.end(), true))};
    };
}

// `clients` whole clients each keep one clock exchange in flight, the next sent as soon as the
// last is answered, until each had `each` answered; the clients are waited on in turn. Gives back
// how many were answered and how many of the clients got all theirs.
inline std::function<std::vector<long>()> clock_exchanges(const std::string &url, int clients, int each) {
    return [url, clients, each] {
        std::vector<std::unique_ptr<prp_test::prp_client>> exchanging;
        for (int i = 0; i < clients; ++i) {
            exchanging.push_back(std::make_unique<prp_test::prp_client>(60000));
            if (!exchanging.back()->connect(url)) return std::vector<long>{0, 0};
        }
        std::vector<uint32_t> pending;
        for (auto &client : exchanging) pending.push_back(client->send_timesync());
        long answered = 0;
        std::vector<bool> all(static_cast<size_t>(clients), true);
        for (int k = 0; k < each; ++k) {
            for (size_t i = 0; i < exchanging.size(); ++i) {
                auto &client = *exchanging[i];
                const auto answer = all[i] ? client.wait_timesync(pending[i]) : std::nullopt;
                all[i] = answer.has_value() && answer->message.command_response.error == PRP_ERROR_ENUM_NO_ERROR;
                answered += all[i];
                if (all[i] && k + 1 < each) pending[i] = client.send_timesync();
            }
        }
        return std::vector<long>{answered, long(std::count(all.begin(), all.end(), true))};
    };
}

// `clients` command connections through their handshakes, never paired, each writing
// `bytes_each` bytes of property reads at once and never reading; they stay until the child
// ends. Gives back how many connected and the bytes they wrote in all.
inline std::function<std::vector<long>()> never_reading_pipeliners(const std::string &name, int clients, size_t bytes_each) {
    return [name, clients, bytes_each] {
        transport_test::raise_descriptor_limit();
        static std::vector<raw_peer> kept; // held until the test ends the child
        const std::vector<uint8_t> one =
            transport_test::prp_frame(prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME));
        std::vector<uint8_t> batch;
        while (!one.empty() && batch.size() + one.size() <= bytes_each) batch.insert(batch.end(), one.begin(), one.end());
        long connected = 0, written = 0;
        for (int i = 0; i < clients; ++i) {
            raw_peer peer = raw_peer::connect_abstract(name);
            transport_test::prp_handshake(peer, TRANSPORT_MODE_PRP_COMMAND, uint32_t(getpid()));
            if (!peer.connected()) continue;
            ++connected;
            if (peer.send(batch)) written += long(batch.size());
            kept.push_back(std::move(peer));
        }
        return std::vector<long>{connected, written};
    };
}

// One client opens its connections and sends a property read; 1 when it is answered.
inline std::function<std::vector<long>()> one_read(const std::string &url) {
    return [url] {
        prp_test::prp_client client(60000);
        const bool opened = client.open(url);
        const uint32_t id = opened ? client.send(prp_test::make_property_get(PRP_PROPERTY_ENUM_DEVICE_NAME)) : 0;
        return std::vector<long>{id != 0 && client.wait_response(id).has_value()};
    };
}

// A whole client sends `count` calibration steps with no calibration started, one after the
// other; gives back how many the server answered as refused for that reason.
inline std::function<std::vector<long>()> refused_calibration_steps(const std::string &url, int count) {
    return [url, count] {
        prp_test::prp_client client(60000);
        if (!client.connect(url)) return std::vector<long>{0};
        long refused = 0;
        for (int i = 0; i < count; ++i) {
            prp_message_t step = prp_test::make_command(PRP_COMMAND_ENUM_CALIBRATION_COLLECT_DATA_2D);
            step.command_request.request.calibration_collect_data_2d = {0.5f, 0.5f};
            const auto answer = client.request(step);
            if (!answer) break;
            refused += answer->message.command_response.error == PRP_ERROR_ENUM_CALIBRATION_NOT_STARTED;
        }
        return std::vector<long>{refused};
    };
}

// A whole client whose subscription connection is never read, having started `stream` (none when
// it is 0); null when it could not connect.
inline std::unique_ptr<prp_test::prp_client> never_reading_subscriber(const std::string &url, prp_stream_enum_t stream) {
    auto client = std::make_unique<prp_test::prp_client>(30000);
    if (!client->connect(url)) return nullptr;
    if (stream != 0) {
        prp_message_t start = prp_test::make_command(PRP_COMMAND_ENUM_STREAM_START);
        start.command_request.request.stream = stream;
        const auto answer = client->request(start);
        if (!answer || answer->message.command_response.error != PRP_ERROR_ENUM_NO_ERROR) return nullptr;
    }
    client->set_timeout(0);
    return client;
}

// `count` clients whose subscription connections are never read, each having started `stream`
// (none when it is 0); they stay until the child ends. Gives back their subscriber ids.
inline std::function<std::vector<long>()> never_reading_subscribers(const std::string &url, int count,
                                                                    prp_stream_enum_t stream = prp_stream_enum_t(0)) {
    return [url, count, stream] {
        static std::vector<std::unique_ptr<prp_test::prp_client>> kept; // held until the test ends the child
        std::vector<long> ids;
        for (int i = 0; i < count; ++i) {
            kept.push_back(never_reading_subscriber(url, stream));
            ids.push_back(kept.back() != nullptr ? long(kept.back()->subscriber_id()) : -1);
        }
        return ids;
    };
}

// The same, each one the server drops opened again at once, until the test ends the child (the
// work never returns).
inline std::function<std::vector<long>()> never_reading_subscribers_reopened(const std::string &url, int count,
                                                                             prp_stream_enum_t stream) {
    return [url, count, stream] {
        transport_test::raise_descriptor_limit();
        std::vector<std::unique_ptr<prp_test::prp_client>> clients;
        for (int i = 0; i < count; ++i) clients.push_back(never_reading_subscriber(url, stream));
        for (;;) {
            for (auto &client : clients)
                if (client == nullptr || client->command_closed()) client = never_reading_subscriber(url, stream);
            usleep(2000);
        }
        return std::vector<long>{};
    };
}

// A whole client that starts the gaze-point stream and reads `rows` rows of it, stamped 0 on by
// the tracker; gives back how many came, and how many of them in their order, each once.
inline std::function<std::vector<long>()> gaze_reader(const std::string &url, int64_t rows) {
    return [url, rows] {
        prp_test::prp_client client(120000); // a loaded machine's sanitized server may take a minute to connect
        if (!client.connect(url)) return std::vector<long>{-1, -1};
        prp_message_t start = prp_test::make_command(PRP_COMMAND_ENUM_STREAM_START);
        start.command_request.request.stream = PRP_STREAM_ENUM_GAZE_POINT;
        const auto answer = client.request(start);
        if (!answer || answer->message.command_response.error != PRP_ERROR_ENUM_NO_ERROR) return std::vector<long>{-2, -2};
        client.set_timeout(30000); // the rows come at once, or never
        const std::vector<prp_test::received> got = client.packages(size_t(rows));
        long in_order = 0;
        for (const prp_test::received &r : got)
            in_order += r.message.operation == PRP_OPERATION_ENUM_STREAM_PACKAGE &&
                        r.message.stream_package.stream == PRP_STREAM_ENUM_GAZE_POINT &&
                        r.message.stream_package.data.gaze_point.timestamp_us == in_order;
        return std::vector<long>{long(got.size()), in_order};
    };
}

// A whole client connects and makes `reads` property reads one after another; gives back whether
// it connected, how many reads were answered, and the microseconds the connect and the slowest
// read took.
inline std::function<std::vector<long>()> timed_reads(const std::string &url, int reads) {
    return [url, reads] {
        using clock = std::chrono::steady_clock;
        auto us_since = [](clock::time_point from) {
            return long(std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - from).count());
        };
        prp_test::prp_client client(30000);
        const auto begun = clock::now();
        const bool connected = client.connect(url);
        const long connect_us = us_since(begun);
        long answered = 0, slowest_us = 0;
        for (int i = 0; connected && i < reads; ++i) {
            const auto asked = clock::now();
            answered += client.property_get(PRP_PROPERTY_ENUM_DEVICE_NAME).has_value();
            slowest_us = std::max(slowest_us, us_since(asked));
        }
        return std::vector<long>{connected, answered, connect_us, slowest_us};
    };
}

} // namespace user_cases

#endif
