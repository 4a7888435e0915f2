/*
 * Checks the saving of captured video frames, the search for the downloads folder, and the backup
 * copies of documents. Saving goes through a chain of places: the suggested path, then a captures
 * folder beside the video, then the downloads folder, and the answer is the path that worked. The
 * tests break links of that chain by putting a regular file where a folder would be needed, and by
 * changing HOME and PATH for the downloads step. Commands are called by name with JSON arguments,
 * so argument errors are covered along with the file work.
 */
#include "features/sidecars/frames.h"

#include "core/process.h"
#include "tests/features/sidecars/test_support.h"

#include <gtest/gtest.h>

namespace corvane::sidecars {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A tiny but real PNG signature plus bytes that are not valid UTF-8, to prove byte-exact writes.
const std::vector<int> kFrameBytes = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0xFF, 0xFE, 0x80};

// The cast turns values above 127 into the matching char whether char is signed or not, so the
// comparison with the file is byte for byte.
std::string frame_bytes() {
    std::string out;
    for (int b : kFrameBytes) out.push_back(static_cast<char>(b));
    return out;
}

// An isolated home folder; `xdg-user-dir` then reads only what the test puts there.
struct FrameHome {
    TempHome home;
    ScopedEnv env;
    // With XDG_CONFIG_HOME unset, xdg-user-dir looks in $HOME/.config, so a setting on the machine
    // running the test cannot redirect the downloads folder.
    FrameHome() {
        env.set("USERPROFILE", std::nullopt);
        env.set("XDG_CONFIG_HOME", std::nullopt);
    }
};

TEST(SaveVideoFrame, TriesEachPlaceInTurn) {
    FrameHome fixture;
    TempDir dir;
    // A path that runs through a regular file fails for every user, root included, which removing
    // permissions would not achieve.
    write_file(dir / "blocker", "a file, so nothing can be created under it");
    const std::string video = (dir / "talk.mp4").string();
    const fs::path captures = dir / ".corvane/cache/captures";
    const fs::path downloads = fixture.home / "Downloads";

    struct Case {
        const char* what;
        std::string video, suggested;
        fs::path expected;
    };
    // The rows share one folder tree and run in order, and the tree check at the end counts on the
    // files of all of them. A suggestion ending in "/" has no file name, so the name becomes
    // capture.png. For "v.mp4" there is no folder to put captures in, so that step is passed over
    // and the frame lands in the downloads folder.
    const Case cases[] = {
        {"the suggested path", video, (dir / "talk_frame_00-01-02.png").string(), dir / "talk_frame_00-01-02.png"},
        {"suggested folder cannot be made: the video's captures folder", video,
         (dir / "blocker/talk_frame_00-00-09.png").string(), captures / "talk_frame_00-00-09.png"},
        {"no file name in the suggestion", video, (dir / "blocker/sub/").string(), captures / "capture.png"},
        {"video folder unusable too: the downloads folder", (dir / "blocker/v.mp4").string(),
         (dir / "blocker/v_frame_00-00-01.png").string(), downloads / "v_frame_00-00-01.png"},
        {"video without a folder", "v.mp4", (dir / "blocker/f.png").string(), downloads / "f.png"},
    };
    Commands commands;
    json data = kFrameBytes;
    for (const auto& c : cases) {
        auto result = commands.call("save_video_frame",
                                    {{"videoPath", c.video}, {"suggestedPath", c.suggested}, {"data", data}});
        ASSERT_TRUE(result) << c.what << ": " << result.error();
        EXPECT_EQ(*result, json(c.expected.string())) << c.what;
        EXPECT_EQ(read_file(c.expected), frame_bytes()) << c.what;
    }
    // Only the frames, no temporary files, anywhere.
    EXPECT_EQ(tree_of(dir.path()),
              (std::set<std::string>{"blocker", "talk_frame_00-01-02.png", ".corvane/", ".corvane/cache/",
                                     ".corvane/cache/captures/", ".corvane/cache/captures/talk_frame_00-00-09.png",
                                     ".corvane/cache/captures/capture.png"}));
}

TEST(SaveVideoFrame, ReplacesAnExistingFile) {
    FrameHome fixture;
    TempDir dir;
    // The old text is longer than the three new bytes, so a write that did not cut the file down
    // would leave a visible tail.
    write_file(dir / "f.png", "an older, longer frame file");
    Commands commands;
    auto result = commands.call("save_video_frame", {{"videoPath", (dir / "v.mp4").string()},
                                                     {"suggestedPath", (dir / "f.png").string()},
                                                     {"data", json::array({1, 2, 3})}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(dir / "f.png"), std::string("\x01\x02\x03"));
}

TEST(SaveVideoFrame, FailsNamingTheSuggestedPath) {
    FrameHome fixture;
    // Without HOME there is no downloads folder, which closes the last place in the chain.
    fixture.env.set("HOME", std::nullopt);
    TempDir dir;
    write_file(dir / "blocker", "");
    const std::string suggested = (dir / "blocker/f.png").string();
    Commands commands;

    struct Case {
        json args;
        std::string error;
    };
    // The first row has valid arguments and fails at saving, after the blocker has ruled out both
    // folders beside the video. The others fail on their arguments: 256 is one above the largest
    // byte value, 255, and a data URL is a string where a list of numbers is expected.
    const Case cases[] = {
        {{{"videoPath", (dir / "blocker/v.mp4").string()}, {"suggestedPath", suggested}, {"data", json::array()}},
         "could not save frame to any of: " + suggested + ", cache dir, ~/Downloads"},
        {{{"videoPath", "v.mp4"}, {"suggestedPath", suggested}, {"data", json::array({256})}},
         "invalid args `data` for command `save_video_frame`: invalid value: integer `256`, expected u8"},
        {{{"videoPath", "v.mp4"}, {"suggestedPath", suggested}, {"data", "data:image/png;base64,iVBORw0KGgo="}},
         "invalid args `data` for command `save_video_frame`: invalid type: string "
         "\"data:image/png;base64,iVBORw0KGgo=\", expected a sequence"},
        {{{"videoPath", "v.mp4"}, {"data", json::array()}},
         "command save_video_frame missing required key suggestedPath"},
    };
    for (const auto& c : cases) {
        auto result = commands.call("save_video_frame", c.args);
        ASSERT_FALSE(result) << c.args.dump();
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(DownloadsFolder, AsksTheUserDirectoriesThenFallsBack) {
    FrameHome fixture;
    const fs::path home = fixture.home.path();
    // Not configured: xdg-user-dir answers the home folder itself, which is no downloads folder.
    EXPECT_EQ(downloads_dir(), home / "Downloads");

    // xdg-user-dir expands $HOME inside this file itself, so the answer is a full path under the
    // temporary home.
    write_file(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    EXPECT_EQ(downloads_dir(), home / "Fetched");

    // Without the program the plain default holds.
    TempDir empty_path;
    // The configuration still says Fetched, so getting Downloads here proves that the file is read
    // through the program and not directly.
    fixture.env.set("PATH", empty_path.path().string());
    EXPECT_EQ(downloads_dir(), home / "Downloads");

    fixture.env.set("HOME", std::nullopt);
    EXPECT_EQ(downloads_dir(), std::nullopt);
}

TEST(BackupFileCopy, CopiesIntoNewFoldersAndReportsFailures) {
    TempDir dir;
    write_file(dir / "doc.md", "version 1");
    write_file(dir / "blocker", "");
    Commands commands;

    // None of the folders below dir exist yet; the command has to create the whole chain before it
    // copies.
    const fs::path dest = dir / "backup/ab12cd34/doc.md.2024-05-01T12-00-00-000Z.predisk";
    auto result = commands.call("backup_file_copy", {{"src", (dir / "doc.md").string()}, {"dest", dest.string()}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, json(nullptr));
    EXPECT_EQ(read_file(dest), "version 1");

    write_file(dir / "doc.md", "v2");
    ASSERT_TRUE(commands.call("backup_file_copy", {{"src", (dir / "doc.md").string()}, {"dest", dest.string()}}));
    EXPECT_EQ(read_file(dest), "v2") << "an existing copy is replaced";

    struct Case {
        std::string src, dest, error;
    };
    // The prefix tells which step failed. In the first row the folder can be made and the copy
    // then finds no source; in the second the source exists but the folder cannot be made.
    const Case cases[] = {
        {(dir / "gone.md").string(), (dir / "out/gone.md").string(), "copy: No such file or directory"},
        {(dir / "doc.md").string(), (dir / "blocker/sub/doc.md").string(), "mkdir: Not a directory"},
    };
    for (const auto& c : cases) {
        auto failed = commands.call("backup_file_copy", {{"src", c.src}, {"dest", c.dest}});
        ASSERT_FALSE(failed) << c.dest;
        EXPECT_EQ(failed.error(), c.error);
    }
}

TEST(BackupFileCopy, NamesTheCopyAfterFolderDigestAndTime) {
    FrameHome fixture;
    // The digest is checked against the real sha256sum of the folder path's text.
    ProcessOptions sha;
    sha.argv = {"sha256sum"};
    // The text has no trailing slash and no newline, as either one would change the digest.
    sha.stdin_data = "/w/my docs";
    sha.timeout = 10s;
    auto digest = run_process(sha);
    ASSERT_TRUE(digest && digest->success());
    // Eight hex digits stand for the first four bytes of the digest.
    const std::string hex = digest->out.substr(0, 8);

    using namespace std::chrono;
    const system_clock::time_point at = sys_days{2024y / May / 1} + 12h + 34min + 56s + 789ms;
    auto path = backup_copy_path("/w/my docs/notes.v2.md", at);
    ASSERT_TRUE(path);
    // The file name is kept whole, its own dots included, and the time is appended with dashes in
    // place of colons and of the point before the milliseconds. The digest covers the folder
    // alone, so copies of files from one folder land together.
    EXPECT_EQ(*path, fixture.home / ".corvane-backup" / hex / "notes.v2.md.2024-05-01T12-34-56-789Z.predisk");

    fixture.env.set("HOME", std::nullopt);
    EXPECT_EQ(backup_copy_path("/w/a.md", at), std::nullopt);
}

}  // namespace
}  // namespace corvane::sidecars
