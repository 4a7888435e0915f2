/*
 * Checks that tool grants and chat threads survive a save and a load as JSON files in a .corvane
 * folder, either in the workspace or in the user's home. The tests work in temporary folders, call
 * the store functions and then look at both the loaded values and the files on disk. A file that
 * is absent or cannot be parsed must load as empty, not as an error. A later write must keep the
 * unparsable one under a sibling name, which set_aside finds. Tests that touch global data create
 * a TempHome first, so the store's home folder is a temporary one.
 */
#include "features/chat/chat_store.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::chat {
namespace {

using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::TempHome;
using corvane::testing::write_file;

namespace fs = std::filesystem;

// Lists the files in dir that were moved out of the way for the given name. Searching backwards
// from position 0 can match only at the start, so this is a prefix test, and whatever follows the
// dash is left open. The order of the result is unspecified.
std::vector<fs::path> set_aside(const fs::path& dir, std::string_view name) {
    std::vector<fs::path> out;
    for (auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind(std::string(name) + ".unreadable-", 0) == 0) out.push_back(entry.path());
    return out;
}

TEST(GrantScope, ReadsTheTwoScopesAndNamesAnythingElse) {
    EXPECT_EQ(*parse_grant_scope("workspace"), GrantScope::workspace);
    EXPECT_EQ(*parse_grant_scope("global"), GrantScope::global);
    // Matching is case-sensitive, and the message repeats the rejected text. A value that is not a
    // string, like the 3 below, is reported by its type instead.
    EXPECT_EQ(parse_grant_scope("Global").error(), "unknown variant `Global`, expected `workspace` or `global`");
    EXPECT_EQ(parse_grant_scope(3).error(), "invalid type: integer `3`, expected `workspace` or `global`");
}

TEST(Permissions, GrantsLandInTheFileOfTheirScope) {
    TempHome home;
    TempDir root("workspace");
    std::optional<std::string> ws = root.path().string();

    // Nothing has been granted yet, so neither file exists, and that must count as success.
    auto nothing = permissions::load(ws);
    ASSERT_TRUE(nothing.has_value()) << nothing.error();
    EXPECT_TRUE(nothing->workspace_grants.empty());
    EXPECT_TRUE(nothing->global_grants.empty());

    ASSERT_TRUE(permissions::grant(ws, "corvane_ping", GrantScope::workspace));
    ASSERT_TRUE(permissions::grant(ws, "corvane_ping", GrantScope::workspace));  // once only
    ASSERT_TRUE(permissions::grant(ws, "corvane_outline", GrantScope::workspace));
    // A global grant needs no workspace.
    ASSERT_TRUE(permissions::grant(std::nullopt, "corvane_links", GrantScope::global));

    auto loaded = permissions::load(ws);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // The repeated corvane_ping is stored once, and the names keep the order in which they were
    // granted.
    EXPECT_EQ(loaded->workspace_grants, (std::vector<std::string>{"corvane_ping", "corvane_outline"}));
    EXPECT_EQ(loaded->global_grants, (std::vector<std::string>{"corvane_links"}));
    EXPECT_TRUE(fs::exists(root / ".corvane" / "llm-permissions.json"));
    EXPECT_TRUE(fs::exists(home / ".corvane" / "llm-permissions.json"));
    // The mask drops nothing but bits outside the permission set, so equality means exactly read
    // and write for the owner, with no bits for group or others.
    EXPECT_EQ(fs::status(home / ".corvane" / "llm-permissions.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Without a workspace only global grants count, and a workspace grant has nowhere to go.
    auto global_only = permissions::load(std::nullopt);
    EXPECT_TRUE(global_only->workspace_grants.empty());
    EXPECT_EQ(global_only->global_grants, (std::vector<std::string>{"corvane_links"}));
    auto refused = permissions::grant(std::nullopt, "corvane_ping", GrantScope::workspace);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no workspace open");
}

TEST(Permissions, AnUnreadableFileIsSetAsideNotLost) {
    TempHome home;
    fs::create_directories(home / ".corvane");
    write_file(home / ".corvane" / "llm-permissions.json", "{not json");
    EXPECT_TRUE(permissions::load(std::nullopt)->global_grants.empty());

    ASSERT_TRUE(permissions::grant(std::nullopt, "corvane_ping", GrantScope::global));
    // The grant starts from an empty list because the old content could not be read, so the new
    // name stands alone.
    EXPECT_EQ(permissions::load(std::nullopt)->global_grants, (std::vector<std::string>{"corvane_ping"}));
    auto aside = set_aside(home / ".corvane", "llm-permissions.json");
    // Loading before and after the grant must not produce further copies.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), "{not json");
}

TEST(Permissions, AFolderThatCannotBeMadeIsAMkdirError) {
    TempDir root("workspace");
    // A plain file holds the name the folder needs, so creating the directory has to fail.
    write_file(root / ".corvane", "a file where the folder should be");
    auto failed = permissions::grant(root.path().string(), "corvane_ping", GrantScope::workspace);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("mkdir: ", 0), 0u) << failed.error();
}

TEST(ChatHistory, ThreadsRoundTripWithTheirTextAndTimes) {
    TempHome home;
    TempDir root("workspace");
    std::optional<std::string> ws = root.path().string();

    auto empty = chat_history::load(ws);
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_TRUE(empty->threads.empty());
    // Comparing the dumped text pins the key order and the explicit nulls as well as the values.
    EXPECT_EQ(write_record(*empty).dump(), R"({"version":1,"threads":[],"active_thread_id":null,"updated_at":null})");

    // The Korean title and the emoji check that multi-byte text comes back unchanged.
    ChatThread korean{"t1", "한국어 대화", json::parse(R"([{"role":"user","content":"안녕하세요 👋"}])"),
                      "2026-12-01T10:00:00Z", "2026-12-01T10:05:00Z"};
    ChatThread fresh{"t2", "new", json::array(), std::nullopt, std::nullopt};
    ASSERT_TRUE(chat_history::save_threads(ws, {korean, fresh}, std::string("t1")));

    auto loaded = chat_history::load(ws);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_EQ(loaded->threads.size(), 2u);
    EXPECT_EQ(loaded->threads[0].title, "한국어 대화");
    EXPECT_EQ(loaded->threads[0].messages, korean.messages);
    EXPECT_EQ(loaded->threads[0].created_at, "2026-12-01T10:00:00Z");
    EXPECT_EQ(loaded->active_thread_id, "t1");
    // Times the panel left out are filled with the time of the save, as is the file's own.
    ASSERT_TRUE(loaded->threads[1].created_at && loaded->updated_at);
    // Both times must be the same text, which two separate clock readings could miss when the
    // second changes between them.
    EXPECT_EQ(*loaded->threads[1].created_at, *loaded->updated_at);
    // The value depends on the clock, so only the length is compared: 20 characters, meaning whole
    // seconds and a closing Z.
    EXPECT_EQ(loaded->updated_at->size(), std::string("2026-12-18T01:02:03Z").size());
    EXPECT_TRUE(fs::exists(root / ".corvane" / "chat-history.json"));
    // With a workspace given, nothing may be written to the home folder.
    EXPECT_FALSE(fs::exists(home / ".corvane" / "chat-history.json"));

    ASSERT_TRUE(chat_history::clear(ws));
    EXPECT_TRUE(chat_history::load(ws)->threads.empty());
    EXPECT_TRUE(chat_history::clear(ws));  // nothing left to clear is no failure
}

TEST(ChatHistory, WithoutAWorkspaceTheUsersFolderKeepsIt) {
    TempHome home;
    ASSERT_TRUE(chat_history::save_threads(std::nullopt, {{"a", "t", json::array(), std::nullopt, std::nullopt}},
                                           std::nullopt));
    EXPECT_TRUE(fs::exists(home / ".corvane" / "chat-history.json"));
    EXPECT_EQ(chat_history::load(std::nullopt)->threads.size(), 1u);
}

TEST(ChatHistory, AnUnreadableFileLoadsEmptyAndIsSetAsideOnSave) {
    TempHome home;
    TempDir root("workspace");
    fs::create_directories(root / ".corvane");
    // This is valid JSON, but its thread has no id, so a wrong shape counts as unreadable just as
    // bad syntax does.
    const std::string broken = R"({"version":1,"threads":[{"title":"no id"}]})";
    write_file(root / ".corvane" / "chat-history.json", broken);
    auto loaded = chat_history::load(root.path().string());
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_TRUE(loaded->threads.empty());

    // Saving an empty list is still a write, so the broken file must be kept aside before it is
    // replaced.
    ASSERT_TRUE(chat_history::save_threads(root.path().string(), {}, std::nullopt));
    auto aside = set_aside(root / ".corvane", "chat-history.json");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), broken);
}

}  // namespace
}  // namespace corvane::chat
