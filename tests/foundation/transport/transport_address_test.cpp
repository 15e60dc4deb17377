// Socket names: prefixes per scheme and abstract addresses without a trailing NUL.
#include <sys/socket.h>
#include <sys/un.h>

#include <fstream>
#include <gtest/gtest.h>

#include "foundation/transport/transport_internal.h"
#include "tests/support/transport/test_peers.h"

using namespace transport_test;

namespace {

// The path column of /proc/net/unix for listening sockets (abstract names start with '@', and
// every NUL inside the address shows as '@' as well).
std::vector<std::string> listening_paths() {
    // Lists the system's Unix sockets. Its first line is a column header, which the getline before
    // the loop skips.
    std::ifstream in("/proc/net/unix");
    std::vector<std::string> paths;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        // Only abstract addresses have a path starting with '@'. The text from that '@' on is
        // kept, so sockets named by a file path are left out.
        const auto at = line.find(" @");
        if (at != std::string::npos) paths.push_back(line.substr(at + 1));
    }
    return paths;
}

// Each scheme binds an abstract address made of its name prefix followed by the name. Only
// qivra-prp has a prefix among these cases.
TEST(transport_address, abstract_names_carry_no_trailing_nul) {
    const std::string name = unique_name("addr");
    const struct {
        std::string url;
        std::string listed;
    } cases[] = {
        {"qivra-prp://" + name, "@ZAVIZUDU-" + name},
        {"prp-internal://" + name + "-i", "@" + name + "-i"},
        {"prp-embedded://" + name + "-e", "@" + name + "-e"},
        {"qivra-lmsp://" + name + "-l", "@" + name + "-l"},
        {"qivra-mwsp://" + name + "-m", "@" + name + "-m"},
    };
    std::vector<std::unique_ptr<server_driver>> servers;
    for (const auto &c : cases) {
        // qivra- schemes other than qivra-prp, here lmsp and mwsp, get the service mode. Every
        // other scheme gets the PRP command mode.
        const auto mode = c.url.starts_with("qivra-") && !c.url.starts_with("qivra-prp") ? TRANSPORT_MODE_SERVICE_1
                                                                                          : TRANSPORT_MODE_PRP_COMMAND;
        servers.push_back(std::make_unique<server_driver>(c.url, mode, 1));
        ASSERT_EQ(servers.back()->create_result(), TRANSPORT_ERROR_NO_ERROR) << c.url;
    }
    const auto paths = listening_paths();
    for (const auto &c : cases) {
        EXPECT_NE(std::find(paths.begin(), paths.end(), c.listed), paths.end()) << c.listed;
        // A trailing NUL in the bound address would show up as one more '@' at the end of the
        // listed path.
        EXPECT_EQ(std::find(paths.begin(), paths.end(), c.listed + "@"), paths.end()) << c.listed;
    }
    // The client's peer address has the same exact length: family, leading NUL, name.
    servers[0]->start();
    client_box box("qivra-prp://" + name, TRANSPORT_MODE_PRP_COMMAND);
    ASSERT_EQ(box.result, TRANSPORT_ERROR_NO_ERROR);
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    ASSERT_EQ(getpeername(box.client->base.socket, reinterpret_cast<sockaddr *>(&peer), &length), 0);
    // On Linux, sun_path starts at offset 2. For a name of n characters, the length is therefore 2
    // + 1 + 9 + n, where 9 is the length of "ZAVIZUDU-".
    EXPECT_EQ(length, offsetof(sockaddr_un, sun_path) + 1 + std::string("ZAVIZUDU-" + name).size());
}

// scheme_find returns the scheme entry for a URL. It returns null when the scheme is unknown, when
// "//" is missing, or when the URL is empty.
TEST(transport_address, scheme_table) {
    using transport_internal::scheme_find;
    const struct {
        const char *url;
        const char *prefix; // null: no scheme
    } cases[] = {
        {"qivra-zvp://x", "QIVRA-"},   {"vok-tcp://h", ""},        {"qivra-lmsp://x", ""}, {"qivra-mwsp://x", ""},
        {"qivra-prp://x", "ZAVIZUDU-"}, {"prp-internal://x", ""}, {"prp-embedded://x", ""},
        {"prp-embedded:/x", nullptr},  {"qprp-tcp://x", nullptr}, {"", nullptr},
    };
    for (const auto &c : cases) {
        const auto *s = scheme_find(c.url);
        if (!c.prefix) {
            EXPECT_EQ(s, nullptr) << c.url;
            continue;
        }
        ASSERT_NE(s, nullptr) << c.url;
        EXPECT_EQ(s->name_prefix, c.prefix) << c.url;
    }
    // prp-internal and prp-embedded share an empty prefix, so same_process is what tells the two
    // apart.
    EXPECT_TRUE(scheme_find("prp-embedded://x")->same_process);
    EXPECT_FALSE(scheme_find("prp-internal://x")->same_process);
}

} // namespace
