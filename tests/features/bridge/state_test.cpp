#include "features/bridge/state.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace corvane::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary home folder with the app's state folder in it.
struct StateHome : corvane::testing::TempHome {
    StateHome() { fs::create_directories(path() / ".corvane"); }
    void write_last(const std::string& text) const { std::ofstream(path() / ".corvane" / "last-workspace") << text; }
};

TEST(ReadLastWorkspace, TrimmedAndOnlyWhenTheFolderExists) {
    StateHome home;
    fs::create_directories(home / "ws one");
    const std::string existing = (home / "ws one").string();
    struct Case {
        std::string content;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {existing, existing},
        {"  " + existing + "\n", existing},
        {"", std::nullopt},
        {" \n\t", std::nullopt},
        {(home / "gone").string(), std::nullopt},
    };
    for (const auto& c : cases) {
        home.write_last(c.content);
        EXPECT_EQ(read_last_workspace(), c.expected) << c.content;
    }
    fs::remove(home / ".corvane" / "last-workspace");
    EXPECT_EQ(read_last_workspace(), std::nullopt);
}

TEST(BridgeState, WorkspaceRootFallsBackToTheStartDirectory) {
    BridgeState state;
    EXPECT_EQ(state.workspace_for("main"), std::nullopt);
    state.launch_cwd.set("main", "/home/u");
    EXPECT_EQ(state.workspace_for("main"), "/home/u");
    state.workspace_root.set("main", "/ws");
    EXPECT_EQ(state.workspace_for("main"), "/ws");
    state.forget_window("main");
    EXPECT_EQ(state.workspace_for("main"), std::nullopt);
}

TEST(RpcReplies, AWaiterGetsTheReplyFiledForItsId) {
    BridgeState state;
    std::thread replier([&] {
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(set_rpc_response(state, "other", json(1)));
        ASSERT_TRUE(set_rpc_response(state, "r1", json(nullptr)));
    });
    auto reply = state.replies.take("r1", 2s);
    replier.join();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->is_null()) << "a null reply is still a reply";
    EXPECT_EQ(state.replies.take("r1", 10ms), std::nullopt) << "taken once";
    EXPECT_EQ(state.replies.take("other", 10ms), json(1));
}

}  // namespace
}  // namespace corvane::bridge
