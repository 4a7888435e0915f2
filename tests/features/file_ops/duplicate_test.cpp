#include "fixture.h"

namespace corvane::file_ops::testing {
namespace {

TEST(FileOpsDuplicate, NamesCopiesBesideTheOriginal) {
    TempDir dir;
    write_file(dir / "notes.md", "notes");
    write_file(dir / "-rf 메모.txt", "dash");
    fs::create_directories(dir / "project.old/sub");
    write_file(dir / "project.old/sub/a.txt", "a");
    fs::create_symlink("sub/a.txt", dir / "project.old/link");
    Commands commands;

    struct Case {
        fs::path source;
        const char* expected;
    };
    const Case cases[] = {
        {dir / "notes.md", "notes (copy).md"},
        {dir / "notes.md", "notes (copy 2).md"},
        {dir / "notes.md", "notes (copy 3).md"},
        {dir / "project.old", "project.old (copy)"},
        {dir / "project.old/", "project.old (copy 2)"},
        {dir / "-rf 메모.txt", "-rf 메모 (copy).txt"},
    };
    for (const auto& c : cases) {
        auto copy = commands.call("duplicate_path", {{"sourcePath", c.source.string()}});
        ASSERT_TRUE(copy) << c.source << ": " << copy.error();
        EXPECT_EQ(*copy, (dir / c.expected).string());
    }
    EXPECT_EQ(read_file(dir / "notes (copy 3).md"), "notes");
    EXPECT_EQ(read_file(dir / "-rf 메모 (copy).txt"), "dash");
    EXPECT_EQ(read_file(dir / "project.old (copy)/sub/a.txt"), "a");
    EXPECT_FALSE(exists_itself(dir / "project.old (copy)/project.old"));
    ASSERT_TRUE(fs::is_symlink(dir / "project.old (copy)/link"));
    EXPECT_EQ(fs::read_symlink(dir / "project.old (copy)/link"), "sub/a.txt");
}

TEST(FileOpsDuplicate, APathThatLooksLikeAnOptionIsStillAPath) {
    TempDir dir;
    write_file(dir / "-n.txt", "dash");
    fs::path old_cwd = fs::current_path();
    fs::current_path(dir.path());
    auto copy = Commands().call("duplicate_path", {{"sourcePath", "-n.txt"}});
    fs::current_path(old_cwd);
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(*copy, "-n (copy).txt");
    EXPECT_EQ(read_file(dir / "-n (copy).txt"), "dash");
}

TEST(FileOpsDuplicate, FailsWithTheProductsTexts) {
    TempDir dir;
    Commands commands;
    struct Case {
        std::string source;
        std::string error;
    };
    const Case cases[] = {
        {(dir / "missing.md").string(), "Source not found: " + (dir / "missing.md").string()},
        {"/", "Cannot determine parent directory"},
        {(dir / "..").string(), "Cannot determine file name"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(commands.call("duplicate_path", {{"sourcePath", c.source}})), c.error) << c.source;
}

TEST(FileOpsDuplicate, NeverCopiesOntoOrIntoTheLastName) {
    TempDir dir;
    write_file(dir / "x.txt", "x");
    write_file(dir / "x (copy).txt", "");
    for (int n = 2; n <= 999; ++n) write_file(dir / ("x (copy " + std::to_string(n) + ").txt"), "");
    fs::create_directory(dir / "x (copy 1000).txt");
    Commands commands;
    EXPECT_EQ(error_of(commands.call("duplicate_path", {{"sourcePath", (dir / "x.txt").string()}})),
              "A file named 'x (copy 1000).txt' already exists");
    EXPECT_TRUE(fs::is_empty(dir / "x (copy 1000).txt"));
}

TEST(FileOpsDuplicate, ReportsHowCpEnded) {
    TempDir dir, bin, empty_bin;
    write_file(dir / "a.txt", "a");
    Commands commands;
    auto duplicate = [&] { return error_of(commands.call("duplicate_path", {{"sourcePath", (dir / "a.txt").string()}})); };

    {
        ScopedEnv path("PATH", empty_bin.path().string());
        EXPECT_EQ(duplicate(), "cp spawn: No such file or directory");
    }
    struct Case {
        const char* script;
        const char* error;
    };
    const Case cases[] = {
        {"echo 'cp: cannot stat' >&2\nexit 1\n", "cp -R exited exit status: 1"},
        {"kill -9 $$\n", "cp -R exited signal: 9 (SIGKILL)"},
    };
    ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    for (const auto& c : cases) {
        write_script(bin / "cp", c.script);
        EXPECT_EQ(duplicate(), c.error) << c.script;
    }
}

}  // namespace
}  // namespace corvane::file_ops::testing
