// A server that never answers, with the shipping time-outs: the request gives up after 30 s and
// the wait hook ran on every 50 ms turn meanwhile.
#include "tests/client/prp/prp_client_fixture.h"

namespace {

using namespace prp_client_test;

TEST(PrpClientSilence, ThirtySecondsThenConnectionFailed) {
    fakeprp::server server;
    ASSERT_TRUE(server.ok());
    server.on_request(silent_after_connect);
    int turns = 0;
    prp_client_config_t config = config_for(server.url());
    config.wait_hook = [](void *u) { ++*static_cast<int *>(u); };
    config.wait_user = &turns;
    counting_allocator alloc;
    log_capture logs;
    client_holder h;
    ASSERT_EQ(h.create(config, logs.setup(), alloc.hooks(), nullptr, nullptr, prp_client_internal::default_timeouts()),
              PRP_ERROR_ENUM_NO_ERROR);
    turns = 0;
    const uint64_t start = sif_get_timestamp_us(nullptr);
    EXPECT_EQ(prp_client_stream_start(h.client, PRP_STREAM_ENUM_GAZE_POINT), PRP_ERROR_ENUM_CONNECTION_FAILED);
    const uint64_t waited = sif_get_timestamp_us(nullptr) - start;
    EXPECT_GE(waited, 30'000'000u);
    // About 600 turns of 50 ms; a loaded machine may stretch some of them.
    EXPECT_GE(turns, 300);
    EXPECT_LE(turns, 601);
    EXPECT_TRUE(logs.has("PRP_ERROR_ENUM_CONNECTION_FAILED (00000003)"));
}

} // namespace
