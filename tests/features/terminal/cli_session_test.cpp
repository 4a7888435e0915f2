#include "features/terminal/cli_session.h"
#include "tests/features/terminal/terminal_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvane::terminal {
namespace {

void write_at(const fs::path& path, std::string_view text, int age_seconds) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

class CliSessions : public ::testing::Test {
protected:
    void SetUp() override { home_ = testing_support::make_temp_dir(); }
    void TearDown() override { fs::remove_all(home_); }
    std::optional<std::string> latest(const std::string& ws, const std::string& cli) {
        return cli_workspace_latest_session(ws, cli, home_);
    }
    fs::path home_;
};

TEST_F(CliSessions, ClaudeAnswersTheNewestSessionFileOfTheProjectFolder) {
    fs::path project = home_ / ".claude" / "projects" / "-Users-me-proj";
    write_at(project / "old.jsonl", "", 300);
    write_at(project / "newest.jsonl", "", 10);
    write_at(project / "middle.json", "", 100);
    write_at(project / "newer.txt", "", 1);
    EXPECT_EQ(latest("/Users/me/proj/", "claude"), "newest");
    EXPECT_EQ(latest("/Users/me/other", "claude"), std::nullopt);
    for (const char* cli : {"Claude", "gemini", ""}) EXPECT_EQ(latest("/Users/me/proj", cli), std::nullopt) << cli;
    EXPECT_EQ(cli_workspace_latest_session("/Users/me/proj", "claude", std::nullopt), std::nullopt);
}

TEST_F(CliSessions, ClaudeFolderNamesFallBackToTheCliEncoding) {
    EXPECT_EQ(claude_project_names("/home/me/my.proj_x"),
              (std::vector<std::string>{"-home-me-my.proj_x", "-home-me-my-proj-x"}));
    EXPECT_EQ(claude_project_names("/home/me/plain"), std::vector<std::string>{"-home-me-plain"});
    write_at(home_ / ".claude" / "projects" / "-home-me-my-proj-x" / "abc.jsonl", "", 5);
    EXPECT_EQ(latest("/home/me/my.proj_x", "claude"), "abc");
}

TEST_F(CliSessions, CodexMatchesTheFirstLinesCwd) {
    fs::path root = home_ / ".codex" / "sessions";
    write_at(root / "2026" / "01" / "a.jsonl", R"({"id":"older","cwd":"/w/p"})" "\n{}", 300);
    write_at(root / "2026" / "02" / "b.JSONL", R"({"cwd":"/w/p/","id":"newer"})" "\n", 100);
    write_at(root / "c.jsonl", R"({"cwd":"/w/other","id":"foreign"})" "\n", 1);
    write_at(root / "d.json", R"({"cwd":"/w/p","id":"wrong-extension"})" "\n", 0);
    write_at(root / "e.jsonl", "no cwd here\n", 0);
    EXPECT_EQ(latest("/w/p", "codex"), "newer");
    EXPECT_EQ(latest("/w/none", "codex"), std::nullopt);
}

TEST(CliSessionScan, StringFieldsByTextScan) {
    struct Case {
        std::string_view text, key;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {R"({"cwd": "/a/b"})", "\"cwd\"", "/a/b"},
        {R"({"cwd":"say \"hi\" \\ there\n"})", "\"cwd\"", "say \"hi\" \\ there\\n"},
        {R"({"cwd":"unterminated)", "\"cwd\"", std::nullopt},
        {R"({"id" 5})", "\"id\"", std::nullopt},
        {R"(not json "id": "x")", "\"id\"", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_json_string_field(c.text, c.key), c.value) << c.text;
}

}  // namespace
}  // namespace corvane::terminal
