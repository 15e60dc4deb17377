// The connected server's kernel credentials, as a client reads them to decide whether to trust it.
#include <gtest/gtest.h>
#include <unistd.h>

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

} // namespace
