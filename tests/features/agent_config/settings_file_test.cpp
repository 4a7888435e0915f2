#include "core/process.h"
#include "features/agent_config/settings_file.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace corvane::agent_config {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

std::vector<fs::path> backups_of(const fs::path& file) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path().filename().string().rfind(file.filename().string() + ".bak-", 0) == 0) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(LoadJson, MissingAndBlankAreEmptyObjectsAndBadTextNamesThePath) {
    TempDir dir("agentcfg");
    EXPECT_EQ(*load_json(dir / "none.json"), json::object());
    write_file(dir / "blank.json", " \n\t\r\n");
    EXPECT_EQ(*load_json(dir / "blank.json"), json::object());
    write_file(dir / "bad.json", "{\"a\":");
    auto bad = load_json(dir / "bad.json");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("parse " + (dir / "bad.json").string() + ": ", 0), 0u) << bad.error();
    write_file(dir / "twice.json", R"({"a":1,"a":2})");
    EXPECT_FALSE(load_json(dir / "twice.json"));
}

TEST(RewriteJson, LayoutIsJqSortedTwoSpacesWithoutFinalNewline) {
    TempDir dir("agentcfg");
    auto file = dir / "s.json";
    write_file(file, R"({"z":{"b":[1,{"y":true,"x":null}],"a":{}},"m":[],"é":"ü\"q","a":-2.5,"n":12345678901})");
    ASSERT_TRUE(rewrite_json(file, [](json& doc) -> Result<bool> {
        doc["added"] = "x";
        return true;
    }));
    ProcessOptions jq;
    jq.argv = {"jq", "-S", "--indent", "2", ".", file.string()};
    auto oracle = run_process(jq);
    ASSERT_TRUE(oracle && oracle->success()) << (oracle ? oracle->err : oracle.error());
    std::string expected = oracle->out;
    ASSERT_EQ(expected.back(), '\n');
    expected.pop_back();
    EXPECT_EQ(read_file(file), expected);
}

TEST(RewriteFile, KeepsTheModeCreatesPrivateFilesAndPrivateBackupsThatNeverOverwrite) {
    TempDir dir("agentcfg");
    auto shared = dir / "shared.json";
    write_file(shared, "{\"orig\":1}");
    ::chmod(shared.c_str(), 0644);
    auto secret = dir / "secret.json";
    write_file(secret, "{\"orig\":2}");
    ::chmod(secret.c_str(), 0600);

    for (int i = 0; i < 3; ++i) {  // three writes within (almost surely) one second
        ASSERT_TRUE(atomic_write_with_backup(shared, fmt::format("{{\"n\":{}}}", i)));
        ASSERT_TRUE(atomic_write_with_backup(secret, fmt::format("{{\"n\":{}}}", i)));
    }
    EXPECT_EQ(mode_of(shared), 0644u);
    EXPECT_EQ(mode_of(secret), 0600u);
    auto backups = backups_of(shared);
    ASSERT_EQ(backups.size(), 3u);
    std::set<std::string> contents;
    for (const auto& b : backups) {
        EXPECT_EQ(mode_of(b), 0600u) << b;
        contents.insert(read_file(b));
    }
    // The user's original survives every later write.
    EXPECT_EQ(contents, (std::set<std::string>{"{\"orig\":1}", "{\"n\":0}", "{\"n\":1}"}));

    auto fresh = dir / "sub" / "dir" / "new.json";
    ASSERT_TRUE(atomic_write_with_backup(fresh, "{}"));
    EXPECT_EQ(mode_of(fresh), 0600u);
    EXPECT_TRUE(backups_of(fresh).empty());
}

TEST(RewriteFile, KeepsOnlyTheNewestFiveBackups) {
    TempDir dir("agentcfg");
    auto file = dir / "f.json";
    write_file(file, "0");
    // Old backups of earlier seconds, and one of another file that must stay.
    for (int s = 100; s < 106; ++s) write_file(dir / fmt::format("f.json.bak-{}", s), "old");
    write_file(dir / "g.json.bak-1", "other");
    ASSERT_TRUE(atomic_write_with_backup(file, "1"));
    ASSERT_TRUE(atomic_write_with_backup(file, "2"));
    auto backups = backups_of(file);
    ASSERT_EQ(backups.size(), 5u);
    EXPECT_FALSE(fs::exists(dir / "f.json.bak-100"));
    EXPECT_FALSE(fs::exists(dir / "f.json.bak-102"));
    EXPECT_TRUE(fs::exists(dir / "f.json.bak-103"));
    EXPECT_TRUE(fs::exists(dir / "g.json.bak-1"));
}

TEST(RewriteFile, StartsOverWhenAnotherWriterChangedTheFileAndGivesUpAfterThreeTries) {
    TempDir dir("agentcfg");
    auto file = dir / "f.json";
    write_file(file, R"({"a":1})");
    int calls = 0;
    ASSERT_TRUE(rewrite_json(file, [&](json& doc) -> Result<bool> {
        if (++calls == 1) write_file(file, R"({"a":1,"peer":"kept"})");  // the agent writes meanwhile
        doc["ours"] = true;
        return true;
    }));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(*load_json(file), (json{{"a", 1}, {"peer", "kept"}, {"ours", true}}));

    int n = 0;
    auto always = rewrite_file(file, [&](const std::optional<std::string>&) -> Result<std::optional<std::string>> {
        write_file(file, std::string(static_cast<size_t>(++n), ' ') + "{}");
        return std::optional<std::string>("{\"x\":1}");
    });
    ASSERT_FALSE(always);
    EXPECT_EQ(always.error(), file.string() + " changed while writing; try again");
    EXPECT_NE(read_file(file), "{\"x\":1}");
}

TEST(HookJson, ReinstallKeepsOneOwnGroupAfterTheUsersGroupsInOrder) {
    TempDir dir("agentcfg");
    auto settings = dir / ".claude" / "settings.json";
    write_file(dir / "placeholder", "");
    fs::create_directories(settings.parent_path());
    json user1 = {{"matcher", "a"}, {"hooks", json::array({{{"type", "command"}, {"command", "echo 1"}}})}};
    json user2 = {{"hooks", json::array()}, {"_corvane", "someone else"}};
    json marked_by_hand = {{"_corvane", std::string(kHookMarker)}, {"hooks", json::array()}};
    json doc = {{"hooks", {{"UserPromptSubmit", json::array({user1, marked_by_hand, user2, "text"})}, {"Stop", json::array({user1})}}},
                {"other", 1}};
    write_file(settings, doc.dump());

    ASSERT_TRUE(merge_hook_json(settings, "UserPromptSubmit", "'/x' --snapshot"));
    ASSERT_TRUE(merge_hook_json(settings, "UserPromptSubmit", "'/y' --snapshot"));
    json after = *load_json(settings);
    EXPECT_EQ(after["hooks"]["UserPromptSubmit"], json::array({user1, user2, "text", own_hook_group("'/y' --snapshot")}));
    EXPECT_EQ(after["hooks"]["Stop"], json::array({user1}));
    EXPECT_EQ(after["other"], 1);

    ASSERT_TRUE(remove_hook_json(settings, "UserPromptSubmit"));
    after = *load_json(settings);
    EXPECT_EQ(after["hooks"]["UserPromptSubmit"], json::array({user1, user2, "text"}));

    // Only our group: the event and the emptied "hooks" go too.
    write_file(settings, "");
    ASSERT_TRUE(merge_hook_json(settings, "BeforeAgent", "c"));
    ASSERT_TRUE(remove_hook_json(settings, "BeforeAgent"));
    EXPECT_EQ(*load_json(settings), json::object());
}

TEST(HookJson, ShapesItCannotMergeIntoFailAndLeaveTheFileAsItWas) {
    struct Case {
        std::string text, error;
    };
    const Case cases[] = {
        {"[1,2]", "settings.json root is not an object"},
        {R"({"hooks":"x"})", "hooks is not an object"},
        {R"({"hooks":{"UserPromptSubmit":{"a":1}}})", "UserPromptSubmit is not an array"},
    };
    for (const auto& c : cases) {
        TempDir dir("agentcfg");
        auto settings = dir / "settings.json";
        write_file(settings, c.text);
        auto merged = merge_hook_json(settings, "UserPromptSubmit", "c");
        ASSERT_FALSE(merged) << c.text;
        EXPECT_EQ(merged.error(), c.error);
        EXPECT_EQ(read_file(settings), c.text);
        EXPECT_TRUE(backups_of(settings).empty()) << c.text;
    }
}

TEST(ShellQuote, ThePathReachesTheProgramUnchangedThroughSh) {
    const std::string paths[] = {"/opt/Corvane Pro/corvane", "/tmp/it's/corvane", "/a\"b/$HOME/`id`/c", "/x/'$(touch /tmp/p)'"};
    for (const auto& p : paths) {
        ProcessOptions sh;
        sh.argv = {"/bin/sh", "-c", "printf '%s' " + shell_quote(p)};
        auto out = run_process(sh);
        ASSERT_TRUE(out && out->success());
        EXPECT_EQ(out->out, p);
    }
}

}  // namespace
}  // namespace corvane::agent_config
