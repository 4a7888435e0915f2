#include "features/stt/minutes.h"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane::meeting_minutes {
namespace {

TEST(ParseSrtTime, MillisecondsAfterTheFirstCommaElseTheFirstDot) {
    struct Case {
        std::string_view text;
        std::optional<double> seconds;
    };
    const Case cases[] = {
        {"00:01:02,500", 62.5},
        {"00:01:02.500", 62.5},
        {"00:00:01.5", 1.005},       // the fraction counts milliseconds
        {"1:2:3:4,5", 3723.005},     // pieces after the third are ignored
        {"  00:00:07,250 ", 7.25},
        {"01 : 02 : 03 , 004", 3723.004},
        {"10:00:00,000", 36000.0},
        {"01:02,500", std::nullopt},  // fewer than three pieces
        {"00:00:05", std::nullopt},   // no fraction
        {"00:xx:05,000", std::nullopt},
        {"00:00:05,", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_srt_time(c.text);
        ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.text;
        if (got) {
            EXPECT_NEAR(*got, *c.seconds, 1e-9) << c.text;
        }
    }
}

TEST(ParseSrt, BlocksTimingLinesAndTexts) {
    struct Case {
        std::string name, srt;
        std::vector<TimedSegment> segments;
    };
    const Case cases[] = {
        {"numbered, two text lines", "1\n00:00:01,000 --> 00:00:02,000\nHello\nworld\n", {{1.0, 2.0, "Hello world"}}},
        {"without the number line", "00:00:01,000 --> 00:00:02,000\nHello\nworld\n", {{1.0, 2.0, "Hello world"}}},
        {"number and timing only", "1\n00:00:01,000 --> 00:00:02,000\n", {}},
        {"CR LF line ends", "1\r\n00:00:01,000 --> 00:00:02,000\r\nA\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nB\r\n",
         {{1.0, 2.0, "A"}, {3.0, 4.0, "B"}}},
        {"lone CR line ends", "1\r00:00:01,000 --> 00:00:02,000\rA\r\r2\r00:00:03,000 --> 00:00:04,000\rB\r",
         {{1.0, 2.0, "A"}, {3.0, 4.0, "B"}}},
        {"two blank lines between blocks",
         "1\n00:00:01,000 --> 00:00:02,000\nA\n\n\n2\n00:00:03,000 --> 00:00:04,000\nB\n",
         {{1.0, 2.0, "A"}, {3.0, 4.0, "B"}}},
        {"a line of one space joins the blocks", "1\n00:00:01,000 --> 00:00:02,000\nA\n \n2\n00:00:03,000 --> 00:00:04,000\nB\n",
         {{1.0, 2.0, "A 2 00:00:03,000 --> 00:00:04,000 B"}}},
        {"cue settings make the end unreadable", "1\n00:00:01,000 --> 00:00:02,000 align:start\nA\n", {}},
        {"the number line is whatever it says", "cue one\n00:00:01,000 --> 00:00:02,000\nA\n", {{1.0, 2.0, "A"}}},
        {"no arrow in the chosen line", "1\n2\n00:00:01,000 --> 00:00:02,000\nA\n", {}},
        {"unreadable start", "1\n00:00:01 --> 00:00:02,000\nA\n", {}},
        {"inner spacing reduced, repeats collapsed", "1\n00:00:01,000 --> 00:00:02,000\n  go   go go go  \n", {{1.0, 2.0, "go"}}},
        {"reversed and overlapping times kept in file order",
         "1\n00:00:05,000 --> 00:00:04,000\nlate\n\n2\n00:00:01,000 --> 00:00:09,000\nearly\n",
         {{5.0, 4.0, "late"}, {1.0, 9.0, "early"}}},
        {"blank cues only", "1\n00:00:01,000 --> 00:00:02,000\n   \n\n2\n00:00:03,000 --> 00:00:04,000\n\n", {}},
        {"empty text", "", {}},
    };
    for (const auto& c : cases) {
        auto got = parse_srt(c.srt);
        ASSERT_EQ(got.size(), c.segments.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].start, c.segments[i].start, 1e-9) << c.name;
            EXPECT_NEAR(got[i].end, c.segments[i].end, 1e-9) << c.name;
            EXPECT_EQ(got[i].text, c.segments[i].text) << c.name;
        }
    }
}

TEST(ParseWordsJson, ReadsWellFormedWordsAndSkipsTheRest) {
    struct Case {
        std::string name, json;
        std::vector<TimedWord> words;
    };
    const Case cases[] = {
        {"two segments, untrimmed words, integer times",
         R"({"segments":[{"words":[{"word":" Hello","start":0,"end":0.5},{"word":" world","start":0.5,"end":1}]},)"
         R"({"words":[{"word":" again","start":2.25,"end":3}]}]})",
         {{" Hello", 0.0, 0.5}, {" world", 0.5, 1.0}, {" again", 2.25, 3.0}}},
        {"not JSON", "{segments", {}},
        {"no segments", R"({"text":"x"})", {}},
        {"segments not an array", R"({"segments":{}})", {}},
        {"a segment without words adds nothing", R"({"segments":[{"text":"x"},{"words":[{"word":"a","start":1,"end":2}]}]})",
         {{"a", 1.0, 2.0}}},
        {"words lacking a field or with a blank word are skipped",
         R"({"segments":[{"words":[{"word":"a","end":2},{"word":"b","start":1},{"start":1,"end":2},)"
         R"({"word":"  ","start":1,"end":2},{"word":"c","start":"1","end":2},{"word":5,"start":1,"end":2},)"
         R"({"word":"d","start":3,"end":4}]}]})",
         {{"d", 3.0, 4.0}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_words_json(c.json), c.words) << c.name;
}

TEST(CollapseRepeats, FourCopiesOrMoreBecomeOne) {
    struct Case {
        std::string_view text, collapsed;
    };
    const Case cases[] = {
        {"yes yes yes", "yes yes yes"},
        {"yes yes yes yes", "yes"},
        {"yes yes yes yes yes yes yes", "yes"},
        {"a b a b a b a b c", "a b c"},
        {"one\n\n  two", "one two"},
        {"ok. ok. ok. ok", "ok. ok. ok. ok"},  // "ok." and "ok" differ
        {"Ok ok ok ok", "Ok ok ok ok"},
        {"x a b c d e f a b c d e f a b c d e f a b c d e f y", "x a b c d e f y"},
        // Seven tokens repeated are beyond the group size: nothing collapses.
        {"1 2 3 4 5 6 7 1 2 3 4 5 6 7 1 2 3 4 5 6 7 1 2 3 4 5 6 7",
         "1 2 3 4 5 6 7 1 2 3 4 5 6 7 1 2 3 4 5 6 7 1 2 3 4 5 6 7"},
        // The larger count wins over the smaller group: "a a a a" (k 4) beats "a a" (k 2).
        {"a a a a a a a a b", "a b"},
        {"감사합니다 감사합니다 감사합니다 감사합니다 네", "감사합니다 네"},
        {"a\u3000b", "a b"},  // ideographic space separates tokens
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(collapse_repeats(c.text), c.collapsed) << c.text;
}

std::vector<std::int64_t> speakers_of(const std::vector<DiarTurn>& turns) {
    std::vector<std::int64_t> out;
    for (const auto& t : turns) out.push_back(t.speaker);
    return out;
}

TEST(MergeTinySpeakers, FoldsSpeakersWithLittleSpeechIntoTheNearestKeptTurn) {
    // Speaker 1: 7 turns of 19.9 s in all, between turns of speaker 0 (30 s).
    std::vector<DiarTurn> seven = {{0, 30, 0}};
    for (int i = 0; i < 7; ++i) seven.push_back({100.0 + 10 * i, 100.0 + 10 * i + 19.9 / 7, 1});
    seven.push_back({200, 230, 2});
    auto eight = seven;
    eight.push_back({300, 300.1, 1});

    struct Case {
        std::string name;
        std::vector<DiarTurn> turns;
        std::vector<std::int64_t> speakers;
    };
    const Case cases[] = {
        {"one turn", {{0, 1, 5}}, {5}},
        {"every speaker tiny", {{0, 1, 0}, {1, 2, 1}}, {0, 1}},
        {"no speaker tiny", {{0, 25, 0}, {25, 50, 1}}, {0, 1}},
        // Midpoints from about 101.4 to 161.4: the first two lie nearer speaker 0's end at 30,
        // the rest nearer speaker 2's start at 200.
        {"7 turns, 19.9 s: folded", seven, {0, 0, 0, 2, 2, 2, 2, 2, 2}},
        {"exactly 20 s is kept", {{0, 30, 0}, {40, 60, 1}, {70, 71, 2}}, {0, 1, 1}},
        {"8 turns: kept", eight, {0, 1, 1, 1, 1, 1, 1, 1, 2, 1}},
        {"a midpoint inside a kept turn", {{0, 30, 0}, {10, 12, 1}, {40, 70, 2}}, {0, 0, 2}},
        {"equal distances: the earlier anchor", {{0, 30, 0}, {34, 36, 1}, {40, 70, 2}}, {0, 0, 2}},
        {"a negative duration counts as none", {{0, 30, 7}, {50, 10, -3}, {60, 90, -1}}, {7, 7, -1}},
    };
    for (const auto& c : cases) {
        auto got = merge_tiny_speakers(c.turns);
        ASSERT_EQ(got.size(), c.turns.size()) << c.name;
        EXPECT_EQ(speakers_of(got), c.speakers) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, c.turns[i].start) << c.name;
            EXPECT_EQ(got[i].end, c.turns[i].end) << c.name;
        }
    }
}

TEST(DenseSpeakerIndices, NumberedByDiarizationNumberNotFirstSpeech) {
    struct Case {
        std::vector<std::int64_t> raw;
        std::vector<std::uint64_t> dense;
    };
    const Case cases[] = {
        {{7, 3, 7}, {1, 0, 1}},
        {{-2, 5, 0}, {0, 2, 1}},
        {{4, 4}, {0, 0}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(dense_speaker_indices(c.raw), c.dense);
}

TEST(AlignAndMerge, GivesEachSegmentTheMostOverlappingTurn) {
    struct Case {
        std::string name;
        std::vector<TimedSegment> segments;
        std::vector<DiarTurn> turns;
        std::vector<Turn> merged;
    };
    const Case cases[] = {
        {"no turns: one speaker", {{0, 1, "a"}, {5, 6, "b"}}, {}, {{"a b", 0, 0}}},
        {"raw 7 and 3 become 2 and 1", {{0, 2, "first"}, {2, 4, "second"}}, {{0, 2, 7}, {2, 4, 3}},
         {{"first", 1, 0}, {"second", 0, 2}}},
        {"no overlap follows the previous segment", {{0, 2, "a"}, {10, 11, "b"}, {3, 4, "c"}},
         {{0, 2, 1}, {3, 4, 2}}, {{"a b", 0, 0}, {"c", 1, 3}}},
        {"a first segment without overlap takes the first turn", {{20, 21, "a"}, {0, 1, "b"}},
         {{5, 6, 4}, {0, 1, 9}}, {{"a", 0, 20}, {"b", 1, 0}}},
        {"equal overlaps: the earlier turn", {{1, 3, "a"}, {3, 4, "b"}}, {{0, 2, 5}, {2, 4, 6}},
         {{"a", 0, 1}, {"b", 1, 3}}},
        {"the larger overlap wins", {{1, 4, "a"}, {0, 1.5, "b"}}, {{0, 2, 5}, {2, 4, 6}},
         {{"a", 1, 1}, {"b", 0, 0}}},
        {"three segments of one speaker merge", {{1, 2, " one "}, {2, 3, "two"}, {3, 4, "three"}},
         {{0, 10, 0}}, {{"one two three", 0, 1}}},
        {"nothing to align", {}, {{0, 1, 0}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(align_and_merge(c.segments, c.turns), c.merged) << c.name;
}

TEST(AlignWordsAndMerge, MidpointsThenShortRunsJoinANeighbour) {
    struct Case {
        std::string name;
        std::vector<TimedWord> words;
        std::vector<DiarTurn> turns;
        std::vector<Turn> merged;
    };
    const Case cases[] = {
        {"words concatenate as given", {{" Hello", 0, 1}, {" world", 1, 2}}, {}, {{"Hello world", 0, 0}}},
        {"a short run between a 10 s and a 3 s run joins the 10 s run",
         {{" a", 0, 10}, {" b", 10, 11}, {" c", 11, 14}}, {{0, 10, 0}, {10, 11, 1}, {11, 14, 2}},
         {{"a b", 0, 0}, {"c", 1, 11}}},
        {"between equal runs it joins the previous one",
         {{" a", 0, 3}, {" b", 3, 4}, {" c", 4, 7}}, {{0, 3, 0}, {3, 4, 1}, {4, 7, 2}},
         {{"a b", 0, 0}, {"c", 1, 4}}},
        {"a short first run joins the second", {{" a", 0, 1}, {" b", 1, 5}}, {{0, 1, 0}, {1, 5, 1}},
         {{"a b", 0, 0}}},
        {"a short last run joins the one before", {{" a", 0, 5}, {" b", 5, 6}}, {{0, 5, 3}, {5, 6, 8}},
         {{"a b", 0, 0}}},
        // After "b" joins "a", the merged run (0..2) is short again and joins "c": the scan
        // restarts from the first run.
        {"the scan restarts from the first run",
         {{" a", 0, 0.5}, {" b", 0.5, 1}, {" c", 1, 6}}, {{0, 0.5, 0}, {0.5, 1, 1}, {1, 6, 2}},
         {{"a b c", 0, 0}}},
        {"a midpoint in no turn falls back to overlap", {{" a", 0, 4}, {" b", 9.5, 12}},
         {{0, 4, 0}, {4, 10, 1}}, {{"a", 0, 0}, {"b", 1, 9.5}}},
        {"the first containing turn wins", {{" a", 1, 3}, {" b", 6, 9}}, {{0, 5, 4}, {1, 3, 2}, {6, 9, 3}},
         {{"a", 1, 1}, {"b", 0, 6}}},
        {"vanished speakers leave no gap", {{" a", 0, 5}, {" b", 5, 6}, {" c", 6, 11}},
         {{0, 5, 0}, {5, 6, 1}, {6, 11, 2}}, {{"a b", 0, 0}, {"c", 1, 6}}},
        {"repeats collapse in the run text", {{" no", 0, 1}, {" no", 1, 2}, {" no", 2, 3}, {" no", 3, 4}},
         {{0, 4, 0}}, {{"no", 0, 0}}},
        {"nothing to align", {}, {{0, 1, 0}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(align_words_and_merge(c.words, c.turns), c.merged) << c.name;
}

TEST(TimeStamp, RoundsHalvesAwayFromZeroAndAddsHoursFromAnHour) {
    struct Case {
        double seconds;
        std::string_view stamp;
    };
    const Case cases[] = {
        {0.0, "00:00"},     {0.49, "00:00"},     {0.5, "00:01"},       {59.5, "01:00"},
        {425.0, "07:05"},   {3599.4, "59:59"},   {3599.5, "1:00:00"},  {3723.0, "1:02:03"},
        {-4.0, "00:00"},    {36000.0, "10:00:00"}, {NAN, "00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(time_stamp(c.seconds), c.stamp) << c.seconds;
}

TEST(RenderMd, TheLayoutWithSpeakersByteForByte) {
    struct Case {
        std::string name;
        std::vector<Turn> turns;
        std::string md;
    };
    const Case cases[] = {
        {"two speakers",
         {{"안녕하세요", 0, 0.4}, {"  네 네 네 네  반갑습니다 ", 1, 3599.5}},
         "# 회의록\n\n> talk.m4a\n\n"
         "**화자 1** `[00:00]`\n\n안녕하세요\n\n"
         "**화자 2** `[1:00:00]`\n\n네 반갑습니다\n\n"},
        {"no turns", {}, "# 회의록\n\n> talk.m4a\n\n_(대화 내용을 찾지 못했습니다.)_\n"},
        {"only blank turns", {{"  ", 0, 1}, {"", 1, 2}}, "# 회의록\n\n> talk.m4a\n\n"},
        {"a skipped turn leaves one speaker twice", {{"a", 0, 1}, {" ", 1, 2}, {"b", 0, 3}},
         "# 회의록\n\n> talk.m4a\n\n**화자 1** `[00:01]`\n\na\n\n**화자 1** `[00:03]`\n\nb\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_md("talk.m4a", c.turns), c.md) << c.name;
}

TEST(RenderMdWithoutSpeakers, OneLinePerCueWithoutRepeats) {
    struct Case {
        std::string name;
        std::vector<TimedSegment> segments;
        std::string md;
    };
    const std::string head = "# 회의록\n\n> 회의.wav\n\n_(화자 구분 없이 전사만 표시합니다.)_\n\n";
    const Case cases[] = {
        {"cues", {{1.5, 3, "hello there"}, {65, 70, " again "}},
         head + "`[00:02]` hello there\n\n`[01:05]` again\n\n"},
        {"a cue equal to the last line written is skipped", {{1, 2, "same"}, {3, 4, "same"}, {5, 6, "other"}, {7, 8, "same"}},
         head + "`[00:01]` same\n\n`[00:05]` other\n\n`[00:07]` same\n\n"},
        {"no cues", {}, head + "_(대화 내용을 찾지 못했습니다.)_\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_md_without_speakers("회의.wav", c.segments), c.md) << c.name;
}

}  // namespace
}  // namespace corvane::meeting_minutes
