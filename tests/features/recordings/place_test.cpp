/*
 * Checks how a recording's transcript becomes a Markdown file beside a document. `place_beside`
 * takes the audio path and the document path, looks for text in the files next to the audio that
 * share its stem, and writes under the first free name in the document's folder. The tests build
 * small trees in temporary folders and follow the choice of text, the choice of name and the
 * refusals.
 */
#include "features/recordings/place.h"

#include "tests/features/recordings/fixture.h"

#include <gtest/gtest.h>

namespace corvane::recordings {
namespace {

namespace fs = std::filesystem;
using namespace testing_fixture;

// A line is dropped as a cue number when it reads as an unsigned 32-bit value, with or without a
// plus sign: 4294967295 goes, 4294967296 stays as text. Timing lines and blank lines go too, and
// what is left is trimmed.
TEST(TranscriptPlacement, SubtitlesBecomeTextLines) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"1\r\n00:00:00,000 --> 00:00:01,000\r\nHello\r\n\r\n2\r\n00:00:01,000 --> 00:00:02,000\r\nWorld\r\n",
         "Hello\nWorld\n"},
        {"12345678901\n+7\n+\n-\n  spaced  \n4294967295\n4294967296\n", "12345678901\n+\n-\nspaced\n4294967296\n"},
        {"1\n00:00 --> 00:01\n\n", ""},
    };
    for (const auto& [srt, text] : cases) EXPECT_EQ(srt_text(srt), text) << srt;
}

TEST(TranscriptPlacement, WritesBesideTheDocumentUnderFreeNames) {
    corvane::testing::TempDir ws("rec-place");
    put(ws / "notes.md", "doc");
    const auto voice = ws / ".corvane-voice";
    const auto rec = voice / "2025-03-02_14-05_notes.m4a";
    put(voice / "2025-03-02_14-05_notes.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n2\n00:00:01,000 --> 00:00:02,000\nWorld\n");
    put(voice / "2025-03-02_14-05_notes.minutes.md", "  \n\t");  // blank minutes: the subtitles are used

    auto placed = place_beside(rec.string(), (ws / "notes.md").string());
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(placed->name, "notes.전사.2025-03-02_14-05_notes.md");
    EXPECT_EQ(placed->path, (ws / placed->name).string());
    EXPECT_EQ(*read_file_bytes(placed->path),
              "# notes — 전사\n\n- 문서: notes.md\n- 녹음: .corvane-voice/2025-03-02_14-05_notes.m4a\n\n---\n\nHello\nWorld\n");

    // With real text in the minutes they win over the subtitles, which are still there. The first
    // result keeps its name, so this one is numbered from (2).
    put(voice / "2025-03-02_14-05_notes.minutes.md", "# Minutes\n\nsaid things");
    auto second = place_beside(rec.string(), (ws / "notes.md").string());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->name, "notes.전사.2025-03-02_14-05_notes (2).md");
    EXPECT_NE(read_file_bytes(second->path)->find("---\n\n# Minutes\n\nsaid things"), std::string::npos);
    // A dangling link holds its name: nothing is written through it.
    fs::create_symlink(ws / "target-elsewhere", ws / "notes.전사.2025-03-02_14-05_notes (3).md");
    auto third = place_beside(rec.string(), (ws / "notes.md").string());
    ASSERT_TRUE(third);
    EXPECT_EQ(third->name, "notes.전사.2025-03-02_14-05_notes (4).md");
    EXPECT_FALSE(fs::exists(ws / "target-elsewhere"));
    // No partly written file may stay behind under a temporary name.
    for (const auto& entry : fs::directory_iterator(ws.path()))
        EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
}

TEST(TranscriptPlacement, OverflowAndItsLimit) {
    corvane::testing::TempDir ws("rec-overflow");
    put(ws / "d.md");
    put(ws / "r.minutes.md", "body");
    put(ws / "d.전사.r.md");
    // Together with the plain name this takes every numbered name up to 999, so only the overflow
    // name is left.
    for (int n = 2; n <= 999; ++n) put(ws / fmt::format("d.전사.r ({}).md", n), "keep");
    auto placed = place_beside((ws / "r.m4a").string(), (ws / "d.md").string());
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(placed->name, "d.전사.r.overflow.md");
    // The overflow name is never replaced.
    auto refused = place_beside((ws / "r.m4a").string(), (ws / "d.md").string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("write failed: ", 0), 0u);
    EXPECT_NE(read_file_bytes(ws / "d.전사.r.overflow.md")->find("body"), std::string::npos);
}

TEST(TranscriptPlacement, Refusals) {
    corvane::testing::TempDir ws("rec-place-err");
    put(ws / "d.md");
    fs::create_directories(ws / "folder");
    // A number and a timing line but no words: the subtitles come out empty, which counts as not
    // transcribed.
    put(ws / "cues.srt", "1\n00:00 --> 00:01\n");
    struct Case {
        std::string audio, doc, error;
    };
    // The first two rows have no transcript either, yet they report the document, so the document
    // is checked before the text is looked for.
    const Case cases[] = {
        {(ws / "r.m4a").string(), (ws / "folder").string(), "the document to place beside is not a file"},
        {(ws / "r.m4a").string(), (ws / "missing.md").string(), "the document to place beside is not a file"},
        {(ws / "r.m4a").string(), (ws / "d.md").string(), "this recording has not been transcribed yet"},
        {(ws / "cues.m4a").string(), (ws / "d.md").string(), "this recording has not been transcribed yet"},
        {"r.m4a", (ws / "d.md").string(), "recording has no folder"},
    };
    for (const auto& c : cases) {
        auto placed = place_beside(c.audio, c.doc);
        ASSERT_FALSE(placed) << c.audio;
        EXPECT_EQ(placed.error(), c.error) << c.audio;
    }
    // The three entries are `d.md`, `folder` and `cues.srt`.
    EXPECT_EQ(std::distance(fs::directory_iterator(ws.path()), fs::directory_iterator()), 3);  // nothing written
}

}  // namespace
}  // namespace corvane::recordings
