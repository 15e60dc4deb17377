// What clients of other users do to an IPC server, written once for the in-process server and
// the runtime daemon: each is a piece of work for a child process run as another user
// (transport_test::other_user), giving numbers back to the test.
#ifndef QIVRA_TESTS_IPC_ZOZO_USER_CASES_H
#define QIVRA_TESTS_IPC_ZOZO_USER_CASES_H

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/prp_client/prp_client.h"
#include "tests/support/transport/hostile_peer.h"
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

} // namespace user_cases

#endif
