/*
 * Exercises the commands that read and write the recent-workspace list, a JSON file below the home
 * folder. Reading turns a missing or malformed file into an empty list, while writing reports its
 * failures as errors. A write goes to a temporary file that is then renamed over the list, and the
 * failure tests block the folder creation, the temporary file and the rename in turn. Each test
 * gets its own temporary home, because the commands take no path and find the file through the
 * environment.
 */
#include "app/windows/recent.h"

#include "tests/support/test_support.h"
#include "tests/app/windows/windows_fixture.h"

namespace corvane::app::windows {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::TempHome;
using corvane::testing::write_file;

// `home` must be declared before `file`: members are initialized in declaration order, and the
// path is built from the home folder.
struct RecentWorld : WindowsWorld {
    TempHome home{"corvane-recent"};
    fs::path file = home / ".corvane" / "recent.json";
};
struct AppRecent : WithTest<RecentWorld> {};

TEST_F(AppRecent, ReadingNeverFails) {
    EXPECT_EQ(*call("recent_workspaces_read"), json::array());  // no file yet

    struct Case {
        const char* name;
        std::string content;
        // Entries expected back. One bad entry empties the whole list: in "an entry without path"
        // the first entry is valid, yet 0 come back.
        size_t entries;
    };
    const Case cases[] = {
        {"two entries", R"([{"name":"A","path":"/a","lastAccessedAt":"t","tabCount":3},{"name":"B","path":"/b"}])", 2},
        {"nulls and other keys", R"([{"name":"A","path":"/a","lastAccessedAt":null,"tabCount":null,"pinned":true}])", 1},
        {"empty list", "[]", 0},
        {"an entry without path", R"([{"name":"A","path":"/a"},{"name":"B"}])", 0},
        {"negative tab count", R"([{"name":"A","path":"/a","tabCount":-1}])", 0},
        {"tab count above u32", R"([{"name":"A","path":"/a","tabCount":4294967296}])", 0},
        {"tab count at the u32 limit", R"([{"name":"A","path":"/a","tabCount":4294967295}])", 1},
        {"a key given twice", R"([{"name":"A","path":"/a","name":"B"}])", 0},
        {"not UTF-8", "[{\"name\":\"\xFF\",\"path\":\"/a\"}]", 0},
        {"not JSON", "[{", 0},
        {"an object", R"({"name":"A","path":"/a"})", 0},
    };
    for (const auto& c : cases) {
        write_file(file, c.content);
        auto list = call("recent_workspaces_read");
        ASSERT_TRUE(list) << c.name;
        EXPECT_EQ(list->size(), c.entries) << c.name;
    }

    write_file(file, R"([{"name":"A","path":"/a","lastAccessedAt":null,"tabCount":null,"pinned":true}])");
    // Null fields come back as missing keys, and the unknown key "pinned" is dropped.
    EXPECT_EQ(*call("recent_workspaces_read"), json::parse(R"([{"name":"A","path":"/a"}])"));
}

TEST_F(AppRecent, WritingComposesAndDropsDuplicatePaths) {
    // The first path spells é as e plus a combining accent, the second as one character. Once
    // composed both are "/w/café", so the second entry is dropped and the first one wins, without
    // taking over the other's lastAccessedAt.
    json entries = json::array({
        {{"name", "first"}, {"path", "/w/cafe\xCC\x81"}, {"tabCount", 0}, {"colour", "red"}},
        {{"name", "second"}, {"path", "/w/caf\xC3\xA9"}, {"lastAccessedAt", "2025-01-01"}},
        {{"name", "remote"}, {"path", "remote-recent:box:/srv"}, {"lastAccessedAt", "2025-01-02"}, {"tabCount", 2}},
    });
    ASSERT_TRUE(call("recent_workspaces_write", {{"entries", entries}}));
    // Compared as exact text: two-space indent, fixed field order, no newline at the end. A
    // tabCount of 0 is written, since zero is not the same as absent, while "colour" is not kept.
    EXPECT_EQ(read_file(file),
              "[\n"
              "  {\n"
              "    \"name\": \"first\",\n"
              "    \"path\": \"/w/caf\xC3\xA9\",\n"
              "    \"tabCount\": 0\n"
              "  },\n"
              "  {\n"
              "    \"name\": \"remote\",\n"
              "    \"path\": \"remote-recent:box:/srv\",\n"
              "    \"lastAccessedAt\": \"2025-01-02\",\n"
              "    \"tabCount\": 2\n"
              "  }\n"
              "]");
    auto back = call("recent_workspaces_read");
    ASSERT_EQ(back->size(), 2u);
    EXPECT_FALSE((*back)[0].contains("lastAccessedAt"));

    ASSERT_TRUE(call("recent_workspaces_write", {{"entries", json::array()}}));
    EXPECT_EQ(read_file(file), "[]");
    EXPECT_EQ(call("recent_workspaces_write", {{"entries", json::array({{{"name", "x"}}})}}).error(),
              "invalid args `entries` for command `recent_workspaces_write`: missing field `path`");
}

TEST_F(AppRecent, WriteFailuresLeaveTheOldFile) {
    ASSERT_TRUE(call("recent_workspaces_write", {{"entries", json::array({{{"name", "a"}, {"path", "/a"}}})}}));

    // The file's place is taken by a folder that is not empty: the rename fails.
    fs::remove(file);
    // A regular file cannot be renamed over a folder with something in it, so the write gets as
    // far as the last step and fails there.
    fs::create_directories(file / "inside");
    auto renamed = call("recent_workspaces_write", {{"entries", json::array()}});
    ASSERT_FALSE(renamed);
    // Only the start is compared, because the rest is the system's own error text.
    EXPECT_TRUE(renamed.error().starts_with("rename .tmp -> recent.json: ")) << renamed.error();
    fs::remove_all(file);

    // The folder cannot be made: home is a file.
    write_file(home / "file-home", "x");
    // A folder cannot be created beneath a regular file, so the write fails before it has a
    // temporary file.
    corvane::testing::ScopedEnv env("HOME", (home / "file-home").string());
    auto made = call("recent_workspaces_write", {{"entries", json::array()}});
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().starts_with("create_dir_all failed: ")) << made.error();

    env.set("HOME", std::nullopt);
    env.set("USERPROFILE", std::nullopt);
    // With neither variable set there is no home to find: writing reports that, while reading
    // still answers with an empty list.
    EXPECT_EQ(call("recent_workspaces_write", {{"entries", json::array()}}).error(), "no HOME");
    EXPECT_EQ(*call("recent_workspaces_read"), json::array());
}

TEST_F(AppRecent, ATemporaryFileThatCannotBeWrittenKeepsThePreviousList) {
    ASSERT_TRUE(call("recent_workspaces_write", {{"entries", json::array({{{"name", "a"}, {"path", "/a"}}})}}));
    const std::string before = read_file(file);
    // Lets another user pass through the home folder, so that the failure below comes from the
    // list's own folder.
    fs::permissions(home.path(), fs::perms(0755));
    // Without write permission on the folder no new file can be created in it, although the
    // existing list stays readable.
    fs::permissions(file.parent_path(), fs::perms(0555));
    // Root is not held back by permission bits, so the write has to run without privileges for the
    // failure to occur.
    std::string outcome = corvane::testing::run_unprivileged([] {
        auto r = recent_workspaces_write({RecentEntry{"b", "/b", {}, {}}});
        return r ? std::string("written") : r.error();
    });
    // Given back before the checks, so the folder can be changed again even if one of them fails.
    fs::permissions(file.parent_path(), fs::perms(0755));
    EXPECT_EQ(outcome, "write recent.json.tmp: Permission denied");
    EXPECT_EQ(read_file(file), before);
}

}  // namespace
}  // namespace corvane::app::windows
