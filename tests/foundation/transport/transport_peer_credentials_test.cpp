// The connected server's kernel credentials, as a client reads them to decide whether to trust it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "foundation/transport/transport_trusted.h"
#include "tests/support/transport/test_peers.h"

namespace {

using namespace transport_test;

TEST(TransportPeerCredentials, ConnectedServerIsThisProcess) {
    const std::string url = "qivra-prp://" + unique_name("creds");
    server_driver server(url, TRANSPORT_MODE_PRP_COMMAND, 2);
    ASSERT_EQ(server.create_result(), TRANSPORT_ERROR_NO_ERROR);
    server.start();
    client_box box(url, TRANSPORT_MODE_PRP_COMMAND);
    ASSERT_EQ(box.result, TRANSPORT_ERROR_NO_ERROR);
    int32_t pid = 0;
    uint32_t uid = 12345;
    ASSERT_EQ(transport_client_get_peer_credentials(box.client, &pid, &uid), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(uid, geteuid());
    EXPECT_EQ(transport_client_get_peer_credentials(box.client, nullptr, nullptr), TRANSPORT_ERROR_NO_ERROR);
    // No socket, no credentials.
    transport_client_destroy(box.client);
    EXPECT_EQ(transport_client_get_peer_credentials(box.client, &pid, &uid), TRANSPORT_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(transport_client_get_peer_credentials(nullptr, &pid, &uid), TRANSPORT_ERROR_INVALID_PARAMETER);
}

// Anyone may listen on a runtime's or a service's name. The hello carries this process's id, so a
// client that trusts only root's and its own user's servers refuses any other before it has sent
// a single byte.
TEST(TransportPeerCredentials, TrustingClientTellsAServerOfAnotherUserNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    const struct {
        const char *scheme;
        const char *name_prefix; // of the socket name
        transport_mode_t mode;
    } cases[] = {
        {"qivra-prp://", "ZAVIZUDU-", TRANSPORT_MODE_PRP_COMMAND},
        {"prp-internal://", "", TRANSPORT_MODE_PRP_SUBSCRIPTION},
        {"prp-internal://", "", TRANSPORT_MODE_PRP_TIMESYNC},
        {"qivra-lmsp://", "", TRANSPORT_MODE_SERVICE_1},
        {"qivra-mwsp://", "", TRANSPORT_MODE_SERVICE_4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + " mode " + std::to_string(c.mode));
        const std::string name = unique_name("squatted");
        foreign_listener squatter(c.name_prefix + name);
        ASSERT_TRUE(squatter.ok());
        alignas(transport_client_t) uint8_t memory[sizeof(transport_client_t)];
        transport_client_t *client = nullptr;
        EXPECT_EQ(transport_trusted::client_create(&client, (c.scheme + name).c_str(), c.mode, 2000000, nullptr,
                                                   nullptr, nullptr, nullptr, memory, sizeof memory, no_logging()),
                  TRANSPORT_ERROR_CONNECTION_FAILED);
        uint32_t uid = 0;
        ASSERT_NE(client, nullptr) << "left behind like any failed handshake";
        EXPECT_EQ(transport_client_get_peer_credentials(client, nullptr, &uid), TRANSPORT_ERROR_NO_ERROR);
        EXPECT_NE(uid, geteuid()) << "its credentials say why";
        transport_client_destroy(client);
        const foreign_listener::heard heard = squatter.finish();
        EXPECT_EQ(heard.connections, 1) << "the client reached the squatter";
        EXPECT_EQ(heard.bytes, 0);
    }
}

// Root, this process's user and the service user named by the build are trusted; the service
// user by whatever uid the user database gives that name now, and a name it does not know adds
// nobody.
TEST(TransportPeerCredentials, TrustedUsersAreRootOwnAndTheNamedServiceUser) {
    const passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0 || nobody->pw_uid == geteuid())
        GTEST_SKIP() << "needs a user nobody other than root and this process's user";
    const uint32_t stranger = nobody->pw_uid;
    uint32_t unnamed = 61000; // a uid the user database does not name
    while (getpwuid(unnamed) != nullptr || unnamed == geteuid()) ++unnamed;
    const struct {
        uint32_t uid;
        const char *service_user;
        bool trusted;
    } cases[] = {
        {0, "nobody", true},
        {0, nullptr, true},
        {geteuid(), "no-such-user-qivra", true},
        {stranger, "nobody", true},
        {stranger, "root", false},
        {stranger, "no-such-user-qivra", false},
        {stranger, "", false},
        {stranger, nullptr, false},
        {unnamed, "nobody", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.uid) + " with service user " + (c.service_user ? c.service_user : "(none)"));
        EXPECT_EQ(transport_trusted::trusted_uid(c.uid, c.service_user), c.trusted);
    }
}

} // namespace

namespace {

// Who holds a server's name, for a runtime that finds its name taken: the listener's user and
// process, or nothing known when nobody listens there or the URL has no such name.
TEST(TransportPeerCredentials, TheHolderOfANameIsKnownByItsCredentials) {
    const std::string own = unique_name("held");
    transport_test::server_driver server("qivra-prp://" + own, TRANSPORT_MODE_PRP_COMMAND, 2);
    ASSERT_EQ(server.create_result(), TRANSPORT_ERROR_NO_ERROR);
    const std::string foreign = unique_name("squatted");
    // Root only: another user's listener (skipped otherwise).
    transport_test::foreign_listener squatter("ZAVIZUDU-" + foreign);
    const struct {
        const char *name;
        transport_trusted::name_holder holder;
        bool listening;
        bool this_process; // known: this process's user and id; otherwise another user's
    } cases[] = {
        {"a server of this process", transport_trusted::server_name_holder(("qivra-prp://" + own).c_str()), true, true},
        {"the same name given whole", transport_trusted::abstract_name_holder("ZAVIZUDU-" + own), true, true},
        {"a name nobody holds", transport_trusted::server_name_holder(("qivra-prp://" + unique_name("free")).c_str()),
         false, false},
        {"a URL with no socket name", transport_trusted::server_name_holder("vok-tcp://127.0.0.1"), false, false},
        {"no URL", transport_trusted::server_name_holder(nullptr), false, false},
        {"another user's listener", transport_trusted::server_name_holder(("qivra-prp://" + foreign).c_str()),
         squatter.ok(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.holder.listening, c.listening);
        if (!c.holder.listening) continue;
        EXPECT_EQ(c.holder.uid == geteuid(), c.this_process);
        EXPECT_EQ(c.holder.pid == getpid(), c.this_process);
    }
    if (squatter.ok()) {
        EXPECT_EQ(squatter.finish().bytes, 0) << "asking sends nothing";
    }
}

} // namespace
