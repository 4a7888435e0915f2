#include "fixture.h"

#include <fcntl.h>

namespace corvane::file_ops::testing {
namespace {

TEST(FileOpsNames, SplitsAtTheLastDotUnlessItComesFirst) {
    struct Case {
        const char* name;
        const char* stem;
        const char* extension;
    };
    const Case cases[] = {
        {"archive.tar.gz", "archive.tar", ".gz"},
        {".env", ".env", ""},
        {".config.json", ".config", ".json"},
        {"notes.", "notes", "."},
        {"README", "README", ""},
        {"보고서 최종.pdf", "보고서 최종", ".pdf"},
    };
    for (const auto& c : cases) {
        auto parts = split_name(c.name);
        EXPECT_EQ(parts.stem, c.stem) << c.name;
        EXPECT_EQ(parts.extension, c.extension) << c.name;
    }
}

TEST(FileOpsRegistration, RegistersEachCommandWithItsMode) {
    Commands commands;
    const std::map<std::string, commands::Mode> expected = {
        {"compress_to_zip", commands::Mode::async},  {"copy_files_to_dir", commands::Mode::sync},
        {"create_folder", commands::Mode::sync},     {"create_text_file", commands::Mode::sync},
        {"delete_file", commands::Mode::async},      {"duplicate_path", commands::Mode::async},
        {"move_files_to_dir", commands::Mode::sync}, {"open_external", commands::Mode::sync},
        {"rename_file", commands::Mode::sync},       {"show_in_finder", commands::Mode::async},
    };
    EXPECT_EQ(commands.table().modes(), expected);
}

TEST(FileOpsCreate, PicksTheFirstFreeNumberedName) {
    TempDir dir;
    fs::create_directory(dir / "New Folder");
    fs::create_directory(dir / "New Folder 2");
    write_file(dir / "Untitled.md", "old");
    write_file(dir / ".env", "A=1");
    write_file(dir / "노트 정리.txt", "");
    Commands commands;

    struct Case {
        const char* command;
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"create_folder", "New Folder", "New Folder 3"},
        {"create_folder", "v1.2", "v1.2"},
        {"create_text_file", "Untitled.md", "Untitled 2.md"},
        {"create_text_file", ".env", ".env 2"},
        {"create_text_file", "노트 정리.txt", "노트 정리 2.txt"},
    };
    for (const auto& c : cases) {
        json args = {{"parentDir", dir.path().string()}, {"name", c.name}, {"content", "hello\n"}};
        auto created = commands.call(c.command, args);
        ASSERT_TRUE(created) << c.name << ": " << created.error();
        EXPECT_EQ(*created, (dir / c.expected).string()) << c.name;
    }
    EXPECT_TRUE(fs::is_directory(dir / "New Folder 3"));
    EXPECT_EQ(read_file(dir / "Untitled 2.md"), "hello\n");
    EXPECT_EQ(read_file(dir / "Untitled.md"), "old");
    EXPECT_EQ(read_file(dir / ".env 2"), "hello\n");
}

TEST(FileOpsCreate, CreatesWithTheUsualModes) {
    TempDir dir;
    Commands commands;
    mode_t old_mask = ::umask(022);
    auto folder = commands.call("create_folder", {{"parentDir", dir.path().string()}, {"name", "f"}});
    auto file = commands.call("create_text_file", {{"parentDir", dir.path().string()}, {"name", "t"}, {"content", ""}});
    ::umask(old_mask);
    ASSERT_TRUE(folder && file);
    EXPECT_EQ(fs::status(dir / "f").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(dir / "t").permissions(), fs::perms(0644));
    EXPECT_EQ(fs::file_size(dir / "t"), 0u);
}

TEST(FileOpsCreate, RefusesBadParentsAndNamesThatLeaveTheFolder) {
    TempDir dir;
    write_file(dir / "plain.txt", "x");
    fs::create_directory(dir / "sub");
    std::string parent = dir.path().string();
    Commands commands;

    struct Case {
        const char* command;
        std::string parent;
        std::string name;
        std::string error;
    };
    const Case cases[] = {
        {"create_folder", parent + "/missing", "a", "Parent not a directory: " + parent + "/missing"},
        {"create_text_file", parent + "/plain.txt", "a", "Parent not a directory: " + parent + "/plain.txt"},
        {"create_folder", parent, "../escape", "Invalid name '../escape': a name cannot contain \"/\""},
        {"create_text_file", parent, "sub/inner.txt", "Invalid name 'sub/inner.txt': a name cannot contain \"/\""},
        {"create_folder", parent, "..", "Invalid name '..'"},
        {"create_text_file", parent, ".", "Invalid name '.'"},
        {"create_folder", parent, "", "Invalid name: a name cannot be empty"},
        {"create_text_file", parent, std::string("a\0b", 3), "Invalid name: a name cannot contain a NUL character"},
    };
    for (const auto& c : cases) {
        auto result = commands.call(c.command, {{"parentDir", c.parent}, {"name", c.name}, {"content", "x"}});
        EXPECT_EQ(error_of(result), c.error) << c.command << " " << c.name;
    }
    EXPECT_FALSE(exists_itself(dir.path().parent_path() / "escape"));
    EXPECT_FALSE(exists_itself(dir / "sub/inner.txt"));
    EXPECT_FALSE(exists_itself(dir / "a"));

    EXPECT_EQ(error_of(commands.call("create_folder", {{"parentDir", parent}})),
              "command create_folder missing required key name");
    EXPECT_EQ(error_of(commands.call("create_text_file", {{"parentDir", parent}, {"name", "n"}, {"content", 5}})),
              "invalid args `content` for command `create_text_file`: invalid type: integer `5`, expected a string");
}

TEST(FileOpsCreate, NeverReplacesOrWritesThroughWhatHoldsTheName) {
    TempDir dir;
    Commands commands;
    std::string parent = dir.path().string();
    // Every numbered name taken: the plain name comes back and the create must fail.
    write_file(dir / "Note", "keep");
    fs::create_directory(dir / "Box");
    for (int n = 2; n <= 999; ++n) {
        write_file(dir / ("Note " + std::to_string(n)), "");
        fs::create_directory(dir / ("Box " + std::to_string(n)));
    }
    EXPECT_EQ(error_of(commands.call("create_text_file", {{"parentDir", parent}, {"name", "Note"}, {"content", "new"}})),
              "Create file failed: File exists");
    EXPECT_EQ(read_file(dir / "Note"), "keep");
    EXPECT_EQ(error_of(commands.call("create_folder", {{"parentDir", parent}, {"name", "Box"}})),
              "Create folder failed: File exists");

    // A dangling link counts as a free name, but nothing is written where it points.
    TempDir other;
    fs::create_symlink(other / "planted.txt", dir / "link.txt");
    EXPECT_EQ(error_of(commands.call("create_text_file", {{"parentDir", parent}, {"name", "link.txt"}, {"content", "x"}})),
              "Create file failed: File exists");
    EXPECT_FALSE(exists_itself(other / "planted.txt"));
}

TEST(FileOpsRename, RenamesInPlaceAndAnswersTheNewPath) {
    TempDir dir;
    write_file(dir / "draft one.md", "text");
    fs::create_directory(dir / "폴더");
    Commands commands;

    auto renamed = commands.call("rename_file", {{"oldPath", (dir / "draft one.md").string()}, {"newName", "최종 원고.md"}});
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(*renamed, (dir / "최종 원고.md").string());
    EXPECT_EQ(read_file(dir / "최종 원고.md"), "text");
    EXPECT_FALSE(exists_itself(dir / "draft one.md"));

    // A trailing slash still names the folder, and the new path sits beside it.
    auto folder = commands.call("rename_file", {{"oldPath", (dir / "폴더").string() + "/"}, {"newName", "folder"}});
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, (dir / "folder").string());
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

TEST(FileOpsRename, FailsWithTheProductsTextsAndChangesNothing) {
    TempDir dir;
    write_file(dir / "a.txt", "A");
    write_file(dir / "b.txt", "B");
    fs::create_directory(dir / "sub");
    TempDir other;
    fs::create_symlink(other / "nowhere", dir / "dangling");
    std::string a = (dir / "a.txt").string();
    Commands commands;

    struct Case {
        std::string old_path;
        std::string new_name;
        std::string error;
    };
    const Case cases[] = {
        {(dir / "missing.txt").string(), "x", "File not found: " + (dir / "missing.txt").string()},
        {"/", "x", "Cannot determine parent directory"},
        {a, "b.txt", "A file named 'b.txt' already exists"},
        {a, "sub", "A file named 'sub' already exists"},
        // Free by the status test (the link points nowhere), but still never replaced.
        {a, "dangling", "A file named 'dangling' already exists"},
        {a, "../a.txt", "Invalid name '../a.txt': a name cannot contain \"/\""},
        {a, "sub/a.txt", "Invalid name 'sub/a.txt': a name cannot contain \"/\""},
        {a, "..", "Invalid name '..'"},
        {a, "", "Invalid name: a name cannot be empty"},
    };
    for (const auto& c : cases) {
        auto result = commands.call("rename_file", {{"oldPath", c.old_path}, {"newName", c.new_name}});
        EXPECT_EQ(error_of(result), c.error) << c.old_path << " -> " << c.new_name;
    }
    EXPECT_EQ(read_file(dir / "a.txt"), "A");
    EXPECT_EQ(read_file(dir / "b.txt"), "B");
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_FALSE(exists_itself(dir / "sub/a.txt"));
    EXPECT_FALSE(exists_itself(dir.path().parent_path() / "a.txt"));
}

}  // namespace
}  // namespace corvane::file_ops::testing
