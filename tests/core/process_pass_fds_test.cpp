#include "core/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace corvane {
namespace {

// A child reads its descriptor 3 and writes what it read to its descriptor 4: the two pipes a
// DevTools browser is driven through.
TEST(ChildProcessPassFds, HandsOurDescriptorsOverAsThreeAndFour) {
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ProcessOptions options;
    options.argv = {"sh", "-c", "read line <&3; echo \"got $line\" >&4"};
    // Handed over crosswise on purpose: neither source sits where the other must go.
    options.pass_fds = {in[0], out[1]};
    auto child = ChildProcess::spawn(options, false, false, false);
    ASSERT_TRUE(child) << child.error();
    ::close(in[0]);
    ::close(out[1]);
    ASSERT_EQ(::write(in[1], "ping\n", 5), 5);
    ::close(in[1]);
    std::string got;
    char buf[64];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    EXPECT_EQ(got, "got ping\n");
    EXPECT_EQ(child->wait(), 0);
}

TEST(ChildProcessPassFds, OtherDescriptorsStayClosedInTheChild) {
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ProcessOptions options;
    options.argv = {"sh", "-c", "test -e /proc/self/fd/3 && ! test -e /proc/self/fd/4"};
    options.pass_fds = {in[0]};
    auto child = ChildProcess::spawn(options, false, false, false);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->wait(), 0);
    ::close(in[0]);
    ::close(in[1]);
}

}  // namespace
}  // namespace corvane
