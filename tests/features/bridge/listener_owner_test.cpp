/*
 * Forks a child that gives up root, listens on a loopback port and records whether a client sends
 * it anything, while the parent points send_one_request at that port. Two pipes order the
 * processes: the child reports its port once it is listening, the parent sends a byte once its
 * request has failed, and the child then reports its verdict and exits.
 */
#include "features/bridge/client.h"
#include "tests/features/bridge/bridge_test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane::bridge {
namespace {

using testing::BridgeHome;

// A listener of another user on a port a stale port file could name: the client connects, asks
// the kernel who owns the listener, and never sends the token.
TEST(BridgeClientOwner, NoTokenGoesToAListenerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a second user to own the listener";
    BridgeHome home;
    int to_parent[2], to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(to_parent[0]);
        ::close(to_child[1]);
        // The group goes first: after setuid has dropped root, the process may no longer change
        // its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, so bind picks a free one and getsockname writes it back into addr.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            _exit(3);
        std::uint16_t port = ntohs(addr.sin_port);
        if (::write(to_parent[1], &port, sizeof port) != sizeof port) _exit(4);
        // Reads whatever a client sends until the parent says it is done.
        char got = 'n';
        int conn = ::accept(listener, nullptr, nullptr);
        pollfd fds[2] = {{conn, POLLIN, 0}, {to_child[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) > 0) {
            if (fds[0].revents & POLLIN) {
                char buffer[256];
                // At end of stream the fd becomes -1, which poll skips; a closed connection would
                // otherwise wake it on each round.
                if (::recv(conn, buffer, sizeof buffer, 0) > 0) got = 'y';
                else fds[0].fd = -1;
            }
            // Checked after the socket, so bytes ready in the same round as the done signal still
            // count.
            if (fds[1].revents) break;
        }
        if (::write(to_parent[1], &got, 1) != 1) _exit(5);
        _exit(0);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    std::uint16_t port = 0;
    // Blocks until the child is listening. Should the child exit early, this returns 0 instead of
    // hanging, because the parent has closed its own copy of the write end.
    ASSERT_EQ(::read(to_parent[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

    auto answer = send_one_request(port, BridgeRequest(RequestKind::Ping));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ClientErrorKind::NoAnswer);
    EXPECT_EQ(answer.error().detail, fmt::format("port {} is not served by this user", port));

    char done = 'x';
    ASSERT_EQ(::write(to_child[1], &done, 1), 1);
    char got = '?';
    ASSERT_EQ(::read(to_parent[0], &got, 1), 1);
    EXPECT_EQ(got, 'n') << "the other user's listener received bytes";
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit code 0 means the verdict was delivered; 2 to 5 mark the step that failed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace corvane::bridge
