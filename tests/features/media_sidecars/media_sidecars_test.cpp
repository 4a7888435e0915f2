/*
 * Runs the sidecar, timestamp, subtitle and transcript functions against real files in a temporary
 * folder and compares what they return with what they leave on disk. The fixture supplies a folder
 * holding one dummy media file, and the functions derive the sidecar path from that file's name.
 * Markers, chapters and segments each live in their own JSON array, which is read, extended and
 * written back whole, so the tests look at order, total, file mode and stray files after a write.
 * The timestamp cases need no files, and the subtitle cases rely on the same parsing and rounding
 * rules.
 */
#include "features/media_sidecars/media_sidecars.h"
#include "core/text.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

namespace corvane::media_sidecars {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits. If
// stat fails, the zeroed struct makes this return 0, which no test expects.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Directory iteration has no defined order, so the names are sorted before they are returned.
// Comparing the complete list lets a test notice a temporary file that a write left behind.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Members are initialised in declaration order and each needs the one above it: dir resolves the
// folder that temp created, and video is built from dir. Resolving symlinks first keeps the path
// comparisons valid even where the system's temporary folder is itself a link.
class MediaSidecars : public ::testing::Test {
protected:
    TempDir temp{"corvane-media"};
    fs::path dir = fs::canonical(temp.path());
    fs::path video = dir / "clip.mp4";
    // The calls that add markers, chapters and segments succeed on this plain text, so the file
    // has to exist but needs no real media content.
    void SetUp() override { write_file(video, "not really a video"); }
};

TEST_F(MediaSidecars, SidecarsAreKeyedByTheNfcStemInADotFolderPerKind) {
    EXPECT_EQ(sidecar_for(video, "segments.json"), dir / ".corvane/segments/clip.json");
    EXPECT_EQ(sidecar_for(dir / "clip.mov", "chapters.json"), dir / ".corvane/chapters/clip.json");
    // Only the last extension is cut: archive.tar.gz becomes archive.tar, and .json is then
    // appended. Two media files that differ only in that extension therefore share a sidecar, as
    // clip.mp4 and clip.mov would.
    EXPECT_EQ(sidecar_for(dir / "archive.tar.gz", "bookmarks.json"), dir / ".corvane/bookmarks/archive.tar.json");
    // A leading dot does not start an extension, so the stem of .env is the whole name.
    EXPECT_EQ(sidecar_for(dir / ".env", "segments.json"), dir / ".corvane/segments/.env.json");
    // A bare file name has no parent path, and the current directory is written out as "." in the
    // result.
    EXPECT_EQ(sidecar_for("talk.m4a", "segments.json"), fs::path("./.corvane/segments/talk.json"));
    // "회의" written decomposed (as some file systems hand names back) maps to the composed name.
    const std::string decomposed = "\u1112\u116c\u110b\u1174";
    // The four code points compose pairwise into two syllables, U+D68C and U+C758. Without the
    // normalisation, the same recording could get two sidecars, depending on how its name was
    // spelled.
    EXPECT_EQ(sidecar_for(dir / (decomposed + ".m4a"), "segments.json"), dir / ".corvane/segments/\ud68c\uc758.json");
}

TEST_F(MediaSidecars, ALegacySidecarMovesOnFirstUseAndItsRecordsStay) {
    // The old location is beside the media file. The nested extra value is one that the marker
    // call has no argument for, so it shows whether foreign data survives the rewrite.
    write_file(dir / "clip.bookmarks.json", R"([{"t":30,"id":"old","extra":{"kept":true}}])");
    auto first = video_review_marker_add(video, 10, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(fs::exists(dir / "clip.bookmarks.json"));
    ASSERT_TRUE(video_review_marker_add(video, 20, "mid", "note", "todo"));
    auto stored = json::parse(read_file(dir / ".corvane/bookmarks/clip.json"));
    // One legacy record plus two new ones. They are sorted by t, so the legacy record at 30 ends
    // up last although it was in the file first.
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0]["t"], 10);
    EXPECT_EQ(stored[1]["t"], 20);
    EXPECT_EQ(stored[2], json::parse(R"({"t":30,"id":"old","extra":{"kept":true}})"));
    EXPECT_EQ(stored[1]["kind"], "todo");
    EXPECT_EQ(stored[1]["label"], "mid");
    // A marker added without a kind is stored as "review", while a missing label or note is stored
    // as an explicit null.
    EXPECT_EQ(stored[0]["kind"], "review");
    EXPECT_EQ(stored[0]["label"], nullptr);
    EXPECT_EQ(stored[0]["note"], nullptr);
    // The total is taken after the insertion and includes the migrated record: one old and one new
    // make 2.
    EXPECT_EQ((*first)["total"], 2);
    EXPECT_EQ((*first)["sidecar"], (dir / ".corvane/bookmarks/clip.json").string());
    EXPECT_EQ((*first)["entry"]["t"], 10);
    // Pretty JSON, two spaces, no final line feed.
    std::string text = read_file(dir / ".corvane/bookmarks/clip.json");
    // The six characters are the bracket, a line feed, two spaces, the brace and another line
    // feed.
    EXPECT_EQ(text.substr(0, 6), "[\n  {\n");
    EXPECT_NE(text.back(), '\n');
}

TEST_F(MediaSidecars, MarkersAndChaptersAreSortedStably) {
    write_file(dir / ".corvane/bookmarks/clip.json", R"([{"id":"no-t"},{"t":5,"id":"five"},{"t":"x","id":"text-t"}])");
    // The first call adds 5.0 and sorts the file to no-t, text-t, five, 5.0. Adding 0.0 puts it
    // after the two records that count as 0, and 2.0 then lands between it and five. An unstable
    // sort could swap five with 5.0.
    for (double t : {5.0, 0.0, 2.0}) ASSERT_TRUE(video_review_marker_add(video, t, std::to_string(t), std::nullopt, std::nullopt));
    auto stored = json::parse(read_file(dir / ".corvane/bookmarks/clip.json"));
    std::vector<std::string> order;
    // Records made by the call have a generated id starting with mk_, so they are recognised by
    // their label, and the prewritten ones by their id.
    for (const auto& record : stored) order.push_back(record["id"].get<std::string>().rfind("mk_", 0) == 0 ? record["label"].get<std::string>() : record["id"].get<std::string>());
    // Missing and non-numeric times count as 0; ties keep the order they were written in.
    EXPECT_EQ(order, (std::vector<std::string>{"no-t", "text-t", "0.000000", "2.000000", "five", "5.000000"}));

    // The start times arrive as 60, 0, 30 so that sorting is needed to pass the checks below.
    for (auto [start, end] : std::vector<std::pair<double, double>>{{60, 70}, {0, 10}, {30, 40}})
        ASSERT_TRUE(video_chapter_create(video, "   ", "s", start, end));
    auto chapters = json::parse(read_file(dir / ".corvane/chapters/clip.json"));
    ASSERT_EQ(chapters.size(), 3u);
    EXPECT_EQ(chapters[0]["start_sec"], 0);
    EXPECT_EQ(chapters[1]["start_sec"], 30);
    EXPECT_EQ(chapters[2]["start_sec"], 60);
    // A title of blanks is accepted and stored untrimmed; an empty title is refused, as the next
    // test shows.
    EXPECT_EQ(chapters[0]["title"], "   ");
    EXPECT_EQ(chapters[0]["file"], video.string());
    // The pattern has to match the whole id: the prefix, a hexadecimal part, an underscore and at
    // least four more hexadecimal digits.
    EXPECT_TRUE(std::regex_match(chapters[0]["id"].get<std::string>(), std::regex("chap_[0-9a-f]+_[0-9a-f]{4,}")));
}

TEST_F(MediaSidecars, ChecksComeBeforeAnyFileIsLookedAt) {
    struct Case {
        Result<json> result;
        std::string error;
    };
    const fs::path nowhere = dir / "missing.mp4";
    // The calls run while this array is built, all on a path that does not exist. An argument
    // error in place of "not found" therefore proves that the arguments are checked first. A
    // segment from 5 to 5 is refused, so the end must be strictly greater than the start, while a
    // marker at 0 passes its range check.
    Case cases[] = {
        {audio_segment_create(nowhere, std::nullopt, std::nullopt, 5, 5), "end_sec must be > start_sec"},
        {audio_segment_create(nowhere, std::nullopt, std::nullopt, 1, 2), "audio file not found: " + nowhere.string()},
        {video_chapter_create(nowhere, "t", std::nullopt, 6, 5), "end_sec must be > start_sec"},
        {video_chapter_create(nowhere, "", std::nullopt, 1, 5), "title must not be empty"},
        {video_chapter_create(nowhere, "t", std::nullopt, 1, 5), "video file not found: " + nowhere.string()},
        {video_review_marker_add(nowhere, -1, std::nullopt, std::nullopt, std::nullopt), "t_sec must be >= 0"},
        {video_review_marker_add(nowhere, 0, std::nullopt, std::nullopt, std::nullopt), "video file not found: " + nowhere.string()},
        {video_subtitle_align(nowhere, 1), "subtitle file not found: " + nowhere.string()},
        {audio_quote_extract(nowhere, "", 5), "query must not be empty"},
        {audio_quote_extract(nowhere, "q", 5), "no transcript at " + nowhere.string() + ".transcript.json"},
    };
    for (auto& c : cases) {
        ASSERT_FALSE(c.result) << c.error;
        EXPECT_EQ(c.result.error(), c.error);
    }
    // None of the refused calls may create even the sidecar folder.
    EXPECT_FALSE(fs::exists(dir / ".corvane"));
}

TEST_F(MediaSidecars, SegmentsAppendInCreationOrder) {
    auto first = audio_segment_create(video, std::nullopt, "why", 1.5, 3);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["entry"]["label"], nullptr);
    EXPECT_EQ((*first)["entry"]["reason"], "why");
    EXPECT_EQ((*first)["entry"]["start_sec"], 1.5);
    // The bound holds only for a time in milliseconds, as a count of seconds would be about a
    // thousand times smaller. It also needs a system clock set later than September 2020.
    EXPECT_GT((*first)["entry"]["ts"].get<std::int64_t>(), 1'600'000'000'000);
    EXPECT_TRUE(std::regex_match((*first)["entry"]["id"].get<std::string>(), std::regex("seg_[0-9a-f]+_[0-9a-f]{4,}")));
    auto second = audio_segment_create(video, "b", std::nullopt, 0, 1);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["total"], 2);
    auto stored = json::parse(read_file(dir / ".corvane/segments/clip.json"));
    // The second segment starts at 0, before the first one's 1.5, yet it stays second. Segments
    // keep their insertion order, unlike markers and chapters.
    EXPECT_EQ(stored[0], (*first)["entry"]);
    EXPECT_EQ(stored[1], (*second)["entry"]);
}

TEST_F(MediaSidecars, ADamagedSidecarIsLeftAsItIs) {
    const fs::path sidecar = dir / ".corvane/chapters/clip.json";
    // The three inputs fail in different ways: valid JSON that is no array, JSON cut off early,
    // and bytes that are not UTF-8. Treating one of them as an empty list would overwrite the
    // user's data with a single record.
    for (std::string damaged : {std::string("{\"not\":\"an array\"}"), std::string("[1,2"), std::string("\xff\xfe")}) {
        write_file(sidecar, damaged);
        auto refused = video_chapter_create(video, "t", std::nullopt, 0, 1);
        ASSERT_FALSE(refused) << damaged;
        EXPECT_NE(refused.error().find("it was left as it is"), std::string::npos) << refused.error();
        EXPECT_EQ(read_file(sidecar), damaged);
        EXPECT_EQ(names_in(sidecar.parent_path()), std::vector<std::string>{"clip.json"});
    }
}

TEST_F(MediaSidecars, WritesKeepTheModeAndRefuseAChangeSinceTheRead) {
    const fs::path sidecar = dir / ".corvane/segments/clip.json";
    // An absent expected time says that the read found no file. The folders do not exist yet
    // either, so the write has to create them.
    ASSERT_TRUE(write_json_array(sidecar, {json{{"a", 1}}}, std::nullopt));
    ::chmod(sidecar.c_str(), 0600);
    // Changing the mode leaves the modification time alone, so the value taken here still matches
    // the content written above.
    auto before = confine::modified_time(sidecar);
    ASSERT_TRUE(write_json_array(sidecar, {json{{"a", 2}}}, before));
    EXPECT_EQ(mode_of(sidecar), 0600u);
    EXPECT_EQ(json::parse(read_file(sidecar)), json::parse(R"([{"a":2}])"));

    // Another writer changed it after `before` was taken: refused, its content kept, no temporary file left.
    auto stale = confine::FileTime{before->sec - 5, before->nsec};
    EXPECT_EQ(write_json_array(sidecar, {json{{"a", 3}}}, stale).error(), "sidecar was modified between read and write; retry");
    EXPECT_EQ(json::parse(read_file(sidecar)), json::parse(R"([{"a":2}])"));
    EXPECT_EQ(names_in(sidecar.parent_path()), std::vector<std::string>{"clip.json"});
    // A file that appeared although the read saw none is refused the same way.
    EXPECT_EQ(write_json_array(sidecar, {json{{"a", 4}}}, std::nullopt).error(),
              "sidecar was modified between read and write; retry");

    // An empty list deletes the file, whatever the expected time.
    ASSERT_TRUE(write_json_array(sidecar, {}, stale));
    EXPECT_FALSE(fs::exists(sidecar));
    // A missing file reads as an empty list and not as an error, which fits an empty list being
    // stored as no file at all.
    EXPECT_EQ(read_json_array(sidecar), Result<std::vector<json>>(std::vector<json>{}));
}

TEST_F(MediaSidecars, ConcurrentWritersOfOneSidecarAllLand) {
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    // Eight threads with five markers each give 40 records, and w * 10 + i gives each one its own
    // time. If the cycles of reading and writing could overlap, a call would either report a
    // change since its read or drop a record that another thread had just added.
    for (int w = 0; w < 8; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 5; ++i)
                if (!video_review_marker_add(video, w * 10 + i, std::nullopt, std::nullopt, std::nullopt)) ++failures;
        });
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(failures, 0);
    auto stored = json::parse(read_file(dir / ".corvane/bookmarks/clip.json"));
    ASSERT_EQ(stored.size(), 40u);
    for (std::size_t i = 1; i < stored.size(); ++i) EXPECT_LE(stored[i - 1]["t"], stored[i]["t"]);
    EXPECT_EQ(names_in(dir / ".corvane/bookmarks"), std::vector<std::string>{"clip.json"});
}

TEST(MediaTimestamps, ParseWantsMinutesAndSeconds) {
    struct Case {
        std::string_view text;
        std::optional<double> seconds;
    };
    // The last part may carry a decimal point or comma, and each part may be signed or use an
    // exponent. 01:02:05,500 is 3600 + 120 + 5.5 = 3725.5, +1:-5 is 60 - 5 = 55, and 1:1e1 is 60 +
    // 10 = 70. Fewer than two or more than three parts give no value.
    const Case cases[] = {
        {"00:01.500", 1.5}, {"01:02:05,500", 3725.5}, {" 1:30 ", 90}, {"+1:-5", 55}, {"62.5", std::nullopt},
        {"1:2:3:4", std::nullopt}, {"1:", std::nullopt}, {"a:1", std::nullopt}, {"", std::nullopt}, {"1:1e1", 70},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_timestamp(c.text), c.seconds) << c.text;

    struct Format {
        double seconds;
        bool comma;
        std::string_view text;
    };
    // Rounding to milliseconds comes before the split into fields, so 59.9996 carries into the
    // minute and does not print as 60 seconds. Negative times become zero, and 360000 seconds show
    // that the hours may take three digits.
    const Format formats[] = {
        {3725.5, false, "01:02:05.500"}, {3725.5, true, "01:02:05,500"}, {5.5, false, "00:00:05.500"},
        {59.9996, false, "00:01:00.000"}, {-4, false, "00:00:00.000"},  {360000, true, "100:00:00,000"},
        {0.0004, false, "00:00:00.000"},
    };
    for (const auto& f : formats) EXPECT_EQ(format_timestamp(f.seconds, f.comma), f.text) << f.seconds;
}

TEST_F(MediaSidecars, SubtitleShiftRewritesTimingLinesThroughARename) {
    struct Case {
        std::string name;
        std::string text;
        double offset;
        std::string expected;
        std::uint64_t shifted;
    };
    // Output loses its carriage returns and the final line feed, and rewritten times get an hours
    // field. In b.vtt, 1 - 2 stops at 0 and 4 - 2 gives 2, while the cue settings keep their
    // double space. Times without a colon are neither changed nor counted. In e.vtt a zero offset
    // still rewrites the line, because 59.9996 is rounded.
    const Case cases[] = {
        {"A.SRT", "1\r\n00:00:01,000 --> 00:00:04,000\r\nHi\r\n", 1.5, "1\n00:00:02,500 --> 00:00:05,500\nHi", 1},
        {"b.vtt", "WEBVTT\n\n00:01.000 --> 00:04.000 align:start  line:0\nx\n", -2,
         "WEBVTT\n\n00:00:00.000 --> 00:00:02.000 align:start  line:0\nx", 1},
        {"c.vtt", "WEBVTT\n\n1.0 --> 2.0\nbare seconds\n\n00:02.000 --> 00:03.000\nx\n", -5,
         "WEBVTT\n\n1.0 --> 2.0\nbare seconds\n\n00:00:00.000 --> 00:00:00.000\nx", 1},
        {"d.vtt", "WEBVTT\r\n\r\nnote --> not a time\r\n", 0, "WEBVTT\n\nnote --> not a time", 0},
        {"e.vtt", "00:59.9996 --> 01:00.000\n", 0, "00:01:00.000 --> 00:01:00.000", 1},
    };
    for (const auto& c : cases) {
        const fs::path file = dir / c.name;
        write_file(file, c.text);
        ::chmod(file.c_str(), 0640);
        auto shifted = video_subtitle_align(file, c.offset);
        ASSERT_TRUE(shifted) << c.name << ": " << shifted.error();
        EXPECT_EQ(*shifted, (json{{"offset_sec", c.offset}, {"path", file.string()}, {"shifted", c.shifted}})) << c.name;
        EXPECT_EQ(read_file(file), c.expected) << c.name;
        // Replacing a file by renaming a new one over it would lose the old mode unless that is
        // copied across.
        EXPECT_EQ(mode_of(file), 0640u) << c.name;
    }
    // Every rewrite left a copy of the text before it, none replacing another.
    const fs::path backups = dir / ".corvane/file-backup";
    auto names = names_in(backups);
    // Five copies for five files means that d.vtt was backed up too, although none of its lines
    // was shifted.
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0].rfind("A.SRT.bak-", 0), 0u);
    EXPECT_EQ(read_file(backups / names[0]), cases[0].text);
    // The complete listing shows that no temporary file stayed beside the subtitles. The order is
    // by byte, so the dot folder comes first and c.vtt comes before clip.mp4.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{".corvane", "A.SRT", "b.vtt", "c.vtt", "clip.mp4", "d.vtt", "e.vtt"}));

    write_file(dir / "bad.srt", "00:00:01,000 --> 00:00:02,000\n\xff\n");
    EXPECT_EQ(video_subtitle_align(dir / "bad.srt", 1).error(), "read: stream did not contain valid UTF-8");
    EXPECT_EQ(read_file(dir / "bad.srt"), "00:00:01,000 --> 00:00:02,000\n\xff\n");
}

TEST_F(MediaSidecars, QuoteSearchReadsSegmentsOrTheWholeText) {
    const fs::path transcript = dir / "clip.mp4.transcript.json";
    // The second segment's text is a number and has to be skipped without failing the search. The
    // whole text also contains the word, but it is not searched when segments are present.
    write_file(transcript, json{{"segments", json::array({{{"text", "Hello there"}, {"start_sec", 1}, {"speaker", "A"}},
                                                           {{"text", 5}},
                                                           {{"text", "say HELLO"}, {"end_sec", 9}},
                                                           {{"text", "hello again"}}})},
                                {"text", "hello hello"}}
                                  .dump());
    auto all = audio_quote_extract(video, "Hello", 20);
    ASSERT_TRUE(all) << all.error();
    // Fields that a segment lacks come back as null, so each hit has the same four keys. The
    // comparison ignores key order.
    EXPECT_EQ(*all, json::parse(R"({"count":3,"query":"Hello","transcript":")" + transcript.string() + R"(","hits":[
        {"end_sec":null,"speaker":"A","start_sec":1,"text":"Hello there"},
        {"end_sec":9,"speaker":null,"start_sec":null,"text":"say HELLO"},
        {"end_sec":null,"speaker":null,"start_sec":null,"text":"hello again"}]})"));
    // A limit of 0 is raised to 1, so the search still returns its first hit.
    EXPECT_EQ((*audio_quote_extract(video, "hello", 0))["count"], 1);
    EXPECT_EQ((*audio_quote_extract(video, "hello", 2))["count"], 2);
    // The transcript itself may be named.
    EXPECT_EQ((*audio_quote_extract(transcript, "again", 5))["count"], 1);

    // An empty segment list still takes precedence, so the match in the whole text is not
    // reported.
    write_file(transcript, R"({"segments":[],"text":"hello"})");
    EXPECT_EQ((*audio_quote_extract(video, "hello", 5))["count"], 0);
    write_file(transcript, "{oops");
    EXPECT_EQ(audio_quote_extract(video, "x", 5).error().rfind("parse: ", 0), 0u);
}

TEST_F(MediaSidecars, QuoteWindowsAreCutAtCharacterBoundaries) {
    const fs::path transcript = dir / "clip.mp4.transcript.json";
    const std::string text = std::string(70, 'a') + " needle " + std::string(70, 'b');
    write_file(transcript, json{{"text", text}}.dump());
    auto found = audio_quote_extract(video, "NEEDLE", 5);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ((*found)["count"], 1);
    EXPECT_EQ((*found)["hits"][0]["match_offset"], 71);
    // The window reaches 60 bytes beyond the match on each side. The match covers 71 to 77, so the
    // window runs from 11 to 137: 59 letters and a space on the left, then a space and 59 letters
    // on the right.
    EXPECT_EQ((*found)["hits"][0]["text"], std::string(59, 'a') + " needle " + std::string(59, 'b'));

    // "İ" lowers to three bytes where it was two, so every later offset in the lowered text is off
    // by one per "İ": the cuts must still land between characters of the stored text.
    std::string turkish;
    // Each round adds five stored bytes but six lowered ones. After 40 rounds the needle is at 202
    // in the stored text and at 242 in the lowered one, which is beyond the 208 stored bytes.
    for (int i = 0; i < 40; ++i) turkish += "İ한";
    turkish += "x needle";
    write_file(transcript, json{{"text", turkish}}.dump());
    auto near = audio_quote_extract(video, "needle", 5);
    ASSERT_TRUE(near) << near.error();
    ASSERT_EQ((*near)["count"], 1);
    std::string window = (*near)["hits"][0]["text"];
    EXPECT_TRUE(is_valid_utf8(window));
    EXPECT_FALSE(window.empty());

    write_file(transcript, json{{"text", "hello world"}}.dump());
    auto start = audio_quote_extract(video, "hello", 5);
    ASSERT_TRUE(start);
    // With the match at offset 0 and a text shorter than the margin, the window stops at both ends
    // of the text and the hit holds all of it.
    EXPECT_EQ((*start)["hits"][0], (json{{"match_offset", 0}, {"text", "hello world"}}));
}

}  // namespace
}  // namespace corvane::media_sidecars
