#include "features/stt/meeting_transcribe.h"

#include "core/fs_write.h"
#include "features/recordings/scan.h"
#include "features/voice/memo_files.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <mutex>

namespace corvane::meeting_minutes {
namespace {

namespace fs = std::filesystem;
using transcribe::CancelFlag;
using transcribe::SinkPtr;
using transcribe::VideoTranscribeRequest;

class LineRecorder final : public command_write::ProgressSink {
public:
    void emit(std::string_view event, const ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(event, "video-edit:progress");
        EXPECT_EQ(payload.at("jobId").get<std::uint64_t>(), 31u);
        lines_.push_back(payload.at("line").get<std::string>());
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

constexpr std::string_view kTwoCues =
    "1\n00:00:01,400 --> 00:00:03,000\nwe will ship\n\n2\n00:00:05,000 --> 00:00:09,000\nthe release on friday\n";

// Stand-ins for the outside steps, recording how they were called. The transcribers write an
// SRT beside the recording, as the real ones do.
struct Fakes {
    bool configured = false;
    std::optional<std::string> cloud_error;
    std::optional<std::string> local_error;
    std::string srt = std::string(kTwoCues);
    std::optional<std::string> words;  // written beside the SRT when given
    Result<std::vector<DiarTurn>> diarized = fail("speaker diarization: not available in this build");
    bool cancel_while_transcribing = false;

    std::vector<std::string> calls;
    std::optional<VideoTranscribeRequest> request;

    MeetingSteps steps() {
        MeetingSteps s;
        s.cloud_configured = [this] { return configured; };
        auto writer = [this](const char* name, const std::optional<std::string>& error) {
            return [this, name, &error](const VideoTranscribeRequest& req, CancelFlag cancel, std::uint64_t,
                                        SinkPtr) -> Result<std::string> {
                calls.push_back(name);
                request = req;
                if (error) return fail("{}", *error);
                fs::path srt_path = fs::path(req.input_path).replace_extension("srt");
                EXPECT_TRUE(write_file_atomic(srt_path, srt));
                if (words) {
                    EXPECT_TRUE(write_file_atomic(fs::path(srt_path).replace_extension("json"), *words));
                }
                if (cancel_while_transcribing) cancel->store(true);
                return srt_path.string();
            };
        };
        s.cloud = writer("cloud", cloud_error);
        s.local = writer("local", local_error);
        s.diarize = [this](const fs::path&, std::optional<std::uint32_t> speakers, std::optional<float> threshold,
                           CancelFlag, std::uint64_t job, SinkPtr) -> Result<std::vector<DiarTurn>> {
            calls.push_back("diarize");
            EXPECT_FALSE(speakers);
            EXPECT_FALSE(threshold);
            EXPECT_EQ(job, 31u);
            return diarized;
        };
        s.model_for = [](const std::optional<std::string>& quality) { return "model-for-" + quality.value_or("none"); };
        return s;
    }
};

struct Job {
    testing::TempDir dir{"corvane-meeting"};
    fs::path audio = dir / "talk.m4a";
    std::shared_ptr<LineRecorder> sink = std::make_shared<LineRecorder>();
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);

    Job() { EXPECT_TRUE(write_file_atomic(audio, "not really audio")); }
    fs::path minutes() const { return dir / "talk.minutes.md"; }
    Result<std::string> run(Fakes& fakes, MeetingRequest request) {
        if (request.audio.empty()) request.audio = audio;
        return run_meeting_transcribe(request, cancel, 31, sink, fakes.steps());
    }
};

std::string read_text(const fs::path& path) { return read_file_bytes(path).value_or("<missing>"); }

const std::string kPlainMinutes =
    "# 회의록\n\n> talk.m4a\n\n_(화자 구분 없이 전사만 표시합니다.)_\n\n"
    "`[00:01]` we will ship\n\n`[00:05]` the release on friday\n\n";

TEST(MeetingTranscribe, WritesThePlainMinutesBesideTheRecording) {
    Job job;
    Fakes fakes;
    auto minutes = job.run(fakes, {.language = "en", .quality = "fast", .prompt = "Corvane"});
    ASSERT_TRUE(minutes) << minutes.error();
    EXPECT_EQ(*minutes, job.minutes().string());
    EXPECT_EQ(read_text(job.minutes()), kPlainMinutes);
    EXPECT_EQ(job.sink->lines(), (std::vector<std::string>{"1/3 · Transcribing audio…", "3/3 · Writing minutes…"}));

    ASSERT_TRUE(fakes.request);
    EXPECT_EQ(fakes.request->input_path, job.audio.string());
    EXPECT_EQ(fakes.request->language, "en");
    EXPECT_EQ(fakes.request->model, "model-for-fast");
    EXPECT_EQ(fakes.request->prompt, "Corvane");
    EXPECT_FALSE(fakes.request->word_timestamps);
    EXPECT_EQ(fakes.calls, std::vector<std::string>{"local"});
}

// The transcript search reads a memo's sidecar: minutes made of a memo leave its transcript there.
TEST(MeetingTranscribe, AMemoKeepsItsTranscriptWhereTheSearchReadsIt) {
    Job job;
    Fakes fakes;
    const fs::path memo = job.dir / "docs" / ".corvane-voice" / "2026-12-17_08-47_plan.m4a";
    fs::create_directories(memo.parent_path());
    ASSERT_TRUE(write_file_atomic(memo, "not really audio"));
    EXPECT_TRUE(recordings::voice_search(job.dir.path().string(), "friday").value().empty());

    ASSERT_TRUE(job.run(fakes, {.audio = memo, .language = "en"}));
    auto hits = recordings::voice_search(job.dir.path().string(), "FRIDAY");
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].path, memo.string());
    EXPECT_EQ((*hits)[0].snippet, "we will ship the release on friday");

    auto kept = voice::voice_transcript_get(memo.string()).value();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->text, "we will ship\nthe release on friday");
    EXPECT_EQ(kept->language, "en");
    EXPECT_EQ(kept->provider, "whisper");
    ASSERT_TRUE(kept->segments);
    EXPECT_EQ(*kept->segments, (std::vector<voice::VoiceSegment>{{1.4f, 3.0f, "we will ship", std::nullopt},
                                                                {5.0f, 9.0f, "the release on friday", std::nullopt}}));

    // A transcript already there (one the person corrected) stays as it is.
    ASSERT_TRUE(voice::voice_transcript_set(memo.string(), "corrected by hand", std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(job.run(fakes, {.audio = memo}));
    EXPECT_EQ(voice::voice_transcript_get(memo.string()).value()->text, "corrected by hand");

    // A recording outside a memo folder gets minutes only.
    ASSERT_TRUE(job.run(fakes, {}));
    EXPECT_FALSE(fs::exists(job.dir / "talk.m4a.transcript.json"));
}

TEST(MeetingTranscribe, TakesTheCloudOnlyForKoreanWhenConfiguredAndFallsBack) {
    const std::string long_error(100, 'e');
    struct Case {
        std::string name;
        std::optional<std::string> language;
        bool configured;
        std::optional<std::string> cloud_error;
        std::vector<std::string> calls;
        std::vector<std::string> lines;  // between the first and the last phase line
    };
    const Case cases[] = {
        {"ko, configured", "ko", true, std::nullopt, {"cloud"}, {}},
        {"ko, not configured", "ko", false, std::nullopt, {"local"}, {}},
        {"KO is not ko", "KO", true, std::nullopt, {"local"}, {}},
        {"en", "en", true, std::nullopt, {"local"}, {}},
        {"no language", std::nullopt, true, std::nullopt, {"local"}, {}},
        {"quota used up", "ko", true, "QUOTA_SHORT: 3 min left", {"cloud", "local"},
         {"Included transcription minutes are used up — transcribing on this Mac."}},
        {"another failure, first 60 characters", "ko", true, long_error, {"cloud", "local"},
         {"ReturnZero unavailable (" + std::string(60, 'e') + ") — local transcription."}},
        {"60 characters, not bytes", "ko", true, std::string("인증 실패 ") + long_error,
         {"cloud", "local"}, {"ReturnZero unavailable (인증 실패 " + std::string(54, 'e') + ") — local transcription."}},
    };
    for (const auto& c : cases) {
        Job job;
        Fakes fakes;
        fakes.configured = c.configured;
        fakes.cloud_error = c.cloud_error;
        auto minutes = job.run(fakes, {.language = c.language});
        ASSERT_TRUE(minutes) << c.name << ": " << minutes.error();
        EXPECT_EQ(fakes.calls, c.calls) << c.name;
        std::vector<std::string> lines = {"1/3 · Transcribing audio…"};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        lines.push_back("3/3 · Writing minutes…");
        EXPECT_EQ(job.sink->lines(), lines) << c.name;
        EXPECT_EQ(read_text(job.minutes()), kPlainMinutes) << c.name;
    }
}

TEST(MeetingTranscribe, FailuresEndTheJobWithoutMinutes) {
    struct Case {
        std::string name;
        std::function<void(Fakes&, Job&, MeetingRequest&)> arrange;
        std::string error;
        std::vector<std::string> lines;
    };
    const std::vector<std::string> started = {"1/3 · Transcribing audio…"};
    const Case cases[] = {
        {"a recording that does not exist", [](Fakes&, Job& j, MeetingRequest& r) { r.audio = j.dir / "gone.m4a"; },
         "", {}},
        {"a folder as the recording", [](Fakes&, Job& j, MeetingRequest& r) { r.audio = j.dir.path(); }, "", {}},
        {"the cloud was cancelled", [](Fakes& f, Job&, MeetingRequest& r) {
             f.configured = true;
             f.cloud_error = "cancelled";
             r.language = "ko";
         }, "cancelled", started},
        {"local whisper's error unchanged", [](Fakes& f, Job&, MeetingRequest&) { f.local_error = "whisper-cli exited with code 3"; },
         "whisper-cli exited with code 3", started},
        {"local whisper cancelled", [](Fakes& f, Job&, MeetingRequest&) { f.local_error = "cancelled"; }, "cancelled", started},
        {"only blank cues", [](Fakes& f, Job&, MeetingRequest&) { f.srt = "1\n00:00:01,000 --> 00:00:02,000\n \n\n"; },
         "transcription produced no segments", started},
        {"cancelled while speakers are detected", [](Fakes& f, Job&, MeetingRequest& r) {
             r.diarize = true;
             f.diarized = fail("cancelled");
         }, "cancelled", {"1/3 · Transcribing audio…", "2/3 · Detecting speakers…"}},
        {"a cancel between the steps", [](Fakes& f, Job&, MeetingRequest&) { f.cancel_while_transcribing = true; },
         "cancelled", started},
    };
    for (const auto& c : cases) {
        Job job;
        Fakes fakes;
        MeetingRequest request;
        c.arrange(fakes, job, request);
        std::string expected = c.error.empty() ? "audio not found: " + request.audio.string() : c.error;
        ASSERT_TRUE(write_file_atomic(job.minutes(), "earlier minutes"));
        auto minutes = job.run(fakes, request);
        ASSERT_FALSE(minutes) << c.name;
        EXPECT_EQ(minutes.error(), expected) << c.name;
        EXPECT_EQ(job.sink->lines(), c.lines) << c.name;
        EXPECT_EQ(read_text(job.minutes()), "earlier minutes") << c.name;
    }
}

TEST(MeetingTranscribe, ReportsAnUnreadableTranscriptAndAFailedWrite) {
    {
        Job job;
        Fakes fakes;
        MeetingSteps steps = fakes.steps();
        steps.local = [&](const VideoTranscribeRequest&, CancelFlag, std::uint64_t, SinkPtr) -> Result<std::string> {
            return (job.dir / "never-written.srt").string();
        };
        auto minutes = run_meeting_transcribe({.audio = job.audio}, job.cancel, 31, job.sink, steps);
        ASSERT_FALSE(minutes);
        EXPECT_EQ(minutes.error(), "read transcript: No such file or directory");
    }
    {
        Job job;
        Fakes fakes;
        fs::create_directory(job.minutes());  // the minutes' name is taken by a folder
        auto minutes = job.run(fakes, {});
        ASSERT_FALSE(minutes);
        EXPECT_TRUE(minutes.error().starts_with("write minutes: ")) << minutes.error();
        EXPECT_TRUE(fs::is_directory(job.minutes()));
    }
}

TEST(MeetingTranscribe, SpeakerDetectionDecidesTheLayout) {
    const std::string head = "# 회의록\n\n> talk.m4a\n\n";
    // Speaker 9 talks only 1.2 s in one turn, as far from speaker 5 as from speaker 2: folded
    // into speaker 5, the earlier of the two.
    const std::vector<DiarTurn> turns = {{-20.0, 4.0, 5}, {4.0, 5.2, 9}, {5.2, 30.0, 2}};
    const std::string words =
        R"({"segments":[{"words":[{"word":" we","start":1.4,"end":1.9},{"word":" will","start":1.9,"end":2.4},)"
        R"({"word":" ship","start":2.4,"end":3.0}]},{"words":[{"word":" the","start":4.8,"end":5.4},)"
        R"({"word":" release","start":5.4,"end":7.0},{"word":" on","start":7.0,"end":7.5},)"
        R"({"word":" friday","start":7.5,"end":9.0}]}]})";
    struct Case {
        std::string name;
        bool diarize;
        Result<std::vector<DiarTurn>> diarized;
        std::optional<std::string> words;
        std::vector<std::string> middle;  // lines between "1/3" and "3/3"
        std::string minutes;
        bool diarizer_called;
    };
    const Case cases[] = {
        {"diarize off", false, turns, words, {}, kPlainMinutes, false},
        {"the slot answers", true, fail("speaker diarization: not available in this build"), std::nullopt,
         {"2/3 · Detecting speakers…",
          "Speaker detection unavailable (speaker diarization: not available in this build) — transcript only."},
         kPlainMinutes, true},
        {"the diarizer failed", true, fail("diarizer exited 1"), words,
         {"2/3 · Detecting speakers…", "Speaker detection unavailable (diarizer exited 1) — transcript only."},
         kPlainMinutes, true},
        {"no speaker found", true, std::vector<DiarTurn>{}, std::nullopt, {"2/3 · Detecting speakers…"}, kPlainMinutes,
         true},
        // Segment by segment: "we will ship" overlaps speaker 5 most, the second cue speaker 2.
        {"turns, no word list", true, turns, std::nullopt, {"2/3 · Detecting speakers…"},
         head + "**화자 2** `[00:01]`\n\nwe will ship\n\n**화자 1** `[00:05]`\n\nthe release on friday\n\n", true},
        // Word by word: "the" (4.8–5.4) has its midpoint in the folded turn, which now belongs to
        // speaker 5, so it ends the first run.
        {"turns and a word list", true, turns, words, {"2/3 · Detecting speakers…"},
         head + "**화자 2** `[00:01]`\n\nwe will ship the\n\n**화자 1** `[00:05]`\n\nrelease on friday\n\n", true},
    };
    for (const auto& c : cases) {
        Job job;
        Fakes fakes;
        fakes.diarized = c.diarized;
        fakes.words = c.words;
        auto minutes = job.run(fakes, {.diarize = c.diarize});
        ASSERT_TRUE(minutes) << c.name << ": " << minutes.error();
        EXPECT_EQ(read_text(job.minutes()), c.minutes) << c.name;
        std::vector<std::string> lines = {"1/3 · Transcribing audio…"};
        lines.insert(lines.end(), c.middle.begin(), c.middle.end());
        lines.push_back("3/3 · Writing minutes…");
        EXPECT_EQ(job.sink->lines(), lines) << c.name;
        EXPECT_EQ(fakes.calls.back() == "diarize", c.diarizer_called) << c.name;
    }
}

TEST(MeetingTranscribe, ANameThatIsNotUtf8IsCalledRecording) {
    Job job;
    Fakes fakes;
    fs::path audio = job.dir / "\xff\xfe.m4a";
    ASSERT_TRUE(write_file_atomic(audio, "not really audio"));
    auto minutes = job.run(fakes, {.audio = audio});
    ASSERT_TRUE(minutes) << minutes.error();
    EXPECT_EQ(*minutes, (job.dir / "recording.minutes.md").string());
    std::string expected = kPlainMinutes;
    expected.replace(expected.find("> talk.m4a"), 10, "> recording");
    EXPECT_EQ(read_text(job.dir / "recording.minutes.md"), expected);
}

}  // namespace
}  // namespace corvane::meeting_minutes
