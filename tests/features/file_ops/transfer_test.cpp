/*
 * Runs the copy and move commands on real temporary folders and checks both the destination paths
 * they report and what is left on disk. make_project builds a tree and expect_project checks the
 * same tree at its new place, so the two must change together. Most tests go through Commands with
 * JSON arguments; those that need to steer the rename call move_files_to_dir directly with a
 * RenameStep that returns an errno value. A skipped item is no error: it is just absent from the
 * returned list, so the tests look at the list and at the source as well.
 */
#include "fixture.h"

#include <sys/stat.h>

#include <cerrno>

namespace corvane::file_ops::testing {
namespace {

// Gives the JSON array of strings that the commands take and return. Starting from json::array()
// makes an empty list come out as [] and not as null.
json paths(const std::vector<fs::path>& list) {
    json out = json::array();
    for (const auto& p : list) out.push_back(p.string());
    return out;
}

// A folder on another file system than the default temporary folder (tmpfs /dev/shm here), or
// nothing where there is none.
std::optional<fs::path> other_file_system_base() {
    struct stat tmp {}, shm {};
    if (::stat(fs::temp_directory_path().c_str(), &tmp) != 0 || ::stat("/dev/shm", &shm) != 0) return std::nullopt;
    // Equal device numbers mean one file system, where a real rename would succeed and the copying
    // path would not be reached. The folder must also be writable, since the tests create their
    // destination in it.
    if (tmp.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0) return std::nullopt;
    return fs::path("/dev/shm");
}

// A project folder with what a move must keep: nested files, links (relative, absolute and
// dangling) and an empty folder.
void make_project(const fs::path& root) {
    write_file(root / "src/main.cpp", "int main() {}\n");
    write_file(root / "run.sh", "#!/bin/sh\n", 0755);
    fs::create_directories(root / "empty dir");
    fs::create_directories(root / "node_modules/.bin");
    // The target counts from the link's own folder: two steps up from node_modules/.bin is the
    // root, so the link leads to src/main.cpp wherever the whole tree is moved.
    fs::create_symlink("../../src/main.cpp", root / "node_modules/.bin/tool");
    fs::create_symlink("/etc/hostname", root / "abs-link");
    fs::create_symlink("gone.txt", root / "dangling");
}

// Compares each link by its stored target text and does not follow it, so a move that resolved a
// link or rewrote it as an absolute path fails here. The link checks are ASSERTs because
// read_symlink throws on anything that is not a link; a failed ASSERT leaves this function but not
// the test that called it.
void expect_project(const fs::path& root) {
    EXPECT_EQ(read_file(root / "src/main.cpp"), "int main() {}\n");
    // Masks out the owner's execute bit, so the other permission bits of the script may differ
    // without failing the check.
    EXPECT_EQ(fs::status(root / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_TRUE(fs::is_directory(root / "empty dir"));
    ASSERT_TRUE(fs::is_symlink(root / "node_modules/.bin/tool"));
    EXPECT_EQ(fs::read_symlink(root / "node_modules/.bin/tool"), "../../src/main.cpp");
    ASSERT_TRUE(fs::is_symlink(root / "abs-link"));
    EXPECT_EQ(fs::read_symlink(root / "abs-link"), "/etc/hostname");
    ASSERT_TRUE(fs::is_symlink(root / "dangling"));
    EXPECT_EQ(fs::read_symlink(root / "dangling"), "gone.txt");
}

TEST(FileOpsCopy, NamesCopiesLikeTheFileManagerAndKeepsContents) {
    TempDir src, dest;
    write_file(src / "report.pdf", "PDF", 0640);
    make_project(src / "project.old");
    // Both names are taken before the first call, so that call has to pick (1) and the repeated
    // call, with the same arguments, (2).
    write_file(dest / "report.pdf", "existing");
    fs::create_directory(dest / "project.old");
    Commands commands;
    json args = {{"sourcePaths", paths({src / "report.pdf", src / "project.old"})}, {"destDir", dest.path().string()}};

    auto first = commands.call("copy_files_to_dir", args);
    ASSERT_TRUE(first) << first.error();
    // The number goes before the extension, and a folder name is split in the same way:
    // project.old becomes project (1).old.
    EXPECT_EQ(*first, paths({dest / "report (1).pdf", dest / "project (1).old"}));
    auto second = commands.call("copy_files_to_dir", args);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, paths({dest / "report (2).pdf", dest / "project (2).old"}));

    EXPECT_EQ(read_file(dest / "report.pdf"), "existing");
    EXPECT_EQ(read_file(dest / "report (1).pdf"), "PDF");
    EXPECT_EQ(fs::status(dest / "report (1).pdf").permissions(), fs::perms(0640));
    // A copy keeps the source's modification time as well as its mode, so it does not look newer
    // than the original.
    EXPECT_EQ(fs::last_write_time(dest / "report (1).pdf"), fs::last_write_time(src / "report.pdf"));
    expect_project(dest / "project (1).old");
    expect_project(src / "project.old");
}

TEST(FileOpsCopy, SkipsWhatCannotOrMustNotBeCopied) {
    TempDir dir;
    make_project(dir / "proj");
    write_file(dir / "file.txt", "x");
    fs::create_symlink(dir / "file.txt", dir / "link-to-file");
    Commands commands;

    struct Case {
        const char* what;
        std::vector<fs::path> sources;
        fs::path dest;
    };
    // The dotted path proj/src/.. is another spelling of proj, so comparing the path strings alone
    // would miss it. A folder copied into its own tree could meet its own copy while it is still
    // being walked.
    const Case cases[] = {
        {"folder into its own subfolder", {dir / "proj"}, dir / "proj/src"},
        {"folder onto itself", {dir / "proj"}, dir / "proj"},
        {"folder through a dotted path into itself", {dir / "proj"}, dir / "proj/src/.."},
        {"symbolic link among the sources", {dir / "link-to-file"}, dir / "proj/empty dir"},
        {"source that does not exist", {dir / "missing"}, dir / "proj/empty dir"},
    };
    for (const auto& c : cases) {
        // Each of these cases succeeds with an empty list; none of them turns into an error for
        // the whole command.
        auto result = commands.call("copy_files_to_dir", {{"sourcePaths", paths(c.sources)}, {"destDir", c.dest.string()}});
        ASSERT_TRUE(result) << c.what << ": " << result.error();
        EXPECT_EQ(*result, json::array()) << c.what;
    }
    EXPECT_TRUE(fs::is_empty(dir / "proj/empty dir"));
    // These are the two places where a copy of proj would have landed had it been put into
    // proj/src or into proj itself.
    EXPECT_FALSE(exists_itself(dir / "proj/src/proj"));
    EXPECT_FALSE(exists_itself(dir / "proj/proj"));

    // The rest of the list still goes through, in order.
    auto mixed = commands.call("copy_files_to_dir", {{"sourcePaths", paths({dir / "missing", dir / "file.txt", dir / "proj"})},
                                                     {"destDir", (dir / "proj/empty dir").string()}});
    ASSERT_TRUE(mixed);
    // The missing source drops out, and so does proj, because the destination lies inside it. That
    // leaves file.txt, although it stands between the two in the list.
    EXPECT_EQ(*mixed, paths({dir / "proj/empty dir/file.txt"}));
}

TEST(FileOpsCopy, RefusesADestinationThatIsNoFolder) {
    TempDir dir;
    write_file(dir / "a.txt", "a");
    Commands commands;
    for (const std::string command : {"copy_files_to_dir", "move_files_to_dir"}) {
        // Tries a plain file and a path that does not exist: both commands answer both with the
        // same text.
        for (const auto& dest : {dir / "a.txt", dir / "missing"}) {
            auto result = commands.call(command, {{"sourcePaths", paths({dir / "a.txt"})}, {"destDir", dest.string()}});
            EXPECT_EQ(error_of(result), "Destination is not a directory: " + dest.string()) << command;
        }
    }
    // The destination is a real folder here, so the error can only be about sourcePaths: a bare
    // string is not taken as a list of one.
    EXPECT_EQ(error_of(commands.call("move_files_to_dir", {{"sourcePaths", "a"}, {"destDir", dir.path().string()}})),
              "invalid args `sourcePaths` for command `move_files_to_dir`: invalid type: string \"a\", expected a sequence");
}

TEST(FileOpsMove, MovesWithinAFileSystemAndSkipsItemsAlreadyThere) {
    TempDir dir;
    write_file(dir / "in/보고서 초안.txt", "draft");
    write_file(dir / "in/stay.txt", "stay");
    write_file(dir / "out/보고서 초안.txt", "other");
    make_project(dir / "in/proj");
    Commands commands;

    auto moved = commands.call("move_files_to_dir", {{"sourcePaths", paths({dir / "in/보고서 초안.txt", dir / "in/stay.txt", dir / "in/proj"})},
                                                     {"destDir", (dir / "out").string()}});
    ASSERT_TRUE(moved) << moved.error();
    // Only the first name is taken in the destination, so it alone gets a number; the list keeps
    // the order of the sources.
    EXPECT_EQ(*moved, paths({dir / "out/보고서 초안 (1).txt", dir / "out/stay.txt", dir / "out/proj"}));
    EXPECT_EQ(read_file(dir / "out/보고서 초안 (1).txt"), "draft");
    EXPECT_EQ(read_file(dir / "out/보고서 초안.txt"), "other");
    expect_project(dir / "out/proj");
    EXPECT_FALSE(exists_itself(dir / "in/proj"));

    // Moving into the folder an item already sits in (also when written another way) changes
    // nothing and reports nothing; so does moving a folder into itself.
    auto again = commands.call("move_files_to_dir", {{"sourcePaths", paths({dir / "out/stay.txt", dir / "out/proj"})},
                                                     {"destDir", (dir / "out/proj/../").string()}});
    ASSERT_TRUE(again);
    // Without the check for the same folder, stay.txt would find its own name taken and could end
    // up as stay (1).txt.
    EXPECT_EQ(*again, json::array());
    auto into_itself = commands.call("move_files_to_dir", {{"sourcePaths", paths({dir / "out/proj"})},
                                                           {"destDir", (dir / "out/proj/src").string()}});
    ASSERT_TRUE(into_itself);
    EXPECT_EQ(*into_itself, json::array());
    EXPECT_EQ(read_file(dir / "out/stay.txt"), "stay");
    expect_project(dir / "out/proj");
}

// Moves that cannot rename: to a real second file system where there is one, and always with
// the rename failing as it does between file systems.
struct CrossMove {
    std::string name;
    std::optional<fs::path> dest_base;  // where the destination folder lives
    // Takes the source and target paths and returns an errno value. The tmpfs case passes an empty
    // one, since there the two real file systems make the rename fail.
    RenameStep rename;
};

std::vector<CrossMove> cross_moves() {
    std::vector<CrossMove> out;
    // The lambda touches no file, so the source is still whole when the copying starts. This case
    // needs nothing from the machine, so the loops over cross_moves() run at least once.
    out.push_back({"rename reports EXDEV", std::nullopt, [](const fs::path&, const fs::path&) { return EXDEV; }});
    if (auto other = other_file_system_base()) out.push_back({"tmpfs destination", other, RenameStep{}});
    return out;
}

TEST(FileOpsMove, AcrossFileSystemsCopiesEverythingThenRemovesTheSource) {
    for (const auto& c : cross_moves()) {
        TempDir src;
        // A case without a base of its own gets the default temporary folder; both folders are new
        // for each case, so no names are left over from the one before.
        TempDir dest("file-ops-test", c.dest_base.value_or(fs::temp_directory_path()));
        write_file(src / "음성 메모.m4a", "audio", 0600);
        make_project(src / "my project");
        // Set after the contents are in place, to check that a folder's own mode is carried over
        // and not just the modes of files.
        fs::permissions(src / "my project", fs::perms(0700));

        auto moved = move_files_to_dir({(src / "음성 메모.m4a").string(), (src / "my project").string()},
                                       dest.path().string(), c.rename);
        ASSERT_TRUE(moved) << c.name << ": " << moved.error();
        // The extra parentheses keep the commas inside the braces from being read as separators of
        // macro arguments.
        EXPECT_EQ(*moved, (std::vector<std::string>{(dest / "음성 메모.m4a").string(), (dest / "my project").string()})) << c.name;
        EXPECT_EQ(read_file(dest / "음성 메모.m4a"), "audio") << c.name;
        EXPECT_EQ(fs::status(dest / "음성 메모.m4a").permissions(), fs::perms(0600)) << c.name;
        expect_project(dest / "my project");
        EXPECT_EQ(fs::status(dest / "my project").permissions(), fs::perms(0700)) << c.name;
        EXPECT_FALSE(exists_itself(src / "음성 메모.m4a")) << c.name;
        EXPECT_FALSE(exists_itself(src / "my project")) << c.name;
    }
}

// A named pipe is not copied, so its whole folder stays where it is, including data.txt, which
// could have been copied by itself. The next item in the list is still moved.
TEST(FileOpsMove, KeepsTheSourceWhenTheCopyWouldLeaveSomethingOut) {
    for (const auto& c : cross_moves()) {
        TempDir src;
        TempDir dest("file-ops-test", c.dest_base.value_or(fs::temp_directory_path()));
        write_file(src / "with-fifo/data.txt", "data");
        // Asserted because without the pipe the folder would move like any other and the test
        // would check nothing.
        ASSERT_EQ(::mkfifo((src / "with-fifo/pipe").c_str(), 0600), 0);
        write_file(src / "plain.txt", "plain");

        auto moved = move_files_to_dir({(src / "with-fifo").string(), (src / "plain.txt").string()},
                                       dest.path().string(), c.rename);
        ASSERT_TRUE(moved) << c.name;
        EXPECT_EQ(*moved, std::vector<std::string>{(dest / "plain.txt").string()}) << c.name;
        EXPECT_EQ(read_file(src / "with-fifo/data.txt"), "data") << c.name;
        EXPECT_TRUE(fs::is_fifo(src / "with-fifo/pipe")) << c.name;
        EXPECT_FALSE(exists_itself(src / "plain.txt")) << c.name;
    }
}

TEST(FileOpsMove, NeverReplacesAnItemThatTakesTheNameMeanwhile) {
    TempDir dir;
    write_file(dir / "a/n.txt", "mine");
    fs::create_directory(dir / "b");
    // Another program creates the chosen name between the test and the rename.
    RenameStep racing = [&](const fs::path&, const fs::path& to) {
        // This runs after the target name has been chosen, so `to` is b/n.txt. Creating the file
        // and then returning EEXIST acts like a rename that refuses to overwrite.
        write_file(to, "theirs");
        return EEXIST;
    };
    auto moved = move_files_to_dir({(dir / "a/n.txt").string()}, (dir / "b").string(), racing);
    ASSERT_TRUE(moved);
    // The item is skipped, with no second try under another name, and both files keep their own
    // text.
    EXPECT_TRUE(moved->empty());
    EXPECT_EQ(read_file(dir / "b/n.txt"), "theirs");
    EXPECT_EQ(read_file(dir / "a/n.txt"), "mine");
}

}  // namespace
}  // namespace corvane::file_ops::testing
