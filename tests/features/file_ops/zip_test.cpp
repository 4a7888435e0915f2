/*
 * Zips items through the compress_to_zip command and reads the archives back with the unzip
 * program, so the result is judged by a separate tool. A single item is archived beside itself
 * under its own name, while several items go through a staging folder into an archive called
 * Archive. The two ways treat symbolic links differently, which is why each has a test that
 * unpacks the archive. staging_folders_left then shows whether any staging folder of this process
 * outlived its call, after success and after failure.
 */
#include "fixture.h"

#include "core/paths.h"
#include "core/process.h"

#include <algorithm>

namespace corvane::file_ops::testing {
namespace {

// The archive's entry names as unzip lists them, in archive order.
std::vector<std::string> zip_entries(const fs::path& archive) {
    ProcessOptions options;
    // -Z1 makes unzip print the bare entry names, one to a line, with no header or totals to
    // strip.
    options.argv = {"unzip", "-Z1", archive.string()};
    // A UTF-8 locale keeps unzip from replacing the Korean letters in the names when it prints
    // them.
    options.env = {{"LC_ALL", "C.UTF-8"}};
    options.timeout = std::chrono::seconds(30);
    auto run = run_process(options);
    // An EXPECT, because ASSERT cannot be used in a function that returns a value; a run that
    // never started then gives an empty list.
    EXPECT_TRUE(run && run->success()) << archive << (run ? run->err : run.error());
    std::vector<std::string> names;
    if (!run) return names;
    std::string line;
    for (char ch : run->out) {
        // exchange hands over the finished name and leaves `line` empty for the next one. A last
        // piece without a newline would be dropped.
        if (ch == '\n') names.push_back(std::exchange(line, {}));
        else line += ch;
    }
    return names;
}

void unzip_into(const fs::path& archive, const fs::path& dir) {
    ProcessOptions options;
    options.argv = {"unzip", "-q", archive.string(), "-d", dir.string()};
    options.env = {{"LC_ALL", "C.UTF-8"}};
    options.timeout = std::chrono::seconds(30);
    auto run = run_process(options);
    ASSERT_TRUE(run && run->success()) << (run ? run->err : run.error());
}

// This process's staging folders still there. Another test process (ctest runs several at once)
// may be zipping in the same per-user scratch folder; its folders carry its own process id.
std::vector<std::string> staging_folders_left() {
    std::vector<std::string> out;
    auto base = private_scratch_dir();
    // Without a scratch folder there is nothing to list, so the answer is empty.
    if (!base) return out;
    // The dash at the end closes the process id: without it, process 12 would also count the
    // folders of process 123.
    const std::string mine = "corvane-zip-" + std::to_string(::getpid()) + "-";
    for (const auto& entry : fs::directory_iterator(*base))
        if (entry.path().filename().string().starts_with(mine)) out.push_back(entry.path().string());
    return out;
}

TEST(FileOpsZip, OneFolderKeepsItselfAsTheTopEntry) {
    TempDir dir;
    write_file(dir / "사진 Photos/a b.jpg", "jpeg");
    write_file(dir / "사진 Photos/sub/c.png", "png");
    fs::create_symlink("a b.jpg", dir / "사진 Photos/latest");
    Commands commands;

    auto archive = commands.call("compress_to_zip", {{"paths", {(dir / "사진 Photos").string()}}});
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(*archive, (dir / "사진 Photos.zip").string());
    // Compared without sorting, so the order counts too: a folder's entry comes before its
    // contents, and siblings go by name.
    EXPECT_EQ(zip_entries(dir / "사진 Photos.zip"),
              (std::vector<std::string>{"사진 Photos/", "사진 Photos/a b.jpg", "사진 Photos/latest", "사진 Photos/sub/",
                                        "사진 Photos/sub/c.png"}));

    TempDir out;
    unzip_into(dir / "사진 Photos.zip", out.path());
    EXPECT_EQ(read_file(out / "사진 Photos/a b.jpg"), "jpeg");
    EXPECT_EQ(read_file(out / "사진 Photos/sub/c.png"), "png");
    // A folder zipped alone keeps its links as links, unlike the staged items in
    // StagingCopiesWhatLinksPointTo.
    ASSERT_TRUE(fs::is_symlink(out / "사진 Photos/latest"));
    EXPECT_EQ(fs::read_symlink(out / "사진 Photos/latest"), "a b.jpg");
}

TEST(FileOpsZip, NamesTheArchiveAfterTheItemOrArchive) {
    TempDir dir;
    write_file(dir / "report.pdf", "pdf");
    write_file(dir / "archive.tar.gz", "gz");
    write_file(dir / "notes.md", "md");
    fs::create_directories(dir / "folder/inner");
    write_file(dir / "folder/inner/deep.txt", "deep");
    Commands commands;

    struct Case {
        std::vector<std::string> items;
        const char* archive;
        std::vector<std::string> entries;
    };
    // The rows share one folder and build on each other, so their order matters: the second
    // report.pdf finds report.zip already there and gets "report 2.zip". Only the last extension
    // is replaced, so archive.tar.gz gives archive.tar.zip.
    const Case cases[] = {
        {{"report.pdf"}, "report.zip", {"report.pdf"}},
        {{"report.pdf"}, "report 2.zip", {"report.pdf"}},
        {{"archive.tar.gz"}, "archive.tar.zip", {"archive.tar.gz"}},
        {{"report.pdf", "notes.md", "folder"}, "Archive.zip",
         {"report.pdf", "notes.md", "folder/", "folder/inner/", "folder/inner/deep.txt"}},
        {{"report.pdf", "notes.md", "folder"}, "Archive 2.zip",
         {"report.pdf", "notes.md", "folder/", "folder/inner/", "folder/inner/deep.txt"}},
    };
    for (const auto& c : cases) {
        json items = json::array();
        for (const auto& item : c.items) items.push_back((dir / item).string());
        auto archive = commands.call("compress_to_zip", {{"paths", items}});
        ASSERT_TRUE(archive) << c.archive << ": " << archive.error();
        EXPECT_EQ(*archive, (dir / c.archive).string());
        auto entries = zip_entries(dir / c.archive);
        // Both sides are sorted, so this test fixes which entries there are but not their order.
        std::sort(entries.begin(), entries.end());
        auto expected = c.entries;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entries, expected) << c.archive;
    }
    EXPECT_EQ(staging_folders_left(), std::vector<std::string>{});
}

TEST(FileOpsZip, StagingCopiesWhatLinksPointTo) {
    TempDir dir;
    write_file(dir / "real.txt", "real");
    fs::create_directories(dir / "docs");
    // The link leads out of docs to a file that is not in the archive, so it would lead nowhere
    // after unpacking if it were stored as a link.
    fs::create_symlink("../real.txt", dir / "docs/alias.txt");
    write_file(dir / "b.txt", "b");
    Commands commands;
    // Two items are needed here, as one alone would not be staged.
    auto archive = commands.call("compress_to_zip", {{"paths", {(dir / "docs").string(), (dir / "b.txt").string()}}});
    ASSERT_TRUE(archive) << archive.error();
    TempDir out;
    unzip_into(dir / "Archive.zip", out.path());
    EXPECT_FALSE(fs::is_symlink(out / "docs/alias.txt"));
    EXPECT_EQ(read_file(out / "docs/alias.txt"), "real");
}

TEST(FileOpsZip, FailsWithTheProductsTextsAndLeavesNothingBehind) {
    TempDir dir;
    write_file(dir / "a.txt", "a");
    std::string a = (dir / "a.txt").string();
    std::string missing = (dir / "missing.txt").string();
    std::string dotdot = (dir / "..").string();
    Commands commands;

    struct Case {
        json paths;
        std::string error;
    };
    // One item and several fail with different texts for the same missing file. In the two-item
    // rows the good file comes first, so a staging folder may already hold something when the bad
    // one is met. The root folder has no parent to put an archive in.
    const Case cases[] = {
        {json::array(), "No paths to compress"},
        {{"/"}, "Cannot determine parent directory"},
        {{a, missing}, "could not stage " + missing + ": No such file or directory"},
        {{a, dotdot}, "cannot compress " + dotdot + " (no filename)"},
        {{missing}, "Compress failed: " + missing + ": No such file or directory"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(commands.call("compress_to_zip", {{"paths", c.paths}})), c.error) << c.paths.dump();
    // The names the archives would have had: Archive.zip for the rows with two items, missing.zip
    // for the single missing one.
    EXPECT_FALSE(exists_itself(dir / "Archive.zip"));
    EXPECT_FALSE(exists_itself(dir / "missing.zip"));
    EXPECT_EQ(staging_folders_left(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvane::file_ops::testing
