/*
 * Drives the file commands through a CommandTable: JSON arguments go in, and a JSON value or an
 * exact error text comes out. Each test builds its own Commands, which registers the handlers and
 * holds a temporary folder. Fixtures are written there first and their paths then passed as
 * arguments, so answers are checked against real files, folders and symlinks.
 */
#include "features/files/commands.h"

#include "core/text.h"
#include "platform/commands/command_table.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace corvane::files {
namespace {

namespace fs = std::filesystem;
using commands::Args;
using commands::CallContext;
using commands::CommandTable;
using commands::Mode;

struct Commands {
    CommandTable table;
    corvane::testing::TempDir temp{"corvane-filecmd"};
    // Must stay below temp: members are initialised in declaration order, and this one reads
    // temp.path().
    fs::path dir = temp.path();

    Commands() { register_commands(table); }
    // Runs the handler in the sync slot whatever mode the command is registered with, so async
    // ones such as real_path also finish before this returns. An unknown name becomes a failed
    // Result, not a null dereference.
    Result<json> call(const std::string& name, json args) const {
        const auto* command = table.find(name);
        if (!command) return fail("Command {} not found", name);
        return command->sync(Args(name, std::move(args)), CallContext{"main", {}});
    }
    // The temporary stream is destroyed at the end of its statement, which closes the file before
    // its path reaches a command.
    std::string write(const std::string& name, std::string_view bytes) const {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    }
};

TEST(FileCommands, RegistersEachNameWithItsMode) {
    Commands c;
    const std::map<std::string, Mode> expected = {
        {"list_files", Mode::async},     {"probe_path_fast", Mode::sync}, {"read_file", Mode::sync},
        {"read_file_head", Mode::sync},  {"read_file_bytes", Mode::sync}, {"real_path", Mode::async},
        {"count_csv_rows", Mode::async},
    };
    // Whole maps are compared, so an extra command fails here just as a missing one or a changed
    // mode does.
    EXPECT_EQ(c.table.modes(), expected);
    // The listing blocks on the file system, so it runs as a blocking-pool body.
    ASSERT_NE(c.table.find("list_files"), nullptr);
    EXPECT_TRUE(c.table.find("list_files")->sync);
}

TEST(FileCommands, RefuseBadArgumentsBeforeRunning) {
    Commands c;
    struct Case {
        std::string name;
        const char* args;
        std::string error;
    };
    // An absent key and a bad value give different messages: {"p":"/"} lacks path, while a null
    // path is present with the wrong type. For bytes, -1 is an invalid value but "4" an invalid
    // type. The last case has both keys as strings and is stopped by the separator check.
    const Case cases[] = {
        {"list_files", R"({})", "command list_files missing required key path"},
        {"list_files", R"({"path":3})", "invalid args `path` for command `list_files`: invalid type: integer `3`, expected a string"},
        {"probe_path_fast", R"({"p":"/"})", "command probe_path_fast missing required key path"},
        {"read_file", R"({"path":null})", "invalid args `path` for command `read_file`: invalid type: null, expected a string"},
        {"read_file_head", R"({"path":"/x"})", "command read_file_head missing required key bytes"},
        {"read_file_head", R"({"path":"/x","bytes":-1})", "invalid args `bytes` for command `read_file_head`: invalid value: integer `-1`, expected u64"},
        {"read_file_head", R"({"path":"/x","bytes":"4"})", "invalid args `bytes` for command `read_file_head`: invalid type: string \"4\", expected u64"},
        {"read_file_bytes", R"({})", "command read_file_bytes missing required key path"},
        {"count_csv_rows", R"({"path":"/x"})", "command count_csv_rows missing required key delimiter"},
        {"count_csv_rows", R"({"path":"/x","delimiter":"ab"})", "not a CSV separator: \"ab\""},
    };
    for (const auto& k : cases) {
        auto result = c.call(k.name, json::parse(k.args));
        ASSERT_FALSE(result) << k.name << " " << k.args;
        EXPECT_EQ(result.error(), k.error);
    }
}

TEST(FileCommands, AnswerWithTheValuesTheFrontEndReads) {
    Commands c;
    auto notes = c.write("My Notes.md", "\xC3\xA9\xC3\xA9");
    fs::create_directory(c.dir / "sub");

    EXPECT_EQ(c.call("read_file", {{"path", "file://" + c.dir.string() + "/My%20Notes.md"}}).value(), "\xC3\xA9\xC3\xA9");
    // Three bytes end inside the second two-byte letter, so the partial letter is dropped and 2
    // bytes remain.
    EXPECT_EQ(c.call("read_file_head", {{"path", notes}, {"bytes", 3}}).value(), "\xC3\xA9");
    EXPECT_EQ(c.call("read_file_bytes", {{"path", notes}}).value(), base64_encode("\xC3\xA9\xC3\xA9"));

    auto listing = c.call("list_files", {{"path", c.dir.string()}});
    ASSERT_TRUE(listing) << listing.error();
    ASSERT_TRUE(listing->is_array());
    ASSERT_EQ(listing->size(), 2u);
    // The folder comes first although "M" sorts before "s" in the names.
    EXPECT_EQ((*listing)[0]["name"], "sub");
    EXPECT_EQ((*listing)[0]["file_type"], "folder");
    EXPECT_EQ((*listing)[0]["size"], 0);
    EXPECT_EQ((*listing)[1]["path"], notes);
    EXPECT_EQ((*listing)[1]["file_type"], "md");
    EXPECT_EQ((*listing)[1]["size"], 4);
    // Pins the number of keys, so an added or dropped field fails too.
    EXPECT_EQ((*listing)[1].size(), 5u);

    auto error = c.call("list_files", {{"path", notes}});
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error(), "Path is not a directory: " + notes);

    // The quoted line break belongs to its field and the final one adds no row, which leaves 2
    // rows.
    auto table = c.write("t.csv", "a;b\n\"1\n2\";3\n");
    EXPECT_EQ(c.call("count_csv_rows", {{"path", table}, {"delimiter", ";"}}).value(), json({{"rows", 2}, {"columns", 2}}));
    auto odd = c.write("odd.csv", "\"a\"b;c\n");
    // Text after a closing quote gives a successful null, not an error.
    EXPECT_EQ(c.call("count_csv_rows", {{"path", odd}, {"delimiter", ";"}}).value(), json(nullptr));
}

TEST(FileCommands, ProbePathFastIsTrueOnlyForFolders) {
    Commands c;
    auto file = c.write("plain.txt", "x");
    fs::create_directory(c.dir / "folder");
    fs::create_directory_symlink(c.dir / "folder", c.dir / "link");
    fs::create_symlink(c.dir / "gone", c.dir / "dangling");
    struct Case {
        std::string path;
        bool answer;
    };
    // Symlinks are followed, so link answers as folder does and dangling as its absent target.
    // Absent and empty paths answer false instead of failing.
    const Case cases[] = {
        {(c.dir / "folder").string(), true}, {(c.dir / "link").string(), true},  {file, false},
        {(c.dir / "dangling").string(), false}, {(c.dir / "absent").string(), false}, {"", false},
        {"file://" + c.dir.string(), false},  // used as given, not as a URL
    };
    for (const auto& k : cases) EXPECT_EQ(c.call("probe_path_fast", {{"path", k.path}}).value(), k.answer) << k.path;
}

TEST(FileCommands, RealPathResolvesWhatExistsAndKeepsTheRest) {
    Commands c;
    // The temporary folder may itself lie behind a symlink, so expected paths start from its
    // canonical form.
    const auto real = fs::canonical(c.dir);
    fs::create_directory(c.dir / "inner");
    fs::create_directory(c.dir / "elsewhere");
    fs::create_directory_symlink(c.dir / "elsewhere", c.dir / "inner" / "link");
    fs::create_symlink(c.dir / "elsewhere" / "target.txt", c.dir / "inner" / "file-link");
    const std::pair<std::string, std::string> found[] = {
        {(c.dir / "inner").string(), (real / "inner").string()},
        {(c.dir / "inner" / "link" / "new.txt").string(), (real / "elsewhere" / "new.txt").string()},
        {(c.dir / "inner" / ".." / ".." / "up.txt").string(), (real.parent_path() / "up.txt").string()},
        {(c.dir / "inner" / "new" / "deeper.txt").string(), (real / "inner" / "new" / "deeper.txt").string()},
    };
    for (const auto& [path, answer] : found) {
        auto result = c.call("real_path", {{"path", path}});
        ASSERT_TRUE(result) << path << ": " << result.error();
        EXPECT_EQ(*result, answer) << path;
    }
    // Neither path is resolved against the working directory; both are refused.
    for (const auto& path : {std::string("inner/x.txt"), std::string()}) {
        auto result = c.call("real_path", {{"path", path}});
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error(), "not an absolute path: " + path);
    }
}

}  // namespace
}  // namespace corvane::files
