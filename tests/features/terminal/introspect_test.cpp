#include "features/terminal/introspect.h"
#include "tests/features/terminal/terminal_fixture.h"

#include <gtest/gtest.h>

namespace corvane::terminal {
namespace {

using testing_support::TerminalTest;

TEST(TerminalIntrospection, ForegroundPrefersAgentsAndSkipsNestedShells) {
    struct Case {
        std::string listing;
        std::string expected;
    };
    const Case cases[] = {
        {"10 1 -zsh\n11 10 node /opt/lib/claude-code/cli.js\n", "claude-code"},
        {"10 1 zsh\n11 10 python3 -m aider --yes\n", "aider"},
        {"10 1 zsh\n11 10 /usr/bin/vim notes.txt\n", "vim"},
        {"10 1 zsh\n", "zsh"},
        {"10 1 zsh\n11 10 zsh\n12 11 codex\n", "codex"},
        {"10 1 zsh\n11 10 mistral\n", "mistral"},
        {"10 1 zsh\n11 10 mistral\n12 10 CODEX.exe run\n", "codex"},
        {"10 1 zsh\n11 10 /usr/bin/ssh: user@host\n", "ssh"},
        {"junk line\n10 1 zsh\nx y z\n11 10 gemini.mjs\n", "gemini"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(foreground_name(tree_from_args_listing(c.listing), 10, "zsh"), c.expected) << c.listing;
}

TEST(TerminalIntrospection, LsofListingGivesTheProcesssDirectory) {
    const std::string listing = "p12\nfcwd\nn/home/a\np123\nfcwd\nnrelative\nn/srv/cafe\xcc\x81\np7\nn/x\n";
    EXPECT_EQ(cwd_from_lsof_listing(listing, 123), "/srv/caf\xc3\xa9");
    EXPECT_EQ(cwd_from_lsof_listing(listing, 12), "/home/a");
    EXPECT_EQ(cwd_from_lsof_listing(listing, 99), std::nullopt);
}

TEST_F(TerminalTest, LiveSessionReportsItsProgramDirectoryAndProcesses) {
    fs::create_directories(root_ / "deep dir");
    uint64_t id = open_session();
    ASSERT_TRUE(terminal_write(id, "cd 'deep dir' && sleep 600\r"));
    ASSERT_TRUE(recorder_.wait_until([&] { return terminal_cwd_for(id) == (root_ / "deep dir").string(); }));
    // The process listing is cached for four seconds; the wait outlasts it.
    ASSERT_TRUE(recorder_.wait_until([&] { return terminal_foreground_process(id) == "sleep"; }));
    auto active = terminal_active_processes_for_window("main");
    ASSERT_FALSE(active.empty());
    EXPECT_EQ(active.front().session_id, id);
    EXPECT_EQ(active.front().name, "sleep");
    EXPECT_TRUE(terminal_active_processes_for_window("nobody").empty());
    EXPECT_EQ(terminal_foreground_process(1'999'999'997), std::nullopt);
    EXPECT_EQ(terminal_cwd_for(2'000'000'000), std::nullopt);
}

}  // namespace
}  // namespace corvane::terminal
