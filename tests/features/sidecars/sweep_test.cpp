/*
 * Checks the one-time move of old sidecar files, which lie beside their documents, into the
 * per-kind folders under .corvane. Each test builds a small workspace in a temporary folder, runs
 * the sweep on it, and compares the returned count and the files on disk with what is expected.
 * Some tests go on through the command table, so that the place a file was moved to is checked
 * against the place the read commands look in. The sweep must run before those reads, since they
 * are meant to find the moved copy.
 */
#include "features/sidecars/sidecars.h"

#include "tests/features/sidecars/test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::sidecars {
namespace {

using namespace testing;

TEST(WorkspaceSweep, MovesOnlyWhatTheReadsWillFind) {
    struct Case {
        const char* what;
        std::vector<std::string> files;  // created with their own name as content; "x/" = folder
        // Files renamed into .corvane, which is the sweep's return value; a legacy file left in
        // place adds nothing.
        size_t moved;
        // Folders are left out so that rows need not list the .corvane folders made on the way.
        std::set<std::string> after;  // files only
    };
    // Bookmarks and clips are filed under the full video name, so talk.bookmarks.json needs
    // exactly one talk.<video extension> file beside it: with talk.mp4 it becomes
    // bookmarks/talk.mp4.json, with none or two it stays. Segments and chapters need no such
    // lookup and keep the stem, giving segments/talk.json.
    const Case cases[] = {
        {"a mixed top level; sub-folders are not entered",
         {"a.pdf.annotations.json", "b.clips.json", "b.mp4", ".clips.json", "sub/c.bookmarks.json", "sub/c.mp4"},
         2,
         {".corvane/annotations/a.pdf.json", ".corvane/clips/b.mp4.json", "b.mp4", ".clips.json",
          "sub/c.bookmarks.json", "sub/c.mp4"}},
        {"one video beside the bookmarks: the full-name form",
         {"talk.mp4", "talk.bookmarks.json"},
         1,
         {"talk.mp4", ".corvane/bookmarks/talk.mp4.json"}},
        {"extension in upper case", {"talk.MOV", "talk.clips.json"}, 1, {"talk.MOV", ".corvane/clips/talk.MOV.json"}},
        {"no video: left for the read", {"talk.bookmarks.json", "talk.txt"}, 0, {"talk.bookmarks.json", "talk.txt"}},
        {"two videos: owner unknown",
         {"talk.mp4", "talk.webm", "talk.clips.json"},
         0,
         {"talk.mp4", "talk.webm", "talk.clips.json"}},
        {"a folder named like a video is no video",
         {"talk.mp4/", "talk.bookmarks.json"},
         0,
         {"talk.bookmarks.json"}},
        {"a longer name is not the same video", {"talk.x.mp4", "talk.bookmarks.json"}, 0,
         {"talk.x.mp4", "talk.bookmarks.json"}},
        {"stem-named kinds keep the stem",
         {"talk.segments.json", "talk.chapters.json", "talk.mp4"},
         2,
         {".corvane/segments/talk.json", ".corvane/chapters/talk.json", "talk.mp4"}},
        {"repeated suffix removed entirely", {"a.pdf.annotations.json.annotations.json"}, 1,
         {".corvane/annotations/a.pdf.json"}},
        {"a folder with a legacy name is skipped", {"d.bookmarks.json/", "d.mp4"}, 0, {"d.mp4"}},
        {"other names untouched", {"notes.json", "x.bookmarks.jsonl"}, 0, {"notes.json", "x.bookmarks.jsonl"}},
    };
    for (const auto& c : cases) {
        TempDir root;
        for (const auto& f : c.files) {
            if (f.back() == '/')
                fs::create_directories(root / f);
            else
                write_file(root / f, f);
        }
        EXPECT_EQ(migrate_workspace_sidecars_blocking(root.path()), c.moved) << c.what;
        std::set<std::string> files;
        for (const auto& entry : tree_of(root.path()))
            if (entry.back() != '/') files.insert(entry);
        // Comparing whole sets catches stray leftovers and duplicates as well as missing files.
        EXPECT_EQ(files, c.after) << c.what;
    }
}

TEST(WorkspaceSweep, MovedContentIsWhatTheReadsAnswer) {
    TempDir root;
    write_file(root / "talk.mp4", "");
    write_file(root / "talk.bookmarks.json", "[{\"t\":3}]");
    // A name in decomposed form is found again through its composed form.
    write_file(root / "r\x65\xCC\x81sume\xCC\x81.pdf.annotations.json", "{\"version\":1}");
    // Both files must have moved, otherwise the reads below could be answered from the old places.
    ASSERT_EQ(migrate_workspace_sidecars_blocking(root.path()), 2u);

    Commands commands;
    EXPECT_EQ(*commands.call("read_video_bookmarks", {{"videoPath", (root / "talk.mp4").string()}}),
              json("[{\"t\":3}]"));
    // Here é is the two bytes C3 A9, while the file was written with e followed by CC 81, so a
    // byte-for-byte name comparison would miss it.
    EXPECT_EQ(*commands.call("read_pdf_annotations", {{"pdfPath", (root / "r\xC3\xA9sum\xC3\xA9.pdf").string()}}),
              json("{\"version\":1}"));
}

TEST(WorkspaceSweep, ExistingTargetWinsAndTheLegacyFileGoes) {
    TempDir root;
    write_file(root / "x.mp4", "");
    write_file(root / "x.bookmarks.json", "old");
    write_file(root / ".corvane/bookmarks/x.mp4.json", "current");
    write_file(root / "y.segments.json", "old");
    write_file(root / ".corvane/segments/y.json", "current");
    // The count stays 0 although both legacy files disappear: dropping a file whose target exists
    // is not a move.
    EXPECT_EQ(migrate_workspace_sidecars_blocking(root.path()), 0u);
    EXPECT_FALSE(fs::exists(root / "x.bookmarks.json"));
    EXPECT_FALSE(fs::exists(root / "y.segments.json"));
    EXPECT_EQ(read_file(root / ".corvane/bookmarks/x.mp4.json"), "current");
    EXPECT_EQ(read_file(root / ".corvane/segments/y.json"), "current");
}

TEST(WorkspaceSweep, LinksAndRootsThatAreNotFolders) {
    TempDir elsewhere;
    write_file(elsewhere / "data.json", "[1]");

    {   // A link to a file is taken; the link itself moves.
        TempDir root;
        fs::create_symlink(elsewhere / "data.json", root / "n.chapters.json");
        EXPECT_EQ(migrate_workspace_sidecars_blocking(root.path()), 1u);
        // Had the sweep copied the content instead of renaming the entry, a regular file would be
        // here.
        EXPECT_TRUE(fs::is_symlink(root / ".corvane/chapters/n.json"));
        EXPECT_EQ(read_file(elsewhere / "data.json"), "[1]");
    }
    {   // A hidden folder linked out of the workspace receives nothing.
        TempDir root;
        TempDir outside;
        fs::create_directory_symlink(outside.path(), root / ".corvane");
        write_file(root / "a.pdf.annotations.json", "{}");
        // Following the link would carry the user's file out of the workspace, so the sweep leaves
        // it where it is and reports 0.
        EXPECT_EQ(migrate_workspace_sidecars_blocking(root.path()), 0u);
        EXPECT_TRUE(fs::exists(root / "a.pdf.annotations.json"));
        EXPECT_TRUE(tree_of(outside.path()).empty());
    }
    TempDir root;
    write_file(root / "plain.txt", "");
    // A root that is a file, or does not exist, yields 0 and not an exception.
    EXPECT_EQ(migrate_workspace_sidecars_blocking(root / "plain.txt"), 0u);
    EXPECT_EQ(migrate_workspace_sidecars_blocking(root / "missing"), 0u);
}

TEST(WorkspaceSweep, CommandAnswersTheCount) {
    Commands commands;
    TempDir root;
    write_file(root / "a.pdf.annotations.json", "{}");
    write_file(root / "b.segments.json", "[]");
    auto result = commands.call("migrate_workspace_sidecars", {{"workspaceRoot", root.path().string()}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, json(2));
    // The key is checked before any sweep starts, and the error names both command and key.
    auto missing = commands.call("migrate_workspace_sidecars", json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "command migrate_workspace_sidecars missing required key workspaceRoot");
}

}  // namespace
}  // namespace corvane::sidecars
