// Peers in another process: kernel credentials, and the embedded channel refusing them at both ends.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/transport/test_peers.h"

using namespace transport_test;

namespace {

// Runs `child` in a forked process and returns its exit code (-1 when it did not exit normally).
template <typename F>
int in_child(F child) {
    const pid_t pid = fork();
    if (pid == 0) _exit(child());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(transport_process, credentials_are_the_kernel_s_not_the_claimed_ones) {
    const std::string name = unique_name("cred");
    server_driver driver("prp-internal://" + name, TRANSPORT_MODE_PRP_COMMAND, 2);
    pid_t child_pid = 0;
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        raw_peer peer = raw_peer::connect_abstract(name);
        if (!peer.send(prp_hello(TRANSPORT_MODE_PRP_COMMAND))) _exit(1);
        if (peer.read_exact(4, 5000) != le32(1)) _exit(2);
        if (!peer.send(le32(4242))) _exit(3); // a lie
        if (peer.read_exact(4, 5000).size() != 4) _exit(4);
        char c;
        (void)!read(pipe_fds[0], &c, 1); // stay connected until the parent has looked
        _exit(0);
    }
    child_pid = pid;
    driver.start();
    EXPECT_TRUE(driver.wait_for([](auto &ev) { return !ev.empty(); }));
    (void)!write(pipe_fds[1], "x", 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto events = driver.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, TRANSPORT_SERVER_EVENT_CONNECTED);
    EXPECT_EQ(events[0].pid, child_pid);
    EXPECT_EQ(events[0].uid, getuid());
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST(transport_process, embedded_server_refuses_another_process) {
    const std::string name = unique_name("emb");
    server_driver driver("prp-embedded://" + name, TRANSPORT_MODE_PRP_COMMAND, 2);
    ASSERT_EQ(driver.create_result(), TRANSPORT_ERROR_NO_ERROR);
    const pid_t pid = fork();
    if (pid == 0) {
        client_box box("prp-embedded://" + name, TRANSPORT_MODE_PRP_COMMAND, 3000000);
        _exit(box.result);
    }
    driver.start();
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), TRANSPORT_ERROR_CONNECTION_FAILED);
    EXPECT_TRUE(driver.events().empty());
    // The same channel serves this process.
    client_box own("prp-embedded://" + name, TRANSPORT_MODE_PRP_COMMAND);
    EXPECT_EQ(own.result, TRANSPORT_ERROR_NO_ERROR);
}

// A server of another process on an embedded name is refused before a byte is sent to it;
// the same server on an internal name is fine.
TEST(transport_process, embedded_client_refuses_another_process) {
    const std::string name = unique_name("embc");
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const bytes answer = cat({le32(1), text0("a"), text0("b")});
        fake_server server(name, {expect(9), write(le32(1)), expect(4), write(answer)});
        (void)!write(ready[1], "x", 1);
        char c;
        (void)!read(done[0], &c, 1);
        // Report how many bytes reached the fake server: the embedded client must send none.
        size_t total = 0;
        for (const auto &r : server.received()) total += r.size();
        _exit(static_cast<int>(std::min<size_t>(total, 200)));
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    {
        client_box embedded("prp-embedded://" + name, TRANSPORT_MODE_PRP_COMMAND, 500000);
        EXPECT_EQ(embedded.result, TRANSPORT_ERROR_CONNECTION_FAILED);
    }
    client_box internal("prp-internal://" + name, TRANSPORT_MODE_PRP_COMMAND, 2000000);
    EXPECT_EQ(internal.result, TRANSPORT_ERROR_NO_ERROR);
    (void)!write(done[1], "x", 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 13); // the internal client's hello and pid only
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

} // namespace
