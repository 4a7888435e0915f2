#include "features/chat/capture_studio.h"

#include "features/stt/cancels.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvane::chat {
namespace {

using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

namespace fs = std::filesystem;

// An engine that writes the subtitles it was given beside the clip, or fails as told, and
// remembers the jobs it ran.
class ScriptedEngine : public SpeechToText {
public:
    enum class Outcome { subtitles, error, throws, missing_file };
    Outcome outcome = Outcome::subtitles;
    std::string subtitles;
    std::vector<TranscribeJob> jobs;
    // Cancel the job through the media-job registry while it runs, and whether that reached it.
    bool cancel_itself = false;
    std::vector<bool> reached;

    Result<fs::path> transcribe(const TranscribeJob& job) override {
        jobs.push_back(job);
        if (cancel_itself) transcribe::cancel(job.job_id);
        reached.push_back(transcribe::cancelled(job.cancel));
        switch (outcome) {
            case Outcome::error: return fail("model not installed");
            case Outcome::throws: throw std::runtime_error("decoder crashed");
            case Outcome::missing_file: return job.clip.string() + ".never-written.srt";
            case Outcome::subtitles: break;
        }
        fs::path srt = job.clip.string() + ".srt";
        write_file(srt, subtitles);
        return srt;
    }
};

class Transcription : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_shared<ScriptedEngine>();
        clip = dir / "clip.wav";
        write_file(clip, "RIFF....WAVE");
    }
    void TearDown() override { set_speech_to_text(nullptr); }

    TempDir dir;
    fs::path clip;
    std::shared_ptr<ScriptedEngine> engine;
};

TEST(SuggestedPrompt, SetReadAndCleared) {
    capture_studio_state::clear_suggested_prompt();
    EXPECT_FALSE(capture_studio_state::get_suggested_prompt());
    capture_studio_state::set_suggested_prompt("이 영역을 설명해 줘");
    EXPECT_EQ(capture_studio_state::get_suggested_prompt(), "이 영역을 설명해 줘");
    capture_studio_state::set_suggested_prompt("");
    EXPECT_EQ(capture_studio_state::get_suggested_prompt(), "");  // set, though empty
    capture_studio_state::clear_suggested_prompt();
    EXPECT_FALSE(capture_studio_state::get_suggested_prompt());
}

TEST(Subtitles, OnlyTheSpokenLinesRemain) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"1\n00:00:00,000 --> 00:00:02,000\n안녕하세요\n\n2\n00:00:02,000 --> 00:00:04,000\nsecond line\nwraps\n",
         "안녕하세요 second line wraps"},
        {"WEBVTT\n\nNOTE a comment\nspanning lines\n\n00:00.000 --> 00:02.000\nhello\r\n\r\n00:02.000 --> 00:03.000 align:start\nthere\n",
         "hello there"},
        {"", ""},
    };
    for (auto [in, out] : cases) EXPECT_EQ(subtitles_to_text(in), out) << in;
}

TEST_F(Transcription, WithoutAnEngineTheClipIsLeftAlone) {
    set_speech_to_text(nullptr);
    auto text = transcribe_clip(clip.string(), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "capture_studio_transcribe_clip: speech-to-text is not available in this build");
    EXPECT_TRUE(fs::exists(clip));
}

TEST_F(Transcription, AMissingClipIsNamed) {
    set_speech_to_text(engine);
    for (const fs::path& path : {dir / "gone.wav", dir.path()}) {
        auto text = transcribe_clip(path.string(), std::nullopt, std::nullopt, std::nullopt);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), "dictation clip not found: " + path.string());
    }
    EXPECT_TRUE(engine->jobs.empty());
}

TEST_F(Transcription, SuccessGivesTheTextAndRemovesClipAndSubtitles) {
    set_speech_to_text(engine);
    engine->subtitles = "1\n00:00:00,000 --> 00:00:01,000\n받아쓰기 결과\n";
    auto text = transcribe_clip(clip.string(), std::string("ko"), std::string("fast"), std::string("회의"));
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, "받아쓰기 결과");
    EXPECT_FALSE(fs::exists(clip));
    EXPECT_FALSE(fs::exists(clip.string() + ".srt"));
    ASSERT_EQ(engine->jobs.size(), 1u);
    EXPECT_EQ(engine->jobs[0].language, "ko");
    EXPECT_EQ(engine->jobs[0].quality, "fast");
    EXPECT_EQ(engine->jobs[0].prompt, "회의");

    // Each job has an id of its own, and its flag sits in the media-job registry only while it
    // runs: the shared cancel reaches it then, and after the job the id is free again.
    write_file(clip, "again");
    engine->cancel_itself = true;
    ASSERT_TRUE(transcribe_clip(clip.string(), std::nullopt, std::nullopt, std::nullopt));
    ASSERT_EQ(engine->jobs.size(), 2u);
    EXPECT_NE(engine->jobs[0].job_id, engine->jobs[1].job_id);
    EXPECT_EQ(engine->reached, (std::vector<bool>{false, true}));
    transcribe::cancel(engine->jobs[0].job_id);
    EXPECT_FALSE(transcribe::cancelled(engine->jobs[0].cancel));
}

TEST_F(Transcription, FailuresKeepTheClip) {
    set_speech_to_text(engine);
    const std::pair<ScriptedEngine::Outcome, std::string> cases[] = {
        {ScriptedEngine::Outcome::error, "model not installed"},
        {ScriptedEngine::Outcome::throws, "dictation transcribe task panicked: decoder crashed"},
    };
    for (auto& [outcome, message] : cases) {
        engine->outcome = outcome;
        auto text = transcribe_clip(clip.string(), std::nullopt, std::nullopt, std::nullopt);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), message);
        EXPECT_EQ(read_file(clip), "RIFF....WAVE");
    }
    // Subtitles that cannot be read give no text, and the recording stays.
    engine->outcome = ScriptedEngine::Outcome::missing_file;
    auto text = transcribe_clip(clip.string(), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "");
    EXPECT_TRUE(fs::exists(clip));
}

}  // namespace
}  // namespace corvane::chat
