/*
 * Checks how audio and images are brought into a workspace and how a memo is moved between
 * workspaces. Sources are made in temporary folders and given a fixed modification time, which the
 * import turns into the stamp at the front of the new name; the Berlin zone must be in force for
 * those names to match. The audio tests run the real ffmpeg, while scans and moves need only
 * files. Throughout, a name already taken has to lead to a numbered one and never to an overwrite.
 */
#include "features/recordings/import_move.h"

#include "core/process.h"
#include "tests/features/recordings/fixture.h"
#include "tests/support/requires.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <mutex>

namespace corvane::recordings {
namespace {

namespace fs = std::filesystem;
using namespace testing_fixture;

// Sorted because a directory iterator gives no fixed order. A folder that cannot be opened gives
// an empty list, so an empty answer does not tell a missing folder from an empty one.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Sets access and modification time alike. The tests pass 1740816900, which is 08:15 UTC on
// 2025-03-01 and so 09-15 in Berlin's winter time. A failed assertion here leaves only this
// helper, not the calling test.
void set_mtime(const fs::path& path, time_t when) {
    struct utimbuf times {when, when};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// The value is in microseconds: 1000000 is one second, and one of four seconds is 0.25. Eight of
// four is held at 1.0 and a negative time at 0.0. With no duration a readable time gives -1.0,
// meaning progress of unknown extent, while a line without a usable out_time_us gives no value and
// so no event.
TEST(RecordingImport, ProgressLines) {
    struct Case {
        std::string_view line;
        double duration;
        std::optional<double> frac;
    };
    const Case cases[] = {
        {"out_time_us=1000000", 4.0, 0.25},
        {"out_time_us= 8000000 ", 4.0, 1.0},
        {"out_time_us=-5", 4.0, 0.0},
        {"out_time_us=1000000", 0.0, -1.0},
        {"out_time_us=N/A", 4.0, std::nullopt},
        {"out_time_us=", 4.0, std::nullopt},
        {"out_time_ms=1000", 4.0, std::nullopt},
        {"progress=end", 4.0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(progress_fraction(c.line, c.duration), c.frac) << c.line;
}

// Gives the audio tests a workspace, a separate source folder and the Berlin zone. The zone is the
// first member, so it is set before the folders are made and restored after they are removed.
class RealImport : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_NEEDS("ffmpeg");
        CORVANE_NEEDS("ffprobe");
    }
    // A few seconds of tone as `name`.
    fs::path tone(const std::string& name, const std::string& format = "wav") {
        // The format is passed to ffmpeg outright, so what is written does not depend on the
        // extension of `name`.
        const fs::path path = src_ / name;
        ProcessOptions make;
        make.argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=300:duration=3",
                     "-f", format, path.string()};
        make.timeout = std::chrono::seconds(60);
        auto made = run_process(make);
        // An EXPECT, since an ASSERT returns without a value and cannot stand in a function that
        // returns a path.
        EXPECT_TRUE(made && made->success()) << (made ? made->err : made.error());
        return path;
    }
    BerlinTime tz_;
    corvane::testing::TempDir ws_{"rec-import-ws"};
    corvane::testing::TempDir src_{"rec-import-src"};
};

TEST_F(RealImport, TranscodesIntoTheMemoFolderWithProgress) {
    const auto source = tone("Weekly: sync.WAV");
    set_mtime(source, 1740816900);
    std::mutex mutex;
    std::vector<double> fracs;
    auto progress = [&](double f) {
        // The lock keeps the list whole should the import report from another thread than the
        // test's.
        std::lock_guard lock(mutex);
        fracs.push_back(f);
    };
    auto first = recordings_import_sync(ws_.path().string(), source.string(), progress);
    ASSERT_TRUE(first) << first.error();
    // The colon is dropped, the space and letter case are kept, and the source's .WAV gives way to
    // .m4a.
    EXPECT_EQ(*first, (ws_ / ".corvane-voice/2025-03-01_09-15_Weekly sync.m4a").string());
    ASSERT_FALSE(fracs.empty());
    EXPECT_EQ(fracs.back(), 1.0);
    // Values must stay within 0 to 1 and never fall. That also rules out the -1.0 of an unknown
    // duration, so the source's length must have been found.
    for (size_t i = 0; i < fracs.size(); ++i) {
        EXPECT_GE(fracs[i], 0.0);
        EXPECT_LE(fracs[i], 1.0);
        if (i > 0) {
            EXPECT_GE(fracs[i], fracs[i - 1]);
        }
    }
    // The memo is AAC, mono, 44.1 kHz.
    ProcessOptions probe;
    probe.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,channels,sample_rate", "-of",
                  "default=nw=1", *first};
    auto probed = run_process(probe);
    ASSERT_TRUE(probed);
    EXPECT_NE(probed->out.find("codec_name=aac"), std::string::npos) << probed->out;
    EXPECT_NE(probed->out.find("channels=1"), std::string::npos) << probed->out;
    EXPECT_NE(probed->out.find("sample_rate=44100"), std::string::npos) << probed->out;

    // The same source with the same time asks for the same name, so the second memo takes _2. A
    // null progress callback is accepted.
    auto second = recordings_import_sync(ws_.path().string(), source.string(), nullptr);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(fs::path(*second).filename(), "2025-03-01_09-15_Weekly sync_2.m4a");

    // No character of this stem may be used in a name, so the fixed word "import" stands in for
    // it.
    const auto unnamed = tone("???.wav");
    set_mtime(unnamed, 1740816900);
    auto third = recordings_import_sync(ws_.path().string(), unnamed.string(), nullptr);
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(fs::path(*third).filename(), "2025-03-01_09-15_import.m4a");
}

// With the duration unknown an import must still succeed: progress is -1.0 while ffmpeg runs and
// 1.0 once at the end.
TEST_F(RealImport, WithoutADurationEveryEventIsIndeterminateUntilTheEnd) {
    // An ffprobe that answers nothing stands first on the search path; ffmpeg is the real one.
    corvane::testing::TempDir bin("rec-fake-probe");
    put(bin / "ffprobe", "#!/bin/sh\nexit 1\n");
    fs::permissions(bin / "ffprobe", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    corvane::testing::ScopedEnv env("PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    const auto source = tone("long.wav");
    std::mutex mutex;
    std::vector<double> fracs;
    auto done = recordings_import_sync(ws_.path().string(), source.string(), [&](double f) {
        std::lock_guard lock(mutex);
        fracs.push_back(f);
    });
    ASSERT_TRUE(done) << done.error();
    // At least two events, so that one or more indeterminate ones come before the final 1.0 and
    // the loop below has something to check.
    ASSERT_GE(fracs.size(), 2u);
    EXPECT_EQ(fracs.back(), 1.0);
    for (size_t i = 0; i + 1 < fracs.size(); ++i) EXPECT_EQ(fracs[i], -1.0) << i;
}

// The source is judged before ffmpeg runs: it must exist, be a file rather than a folder, and have
// a supported extension. Content is not judged then, so broken.mp3 gets as far as the transcode
// and fails there.
TEST_F(RealImport, Failures) {
    put(src_ / "notes.txt", "text");
    put(src_ / "broken.mp3", "not audio at all");
    const std::pair<fs::path, std::string_view> cases[] = {
        {src_ / "missing.mp3", "Source file not found"},
        {src_.path(), "Source file not found"},
        {src_ / "notes.txt", "Not a supported audio file (.txt)"},
    };
    for (const auto& [source, error] : cases) {
        auto answer = recordings_import_sync(ws_.path().string(), source.string(), nullptr);
        ASSERT_FALSE(answer) << source;
        EXPECT_EQ(answer.error(), error);
    }
    auto broken = recordings_import_sync(ws_.path().string(), (src_ / "broken.mp3").string(), nullptr);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().rfind("Transcode failed: ", 0), 0u) << broken.error();
    // Something must follow the prefix, so that the user is told why the transcode failed.
    EXPECT_GT(broken.error().size(), std::string_view("Transcode failed: ").size());
    EXPECT_EQ(names_in(ws_ / ".corvane-voice"), std::vector<std::string>{});  // no partial memo

    corvane::testing::TempDir empty_bin("rec-bin");
    corvane::testing::ScopedEnv path("PATH", empty_bin.path().string());
    // This source exists and has a supported extension, so the missing ffmpeg is what stops the
    // import.
    const auto source = src_ / "a.mp3";
    put(source, "x");
    auto no_ffmpeg = recordings_import_sync(ws_.path().string(), source.string(), nullptr);
    ASSERT_FALSE(no_ffmpeg);
    EXPECT_EQ(no_ffmpeg.error(), "ffmpeg not found — install it from Settings → Tools");
}

TEST_F(RealImport, ALinkHoldsItsNameAndIsNeverWrittenThrough) {
    // A memo folder that came with a checkout may hold a link under the name an import would
    // choose; ffmpeg's "-y" must not write through it.
    const auto source = tone("standup.wav");
    set_mtime(source, 1740816900);
    corvane::testing::TempDir elsewhere("rec-import-elsewhere");
    const auto voice = ws_ / ".corvane-voice";
    fs::create_directories(voice);
    // fs::exists follows links and answers false for a dangling one, so a test for a free name
    // made that way would take this name and ffmpeg would create the victim file.
    fs::create_symlink(elsewhere / "victim.m4a", voice / "2025-03-01_09-15_standup.m4a");  // dangling
    put(elsewhere / "kept.m4a", "precious");
    fs::create_symlink(elsewhere / "kept.m4a", voice / "2025-03-01_09-15_standup_2.m4a");
    auto imported = recordings_import_sync(ws_.path().string(), source.string(), nullptr);
    ASSERT_TRUE(imported) << imported.error();
    // The plain name is held by the dangling link and _2 by the live one, so the first free name
    // is _3.
    EXPECT_EQ(*imported, (voice / "2025-03-01_09-15_standup_3.m4a").string());
    EXPECT_FALSE(fs::exists(elsewhere / "victim.m4a"));
    EXPECT_EQ(*read_file_bytes(elsewhere / "kept.m4a"), "precious");
    // is_symlink looks at the link itself, so this shows it was left in place and not replaced.
    EXPECT_TRUE(fs::is_symlink(voice / "2025-03-01_09-15_standup.m4a"));
}

// Scans are copied, not transcoded, but follow the same rule: the dangling link counts as a taken
// name. Their numbering begins at _1, where memos begin at _2.
TEST(ScanImport, ALinkHoldsItsName) {
    BerlinTime tz;
    corvane::testing::TempDir ws("rec-scan-link-ws");
    corvane::testing::TempDir src("rec-scan-link-src");
    put(src / "page.png", "png bytes");
    set_mtime(src / "page.png", 1740816900);
    fs::create_directories(ws / ".corvane-vision");
    fs::create_symlink(src / "victim.png", ws / ".corvane-vision/2025-03-01_09-15_page.png");
    auto copied = scan_import_sync(ws.path().string(), (src / "page.png").string());
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(fs::path(*copied).filename(), "2025-03-01_09-15_page_1.png");
    EXPECT_EQ(*read_file_bytes(*copied), "png bytes");
    EXPECT_FALSE(fs::exists(src / "victim.png"));
}

// The stem keeps its letter case while the extension is lowered, so "Page One.HEIC" ends in "Page
// One.heic". A stem with nothing usable becomes "scan", and a .bmp is refused.
TEST(ScanImport, CopiesImagesUnderStampedNames) {
    BerlinTime tz;
    corvane::testing::TempDir ws("rec-scan-ws");
    corvane::testing::TempDir src("rec-scan-src");
    put(src / "Page One.HEIC", "image bytes");
    set_mtime(src / "Page One.HEIC", 1740816900);
    put(src / "???.png", "png");
    set_mtime(src / "???.png", 1740816900);
    put(src / "x.bmp", "bmp");

    auto first = scan_import_sync(ws.path().string(), (src / "Page One.HEIC").string());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (ws / ".corvane-vision/2025-03-01_09-15_Page One.heic").string());
    EXPECT_EQ(*read_file_bytes(*first), "image bytes");
    auto second = scan_import_sync(ws.path().string(), (src / "Page One.HEIC").string());
    ASSERT_TRUE(second);
    EXPECT_EQ(fs::path(*second).filename(), "2025-03-01_09-15_Page One_1.heic");
    auto unnamed = scan_import_sync(ws.path().string(), (src / "???.png").string());
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(fs::path(*unnamed).filename(), "2025-03-01_09-15_scan.png");
    auto bmp = scan_import_sync(ws.path().string(), (src / "x.bmp").string());
    ASSERT_FALSE(bmp);
    EXPECT_EQ(bmp.error(), "Not a supported image file (.bmp)");
}

TEST(RecordingMove, MovesTheMemoWithItsOwnFilesOnly) {
    corvane::testing::TempDir from("rec-move-a");
    corvane::testing::TempDir to("rec-move-b");
    const auto voice = from / "doc/.corvane-voice";
    const std::vector<std::string> suffixes = {".m4a", ".m4a.transcript.json", ".marks.json", ".minutes.md",
                                               ".summary.md", ".digest.json"};
    // Each file holds its own suffix as text, so a file that ends up under the wrong name can be
    // told by its content.
    for (const auto& s : suffixes) put(voice / ("X" + s), "from " + s);
    memo(voice / "X_standup.m4a");  // another memo whose name begins with this one's stem
    put(to / ".corvane-voice/X.m4a", "already there");

    // X.m4a is taken at the destination, so the whole set moves to the stem X_2. The sidecars must
    // take the new stem along with the memo, or they would no longer belong to it.
    auto moved = recording_move_blocking((voice / "X.m4a").string(), to.path().string());
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, (to / ".corvane-voice/X_2.m4a").string());
    EXPECT_EQ(names_in(to / ".corvane-voice"),
              (std::vector<std::string>{"X.m4a", "X_2.digest.json", "X_2.m4a", "X_2.m4a.transcript.json",
                                        "X_2.marks.json", "X_2.minutes.md", "X_2.summary.md"}));
    EXPECT_EQ(*read_file_bytes(to / ".corvane-voice/X_2.minutes.md"), "from .minutes.md");
    EXPECT_EQ(*read_file_bytes(to / ".corvane-voice/X.m4a"), "already there");
    // X_standup shares only the first letters. Picking sidecars by a bare prefix would have
    // carried it off too.
    EXPECT_EQ(names_in(voice), std::vector<std::string>{"X_standup.m4a"});
}

TEST(RecordingMove, SameFolderSubfoldersAndRefusals) {
    corvane::testing::TempDir ws("rec-move-same");
    memo(ws / ".corvane-voice/a.m4a");
    const std::string given = (ws / ".corvane-voice/a.m4a").string();
    // The memo is already in the target's memo folder, and the trailing slash must not hide that.
    // The path comes back unchanged, with no rename to a_2.m4a.
    auto same = recording_move_blocking(given, ws.path().string() + "/");
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, given);
    EXPECT_TRUE(fs::exists(given));

    // A memo deeper inside a .corvane-voice folder may be moved as well. It lands directly in the
    // target's memo folder, without the "inner" level.
    memo(ws / "doc/.corvane-voice/inner/b.m4a");
    auto inner = recording_move_blocking((ws / "doc/.corvane-voice/inner/b.m4a").string(), ws.path().string());
    ASSERT_TRUE(inner) << inner.error();
    EXPECT_EQ(*inner, (ws / ".corvane-voice/b.m4a").string());

    // The extension is matched with its letter case, so .M4A is refused though the file exists.
    // The second path has no .corvane-voice folder and is refused for that, although no such file
    // exists either.
    memo(ws / ".corvane-voice/c.M4A");
    for (const auto& refused : {(ws / ".corvane-voice/c.M4A").string(), (ws / "elsewhere/c.m4a").string()}) {
        auto answer = recording_move_blocking(refused, ws.path().string());
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "recording_move: path must be a .m4a inside a .corvane-voice/ folder");
    }
    // A different workspace is needed here, since a move within the same folder is answered before
    // it matters whether the memo exists.
    corvane::testing::TempDir other("rec-move-other");
    auto gone = recording_move_blocking((ws / ".corvane-voice/missing.m4a").string(), other.path().string());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "recording_move: nothing moved");
}

}  // namespace
}  // namespace corvane::recordings
