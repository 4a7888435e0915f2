// "command" and "llm_cli" run the fake agent kit for real: where they run, what prompt the agent
// gets, and what the ops refuse before any agent starts.
#include "core/paths.h"
#include "core/text.h"
#include "features/active_doc/active_doc.h"
#include "features/live/commands.h"
#include "features/live/desktop_control.h"
#include "platform/shell/headless_shell.h"
#include "tests/features/dispatch/dispatch_fixture.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::live {
namespace desktop_agents_test {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempHome;

class DesktopAgents : public ::testing::Test {
protected:
    void SetUp() override {
        ws_ = fs::canonical(home_.path()) / "ws";
        fs::create_directories(ws_);
        outside_ = fs::canonical(home_.path()) / "outside";
        fs::create_directories(outside_);
    }
    Result<json> op(const std::string& name, json args) {
        DesktopHooks hooks;
        hooks.served = [this] { return std::vector<std::string>{ws_.string()}; };
        return DesktopControl{AppHandle{&shell_, &states_}, hooks}.execute(name, std::move(args), Caller{});
    }
    std::string error_of(const Result<json>& result) { return result ? "<ok> " + result->dump() : result.error(); }

    TempHome home_;
    dispatch::testing_support::FakeAgents agents_;
    shell::HeadlessShell shell_{{.stdio_driver = false}};
    ManagedState states_;
    fs::path ws_;
    fs::path outside_;
};

TEST_F(DesktopAgents, CommandRefusesBeforeAnyAgentStarts) {
    struct Case {
        json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {json{{"command", "   "}, {"workspaceRoot", ws_.string()}}, "command requires command + workspaceRoot"},
        {json{{"command", "hi"}}, "command requires command + workspaceRoot"},
        {json{{"command", 5}, {"workspaceRoot", ws_.string()}}, "command requires command + workspaceRoot"},
        {json::array(), "command requires command + workspaceRoot"},
        {json{{"command", "hi"}, {"workspaceRoot", outside_.string()}}, "path is not within any served workspace"},
        {json{{"command", "hi"}, {"workspaceRoot", (fs::canonical(home_.path()) / ".corvane").string()}},
         "resolve failed: No such file or directory"},
        {json{{"command", "hi"}, {"workspaceRoot", ws_.string()}, {"write", true}}, std::string(kReadOnlyText)},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(op("command", c.args)), c.error) << c.args;
    EXPECT_TRUE(agents_.log().empty());
}

TEST_F(DesktopAgents, CommandRunsClaudeInTheWorkspaceWithThePromptWhenNoCommandIsGiven) {
    auto answer = op("command", json{{"prompt", "[fake:echo] list the files"}, {"workspaceRoot", ws_.string()}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["workspaceRoot"], ws_.string());
    EXPECT_NE((*answer)["commandResult"].get<std::string>().find("list the files"), std::string::npos) << answer->dump();
    const json call = agents_.last_call();
    EXPECT_EQ(call["cli"], "claude");
    EXPECT_EQ(call["cwd"], ws_.string());
}

TEST_F(DesktopAgents, LlmCliRunsInAPrivateFolderUnlessGivenAServedOne) {
    EXPECT_EQ(error_of(op("llm_cli", json{{"prompt", "  "}})), "llm_cli requires a prompt");
    EXPECT_EQ(error_of(op("llm_cli", json{{"prompt", "hi"}, {"cwd", outside_.string()}})),
              "path is not within any served workspace");
    EXPECT_TRUE(agents_.log().empty());

    auto plain = op("llm_cli", json{{"prompt", "[fake:echo] question"}, {"imagesB64", json::array()}});
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(agents_.last_call()["prompt"], "[fake:echo] question");
    EXPECT_EQ(agents_.last_call()["cwd"], private_scratch_dir()->string());
    EXPECT_FALSE(active_doc::active_doc_get().busy.has_value());  // cleared on the way out

    // One staged image: the attachment note and one path line follow the prompt.
    const std::string png = base64_encode(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0'));
    auto with_image = op("llm_cli", json{{"prompt", "[fake:echo] look"}, {"imagesB64", json::array({png})}, {"cwd", ws_.string()}});
    ASSERT_TRUE(with_image) << with_image.error();
    const std::string prompt = agents_.last_call()["prompt"];
    const std::string note = "[fake:echo] look\n\n[첨부 이미지 — 아래 파일을 읽어서 참고하세요]\n";
    ASSERT_TRUE(prompt.starts_with(note)) << prompt;
    const std::string path_line = prompt.substr(note.size());
    EXPECT_EQ(std::string(trim_white_space(path_line)).find('\n'), std::string::npos) << path_line;
    EXPECT_TRUE(fs::exists(std::string(trim_white_space(path_line)))) << path_line;
    EXPECT_EQ(agents_.last_call()["cwd"], ws_.string());
}

}  // namespace
}  // namespace desktop_agents_test
}  // namespace corvane::live
