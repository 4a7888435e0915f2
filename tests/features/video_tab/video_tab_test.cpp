/*
 * Pins down how video times and subtitle cues are parsed, and how the bridge answers questions
 * about a playing video. The bridge tests push a state or thumbnail for one window label through
 * app.call, put a question with app.ask, and read what went out to the front end from app.events.
 * The focused window decides whose state counts, so the same question can fail after one push and
 * succeed after the next. Seek ticks come from a counter that outlives a single app, so the tests
 * compare ticks with each other and not with fixed numbers.
 */
#include "features/video_tab/video_tab.h"
#include "tests/features/confine/bridge_app.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane::video_tab {
namespace {

using corvane::testing::answer_err;
using corvane::testing::answer_ok;
using corvane::testing::BridgeApp;

TEST(ParseTs, ReadsOneToThreePiecesOfPlainDecimals) {
    // Pieces add up in base 60: 01:02:03.5 is 3600 + 120 + 3.5 = 3723.5, and 1E+1:0 is 10 * 60 =
    // 600. An empty optional marks text that must be refused.
    const std::pair<std::string, std::optional<double>> cases[] = {
        {"90", 90},          {"1:30", 90},         {"01:02:03.5", 3723.5}, {"00:00:01.000", 1},
        {"-5", -5},          {"+5", 5},            {"1.", 1},              {".5", 0.5},
        {"1e2", 100},        {"1E+1:0", 600},      {"00:01.5", 1.5},       {"1:2:3:4", {}},
        {"1:", {}},          {"", {}},             {" 1:30", {}},          {"1:30 ", {}},
        {"00:01,500", {}},   {".", {}},            {"1e", {}},             {"0x10", {}},
        {"1_0", {}},         {"--1", {}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_ts(text), want) << '"' << text << '"';
    // Non-finite words are read as numbers, so a caller that needs a finite time must check for
    // that itself. NaN differs from itself and could not pass the equality check of the table.
    EXPECT_TRUE(std::isinf(*parse_ts("inf")));
    EXPECT_TRUE(std::isinf(*parse_ts("-Infinity")));
    EXPECT_TRUE(std::isnan(*parse_ts("NaN")));
    // A misspelt word is refused as a whole, not read by its "inf" prefix.
    EXPECT_FALSE(parse_ts("infinit"));
}

TEST(ParseVtt, KeepsCueTextAsWrittenAndSkipsWhatDoesNotRead) {
    // The first cue has an identifier line, a setting after its end time and an indented second
    // line. The last cue ends the input with neither text nor a newline.
    std::string lf = "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.500 align:start\nHello\n  world\n\n00:00:03.000 --> 00:00:04.000";
    std::vector<VttCue> want = {{"Hello\n  world", 1, 2.5}, {"", 3, 4}};
    EXPECT_EQ(parse_vtt(lf), want);
    std::string crlf;
    // The same cues must come out of CRLF input, so the line break inside the first cue's text
    // comes back as a bare newline.
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(parse_vtt(crlf), want);
    EXPECT_EQ(parse_vtt(lf + "\n"), want);

    EXPECT_TRUE(parse_vtt("1\n00:00:01,000 --> 00:00:02,000\nsubrip\n").empty()) << "decimal commas";
    // A timing line that does not read is skipped; the text after it is stray text.
    EXPECT_EQ(parse_vtt("x --> y\nlost\n\n00:05.000 -->00:06.000\nkept\nnext --> line\n\nNOTE a --> b\n"),
              (std::vector<VttCue>{{"kept\nnext --> line", 5, 6}}));
    // A blank line made of white space ends the cue.
    EXPECT_EQ(parse_vtt("0:01 --> 0:02\na\n \t\nb\n"), (std::vector<VttCue>{{"a", 1, 2}}));
    // A cue at the very end without a text line.
    EXPECT_EQ(parse_vtt("0:01 --> 0:02"), (std::vector<VttCue>{{"", 1, 2}}));
    EXPECT_TRUE(parse_vtt("").empty());
}

struct VideoKinds : ::testing::Test {
    // Runs after `app` has been constructed, since a fixture's members exist before SetUp.
    void SetUp() override { register_kind_handlers(); }
    BridgeApp app;
    json video{{"path", "/v/clip.mp4"}, {"duration", 12.5},  {"current_time", 3},
               {"width", 1920},         {"height", 1080},    {"mime", "video/mp4"},
               {"subtitle_langs", json::array()}};
};

TEST_F(VideoKinds, InfoAndPositionComeFromTheTargetWindowOnly) {
    EXPECT_EQ(app.ask("video_info"), answer_err("no active video tab"));
    // The push itself succeeds; the state is kept for main-2 while the questions below are put to
    // main.
    ASSERT_TRUE(app.call("main-2", "mcp_bridge_set_video_state", {{"video", video}}));
    EXPECT_EQ(app.ask("video_info"), answer_err("no active video tab")) << "main has the focus";
    EXPECT_EQ(app.ask("video_position"), answer_err("no active video tab"));

    ASSERT_TRUE(app.call("main", "mcp_bridge_set_video_state", {{"video", video}}));
    EXPECT_EQ(app.ask("video_info"),
              answer_ok({{"current_time", 3.0}, {"duration", 12.5}, {"has_subtitles", false}, {"height", 1080},
                         {"mime", "video/mp4"}, {"path", "/v/clip.mp4"}, {"subtitle_langs", json::array()},
                         {"width", 1920}}));
    EXPECT_EQ(app.ask("video_position"),
              answer_ok({{"current_time_seconds", 3.0}, {"duration_seconds", 12.5}, {"path", "/v/clip.mp4"}}));
    // has_subtitles follows this list: false while it is empty, true with two languages.
    video["subtitle_langs"] = {"en", "ko"};
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_video_state", {{"video", video}}));
    EXPECT_EQ(app.ask("video_info")["data"]["has_subtitles"], true);
    // Floats stay floats on the wire.
    auto line = bridge::to_json_line(bridge::BridgeResponse::ok_with(app.ask("video_position")["data"]));
    // The text is searched because JSON comparison treats 3 and 3.0 as equal. The state was pushed
    // with the integer 3, so the ".0" shows a conversion.
    EXPECT_NE(line.find("\"current_time_seconds\":3.0"), std::string::npos) << line;
}

TEST_F(VideoKinds, ThumbnailIgnoresItsHints) {
    EXPECT_EQ(app.ask("video_thumbnail"), answer_err("no thumbnail captured yet (pause / seek the video to refresh)"));
    json thumb{{"png_base64", "iVBOR"}, {"width", 800}, {"height", 450}, {"captured_at", 3.5}};
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_video_thumbnail", {{"thumb", thumb}}));
    // The hints ask for second 12 and width 100, yet the stored picture comes back as pushed: 800
    // wide, captured at 3.5.
    EXPECT_EQ(app.ask("video_thumbnail", {{"at_seconds", 12}, {"max_width", 100}}), answer_ok(thumb));
}

TEST_F(VideoKinds, SeekChecksTheTimeThenTicksThenNeedsTheFrontEnd) {
    // Even the tiny -1e-300 is refused, so there is no tolerance below zero. Negative zero further
    // down equals zero and passes.
    const json bad[] = {-0.5, -1e-300};
    for (const auto& t : bad)
        EXPECT_EQ(app.ask("video_seek", {{"t", t}}), answer_err("seek time must be a non-negative finite number")) << t;
    EXPECT_EQ(app.ask("video_seek", {{"t", 0}}), answer_ok({{"queued", true}, {"t", 0.0}}));
    EXPECT_EQ(app.ask("video_seek", {{"t", -0.0}})["ok"], true);
    EXPECT_EQ(app.ask("video_seek", {{"t", 1e300}, {"path", "/v/clip.mp4"}}), answer_ok({{"queued", true}, {"t", 1e300}}));

    auto seeks = app.events("corvane:video-seek");
    ASSERT_EQ(seeks.size(), 3u) << "refused times send nothing";
    EXPECT_EQ(seeks[0].payload["path"], nullptr);
    EXPECT_EQ(seeks[2].payload["path"], "/v/clip.mp4");
    EXPECT_EQ(seeks[0].target, "main") << "the target window, not every window";
    EXPECT_LT(seeks[0].payload["tick"].get<std::uint64_t>(), seeks[1].payload["tick"].get<std::uint64_t>());
    EXPECT_EQ(seeks[1].payload["tick"].get<std::uint64_t>() + 1, seeks[2].payload["tick"].get<std::uint64_t>())
        << "refused times do not take a tick";

    // Before start-up ends the tick is spent and nothing is sent.
    BridgeApp early(false);
    EXPECT_EQ(early.ask("video_seek", {{"t", 1}}), answer_err("frontend not ready to receive seek events"));
    EXPECT_EQ(app.ask("video_seek", {{"t", 2}})["ok"], true);
    auto after = app.events("corvane:video-seek");
    // With n as the last accepted tick, the early app's failed seek took n + 1 and this one n + 2,
    // so both apps draw from one counter.
    EXPECT_EQ(after.back().payload["tick"].get<std::uint64_t>(), seeks[2].payload["tick"].get<std::uint64_t>() + 2);
}

TEST_F(VideoKinds, SeekGoesToEveryWindowWithoutATarget) {
    BridgeApp none;
    // With both windows gone there is no window to aim at; the seek is still accepted and goes out
    // under the target "*".
    ASSERT_TRUE(none.shell.destroy_window("main"));
    ASSERT_TRUE(none.shell.destroy_window("main-2"));
    EXPECT_EQ(none.ask("video_seek", {{"t", 1}})["ok"], true);
    EXPECT_EQ(none.events("corvane:video-seek").at(0).target, "*");
}

}  // namespace
}  // namespace corvane::video_tab
