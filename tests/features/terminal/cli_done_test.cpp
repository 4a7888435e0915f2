#include "features/terminal/cli_done.h"
#include "tests/features/terminal/terminal_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace corvane::terminal {
namespace {

using testing_support::TerminalTest;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void put(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(CliDoneScript, HasItsExactShape) {
    auto script = cli_done_script();
    EXPECT_EQ(script.size(), 1136u);
    EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 22);
    EXPECT_TRUE(script.starts_with("#!/bin/sh\n# Corvane \xe2\x80\x94 signal"));
    EXPECT_TRUE(script.ends_with("exit 0\n"));
}

TEST_F(TerminalTest, StopHookIsInstalledOnceWithAQuotedPath) {
    ASSERT_TRUE(install_claude_stop_hook());
    fs::path script = home_ / ".corvane" / "hooks" / "cli-done.sh";
    EXPECT_EQ(slurp(script), cli_done_script());
    struct stat st {};
    ASSERT_EQ(::stat(script.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    fs::path settings = home_ / ".claude" / "settings.json";
    const std::string expected = "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
                                 "            \"command\": \"sh '" + script.string() + "'\",\n"
                                 "            \"type\": \"command\"\n          }\n        ]\n      }\n    ]\n  }\n}";
    EXPECT_EQ(slurp(settings), expected);

    // A second start rewrites the script but leaves the settings byte for byte.
    put(script, "stale");
    ASSERT_TRUE(install_claude_stop_hook());
    EXPECT_EQ(slurp(script), cli_done_script());
    EXPECT_EQ(slurp(settings), expected);
}

TEST_F(TerminalTest, StopHookKeepsOtherSettingsAndRefusesOddShapes) {
    fs::path settings = home_ / ".claude" / "settings.json";
    put(settings, R"({"model":"x","hooks":{"PreToolUse":[],"Stop":[{"hooks":[{"type":"command","command":"say done"}]}]}})");
    ::chmod(settings.c_str(), 0640);
    ASSERT_TRUE(install_claude_stop_hook());
    auto text = slurp(settings);
    EXPECT_NE(text.find("\"say done\""), std::string::npos);
    EXPECT_NE(text.find("\"PreToolUse\": []"), std::string::npos);
    EXPECT_LT(text.find("say done"), text.find("cli-done.sh"));
    struct stat st {};
    ::stat(settings.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    struct Case {
        std::string content;
        std::string error;
    };
    const Case cases[] = {
        {R"({"hooks":[]})", "hooks not an object"},
        {R"({"hooks":{"Stop":{}}})", "Stop not an array"},
        {"[1,2]", "settings.json is not a JSON object"},
        {"{not json", "parse "},
    };
    for (const auto& c : cases) {
        put(settings, c.content);
        auto installed = install_claude_stop_hook();
        ASSERT_FALSE(installed) << c.content;
        EXPECT_TRUE(installed.error().starts_with(c.error)) << installed.error();
        EXPECT_EQ(slurp(settings), c.content);
    }
    // An entry of ours from another folder counts as installed.
    const std::string ours = R"({"hooks":{"Stop":[{"hooks":[{"command":"sh /elsewhere/cli-done.sh","type":"command"}]}]}})";
    put(settings, ours);
    ASSERT_TRUE(install_claude_stop_hook());
    EXPECT_EQ(slurp(settings), ours);
}

TEST(CliDoneTranscript, LastTurnTextBlocks) {
    auto dir = testing_support::make_temp_dir();
    struct Case {
        std::string transcript;
        std::optional<std::string> text;
    };
    const std::string user = R"({"type":"user","message":{"content":"q"}})";
    auto assistant = [](std::string blocks) {
        return R"({"type":"assistant","message":{"content":[)" + blocks + "]}}";
    };
    const Case cases[] = {
        {assistant(R"({"type":"text","text":"old"})") + "\n" + user + "\n" + assistant(R"({"type":"text","text":"first"})") +
             "\n" + assistant(R"({"type":"tool_use","id":"x"},{"type":"text","text":"  second \n"})") + "\n",
         "first\n\nsecond"},
        {assistant(R"({"type":"text","text":"a"})") + "\nnot json\n" + assistant(R"({"type":"text","text":"b"})"), "b"},
        {user + "\n" + R"({"type":"assistant","message":{"content":"plain"}})", std::nullopt},
        {user + "\n", std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::path file = dir / ("t" + std::to_string(n++) + ".jsonl");
        put(file, c.transcript);
        EXPECT_EQ(last_assistant_text(file), c.text) << c.transcript;
    }
    EXPECT_EQ(last_assistant_text(dir / "missing.jsonl"), std::nullopt);
    fs::remove_all(dir);
}

TEST(CliDoneFile, ConsumesCompleteLinesOnceAndStartsOverWhenReplaced) {
    auto dir = testing_support::make_temp_dir();
    fs::path file = dir / "cli-done.jsonl";
    put(file, "old1\nold2\n");
    DoneFileReader reader(file);
    reader.skip_existing();
    EXPECT_TRUE(reader.poll().empty());
    std::ofstream(file, std::ios::app) << "new1\nhalf";
    EXPECT_EQ(reader.poll(), std::vector<std::string>{"new1"});
    std::ofstream(file, std::ios::app) << "-done\r\n";
    EXPECT_EQ(reader.poll(), std::vector<std::string>{"half-done"});
    // Replaced by a shorter file: both of its lines are new.
    fs::path fresh = dir / "fresh";
    put(fresh, "r1\nr2\n");
    fs::rename(fresh, file);
    EXPECT_EQ(reader.poll(), (std::vector<std::string>{"r1", "r2"}));
    fs::remove(file);
    EXPECT_TRUE(reader.poll().empty());
    fs::remove_all(dir);
}

TEST_F(TerminalTest, DoneLinesBecomePayloadsForLiveSessionsOnly) {
    uint64_t id = open_session();
    fs::path transcript = root_ / "t.jsonl";
    put(transcript, R"({"type":"assistant","message":{"content":[{"type":"text","text":"All done."}]}})");
    auto payload = cli_done_payload(R"({"token":")" + std::to_string(id) + R"(","ts":1,"transcript":")" +
                                    transcript.string() + "\"}");
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, (json{{"sessionId", id}, {"text", "All done."}}));
    auto bare = cli_done_payload(R"({"token":")" + std::to_string(id) + R"(","ts":1,"transcript":""})");
    EXPECT_EQ(bare, (json{{"sessionId", id}}));
    for (std::string line : {std::string("{\"token\":\"corvane-none\",\"ts\":1}"), std::string("{\"token\":5}"),
                             std::string("{\"token\":\"1\"} trailing"), std::string("   ")})
        EXPECT_FALSE(cli_done_payload(line)) << line;
}

}  // namespace
}  // namespace corvane::terminal
