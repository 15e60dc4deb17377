// Device URLs on this machine: the socket table scan (a table file in place of the kernel's),
// older trackers listening on abstract sockets and TCP, the runtime's URL standing in for an
// older tracker of the same name, and the argument and callback rules of the enumeration.
//
// The TCP cases listen on a port the kernel picks and point discovery at it, so no fixed port is
// taken and parallel test processes never meet.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/context/api_context.h"
#include "client/core/discovery.h"
#include "tests/client/api/api_test_support.h"
#include "tests/client/api/family_fixture.h"
#include "tests/support/fakeprp/fake_prp_server.h"
#include "tests/support/simtracker/sim_socket.h"
#include "tests/support/transport/test_peers.h"
#include "tests/support/common/pattern.h"

namespace {

using qivra_discovery::discovery_places;

// Runs an enumeration through `run`, collecting each URL it reports, and stores its status in
// `*result`. The receiver is a captureless lambda because the receiver type is a plain function
// pointer, and only a captureless lambda converts to one. The vector reaches the lambda through
// the `void *` user argument.
std::vector<std::string> collect(const std::function<qivra_error_t(qivra_device_url_receiver_t, void *)> &run,
                                 qivra_error_t *result) {
    std::vector<std::string> urls;
    *result = run([](const char *url, void *user) { static_cast<std::vector<std::string> *>(user)->push_back(url); },
                  &urls);
    return urls;
}

bool contains(const std::vector<std::string> &urls, const std::string &url) {
    return std::find(urls.begin(), urls.end(), url) != urls.end();
}

// Restores where discovery looks when a test ends.
struct places_guard {
    // The copy is taken when the fixture is built, before the test body changes any place, so the
    // destructor puts back the settings that were there before the test.
    qivra_discovery::discovery_places_t saved = discovery_places();
    ~places_guard() { discovery_places() = saved; }
};

struct Discovery : ::testing::Test {
    counting_allocator allocator;
    recording_log log;
    qivra_api_t *api = nullptr;
    places_guard places;
    std::string table_path;

    // The API is built with the counting allocator and recording log, so a test can count the log
    // lines it produces with `log.count()` and `log.take()`.
    void SetUp() override {
        qivra_custom_alloc_t a = allocator.hook();
        qivra_custom_log_t l = log.hook();
        ASSERT_EQ(qivra_api_create(&api, &a, &l), QIVRA_ERROR_NO_ERROR);
    }
    void TearDown() override {
        // The table file exists only when `use_table` ran, so the path is empty and nothing is
        // removed otherwise.
        if (!table_path.empty())
            std::remove(table_path.c_str());
        EXPECT_EQ(qivra_api_destroy(api), QIVRA_ERROR_NO_ERROR);
    }
    void use_table(const std::string &text) {
        table_path = "/tmp/" + transport_test::unique_name("qivra-unix-table");
        // The temporary stream is flushed and closed at the end of this statement, so the whole
        // table is on disk before discovery reads it.
        std::ofstream(table_path) << text;
        // Discovery keeps only the pointer. It stays valid because `table_path` lives in the
        // fixture and does not change for the rest of the test.
        discovery_places().socket_table = table_path.c_str();
    }
    std::vector<std::string> urls_ex(uint32_t flags, qivra_error_t *result) {
        return collect(
            [&](qivra_device_url_receiver_t r, void *u) { return qivra_enumerate_local_device_urls_ex(api, r, u, flags); },
            result);
    }
};

// The table copies the column layout of the kernel's unix socket table. Paths starting with '@'
// are abstract-namespace names.
constexpr const char *header = "Num       RefCount Protocol Flags    Type St Inode Path\n";
std::string table_line(const std::string &flags, const std::string &path) {
    // Only the flags field and the path change between lines. The expected results below show that
    // flags 00010000 mark a listening socket and 00000000 a socket that is not listening.
    return "0000000000000000: 00000002 00000000 " + flags + " 0001 01 4242 " + path + "\n";
}

TEST_F(Discovery, SocketTableLinesGiveListeningTrackersOnly) {
    // Of these five entries, only the two listening ones named with the QIVRA- prefix should yield
    // URLs. A bound-only QIVRA- name, a listening ZAVIZUDU- name and an unprefixed name are all
    // skipped.
    use_table(std::string(header) + table_line("00010000", "@QIVRA-abc") + table_line("00000000", "@QIVRA-bound") +
              table_line("00010000", "@ZAVIZUDU-runtime-only") + table_line("00010000", "@other") +
              table_line("00010000", "@QIVRA-last"));
    std::vector<std::string> urls;
    ASSERT_EQ(discovery_enumerate_devices(
                  nullptr, [](const char *url, void *u) { static_cast<std::vector<std::string> *>(u)->push_back(url); },
                  &urls, DISCOVERY_FLAG_LOCAL_SOCKETS),
              DISCOVERY_ERROR_NO_ERROR);
    EXPECT_EQ(urls, (std::vector<std::string>{"qivra-zvp://abc", "qivra-zvp://last"}));

    discovery_places().socket_table = "/nonexistent/unix";
    urls.clear();
    // The receiver and its user pointer are null here, and the call still succeeds because no URL
    // is ever reported.
    EXPECT_EQ(discovery_enumerate_devices(nullptr, nullptr, nullptr, DISCOVERY_FLAG_LOCAL_SOCKETS),
              DISCOVERY_ERROR_NO_ERROR)
        << "a table that cannot be read finds nothing";
}

TEST_F(Discovery, OverlongNameEndsTheScanLoggedAtEachLevel) {
    const std::string fits(255 - 12, 'f'), too_long(256 - 12, 'x');
    use_table(std::string(header) + table_line("00010000", "@QIVRA-" + fits) +
              table_line("00010000", "@QIVRA-" + too_long) + table_line("00010000", "@QIVRA-after"));
    struct hook_t {
        std::vector<std::pair<int, std::string>> lines;
    } hook;
    // Discovery's own log hook records each line with its level, so the test can check which
    // function reported the failure and at what level.
    const discovery_custom_log_t discovery_log{&hook, [](void *h, discovery_log_level_t level, const char *text) {
                                                   static_cast<hook_t *>(h)->lines.push_back({level, text});
                                               }};
    std::vector<std::string> urls;
    EXPECT_EQ(discovery_enumerate_devices(
                  &discovery_log,
                  [](const char *url, void *u) { static_cast<std::vector<std::string> *>(u)->push_back(url); }, &urls,
                  DISCOVERY_FLAG_LOCAL_SOCKETS | DISCOVERY_FLAG_LOOPBACK),
              DISCOVERY_ERROR_INTERNAL);
    EXPECT_EQ(urls, std::vector<std::string>{"qivra-zvp://" + fits}) << "the URLs before it stand";
    // There are two lines: the scanning function's failure, then `discovery_enumerate_devices`
    // passing the same error up.
    ASSERT_EQ(hook.lines.size(), 2u);
    EXPECT_TRUE(qivra_test::full_match(hook.lines[0].second,
                                       family_test::failure_pattern("discovery", "DISCOVERY_ERROR_INTERNAL", 1,
                                                                    "enumerate_QIVRAprefixed_pipe_urls")));
    EXPECT_TRUE(qivra_test::full_match(hook.lines[1].second,
                                       family_test::failure_pattern("discovery", "DISCOVERY_ERROR_INTERNAL", 1,
                                                                    "discovery_enumerate_devices")));
    EXPECT_EQ(hook.lines[0].first, DISCOVERY_LOG_LEVEL_ERROR);

    // Through the API: discovery's lines at debug level, then the API's own failure.
    log.take();
    qivra_error_t result;
    urls = urls_ex(QIVRA_DEVICE_URL_FLAG_LOCAL_SOCKETS, &result);
    EXPECT_EQ(result, QIVRA_ERROR_INTERNAL);
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, QIVRA_LOG_LEVEL_DEBUG);
    EXPECT_EQ(lines[1].level, QIVRA_LOG_LEVEL_DEBUG);
    EXPECT_EQ(lines[2].level, QIVRA_LOG_LEVEL_ERROR);
    EXPECT_TRUE(qivra_test::full_match(lines[2].text, family_test::failure_pattern(
                                                          "qivra", "QIVRA_ERROR_INTERNAL", 1,
                                                          "qivra_enumerate_local_device_urls_ex")));
}

// A simulated older tracker on its abstract socket (no TCP, no UDP).
struct sim_tracker_on_socket {
    sim_profile_t profile{};
    // The simulator objects live in caller-supplied blocks sized by `sim_*_size()`. `max_align_t`
    // gives `malloc`'s alignment, and `free` releases each block.
    std::unique_ptr<std::max_align_t, decltype(&std::free)> tracker_block{nullptr, std::free};
    std::unique_ptr<std::max_align_t, decltype(&std::free)> server_block{nullptr, std::free};
    sim_tracker_t *tracker = nullptr;
    sim_socket_server_t *server = nullptr;
    explicit sim_tracker_on_socket(const std::string &name) {
        sim_profile_default(&profile, SIM_FORM_SCREEN_BASED);
        tracker_block.reset(static_cast<std::max_align_t *>(std::malloc(sim_tracker_size())));
        if (sim_tracker_create(tracker_block.get(), sim_tracker_size(), &profile, nullptr, nullptr, &tracker) !=
            SIM_ERROR_NONE)
            return;
        server_block.reset(static_cast<std::max_align_t *>(std::malloc(sim_socket_server_size())));
        // On failure `server` is left null. Tests check `server` to learn whether the whole setup
        // worked.
        if (sim_socket_server_create_named(server_block.get(), sim_socket_server_size(), tracker, name.c_str(),
                                           &server) != SIM_ERROR_NONE)
            server = nullptr;
    }
    // The destructor body runs before the members are destroyed. So the server and tracker are
    // torn down while their blocks are still allocated, and the blocks are freed afterwards.
    ~sim_tracker_on_socket() {
        if (server)
            sim_socket_server_destroy(server);
        if (tracker)
            sim_tracker_destroy(tracker);
    }
};

// An abstract socket bound under `name` but not listening.
struct bound_only {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    explicit bound_only(const std::string &name) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // `sun_path[0]` stays zero from the value-initialisation, which places the name in the
        // abstract namespace.
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        // The length covers only the family, the leading zero byte and the name. Trailing zero
        // bytes in `sun_path` would otherwise become part of the abstract name. No `listen`
        // follows, so the socket stays bound only.
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), socklen_t(sizeof(sa_family_t) + 1 + name.size())), 0);
    }
    ~bound_only() { close(fd); }
};

TEST_F(Discovery, ListeningTrackersAreFoundAndARuntimeOfTheSameNameStandsForOne) {
    const std::string alone = transport_test::unique_name("alone");
    const std::string shared = transport_test::unique_name("shared");
    sim_tracker_on_socket tracker(alone);
    sim_tracker_on_socket served(shared);
    ASSERT_TRUE(tracker.server && served.server);
    // The QIVRA- prefix matches the scan's pattern, so this socket is left out only because it
    // does not listen.
    bound_only quiet("QIVRA-" + transport_test::unique_name("quiet"));
    fakeprp::server::options o;
    o.name = shared;
    fakeprp::server runtime(o);
    ASSERT_TRUE(runtime.ok());

    qivra_error_t result;
    const auto urls = urls_ex(QIVRA_DEVICE_URL_FLAG_LOCAL_SOCKETS, &result);
    ASSERT_EQ(result, QIVRA_ERROR_NO_ERROR);
    EXPECT_TRUE(contains(urls, "qivra-zvp://" + alone));
    EXPECT_FALSE(contains(urls, "qivra-zvp://" + shared)) << "served by a runtime: listed once, as the runtime's";
    EXPECT_FALSE(contains(urls, "qivra-zvp://" + transport_test::unique_name("quiet"))) << "bound, not listening";
    const auto legacy = std::find(urls.begin(), urls.end(), "qivra-zvp://" + alone);
    const auto runtime_url = std::find(urls.begin(), urls.end(), "qivra-prp://" + shared);
    ASSERT_NE(runtime_url, urls.end());
    EXPECT_LT(legacy, runtime_url) << "runtime URLs come last";
    // A successful enumeration writes nothing to the API's log.
    EXPECT_EQ(log.count(), 0u);
}

TEST_F(Discovery, ArgumentsAndTheCallbackMark) {
    qivra_error_t result;
    // A null api is rejected before anything can be logged, as the zero count below confirms.
    EXPECT_EQ(qivra_enumerate_local_device_urls_ex(nullptr, [](const char *, void *) {}, nullptr, 8),
              QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(qivra_enumerate_local_device_urls(nullptr, [](const char *, void *) {}, nullptr),
              QIVRA_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(log.count(), 0u);
    // Zero flags are rejected through a live api, which logs one failure line.
    urls_ex(0, &result);
    EXPECT_EQ(result, QIVRA_ERROR_INVALID_PARAMETER);
    // A null receiver is rejected as well. It produces the second of the two logged lines.
    EXPECT_EQ(qivra_enumerate_local_device_urls_ex(api, nullptr, nullptr, 8), QIVRA_ERROR_INVALID_PARAMETER);
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(qivra_test::full_match(lines[0].text, family_test::failure_pattern(
                                                          "qivra", "QIVRA_ERROR_INVALID_PARAMETER", 8,
                                                          "qivra_enumerate_local_device_urls_ex")));

    // A receiver may open a runtime URL but not an older tracker's: that one would be served
    // from inside this enumeration.
    const std::string name = transport_test::unique_name("mark");
    sim_tracker_on_socket tracker(name);
    ASSERT_TRUE(tracker.server);
    fakeprp::server runtime;
    ASSERT_TRUE(runtime.ok());
    struct seen_t {
        qivra_api_t *api;
        std::string legacy, runtime;
        // Each field starts at a value its check below rejects, so a receiver that never saw that
        // URL fails the test.
        qivra_error_t legacy_open = QIVRA_ERROR_NO_ERROR, runtime_open = QIVRA_ERROR_INTERNAL;
    } seen{api, "qivra-zvp://" + name, runtime.url()};
    ASSERT_EQ(qivra_enumerate_local_device_urls_ex(
                  api,
                  [](const char *url, void *user) {
                      auto *s = static_cast<seen_t *>(user);
                      qivra_device_t *device = nullptr;
                      if (s->legacy == url)
                          s->legacy_open = qivra_device_create(s->api, url, &device);
                      if (s->runtime == url) {
                          s->runtime_open = qivra_device_create(s->api, url, &device);
                          if (device)
                              qivra_device_destroy(device);
                      }
                  },
                  &seen, QIVRA_DEVICE_URL_FLAG_LOCAL_SOCKETS),
              QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(seen.legacy_open, QIVRA_ERROR_CALLBACK_IN_PROGRESS);
    EXPECT_EQ(seen.runtime_open, QIVRA_ERROR_NO_ERROR);
    // The in-progress mark is set only for the duration of the enumeration call.
    EXPECT_FALSE(is_callback_in_progress(api)) << "the mark is gone after the call";
}

// A TCP listener on a port the kernel picks, on every local address; connections wait unaccepted
// in its queue, where a probe can be seen.
struct tcp_listener {
    // No `SO_REUSEADDR` or port is set. The address's zero port lets the kernel choose a free one,
    // which `getsockname` then reads back.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string port;
    tcp_listener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t size = sizeof address;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), size), 0);
        EXPECT_EQ(listen(fd, 8), 0);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size), 0);
        port = std::to_string(ntohs(address.sin_port));
    }
    ~tcp_listener() { close(fd); }
    // Connections that reached the queue since the last call (taken out of it).
    int probes() {
        int n = 0;
        // A zero timeout makes `poll` report only connections already queued. Each one is accepted
        // and closed, so a later call counts only new probes.
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 0) == 1) {
            const int c = accept(fd, nullptr, nullptr);
            if (c < 0)
                break;
            close(c);
            ++n;
        }
        return n;
    }
};

TEST_F(Discovery, TcpProbeFindsListeningPortsInHostOrder) {
    // A table with only a header, so the socket scan adds no URLs of its own.
    use_table(header); // no local sockets
    tcp_listener listener;
    discovery_places().tcp_port = listener.port.c_str();
    // The private address is set to a second loopback address, so the private-network probe also
    // reaches this listener.
    discovery_places().private_address = "127.0.0.2"; // reaches the listener too

    qivra_error_t result;
    auto urls = urls_ex(QIVRA_DEVICE_URL_FLAG_LOCAL_SOCKETS, &result);
    EXPECT_EQ(result, QIVRA_ERROR_NO_ERROR);
    EXPECT_EQ(listener.probes(), 0) << "flag 8 alone makes no TCP probe";

    urls = urls_ex(QIVRA_DEVICE_URL_FLAG_PRIVATE_NETWORK | QIVRA_DEVICE_URL_FLAG_LOOPBACK, &result);
    EXPECT_EQ(result, QIVRA_ERROR_NO_ERROR);
    const std::vector<std::string> tcp(urls.begin(), std::find_if(urls.begin(), urls.end(), [](const std::string &u) {
                                           return u.rfind("vok-tcp://", 0) != 0;
                                       }));
    EXPECT_EQ(tcp, (std::vector<std::string>{"vok-tcp://127.0.0.1", "vok-tcp://127.0.0.2"})) << "loopback first";
    // Exactly one connection per probed address: loopback and the private address.
    EXPECT_EQ(listener.probes(), 2);

    // The default set: sockets and loopback, the private address left out.
    urls.clear();
    EXPECT_EQ(qivra_enumerate_local_device_urls(
                  api, [](const char *url, void *u) { static_cast<std::vector<std::string> *>(u)->push_back(url); },
                  &urls),
              QIVRA_ERROR_NO_ERROR);
    EXPECT_TRUE(contains(urls, "vok-tcp://127.0.0.1"));
    EXPECT_FALSE(contains(urls, "vok-tcp://127.0.0.2"));
    // The default call probes only loopback, so exactly one connection arrives.
    EXPECT_EQ(listener.probes(), 1);

    // Nothing listening: no URL, still a success.
    const std::string closed_port = listener.port;
    // Closing the listener leaves the port with nothing listening. A fresh unbound socket takes
    // its place so the destructor still has a descriptor to close.
    close(listener.fd);
    listener.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    urls = urls_ex(QIVRA_DEVICE_URL_FLAG_LOOPBACK, &result);
    EXPECT_EQ(result, QIVRA_ERROR_NO_ERROR);
    EXPECT_FALSE(contains(urls, "vok-tcp://127.0.0.1"));
    // A refused connection is not an error and writes no log line.
    EXPECT_EQ(log.count(), 0u);
}

} // namespace
