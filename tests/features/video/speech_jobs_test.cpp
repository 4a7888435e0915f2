#include "features/video/speech_jobs.h"

#include "features/video/job_command.h"
#include "features/video/render_commands.h"
#include "platform/commands/command_table.h"
#include "platform/shell/headless_shell.h"
#include "tests/features/video/video_fixture.h"
#include "tests/support/fake_diarizer.h"
#include "tests/support/requires.h"
#include "tests/support/source_dir.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace corvane::video::speech_jobs_test {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::TempHome;
using corvane::testing::write_file;
using transcribe::DiarTurn;

// Text and speaker are the same for all segments because these tests depend on the times alone.
std::vector<SyncedSegment> segments_at(std::vector<std::pair<double, double>> spans) {
    std::vector<SyncedSegment> out;
    for (auto [start, end] : spans) out.push_back({start, end, "words", std::nullopt});
    return out;
}

using Letters = std::vector<std::optional<std::string>>;

// A segment takes the turn it overlaps most. With no overlap it takes the turn whose midpoint is
// nearest, so it goes without a speaker just when there are no turns. Letters are given last, to
// the ids in use, sorted by number.
TEST(AssignSpeakers, OverlapThenNearestMidpointThenLetters) {
    struct Case {
        std::string name;
        std::vector<std::pair<double, double>> segments;
        std::vector<DiarTurn> turns;
        Letters speakers;
        std::uint32_t count;
    };
    const auto A = std::optional<std::string>("A"), B = std::optional<std::string>("B");
    // In the first case ids 1 and 3 are used, so 1 is "A" and 3 is "B", although 3 speaks first.
    // In the distance tie the segment's midpoint is 5 and the turns' are 1 and 9, both 4 away.
    // Sorted as text, 10 would come before 2; as numbers the order is -1, 2, 10. In the last case
    // id 1 matches no segment, so id 4 gets "A" and the count is 1.
    const Case cases[] = {
        // (4.5, 6) overlaps id 3 by 0.5 and id 1 by 1; (9.5, 10) overlaps nothing and its
        // midpoint is nearest to (5, 9)'s.
        {"largest overlap and nearest midpoint", {{0, 4}, {4.5, 6}, {9.5, 10}}, {{0, 5, 3}, {5, 9, 1}}, {B, A, A}, 2},
        {"a tie in overlap goes to the earlier turn", {{1, 3}}, {{0, 2, 7}, {2, 4, 2}}, {A}, 1},
        {"a tie in distance goes to the earlier turn", {{4, 6}}, {{0, 2, 9}, {8, 10, 4}}, {A}, 1},
        {"touching is no overlap", {{2, 3}}, {{0, 2, 5}, {10, 12, 6}}, {A}, 1},
        {"no turns at all", {{0, 1}, {1, 2}}, {}, {std::nullopt, std::nullopt}, 0},
        {"ids sort as numbers, negatives first", {{0, 1}, {1, 2}, {2, 3}}, {{0, 1, 10}, {1, 2, -1}, {2, 3, 2}}, {"C", A, B}, 3},
        {"only assigned ids count", {{0, 1}}, {{0, 1, 4}, {5, 6, 1}}, {A}, 1},
    };
    for (const auto& c : cases) {
        auto result = assign_speakers(segments_at(c.segments), c.turns);
        EXPECT_EQ(result.speakers, c.speakers) << c.name;
        EXPECT_EQ(result.count, c.count) << c.name;
    }
}

TEST(AssignSpeakers, TheTwentySixthSpeakerAndEveryLaterOneIsZ) {
    std::vector<std::pair<double, double>> spans;
    std::vector<DiarTurn> turns;
    // Each segment matches one turn exactly, which gives 27 different ids from 100 down to 74.
    for (int i = 0; i < 27; ++i) {
        spans.emplace_back(i, i + 1);
        turns.push_back({double(i), double(i + 1), 100 - i});  // descending ids: the last is "A"
    }
    auto result = assign_speakers(segments_at(spans), turns);
    ASSERT_EQ(result.speakers.size(), 27u);
    // The count is of speakers, not of letters, so it is 27 although two speakers share "Z".
    EXPECT_EQ(result.count, 27u);
    EXPECT_EQ(result.speakers[26], "A");
    // Segment 2 has id 98, the 25th from the bottom, so "Y". Ids 99 and 100 are the 26th and 27th,
    // and both get the last letter.
    EXPECT_EQ(result.speakers[2], "Y");
    EXPECT_EQ(result.speakers[1], "Z");
    EXPECT_EQ(result.speakers[0], "Z");
}

TEST(RunDiarize, AnEmptySegmentListNeverReachesTheDiarizer) {
    bool called = false;
    // Succeeds with no turns if it is reached, so an error in the result can come from the check
    // on the segments alone.
    Diarizer diarizer = [&](const fs::path&, std::optional<std::uint32_t>, std::optional<float>, CancelFlag,
                            std::uint64_t, SinkPtr) -> Result<std::vector<DiarTurn>> {
        called = true;
        return std::vector<DiarTurn>{};
    };
    auto sink = std::make_shared<fixture::RecordingSink>();
    // The request holds the path, the segments, the speaker count and the threshold, in that
    // order. The empty list is refused before any progress is sent, so the sink stays empty too.
    auto result = run_diarize({"/v/a.mp4", {}, std::nullopt, std::nullopt}, nullptr, 1, sink, diarizer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no transcript segments to label");
    EXPECT_FALSE(called);
    EXPECT_TRUE(sink->events().empty());

    // The request's count and threshold are handed on, and a diarizer's error is the answer.
    std::optional<std::uint32_t> seen_count;
    std::optional<float> seen_threshold;
    // Stores what it was given before it fails, so one call checks both the arguments passed in
    // and the error passed back.
    Diarizer failing = [&](const fs::path&, std::optional<std::uint32_t> count, std::optional<float> threshold,
                           CancelFlag, std::uint64_t, SinkPtr) -> Result<std::vector<DiarTurn>> {
        seen_count = count;
        seen_threshold = threshold;
        return fail("diarizer exited 1");
    };
    auto failed = run_diarize({"/v/a.mp4", segments_at({{0, 1}}), 3u, 0.25f}, nullptr, 1, sink, failing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "diarizer exited 1");
    EXPECT_EQ(seen_count, 3u);
    // 0.25 has an exact binary form, so comparing floats for equality holds here.
    EXPECT_EQ(seen_threshold, 0.25f);
}

TEST(JobFrame, AnswersValuesErrorsAndThePanicTextAndAlwaysClearsTheFlag) {
    shell::HeadlessShell shell{{.stdio_driver = false}};
    const commands::CallContext context{"main", AppHandle{&shell, nullptr}};
    CancelFlag seen;
    // The {} in the text is the place for an exception's message. The worker keeps its flag in
    // "seen", so the test can still look at it after the job has ended.
    auto path = run_job(5, context, "x task panicked: {}", [&](const CancelFlag& flag, const SinkPtr&) -> Result<std::string> {
        seen = flag;
        return std::string("/v/a.srt");
    });
    ASSERT_TRUE(path);
    // A string result becomes a JSON string, so its dump includes the quotes.
    EXPECT_EQ(path->dump(), R"("/v/a.srt")");
    // The flag is out of the registry once the worker returned: a late cancel no longer reaches it.
    transcribe::cancel(5);
    EXPECT_FALSE(transcribe::cancelled(seen));

    // Keys keep the order in which the worker put them, "b" before "a", where a sorted JSON object
    // would swap them.
    auto record = run_job(6, context, "x task panicked: {}", [](const CancelFlag&, const SinkPtr&) -> Result<ordered_json> {
        return ordered_json{{"b", 1}, {"a", 2}};
    });
    ASSERT_TRUE(record);
    EXPECT_EQ(record->dump(), R"({"b":1,"a":2})");

    // An error the worker returns passes through unchanged. The panic text is for exceptions
    // alone.
    auto failed = run_job(7, context, "x task panicked: {}",
                          [](const CancelFlag&, const SinkPtr&) -> Result<std::string> { return fail("cancelled"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "cancelled");

    // The exception must not escape from run_job: it becomes an ordinary error with the message
    // put into the text.
    auto panicked = run_job(8, context, "diarize task panicked: {}", [&](const CancelFlag& flag, const SinkPtr&) -> Result<std::string> {
        seen = flag;
        throw std::runtime_error("index out of range");
    });
    ASSERT_FALSE(panicked);
    EXPECT_EQ(panicked.error(), "diarize task panicked: index out of range");
    transcribe::cancel(8);
    // The flag has to be dropped on the exception path as well, or a later cancel of the same
    // number would still reach the dead job.
    EXPECT_FALSE(transcribe::cancelled(seen));
}

// ---- through the commands, with the real speech services and their test tools ----

struct SpeechCommands : ::testing::Test {
    TempHome home;
    TempDir tmp{"vtx-tmp"};
    TempDir media{"vtx-media"};
    TempDir log{"vtx-log"};
    ScopedEnv env;
    shell::HeadlessShell shell{{.stdio_driver = false}};
    commands::CommandTable table;

    // The window carries the label "main" that call() puts in its context. The variables listed
    // here get no value, so that settings on the machine running the tests do not steer the speech
    // services.
    void SetUp() override {
        register_render_commands(table);
        ASSERT_TRUE(shell.create_window({.label = "main", .focus = true}));
        env.set("TMPDIR", tmp.path().string());
        for (const char* name : {"CORVANE_RTZR_PROXY", "CORVANE_DIARIZE_BACKEND", "CORVANE_PYANNOTE_DIRECT",
                                 "CORVANE_PYANNOTE_MODEL", "CORVANE_PYANNOTE_TOKEN", "USERPROFILE"})
            env.set(name, std::nullopt);
    }

    // Runs the synchronous handler on the calling thread, so the answer is there when it returns.
    // An unknown command is a test failure and also an error result, which keeps the null pointer
    // from being used.
    Result<ordered_json> call(const std::string& name, const json& args) {
        const auto* command = table.find(name);
        EXPECT_NE(command, nullptr) << name;
        if (!command || !command->sync) return fail("no such command");
        return command->sync(commands::Args(name, args), commands::CallContext{"main", AppHandle{&shell, nullptr}});
    }

    // The shell logs events of all jobs together, so the lines are picked by event name and job
    // number, in the order they were sent.
    std::vector<std::string> progress_lines(std::uint64_t job) {
        std::vector<std::string> lines;
        for (const auto& event : shell.event_log())
            if (event.name == "video-edit:progress" && event.payload["jobId"] == job)
                lines.push_back(event.payload["line"].get<std::string>());
        return lines;
    }
};

TEST_F(SpeechCommands, DiarizeLabelsTheSegmentsFromTheDiarizersTurns) {
    CORVANE_NEEDS("ffmpeg");
    corvane::testing::install_fake_diarizer(home.path());
    // The turns and the segment times below are those of the first AssignSpeakers case, so the
    // command must give the same letters, B, A and A.
    write_file(log / "turns.json", R"([{"start":0,"end":5,"speaker":3},{"start":5,"end":9,"speaker":1}])");
    env.set("FAKE_DIAR_LOG", log.path().string());
    env.set("FAKE_DIAR_MODE", "ok");
    env.set("FAKE_DIAR_TURNS", (log / "turns.json").string());
    const fs::path clip = fixture::make_clip(media / "talk.mp4", 2);

    // The segments also show what the reader puts up with: a null speaker, an unknown key, and
    // whole numbers where times are expected.
    const json segments = json::array({{{"start", 0}, {"end", 4}, {"text", "one"}},
                                        {{"start", 4.5}, {"end", 6}, {"text", "two"}, {"speaker", nullptr}},
                                        {{"start", 9.5}, {"end", 10}, {"text", "three"}, {"extra", 1}}});
    auto answer = call("video_diarize",
                       {{"jobId", 61}, {"req", {{"source_path", clip.string()}, {"segments", segments}, {"num_speakers", 2}}}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), R"({"speakers":["B","A","A"],"count":2})");
    // The speaker count reached the diarizer.
    auto args = corvane::testing::lines_of(read_file(log / "args"));
    // The log holds one argument per line, so the count must appear as an argument of its own.
    EXPECT_NE(std::find(args.begin(), args.end(), "2"), args.end());
    EXPECT_FALSE(progress_lines(61).empty());

    // Removes the first run's log, so a file found there later could have come just from a second
    // run.
    fs::remove(log / "args");
    auto empty = call("video_diarize", {{"jobId", 62}, {"req", {{"source_path", clip.string()}, {"segments", json::array()}}}});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "no transcript segments to label");
    EXPECT_TRUE(progress_lines(62).empty());
    EXPECT_FALSE(fs::exists(log / "args")) << "the diarizer ran for an empty list";
}

TEST_F(SpeechCommands, BadRequestsAreRefusedBeforeAnyJob) {
    struct Case {
        std::string name;
        json args;
        std::string error;
    };
    // The paths need not exist, because reading the arguments fails first. A fault inside "req"
    // names the argument and the command, then says what was wrong with the field. A missing jobId
    // has a different message, as it is a key of the call itself.
    const Case cases[] = {
        {"video_diarize", {{"jobId", 1}, {"req", {{"segments", json::array()}}}},
         "invalid args `req` for command `video_diarize`: missing field `source_path`"},
        {"video_diarize", {{"jobId", 1}, {"req", {{"source_path", "/a.mp4"}}}},
         "invalid args `req` for command `video_diarize`: missing field `segments`"},
        {"video_diarize", {{"jobId", 1}, {"req", {{"source_path", "/a.mp4"}, {"segments", {{{"start", 0}, {"text", "x"}}}}}}},
         "invalid args `req` for command `video_diarize`: missing field `end`"},
        {"video_diarize", {{"jobId", 1}, {"req", {{"source_path", "/a.mp4"}, {"segments", json::array()}, {"num_speakers", -1}}}},
         "invalid args `req` for command `video_diarize`: invalid value: integer `-1`, expected u32"},
        {"video_transcribe", {{"jobId", 1}, {"req", {{"language", "en"}}}},
         "invalid args `req` for command `video_transcribe`: missing field `input_path`"},
        {"video_transcribe", {{"jobId", 1}, {"req", {{"input_path", "/a.mp4"}, {"word_timestamps", "yes"}}}},
         "invalid args `req` for command `video_transcribe`: invalid type: string \"yes\", expected a boolean"},
        {"video_transcribe", {{"req", {{"input_path", "/a.mp4"}}}}, "command video_transcribe missing required key jobId"},
    };
    for (const auto& c : cases) {
        auto result = call(c.name, c.args);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error);
    }
    // A job that had started would have sent progress, so an empty log shows that none did.
    EXPECT_TRUE(shell.event_log().empty());
}

TEST_F(SpeechCommands, TranscribeWritesTheSubtitlesBesideTheVideo) {
    CORVANE_NEEDS("ffmpeg", "ffprobe");
    // The fake tools come first in the search path and win over an installed whisper, while ffmpeg
    // is still found in /usr/bin.
    env.set("PATH", (corvane::testing::source_dir() / "tests/fake-tools/recording/cpp").string() + ":/usr/bin:/bin");
    fs::create_directories(home / ".cache/whisper");
    // The model has to exist for the run to go ahead. Its content does not matter, since the fake
    // tool does the transcribing.
    write_file(home / ".cache/whisper/ggml-base.bin", "not a real model");
    env.set("FAKE_WHISPER_RECORD", (log / "runs.jsonl").string());
    // Clears the fake tool's other switches, so a value left in the environment cannot change how
    // it behaves.
    for (auto name : {"FAKE_WHISPER_SRT", "FAKE_WHISPER_EXIT", "FAKE_WHISPER_SIGNAL", "FAKE_WHISPER_NO_SRT",
                      "FAKE_WHISPER_SLEEP", "FAKE_WHISPER_BAD_BYTES"})
        env.set(name, std::nullopt);
    const fs::path clip = fixture::make_clip(media / "talk.mov", 2);

    auto answer = call("video_transcribe", {{"jobId", 71}, {"req", {{"input_path", clip.string()}, {"language", "en"}}}});
    ASSERT_TRUE(answer) << answer.error();
    // The subtitles take the video's folder and name, with .mov replaced by .srt.
    EXPECT_EQ(answer->get<std::string>(), (media / "talk.srt").string());
    EXPECT_NE(read_file(media / "talk.srt").find("hello from the fake"), std::string::npos);
    auto lines = progress_lines(71);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Normalizing audio…");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Transcribing with whisper.cpp…"), lines.end());
    // The fake writes one JSON line per run, so a single line means the audio was transcribed
    // once.
    const auto runs = corvane::testing::lines_of(read_file(log / "runs.jsonl"));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(json::parse(runs[0])["tool"], "whisper-cli");

    auto missing = call("video_transcribe", {{"jobId", 72}, {"req", {{"input_path", (media / "nope.mov").string()}}}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "video not found: " + (media / "nope.mov").string());
}

TEST_F(SpeechCommands, CancelEndsATranscription) {
    CORVANE_NEEDS("ffmpeg", "ffprobe");
    env.set("PATH", (corvane::testing::source_dir() / "tests/fake-tools/sleeping").string() + ":/usr/bin:/bin");
    env.set("FAKE_WHISPER_RECORD", (log / "runs.jsonl").string());
    fs::create_directories(home / ".cache/whisper");
    write_file(home / ".cache/whisper/ggml-base.bin", "not a real model");
    const fs::path clip = fixture::make_clip(media / "talk.mp4", 1);
    // The command blocks until its job ends, so it needs its own thread while this one cancels it.
    auto job = std::async(std::launch::async, [&] {
        return call("video_transcribe", {{"jobId", 73}, {"req", {{"input_path", clip.string()}}}});
    });
    // Waits for the tool's record file, which shows that the tool is running. A cancel sent sooner
    // could come before the job has registered its flag and would then reach nothing.
    ASSERT_TRUE(fixture::eventually([&] { return fs::exists(log / "runs.jsonl"); }));
    transcribe::cancel(73);
    // The wait has a limit so that a cancel that does not work is reported as a failure here and
    // not left to get().
    ASSERT_EQ(job.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    auto result = job.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelled");
}

}  // namespace
}  // namespace corvane::video::speech_jobs_test
