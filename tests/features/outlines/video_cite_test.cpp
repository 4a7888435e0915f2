#include "features/outlines/video_cite.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane::outlines {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_file;

const char* const kVtt =
    "WEBVTT\n\n"
    "00:00:01.000 --> 00:00:02.500\nhello\n\n"
    "00:01:00.000 --> 00:01:10.000 align:start\nminute one\n\n"
    "01:29.000 --> 01:30.000\nends at ninety\n\n"
    "00:01:30.000 --> 00:01:35.000\nstarts at ninety\n\n"
    "00:01:31.000 --> 00:01:40.000\nafter\n";

TEST(FormatCueTime, MinutesThenSecondsAndMilliseconds) {
    struct Case {
        double seconds;
        const char* text;
    };
    const Case cases[] = {
        {75.5, "1:15.500"},   {3725, "62:05.000"}, {0, "0:00.000"},     {-3, "0:00.000"},
        {0.0005, "0:00.001"}, {59.9996, "1:00.000"}, {1.2344, "0:01.234"},
        {std::nan(""), "0:00.000"},
        {std::numeric_limits<double>::infinity(), "307445734561825:51.615"},  // the largest millisecond count
    };
    for (const auto& c : cases) EXPECT_EQ(format_cue_time(c.seconds), c.text) << c.seconds;
}

TEST(PluckTranscriptTime, TakesTheFirstNumericMemberAndScalesMilliseconds) {
    EXPECT_EQ(pluck_transcript_time(json{{"start_ms", 1500}, {"start", 9}}, "start_ms", "start"), 1.5);
    EXPECT_EQ(pluck_transcript_time(json{{"start", "2"}}, "start_ms", "start"), std::nullopt);
    EXPECT_EQ(pluck_transcript_time(json{{"start_ms", "x"}, {"start", 2}}, "start_ms", "start"), 2.0);
    EXPECT_EQ(pluck_transcript_time(json{{"end", -0.25}}, "end_ms", "end"), -0.25);
    EXPECT_EQ(pluck_transcript_time(json::array(), "end_ms", "end"), std::nullopt);

    std::string out;
    push_transcript_line(out, 4, json{{"start_ms", 61000}, {"text", "hi"}});
    push_transcript_line(out, 5, json{{"start", 2}, {"end", 3.25}, {"text", 7}});
    EXPECT_EQ(out, "[4] [1:01.000\u20131:01.000] hi\n[5] [0:02.000\u20130:03.250] (no text)\n");
}

class VideoCite : public ::testing::Test {
protected:
    TempDir dir{"corvane-vcite"};
    fs::path video = dir / "talk.mp4";
    std::vector<bridge::LiveCue> live{{0.5, 1.5, "live a"}, {10, 12, "live b"}};
    void SetUp() override { write_file(video, ""); }
};

TEST_F(VideoCite, TimeAnchorsSelectOverlappingSidecarCues) {
    write_file(dir / "talk.vtt", kVtt);
    struct Case {
        std::string anchor;
        std::string expected;
    };
    const Case cases[] = {
        {"", "[0:01.000\u20130:02.500] hello\n[1:00.000\u20131:10.000] minute one\n[1:29.000\u20131:30.000] ends at ninety\n"
             "[1:30.000\u20131:35.000] starts at ninety\n[1:31.000\u20131:40.000] after\n"},
        {"time:90", "[1:29.000\u20131:30.000] ends at ninety\n[1:30.000\u20131:35.000] starts at ninety\n"},
        {" 1:00 - 1:29 ", "[1:00.000\u20131:10.000] minute one\n[1:29.000\u20131:30.000] ends at ninety\n"},
        {"time: 2", "[0:01.000\u20130:02.500] hello\n"},
    };
    for (const auto& c : cases) {
        auto cited = cite_video_with_fallback(video, c.anchor, live);
        ASSERT_TRUE(cited) << c.anchor << ": " << cited.error();
        EXPECT_EQ(*cited, (Citation{c.expected, "text"})) << c.anchor;
    }
    const std::string sidecar = (dir / "talk.vtt").string();
    EXPECT_EQ(cite_video_with_fallback(video, "90-60", std::nullopt).error(), "no cues in 1:30.000-1:00.000s of " + sidecar);
    EXPECT_EQ(cite_video_with_fallback(video, "1:00-soon", std::nullopt).error(), "bad end timestamp 'soon'");
    EXPECT_EQ(cite_video_with_fallback(video, "later -1:00", std::nullopt).error(), "bad start timestamp 'later '");
    EXPECT_EQ(cite_video_with_fallback(video, "00:01,500", std::nullopt).error(), "bad timestamp '00:01,500'");
    // A failed time citation falls back to the live cues, whose own error then counts.
    EXPECT_EQ(cite_video_with_fallback(video, "90-60", live).error(), "no live cues in range 1:30.000-1:00.000");
    auto fallback = cite_video_with_fallback(video, "11", live);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->content, "[0:10.000\u20130:12.000] live b\n");
}

TEST_F(VideoCite, WithoutASidecarTheLiveCuesAnswer) {
    EXPECT_EQ(cite_video_with_fallback(video, "1", std::vector<bridge::LiveCue>{}).error(),
              "no .vtt sidecar found for " + video.string());
    EXPECT_EQ(cite_video_with_fallback(video, "1", std::nullopt).error(), "no .vtt sidecar found for " + video.string());
    auto cited = cite_video_with_fallback(video, "*", live);
    ASSERT_TRUE(cited) << cited.error();
    EXPECT_EQ(*cited, (Citation{"[0:00.500\u20130:01.500] live a\n[0:10.000\u20130:12.000] live b\n", "text"}));
    EXPECT_EQ(cite_video_with_fallback(dir / "..", "1", std::nullopt).error(), "video path has no stem");
}

TEST_F(VideoCite, SentenceAndTextAnchorsReadTheTranscript) {
    json sentences = json::array();
    for (int i = 0; i < 10; ++i)
        sentences.push_back(json{{"start", i * 2}, {"end_ms", i * 2000 + 1500}, {"text", "Sentence " + std::to_string(i)}});
    sentences[3]["text"] = "The ÉCOLE opens";
    write_file(dir / "talk.transcript.json", json{{"sentences", sentences}}.dump());
    auto lines = [&](std::initializer_list<int> ids) {
        std::string out;
        for (int i : ids) push_transcript_line(out, static_cast<std::size_t>(i), sentences[static_cast<std::size_t>(i)]);
        return out;
    };
    struct Case {
        std::string anchor;
        std::string expected;
    };
    const Case cases[] = {
        {"sentence:7..3", lines({3, 4, 5, 6, 7})},
        {"sentence: 5 - 99", lines({5, 6, 7, 8, 9})},
        {"sentence:+2", lines({2})},
        {"  text: école ", lines({3})},
        {"text:SENTENCE 1", lines({1})},
    };
    for (const auto& c : cases) {
        auto cited = cite_video_with_fallback(video, c.anchor, live);
        ASSERT_TRUE(cited) << c.anchor << ": " << cited.error();
        EXPECT_EQ(*cited, (Citation{c.expected, "text"})) << c.anchor;
    }
    const Case errors[] = {
        {"sentence:10", "sentence id 10 out of range (transcript has 10 sentences)"},
        {"sentence:", "empty sentence anchor"},
        {"sentence:x", "bad sentence id 'x'"},
        {"sentence:1..y", "bad end sentence id 'y'"},
        {"sentence:-2", "bad start sentence id ''"},
        {"text:   ", "empty text: query"},
        {"text:Nothing Like It", "no sentence containing 'Nothing Like It'"},
    };
    for (const auto& c : errors) EXPECT_EQ(cite_video_with_fallback(video, c.anchor, live).error(), c.expected) << c.anchor;
}

TEST_F(VideoCite, TranscriptFailuresAreReportedEvenWithLiveCues) {
    const std::string sidecar = (dir / "talk.transcript.json").string();
    EXPECT_EQ(cite_video_with_fallback(video, "sentence:1", live).error(),
              "no `<basename>.transcript.json` sidecar for " + video.string() + " (looked at " + sidecar + ")");
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {R"({"sentences":"no","segments":[{"text":"a"}]})", "transcript JSON missing a sentences/segments/items array"},
        {R"({"other":[]})", "transcript JSON missing a sentences/segments/items array"},
        {R"([1,2])", "transcript JSON missing a sentences/segments/items array"},
        {R"({"items":[]})", "transcript array is empty"},
    };
    for (const auto& c : cases) {
        write_file(dir / "talk.transcript.json", c.text);
        EXPECT_EQ(cite_video_with_fallback(video, "sentence:0", live).error(), c.error) << c.text;
    }
    write_file(dir / "talk.transcript.json", R"({"items":[{"text":"a"}],"items":[]})");
    EXPECT_EQ(cite_video_with_fallback(video, "sentence:0", live).error(), "parse transcript: duplicate field `items`");
    write_file(dir / "talk.transcript.json", "{");
    EXPECT_EQ(cite_video_with_fallback(video, "text:a", live).error().rfind("parse transcript: ", 0), 0u);
    write_file(dir / "talk.transcript.json", R"({"segments":[{"text":"only","start_ms":500}]})");
    auto from_segments = cite_video_with_fallback(video, "sentence:0", std::nullopt);
    ASSERT_TRUE(from_segments);
    EXPECT_EQ(from_segments->content, "[0] [0:00.500\u20130:00.500] only\n");
}

}  // namespace
}  // namespace corvane::outlines
