#include "features/video/narration.h"

#include "features/video/commands.h"
#include "platform/commands/command_table.h"
#include "tests/features/video/video_fixture.h"
#include "tests/support/fake_coqui.h"
#include "tests/support/requires.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <future>

namespace corvane::video::narration_tests {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using fixture::fresh_flag;
using fixture::RecordingSink;
using namespace std::chrono_literals;

// Entries a job left in the scratch base (the test's own folder).
std::vector<std::string> scratch_left(const fs::path& base) {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(base))
        if (entry.path().filename().string().starts_with("corvane-")) left.push_back(entry.path().filename().string());
    return left;
}

std::string probe(const fs::path& path, const std::string& select, const std::string& entries) {
    auto out = fixture::run_ok({"ffprobe", "-v", "error", "-select_streams", select, "-show_entries", entries, "-of",
                                "csv=p=0", path.string()});
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

int audio_streams(const fs::path& path) {
    auto out = probe(path, "a", "stream=index");
    return out.empty() ? 0 : static_cast<int>(corvane::testing::lines_of(out).size());
}

TEST(VoiceList, KeepsVoicesWithARegionInTheToolsOrder) {
    const std::string listing =
        "Pty Language       Age/Gender VoiceName          File                 Other Languages\n"
        " 5  af              --/M      Afrikaans          gmw/af               \n"
        " 2  en-gb           --/M      English_(Great_Britain) gmw/en          (en 2)\n"
        " 5  en-gb-scotland  --/M      English_(Scotland) gmw/en-GB-scotland  (en 4)\n"
        " 5  en-029          --/M      English_(Caribbean) gmw/en-029         (en 10)\n"
        " 2  en-us           --/M      English_(America)  gmw/en-US            (en 3)\r\n"
        " 5  en-us           --/M      en-us-mbrola       mb/mb-us1            \n"
        " 5  pt-BR           --/M      Portuguese_(Brazil) roa/pt-BR           (pt 5)\n"
        " 5  x1-y2           --/M      Odd                xx/odd               \n"
        "    garbage line\n";
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& voice : parse_voice_list(listing)) got.emplace_back(voice.name, voice.locale);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"en-gb", "en_GB"}, {"en-us", "en_US"}, {"pt-BR", "pt_BR"}};
    EXPECT_EQ(got, expected);
}

TEST(VoiceList, ListsTheInstalledVoicesAndNothingWithoutTheTool) {
    CORVANE_NEEDS("espeak-ng");
    auto voices = tts_voices_blocking();
    EXPECT_TRUE(std::any_of(voices.begin(), voices.end(),
                            [](const TtsVoice& v) { return v.name == "en-us" && v.locale == "en_US"; }));
    EXPECT_TRUE(tts_voices_blocking(fixture::tools_without({"espeak-ng"})).empty());
}

TEST(VoiceArguments, NameTheVoiceOnlyWhenGivenAndTheRateWheneverGiven) {
    struct Case {
        std::optional<std::string> voice;
        std::optional<std::uint32_t> rate;
        std::vector<std::string> tail;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, {}},
        {"", std::nullopt, {}},
        {"en-us", std::nullopt, {"-v", "en-us"}},
        {std::nullopt, 0, {"-s", "0"}},
        {"fr-fr", 210, {"-v", "fr-fr", "-s", "210"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> expected{"-f", "/w/t.txt", "-w", "/w/t.wav"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(voice_arguments("/w/t.txt", "/w/t.wav", c.voice, c.rate), expected) << c.voice.value_or("(none)");
    }
}

TEST(MuxArguments, FitTheNarrationToThePictureByItsLength) {
    const std::vector<std::string> plain{"-y",   "-i",  "/v/c.mp4", "-i",   "/t/n.wav", "-map", "0:v:0", "-map", "1:a:0",
                                         "-c:v", "copy", "-c:a",    "aac", "-b:a",     "160k", "/v/c_narrated.mp4"};
    auto speed = [](const std::string& tempo) {
        return std::vector<std::string>{"-y",    "-i",   "/v/c.mp4", "-i",  "/t/n.wav", "-filter_complex",
                                        "[1:a]atempo=" + tempo + "[a]", "-map", "0:v:0", "-map", "[a]", "-c:v",
                                        "copy",  "-c:a", "aac",      "-b:a", "160k",    "-shortest",
                                        "/v/c_narrated.mp4"};
    };
    auto hold = [](const std::string& seconds) {
        return std::vector<std::string>{"-y",      "-i",   "/v/c.mp4", "-i",   "/t/n.wav", "-filter_complex",
                                        "[0:v]tpad=stop_mode=clone:stop_duration=" + seconds + "[v]",
                                        "-map",    "[v]",  "-map",     "1:a:0", "-c:v",    "libx264",
                                        "-pix_fmt", "yuv420p", "-c:a", "aac",  "-b:a",     "160k",
                                        "/v/c_narrated.mp4"};
    };
    struct Case {
        double video, narration;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {60, 66, speed("1.1000")}, {60, 150, hold("90.00")}, {60, 61, plain},   {50, 51, plain},
        {50, 100, speed("2.0000")}, {0.05, 30, plain},       {0, 30, plain},    {60, 0, plain},
        {60, 20, plain},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mux_arguments("/v/c.mp4", "/t/n.wav", "/v/c_narrated.mp4", c.video, c.narration), c.args)
            << c.video << " " << c.narration;
}

TEST(CloneArguments, KeepATextThatLooksLikeAnOptionATextValue) {
    struct Case {
        std::string text;
        std::vector<std::string> text_args;
    };
    const Case cases[] = {
        {"hello", {"--text", "hello"}},
        {"-v is not an option", {"--text=-v is not an option"}},
        {"--out_path /etc/x", {"--text=--out_path /etc/x"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> expected{"--model_name", "tts_models/multilingual/multi-dataset/xtts_v2"};
        expected.insert(expected.end(), c.text_args.begin(), c.text_args.end());
        expected.insert(expected.end(), {"--speaker_wav", "/w/ref.wav", "--language_idx", "en", "--out_path", "/w/out.wav"});
        EXPECT_EQ(clone_arguments(c.text, "/w/ref.wav", "en", "/w/out.wav"), expected) << c.text;
    }
}

class Narration : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_NEEDS("ffmpeg", "ffprobe", "espeak-ng", "soxi");
        tmp_.set("TMPDIR", (dir_.path() / "scratch").string());
        tmp_.set("XDG_RUNTIME_DIR", std::nullopt);
        fs::create_directories(dir_.path() / "scratch");
    }
    // A spoken narration of about `seconds` (espeak-ng, then padded or cut by ffmpeg).
    fs::path narration(const std::string& name, double seconds) {
        const fs::path raw = dir_.path() / (name + ".raw.wav");
        fixture::run_ok({"espeak-ng", "-w", raw.string(), "this narration is a test of the fitting"});
        const fs::path wav = dir_.path() / (name + ".wav");
        fixture::run_ok({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", raw.string(), "-af", "apad", "-t",
                         std::to_string(seconds), wav.string()});
        return wav;
    }
    Result<std::string> mux(const fs::path& wav, const fs::path& video) {
        return encode_or_mux_narration(wav, video, video.string(), "/usr/bin/ffmpeg", fresh_flag(),
                                       std::chrono::steady_clock::now() + kJobLimit);
    }

    TempDir dir_;
    ScopedEnv tmp_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(Narration, SpeedsUpOrHoldsTheLastFrameAndAlwaysDropsTheVideosSound) {
    struct Case {
        std::string name;
        double video_seconds, narration_seconds;
        double expected_seconds;  // the picture's length when sped up, the narration's when held
        bool copied;              // the video stream is the source's
    };
    const Case cases[] = {
        {"speedup", 4, 4.4, 4, true},
        {"hold", 2, 5, 5, false},
        {"plain", 4, 3, 4, true},
    };
    for (const auto& c : cases) {
        const fs::path video = fixture::make_clip(dir_.path() / (c.name + ".mp4"), c.video_seconds);
        auto result = mux(narration(c.name, c.narration_seconds), video);
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        EXPECT_EQ(*result, (dir_.path() / (c.name + "_narrated.mp4")).string());
        EXPECT_NEAR(fixture::probe_duration(*result), c.expected_seconds, 0.15) << c.name;
        EXPECT_EQ(audio_streams(*result), 1) << c.name;
        EXPECT_EQ(probe(*result, "a", "stream=codec_name"), "aac") << c.name;
        const int source_frames = fixture::frame_count(video), frames = fixture::frame_count(*result);
        if (c.copied) {
            EXPECT_EQ(frames, source_frames) << c.name;
        } else {
            EXPECT_NEAR(frames, c.expected_seconds * 25, 3) << c.name << ": the last frame is held";
        }
        EXPECT_EQ(probe(*result, "v:0", "stream=codec_name"), "h264") << c.name;
        // The sound is the narration, not the source's tone, which lasts as long as the picture.
        if (c.name == "plain") {
            EXPECT_LT(std::stod(probe(*result, "a", "stream=duration")), 3.2) << "the narration ends before the picture";
        }
    }
    // A second narration into the same video takes the next free name.
    auto again = mux(narration("again", 3), dir_.path() / "plain.mp4");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, (dir_.path() / "plain_narrated_2.mp4").string());
}

TEST_F(Narration, SpeaksTheTextAndEncodesItBesideTheSource) {
    const fs::path source = fixture::make_clip(dir_.path() / "talk.mp4", 1);
    TtsNarrateRequest req{"  -v is where this text begins, and it is spoken  ", "en-us", 190, source.string(), std::nullopt};
    auto result = run_tts_narrate(req, fresh_flag(), 7, sink_);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (dir_.path() / "talk_narration.m4a").string());
    EXPECT_EQ(probe(*result, "a", "stream=codec_name"), "aac");
    // 160 kb/s asked; the encoder's own choice for this mono 22 kHz voice is near 70 kb/s.
    EXPECT_GT(std::stoi(probe(*result, "a", "stream=bit_rate")), 85000);
    EXPECT_GT(fixture::probe_duration(*result), 1.0) << "the whole text was spoken, its dash included";
    EXPECT_EQ(sink_->lines(), (std::vector<std::string>{"Synthesizing voice…", "Encoding…"}));
    EXPECT_TRUE(scratch_left(dir_.path() / "scratch").empty());

    // Into the video: the picture is the source's, the narration its only sound.
    req.mux_into = source.string();
    req.voice = "";
    req.rate = std::nullopt;
    auto muxed = run_tts_narrate(req, fresh_flag(), 8, sink_);
    ASSERT_TRUE(muxed) << muxed.error();
    EXPECT_EQ(*muxed, (dir_.path() / "talk_narrated.mp4").string());
    EXPECT_EQ(audio_streams(*muxed), 1);
    EXPECT_TRUE(scratch_left(dir_.path() / "scratch").empty());
}

TEST_F(Narration, RefusesAndCleansUpInTheRightOrder) {
    const fs::path source = dir_.path() / "talk.mp4";
    struct Case {
        std::string name;
        TtsNarrateRequest req;
        std::vector<std::string> missing;
        bool cancelled;
        std::string error;
    };
    const Case cases[] = {
        {"no voice tool", {"", {}, {}, source.string(), {}}, {"espeak-ng", "ffmpeg"}, false,
         "`espeak-ng` not found — install it for narration."},
        {"no ffmpeg", {"", {}, {}, source.string(), {}}, {"ffmpeg"}, false, "ffmpeg not found — install it for narration."},
        {"blank text", {" \n\t ", {}, {}, source.string(), {}}, {}, false, "no narration text"},
        {"unknown voice", {"hello", "nosuchvoice", {}, source.string(), {}}, {}, false, ""},
        {"cancelled while speaking", {"hello", {}, {}, source.string(), {}}, {}, true, "cancelled"},
    };
    for (const auto& c : cases) {
        auto flag = fresh_flag();
        if (c.cancelled) flag->store(true);
        auto sink = std::make_shared<RecordingSink>();
        auto result = run_tts_narrate(c.req, flag, 9, sink, fixture::tools_without(c.missing));
        ASSERT_FALSE(result) << c.name;
        if (c.error.empty()) {
            EXPECT_TRUE(result.error().starts_with("say failed: ")) << c.name << ": " << result.error();
        } else {
            EXPECT_EQ(result.error(), c.error) << c.name;
        }
        if (c.name == "cancelled while speaking") {
            EXPECT_EQ(sink->lines(), std::vector<std::string>{"Synthesizing voice…"}) << "the voice ran to its end first";
        }
        EXPECT_TRUE(scratch_left(dir_.path() / "scratch").empty()) << c.name;
        EXPECT_FALSE(fs::exists(dir_.path() / "talk_narration.m4a")) << c.name;
    }
}

TEST_F(Narration, LeavesNoFileWhenTheEncoderFails) {
    const fs::path not_media = dir_.path() / "notes.wav";
    write_file(not_media, "not a sound");
    auto result = encode_or_mux_narration(not_media, dir_.path() / "talk.mp4", std::nullopt, "/usr/bin/ffmpeg",
                                          fresh_flag(), std::chrono::steady_clock::now() + kJobLimit);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("ffmpeg exited 1 — ")) << result.error();
    EXPECT_FALSE(fs::exists(dir_.path() / "talk_narration.m4a"));
}

TEST_F(Narration, AnEmptyOutputIsNoNarration) {
    // An ffmpeg that succeeds without writing anything but an empty file.
    const fs::path fake = dir_.path() / "ffmpeg";
    write_file(fake, "#!/bin/sh\nfor last; do :; done\n: > \"$last\"\nexit 0\n");
    fs::permissions(fake, fs::perms::owner_all);
    const fs::path wav = narration("empty", 1);
    auto result = encode_or_mux_narration(wav, dir_.path() / "talk.mp4", std::nullopt, fake.string(), fresh_flag(),
                                          std::chrono::steady_clock::now() + kJobLimit);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "narration produced no output file");
    EXPECT_FALSE(fs::exists(dir_.path() / "talk_narration.m4a"));
}

TEST_F(Narration, AHungVoiceIsHeldToTheJobsLimit) {
    Tools tools = fixture::tools_with_script(dir_.path() / "espeak-ng", "espeak-ng", "#!/bin/sh\nexec sleep 600\n");
    TtsNarrateRequest req{"hello", {}, {}, (dir_.path() / "talk.mp4").string(), {}};
    auto result = run_tts_narrate(req, fresh_flag(), 10, sink_, tools, 2s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "say failed: timed out after 2s");
    EXPECT_TRUE(scratch_left(dir_.path() / "scratch").empty());
}

// ---- the cloned voice ----

class VoiceClone : public Narration {
protected:
    void SetUp() override {
        Narration::SetUp();
        if (IsSkipped()) return;
        home_.set("HOME", (dir_.path() / "home").string());
        home_.set("USERPROFILE", std::nullopt);
        log_.set("FAKE_COQUI_LOG", (dir_.path() / "log").string());
        fs::create_directories(dir_.path() / "log");
        venv_ = corvane::testing::install_fake_coqui(dir_.path() / "home");
        reference_ = dir_.path() / "me.m4a";
        fixture::run_ok({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=300:duration=1", "-ac",
                         "2", "-ar", "44100", "-c:a", "aac", reference_.string()});
        source_ = fixture::make_clip(dir_.path() / "clip.mp4", 1);
    }
    VoiceCloneRequest request(std::optional<std::string> language = std::nullopt) {
        return {" hello from my voice ", reference_.string(), std::move(language), source_.string(), std::nullopt};
    }
    std::vector<std::string> tool_record() { return corvane::testing::lines_of(read_file(dir_.path() / "log" / "tts.txt")); }
    // The tool whose pid the record names has ended, and the job left nothing in the scratch base.
    void expect_tool_ended_and_scratch_clean() {
        std::string pid_line;
        for (const auto& line : tool_record())
            if (line.starts_with("pid=")) pid_line = line.substr(4);
        ASSERT_FALSE(pid_line.empty());
        EXPECT_NE(::kill(std::stoi(pid_line), 0), 0) << "the tool was ended";
        EXPECT_TRUE(scratch_left(dir_.path() / "scratch").empty());
    }

    ScopedEnv home_, log_;
    fs::path venv_, reference_, source_;
};

TEST_F(VoiceClone, FindsTheToolAndTheReferenceFolderUnderHome) {
    EXPECT_EQ(coqui_tts_bin(), venv_ / "bin" / "tts");
    EXPECT_EQ(voice_reference_dir(), (dir_.path() / "home" / ".corvane" / "voices").string());
    EXPECT_FALSE(fs::exists(dir_.path() / "home" / ".corvane" / "voices")) << "asking never makes it";
    EXPECT_TRUE(voice_clone_available());
    fs::remove(venv_ / "bin" / "tts");
    EXPECT_FALSE(coqui_tts_bin());
    EXPECT_FALSE(voice_clone_available());

    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(voice_reference_dir(), std::nullopt);
    EXPECT_FALSE(coqui_tts_bin());
    ScopedEnv profile("USERPROFILE", (dir_.path() / "profile").string());
    EXPECT_EQ(voice_reference_dir(), (dir_.path() / "profile" / ".corvane" / "voices").string());
}

TEST_F(VoiceClone, RunsTheToolWithItsArgumentsAndEncodesItsSpeech) {
    struct Case {
        std::optional<std::string> language;
        std::string expected;
    };
    const Case cases[] = {{std::nullopt, "en"}, {"", "en"}, {"ko", "ko"}};
    for (const auto& c : cases) {
        sink_ = std::make_shared<RecordingSink>();
        auto result = run_voice_clone(request(c.language), fresh_flag(), 11, sink_);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(probe(*result, "a", "stream=codec_name"), "aac");
        fs::remove(*result);
        auto record = tool_record();
        ASSERT_GE(record.size(), 13u);
        EXPECT_EQ(std::vector<std::string>(record.begin(), record.begin() + 4),
                  (std::vector<std::string>{"--model_name", "tts_models/multilingual/multi-dataset/xtts_v2", "--text",
                                            "hello from my voice"}));
        EXPECT_EQ(record[4], "--speaker_wav");
        EXPECT_TRUE(record[5].ends_with(".wav")) << record[5];
        EXPECT_EQ(record[6], "--language_idx");
        EXPECT_EQ(record[7], c.expected);
        EXPECT_EQ(record[8], "--out_path");
        EXPECT_EQ(record[10], "marker=1");
        EXPECT_EQ(record[11], "ref=22050/1") << "the reference is converted to mono 22,050 Hz first";
        auto lines = sink_->lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "Cloning your voice (first run downloads the XTTS model — minutes)…");
        EXPECT_NE(std::find(lines.begin(), lines.end(), "step 1\rstep 2"), lines.end()) << "only LF ends a line";
        EXPECT_NE(std::find(lines.begin(), lines.end(), "> Using model: xtts"), lines.end());
        EXPECT_TRUE(scratch_left(dir_.path() / "scratch").empty());
    }
}

TEST_F(VoiceClone, RefusesInOrderAndReportsTheToolsFailure) {
    fs::create_directories(dir_.path() / "folder.wav");
    struct Case {
        std::string name;
        VoiceCloneRequest req;
        std::vector<std::string> missing;
        std::string mode;
        std::string error;
    };
    const Case cases[] = {
        {"no ffmpeg", request(), {"ffmpeg"}, "", "ffmpeg not found."},
        {"blank text", {"  ", reference_.string(), {}, source_.string(), {}}, {}, "", "no narration text"},
        {"missing reference", {"hi", (dir_.path() / "none.wav").string(), {}, source_.string(), {}}, {}, "",
         "voice reference not found — record your voice first."},
        {"reference is a folder", {"hi", (dir_.path() / "folder.wav").string(), {}, source_.string(), {}}, {}, "",
         "voice reference not found — record your voice first."},
        {"tool fails", request(), {}, "fail", "tts exited 3"},
        {"tool killed", request(), {}, "killed", "tts exited -1"},
    };
    for (const auto& c : cases) {
        ScopedEnv mode("FAKE_COQUI_MODE", c.mode);
        auto result = run_voice_clone(c.req, fresh_flag(), 12, sink_, fixture::tools_without(c.missing));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_TRUE(scratch_left(dir_.path() / "scratch").empty()) << c.name;
    }
    fs::remove(venv_ / "bin" / "tts");
    EXPECT_EQ(run_voice_clone(request(), fresh_flag(), 12, sink_, fixture::tools_without({"ffmpeg"})).error(),
              "Coqui TTS not installed — install it in Settings → Tools.");
}

TEST_F(VoiceClone, ACancelEndsTheRunningTool) {
    ScopedEnv mode("FAKE_COQUI_MODE", "hang");
    auto flag = fresh_flag();
    auto run = std::async(std::launch::async, [&] { return run_voice_clone(request(), flag, 13, sink_); });
    ASSERT_TRUE(fixture::eventually([&] { return fs::exists(dir_.path() / "log" / "hanging"); }));
    flag->store(true);
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    auto result = run.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelled");
    expect_tool_ended_and_scratch_clean();
}

TEST_F(VoiceClone, AToolPastTheJobsLimitIsEnded) {
    ScopedEnv mode("FAKE_COQUI_MODE", "hang");
    auto result = run_voice_clone(request(), fresh_flag(), 14, sink_, system_tools(), 10s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "voice clone timed out");
    expect_tool_ended_and_scratch_clean();
}

TEST(NarrationCommands, RegisterWithTheirModesAndReadTheirRequests) {
    commands::CommandTable table;
    register_narration_commands(table);
    const std::map<std::string, commands::Mode> expected{
        {"tts_voices", commands::Mode::async},          {"tts_narrate", commands::Mode::async},
        {"voice_clone_available", commands::Mode::async}, {"voice_reference_dir", commands::Mode::sync},
        {"voice_clone_narrate", commands::Mode::async}, {"narrate_synced", commands::Mode::async},
    };
    EXPECT_EQ(table.modes(), expected);
    struct Case {
        std::string name;
        json args;
        std::string error;
    };
    const Case cases[] = {
        {"tts_narrate", {{"jobId", 1}, {"req", {{"text", "hi"}}}},
         "invalid args `req` for command `tts_narrate`: missing field `source_path`"},
        {"tts_narrate", {{"jobId", 1}, {"req", {{"text", "hi"}, {"source_path", "/v/a.mp4"}, {"rate", -1}}}},
         "invalid args `req` for command `tts_narrate`: invalid value: integer `-1`, expected u32"},
        {"voice_clone_narrate", {{"jobId", 1}, {"req", {{"text", "hi"}, {"source_path", "/v/a.mp4"}}}},
         "invalid args `req` for command `voice_clone_narrate`: missing field `reference_path`"},
        {"narrate_synced", {{"jobId", 1}, {"req", {{"segments", json::array()}, {"source_path", "/v/a.mp4"}}}},
         "invalid args `req` for command `narrate_synced`: missing field `engine`"},
        {"narrate_synced", {{"jobId", 1}, {"req", "x"}},
         "invalid args `req` for command `narrate_synced`: invalid type: string \"x\", expected struct NarrateSyncedRequest"},
    };
    for (const auto& c : cases) {
        const auto* command = table.find(c.name);
        ASSERT_NE(command, nullptr) << c.name;
        auto result = command->sync(commands::Args(c.name, c.args), commands::CallContext{"main", AppHandle{}});
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
}

}  // namespace
}  // namespace corvane::video::narration_tests
