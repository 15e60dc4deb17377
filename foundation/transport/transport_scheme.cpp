// URL schemes, transport modes and the abstract socket addresses built from them.
#include "foundation/qivra_build.h"
#include <array>
#include <cstring>

#include "foundation/transport/transport_internal.h"

namespace transport_internal {
namespace {

using enum handshake_kind;

// Matched by exact prefix, in this order.
constexpr std::array<scheme_info, 7> schemes{{
    {"qivra-zvp://", socket_kind::abstract_unix, single_byte, "QIVRA-", TRANSPORT_VISIBILITY_DEFAULT, false, false},
    {"vok-tcp://", socket_kind::ipv4, none, "", TRANSPORT_VISIBILITY_DEFAULT, false, false},
    {"qivra-lmsp://", socket_kind::abstract_unix, service, "", TRANSPORT_VISIBILITY_DEFAULT, true, false},
    {"qivra-mwsp://", socket_kind::abstract_unix, service, "", TRANSPORT_VISIBILITY_DEFAULT, true, false},
    {"qivra-prp://", socket_kind::abstract_unix, prp, "ZAVIZUDU-", TRANSPORT_VISIBILITY_DEFAULT, true, false},
    {"prp-internal://", socket_kind::abstract_unix, prp, "", TRANSPORT_VISIBILITY_INTERNAL, true, false},
    {"prp-embedded://", socket_kind::abstract_unix, prp, "", TRANSPORT_VISIBILITY_INTERNAL, true, true},
}};

// One row per known mode: its port for IP connections (null where it has none) and whether it runs
// over UDP.
struct mode_entry {
    uint32_t mode;
    const char *port;
    bool udp;
};

// mode_lookup scans this; a mode missing here is rejected by server creation and by the PRP hello
// check.
constexpr std::array<mode_entry, 10> modes{{
    {TRANSPORT_MODE_TRACKER, "4455", false},
    {TRANSPORT_MODE_TRACKER_TIMESYNC, "4457", true},
    {TRANSPORT_MODE_TRACKER_THIRD, "4459", false},
    {TRANSPORT_MODE_SERVICE_1, nullptr, false},
    {TRANSPORT_MODE_SERVICE_2, nullptr, false},
    {TRANSPORT_MODE_SERVICE_3, nullptr, false},
    {TRANSPORT_MODE_SERVICE_4, nullptr, false},
    {TRANSPORT_MODE_PRP_COMMAND, "4453", false},
    {TRANSPORT_MODE_PRP_SUBSCRIPTION, "4454", false},
    {TRANSPORT_MODE_PRP_TIMESYNC, nullptr, false},
}};

} // namespace

// Linear search in table order; the first prefix that starts the URL wins, and what follows it is
// the URL's name.
const scheme_info *scheme_find(std::string_view url) {
    for (const auto &s : schemes) {
        if (url.starts_with(s.prefix)) return &s;
    }
    return nullptr;
}

// Unknown modes give valid false and no port.
mode_info mode_lookup(uint32_t mode) {
    for (const auto &m : modes) {
        if (m.mode == mode) return {true, m.port, m.udp};
    }
    return {false, nullptr, false};
}

// Example: prefix "QIVRA-" and name "x" fill sun_path[1..7] after a zero byte, and the length is
// offsetof(sun_path) + 1 + 7. Abstract names carry no NUL, so the length alone bounds the name.
transport_error_t abstract_address(std::string_view prefix, std::string_view name, sockaddr_un *address,
                                   socklen_t *length) {
    const size_t total = prefix.size() + name.size();
    // A longer name would have to be cut, and two long names could then meet on one socket.
    if (total >= built_name_limit || total > abstract_name_max) return TRANSPORT_ERROR_INTERNAL;
    // Zeroing first leaves sun_path[0] as the NUL that marks the name abstract.
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path + 1, prefix.data(), prefix.size());
    std::memcpy(address->sun_path + 1 + prefix.size(), name.data(), name.size());
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + total);
    return TRANSPORT_ERROR_NO_ERROR;
}

} // namespace transport_internal
