#include "features/video/dub.h"

#include "core/json_strict.h"
#include "features/video/narration.h"
#include "tests/features/video/video_fixture.h"
#include "tests/support/fake_coqui.h"
#include "tests/support/requires.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <fstream>
#include <future>

namespace corvane::video::dub_tests {
namespace {

namespace fs = std::filesystem;
using corvane::testing::lines_of;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using fixture::fresh_flag;
using fixture::RecordingSink;
using namespace std::chrono_literals;

SyncedSegment seg(double start, double end, std::string text, std::optional<std::string> speaker = std::nullopt) {
    return {start, end, std::move(text), std::move(speaker)};
}

std::vector<std::string> scratch_left(const fs::path& base) {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(base))
        if (entry.path().filename().string().starts_with("corvane-")) left.push_back(entry.path().filename().string());
    return left;
}

// A mono 16-bit WAV of `frames` samples of one value, at 8 kHz.
fs::path constant_wav(const fs::path& path, std::size_t frames, std::int16_t value, std::uint32_t rate = 8000) {
    auto put32 = [](std::string& s, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto put16 = [](std::string& s, std::uint16_t v) {
        s.push_back(static_cast<char>(v & 0xFF));
        s.push_back(static_cast<char>(v >> 8));
    };
    std::string bytes = "RIFF";
    put32(bytes, static_cast<std::uint32_t>(36 + frames * 2));
    bytes += "WAVEfmt ";
    put32(bytes, 16);
    put16(bytes, 1);
    put16(bytes, 1);
    put32(bytes, rate);
    put32(bytes, rate * 2);
    put16(bytes, 2);
    put16(bytes, 16);
    bytes += "data";
    put32(bytes, static_cast<std::uint32_t>(frames * 2));
    for (std::size_t i = 0; i < frames; ++i) put16(bytes, static_cast<std::uint16_t>(value));
    write_file(path, bytes);
    return path;
}

std::vector<std::int16_t> samples_of(const fs::path& path) {
    auto info = read_wav_info(path);
    EXPECT_TRUE(info) << path;
    if (!info) return {};
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(info->data_offset));
    std::vector<std::int16_t> samples(info->data_bytes / 2);
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    return samples;
}

TEST(DubLines, MergeShortOrCloseLinesOfOneSpeaker) {
    struct Case {
        std::string name;
        std::vector<SyncedSegment> segments;
        std::vector<SyncedSegment> lines;
    };
    const Case cases[] = {
        {"blank texts vanish", {seg(0, 1, "  "), seg(1, 2, "\n"), seg(3, 4, " a ")}, {seg(3, 4, "a")}},
        {"0.15 s apart join", {seg(0, 1, "a"), seg(1.15, 2, "b")}, {seg(0, 2, "a b")}},
        {"0.25 s apart stay", {seg(0, 1, "a"), seg(1.25, 2, "b")}, {seg(0, 1, "a"), seg(1.25, 2, "b")}},
        {"a short line takes the next", {seg(0, 0.5, "a"), seg(1.5, 2, "b")}, {seg(0, 2, "a b")}},
        {"an overlap counts as close", {seg(0, 2, "a"), seg(1.5, 3, "b")}, {seg(0, 3, "a b")}},
        {"merged lines keep growing", {seg(0, 0.3, "a"), seg(0.35, 0.6, "b"), seg(0.65, 2, "c"), seg(2.1, 3, "d")},
         {seg(0, 3, "a b c d")}},
        {"speakers differ", {seg(0, 0.5, "a", "A"), seg(0.5, 1, "b", "B")}, {seg(0, 0.5, "a", "A"), seg(0.5, 1, "b", "B")}},
        {"one speaker missing", {seg(0, 0.5, "a", "A"), seg(0.5, 1, "b")}, {seg(0, 0.5, "a", "A"), seg(0.5, 1, "b")}},
        {"same speaker", {seg(0, 0.5, "a", "A"), seg(0.5, 1, "b", "A")}, {seg(0, 1, "a b", "A")}},
    };
    for (const auto& c : cases) {
        auto lines = merge_dub_lines(c.segments);
        ASSERT_EQ(lines.size(), c.lines.size()) << c.name;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].text, c.lines[i].text) << c.name;
            EXPECT_DOUBLE_EQ(lines[i].start, c.lines[i].start) << c.name;
            EXPECT_DOUBLE_EQ(lines[i].end, c.lines[i].end) << c.name;
            EXPECT_EQ(lines[i].speaker, c.lines[i].speaker) << c.name;
        }
    }
}

TEST(DubLines, TakeTheFirstEntryOfTheirSpeakerElseTheRequestsVoice) {
    NarrateSyncedRequest req;
    req.voice = "en-us";
    req.reference_path = "/r/default.wav";
    req.speaker_voices = {{"A", "/r/a.wav", "fr-fr"}, {"A", "/r/a2.wav", "en-gb"}, {"B", "", ""}, {"C", std::nullopt, "pt-br"}};
    struct Case {
        std::optional<std::string> speaker;
        std::optional<std::string> voice, reference;
    };
    const Case cases[] = {
        {"A", "fr-fr", "/r/a.wav"},
        {"B", "en-us", "/r/default.wav"},
        {"C", "pt-br", "/r/default.wav"},
        {"D", "en-us", "/r/default.wav"},
        {std::nullopt, "en-us", "/r/default.wav"},
    };
    for (const auto& c : cases) {
        auto line = seg(0, 1, "x", c.speaker);
        EXPECT_EQ(line_voice(req, line, false), c.voice) << c.speaker.value_or("(none)");
        EXPECT_EQ(line_voice(req, line, true), c.reference) << c.speaker.value_or("(none)");
    }
    req.voice.reset();
    EXPECT_EQ(line_voice(req, seg(0, 1, "x", "D"), false), std::nullopt) << "no voice at all: no -v";
}

TEST(DubLines, FitToTheirSlotWithinTheTempoLimits) {
    struct Case {
        double duration, slot;
        std::optional<double> tempo;
    };
    const Case cases[] = {
        {1.01, 1, std::nullopt}, {0.99, 1, std::nullopt}, {1.03, 1, 1.03}, {3, 1, 2.0},
        {1.0 / 3, 1, 0.5},       {0, 1, std::nullopt},    {-1, 1, std::nullopt},
        {0.2, -2, 2.0},          // a line that ends before it starts gets a 0.1 s slot
        {0.1, 0.05, std::nullopt},
    };
    for (const auto& c : cases) {
        auto tempo = fit_tempo(c.duration, c.slot);
        ASSERT_EQ(tempo.has_value(), c.tempo.has_value()) << c.duration << "/" << c.slot;
        if (tempo) { EXPECT_NEAR(*tempo, *c.tempo, 1e-9) << c.duration << "/" << c.slot; }
    }
}

TEST(DubBatch, NamesLanguageReferenceAndLinesWithoutAModel) {
    XttsSpec spec{"en", "/w/ref0.wav", {{"one", "/w/seg0.wav", "/w/ref0.wav"}, {"two", "/w/seg1.wav", std::nullopt}}};
    EXPECT_EQ(dump_xtts_spec(spec),
              R"({"language":"en","speaker_wav":"/w/ref0.wav","segments":[{"text":"one","out_path":"/w/seg0.wav","speaker_wav":"/w/ref0.wav"},{"text":"two","out_path":"/w/seg1.wav","speaker_wav":null}]})");
}

TEST(DubBatch, TheBatchScriptReadsItsJobFileBeforeTheSlowImport) {
    CORVANE_NEEDS("python3");
    TempDir dir;
    write_file(dir.path() / "xtts_synth.py", std::string(xtts_synth_script()));
    struct Case {
        std::string spec;
        std::string in_traceback;
    };
    const Case cases[] = {
        {"{not json", "JSONDecodeError"},
        {R"({"language":"en"})", "KeyError: 'segments'"},
        {R"({"segments":[{"text":"a"}]})", "KeyError: 'out_path'"},
        // A readable job file gets as far as the import, which fails here: no TTS package.
        {R"({"segments":[]})", "No module named 'TTS'"},
    };
    for (const auto& c : cases) {
        write_file(dir.path() / "spec.json", c.spec);
        ProcessOptions options;
        options.argv = {"/usr/bin/python3", (dir.path() / "xtts_synth.py").string(), (dir.path() / "spec.json").string()};
        options.env = {{"PYTHONPATH", std::nullopt}};
        options.timeout = 60s;
        auto run = run_process(options);
        ASSERT_TRUE(run);
        EXPECT_NE(run->exit_code, 0) << c.spec;
        EXPECT_NE(run->err.find(c.in_traceback), std::string::npos) << c.spec << "\n" << run->err;
        EXPECT_NE(run->err.find("Traceback"), std::string::npos) << c.spec;
    }
}

class Dub : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_NEEDS("ffmpeg", "ffprobe", "espeak-ng", "soxi");
        tmp_.set("TMPDIR", (dir_.path() / "scratch").string());
        tmp_.set("XDG_RUNTIME_DIR", std::nullopt);
        fs::create_directories(dir_.path() / "scratch");
    }
    fs::path scratch() { return dir_.path() / "scratch"; }

    TempDir dir_;
    ScopedEnv tmp_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(Dub, TheTrackPlacesClipsAtTheirStartsAndSumsOverlaps) {
    struct Case {
        std::string name;
        std::vector<std::pair<double, std::size_t>> clips;  // start in seconds, length in frames at 8 kHz
        std::vector<std::pair<std::size_t, int>> expect;    // frame, value
        std::size_t frames;
    };
    const Case cases[] = {
        {"apart", {{0.5, 800}, {2.25, 400}}, {{0, 0}, {3999, 0}, {4000, 1000}, {4799, 1000}, {4800, 0}, {18000, 1000}}, 18400},
        {"overlapping", {{0, 800}, {0.05, 800}}, {{0, 1000}, {399, 1000}, {400, 2000}, {799, 2000}, {800, 1000}}, 1200},
        {"negative start plays at 0", {{-1, 80}}, {{0, 1000}, {79, 1000}}, 80},
        {"out of order", {{1, 80}, {0, 80}}, {{0, 1000}, {80, 0}, {8000, 1000}}, 8080},
    };
    for (const auto& c : cases) {
        std::vector<PlacedClip> clips;
        for (std::size_t k = 0; k < c.clips.size(); ++k)
            clips.push_back({constant_wav(dir_.path() / fmt::format("{}{}.wav", c.name, k), c.clips[k].second, 1000),
                             c.clips[k].first});
        const fs::path out = dir_.path() / (c.name + ".track.wav");
        auto made = assemble_track(clips, out, scratch(), "/usr/bin/ffmpeg", fresh_flag(),
                                   std::chrono::steady_clock::now() + kJobLimit);
        ASSERT_TRUE(made) << c.name << ": " << made.error();
        auto samples = samples_of(out);
        EXPECT_EQ(samples.size(), c.frames) << c.name;
        for (auto [frame, value] : c.expect) {
            ASSERT_LT(frame, samples.size()) << c.name;
            EXPECT_EQ(samples[frame], value) << c.name << " at " << frame;
        }
        // ffmpeg reads what was written as the same track.
        EXPECT_NEAR(fixture::probe_duration(out), c.frames / 8000.0, 0.001) << c.name;
    }
}

TEST_F(Dub, ManyOverlappingClipsAreMixedInBoundedRuns) {
    // 120 clips that all overlap: more than one ffmpeg run may open, so the mix goes in rounds.
    std::vector<PlacedClip> clips;
    for (int k = 0; k < 120; ++k)
        clips.push_back({constant_wav(dir_.path() / fmt::format("c{}.wav", k), 2000, 100), k * 0.001});
    const fs::path out = dir_.path() / "track.wav";
    auto made = assemble_track(clips, out, scratch(), "/usr/bin/ffmpeg", fresh_flag(),
                               std::chrono::steady_clock::now() + kJobLimit);
    ASSERT_TRUE(made) << made.error();
    auto samples = samples_of(out);
    ASSERT_EQ(samples.size(), 119u * 8 + 2000);
    EXPECT_EQ(samples[0], 100);
    EXPECT_EQ(samples[119 * 8], 12000) << "every clip sounds here, none scaled down";
    EXPECT_EQ(samples.back(), 100);
    EXPECT_EQ(kMixInputs, 50u);
}

TEST_F(Dub, DubsThreeSegmentsAsTwoLinesOnTheirTimeline) {
    const fs::path video = fixture::make_clip(dir_.path() / "talk.mp4", 6);
    NarrateSyncedRequest req;
    req.segments = {seg(0, 1.5, "one"), seg(1.6, 3, "two"), seg(4, 5.5, "three", "B")};
    req.engine = "say";
    req.source_path = video.string();
    auto result = run_narrate_synced(req, fresh_flag(), 21, sink_);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (dir_.path() / "talk_dub.m4a").string());
    EXPECT_EQ(sink_->lines(), (std::vector<std::string>{"Synthesizing 2 lines…", "SYNTH 1/2", "SYNTH 2/2",
                                                         "Fitting to the timeline…"}));
    // The last line, made the same way by hand: spoken, trimmed, fitted to its 1.5 s slot.
    const fs::path raw = dir_.path() / "three.wav", trimmed = dir_.path() / "three.trim.wav";
    write_file(dir_.path() / "three.txt", "three");
    fixture::run_ok({"espeak-ng", "-f", (dir_.path() / "three.txt").string(), "-w", raw.string()});
    fixture::run_ok({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", raw.string(), "-af", std::string(kTrimFilter),
                     trimmed.string()});
    double last = fixture::probe_duration(trimmed);
    if (auto tempo = fit_tempo(last, 1.5)) last /= *tempo;
    EXPECT_NEAR(fixture::probe_duration(*result), 4 + last, 0.08);
    EXPECT_TRUE(scratch_left(scratch()).empty());

    // Into the video: its picture copied, the dub its only sound.
    req.mux_into = video.string();
    auto muxed = run_narrate_synced(req, fresh_flag(), 22, sink_);
    ASSERT_TRUE(muxed) << muxed.error();
    EXPECT_EQ(*muxed, (dir_.path() / "talk_dubbed.mp4").string());
    EXPECT_EQ(fixture::frame_count(*muxed), fixture::frame_count(video));
    EXPECT_EQ(lines_of(fixture::run_ok({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream=index",
                                        "-of", "csv=p=0", muxed->c_str()}))
                  .size(),
              1u);
    // An empty mux target is audio only, under the next free name.
    req.mux_into = "";
    auto again = run_narrate_synced(req, fresh_flag(), 23, sink_);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, (dir_.path() / "talk_dub_2.m4a").string());
    EXPECT_TRUE(scratch_left(scratch()).empty());
}

TEST_F(Dub, FailuresLeaveNoWorkingFolder) {
    const fs::path source = dir_.path() / "talk.mp4";
    struct Case {
        std::string name;
        std::vector<SyncedSegment> segments;
        std::string engine;
        std::optional<std::string> voice;
        std::vector<std::string> missing;
        bool cancelled;
        std::string error;
    };
    const Case cases[] = {
        {"no ffmpeg", {seg(0, 1, "a")}, "say", {}, {"ffmpeg"}, false, "ffmpeg not found."},
        {"nothing to say", {seg(0, 1, " "), seg(1, 2, "")}, "say", {}, {}, false, "no transcript segments to dub"},
        {"no voice tool", {seg(0, 1, "a")}, "typo", {}, {"espeak-ng"}, false, "`espeak-ng` not found."},
        {"voice fails", {seg(0, 1, "a")}, "say", "nosuchvoice", {}, false, "say failed"},
        {"cancelled before a line", {seg(0, 1, "a")}, "say", {}, {}, true, "cancelled"},
        {"clone without reference", {seg(0, 1, "a")}, "clone", {}, {}, false, "no voice reference"},
    };
    for (const auto& c : cases) {
        NarrateSyncedRequest req;
        req.segments = c.segments;
        req.engine = c.engine;
        req.voice = c.voice;
        req.source_path = source.string();
        auto flag = fresh_flag();
        if (c.cancelled) flag->store(true);
        auto sink = std::make_shared<RecordingSink>();
        auto result = run_narrate_synced(req, flag, 24, sink, fixture::tools_without(c.missing));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_TRUE(scratch_left(scratch()).empty()) << c.name;
        if (c.name == "nothing to say") { EXPECT_TRUE(sink->lines().empty()) << c.name; }
    }
}

TEST_F(Dub, AHungVoiceIsHeldToTheJobsLimit) {
    Tools tools = fixture::tools_with_script(dir_.path() / "espeak-ng", "espeak-ng", "#!/bin/sh\nexec sleep 600\n");
    NarrateSyncedRequest req;
    req.segments = {seg(0, 1, "a")};
    req.engine = "say";
    req.source_path = (dir_.path() / "talk.mp4").string();
    auto result = run_narrate_synced(req, fresh_flag(), 25, sink_, tools, 2s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "say failed");
    EXPECT_TRUE(scratch_left(scratch()).empty());
}

class CloneDub : public Dub {
protected:
    void SetUp() override {
        Dub::SetUp();
        if (IsSkipped()) return;
        home_.set("HOME", (dir_.path() / "home").string());
        log_.set("FAKE_COQUI_LOG", (dir_.path() / "log").string());
        fs::create_directories(dir_.path() / "log");
        venv_ = corvane::testing::install_fake_coqui(dir_.path() / "home");
        for (const char* name : {"me.wav", "guest.wav"})
            fixture::run_ok({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=300:duration=1",
                             "-ar", "44100", (dir_.path() / name).string()});
        // ffmpeg behind a wrapper that records each run's arguments.
        wrapper_ = dir_.path() / "ffmpeg";
        write_file(wrapper_, "#!/bin/sh\necho \"$*\" >> '" + (dir_.path() / "log" / "ffmpeg.txt").string() +
                                 "'\nexec /usr/bin/ffmpeg \"$@\"\n");
        fs::permissions(wrapper_, fs::perms::owner_all);
        tools_ = system_tools();
        auto real = tools_.which;
        tools_.which = [real, w = wrapper_.string()](std::string_view program) -> std::optional<std::string> {
            if (program == "ffmpeg") return w;
            return real(program);
        };
    }
    NarrateSyncedRequest request() {
        NarrateSyncedRequest req;
        req.segments = {seg(0, 1.5, "first line", "A"), seg(2, 3.5, "second line", "B")};
        req.engine = "clone";
        req.reference_path = (dir_.path() / "me.wav").string();
        req.source_path = (dir_.path() / "talk.mp4").string();
        return req;
    }
    int conversions() {
        int count = 0;
        for (const auto& line : lines_of(read_file(dir_.path() / "log" / "ffmpeg.txt")))
            if (line.find("-ac 1 -ar 22050") != std::string::npos && line.find("/ref") != std::string::npos) ++count;
        return count;
    }
    json spec() { return json::parse(read_file(dir_.path() / "log" / "spec.json")); }

    ScopedEnv home_, log_;
    fs::path venv_, wrapper_;
    Tools tools_;
};

TEST_F(CloneDub, TheDefaultReferenceIsConvertedOnceForEveryLine) {
    auto result = run_narrate_synced(request(), fresh_flag(), 31, sink_, tools_);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (dir_.path() / "talk_dub.m4a").string());
    EXPECT_EQ(conversions(), 1);
    auto s = spec();
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"language", "segments", "speaker_wav"})) << "no model is named";
    EXPECT_EQ(s["language"], "en");
    EXPECT_TRUE(s["speaker_wav"].get<std::string>().ends_with("/ref0.wav"));
    ASSERT_EQ(s["segments"].size(), 2u);
    for (const auto& line : s["segments"]) EXPECT_EQ(line["speaker_wav"], s["speaker_wav"]);
    EXPECT_EQ(s["segments"][1]["text"], "second line");
    EXPECT_TRUE(s["segments"][1]["out_path"].get<std::string>().ends_with("/seg1.wav"));
    auto lines = sink_->lines();
    for (const char* expected : {"SYNTH 1/2", "SYNTH 2/2", "DONE"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    auto calls = lines_of(read_file(dir_.path() / "log" / "calls.jsonl"));
    ASSERT_EQ(calls.size(), 3u) << "the model loads once for both lines";
    EXPECT_EQ(json::parse(calls[0])["load"], "tts_models/multilingual/multi-dataset/xtts_v2");
    EXPECT_EQ(json::parse(calls[0])["progress_bar"], false);
    EXPECT_TRUE(scratch_left(scratch()).empty());
}

TEST_F(CloneDub, SpeakersSharingAReferenceCauseOneConversion) {
    auto req = request();
    req.language = "de";
    req.speaker_voices = {{"A", (dir_.path() / "guest.wav").string(), {}}, {"B", (dir_.path() / "guest.wav").string(), {}}};
    auto result = run_narrate_synced(req, fresh_flag(), 32, sink_, tools_);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(conversions(), 2) << "the default and the shared one, each once";
    auto s = spec();
    EXPECT_EQ(s["language"], "de");
    EXPECT_TRUE(s["speaker_wav"].get<std::string>().ends_with("/ref0.wav"));
    for (const auto& line : s["segments"]) EXPECT_TRUE(line["speaker_wav"].get<std::string>().ends_with("/ref1.wav"));
}

TEST_F(CloneDub, ALineWithoutSpeechIsLeftOut) {
    auto req = request();
    req.segments[1].text = "nofile here";
    auto result = run_narrate_synced(req, fresh_flag(), 33, sink_, tools_);
    ASSERT_TRUE(result) << result.error();
    EXPECT_LT(fixture::probe_duration(*result), 1.9) << "only the first line sounds";
}

TEST_F(CloneDub, ABatchPastTheJobsLimitIsEnded) {
    ScopedEnv mode("FAKE_COQUI_MODE", "hang");
    auto result = run_narrate_synced(request(), fresh_flag(), 38, sink_, tools_, 10s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "dub timed out");
    EXPECT_TRUE(scratch_left(scratch()).empty());
}

TEST_F(CloneDub, FailuresAndACancelLeaveNoWorkingFolder) {
    struct Case {
        std::string name;
        std::string mode;
        std::optional<std::string> reference;
        bool remove_tool;
        std::string error;
    };
    const Case cases[] = {
        {"missing reference", "", (dir_.path() / "none.wav").string(), false,
         "voice reference not found: " + (dir_.path() / "none.wav").string()},
        {"tool missing", "", std::nullopt, true, "Coqui TTS not installed."},
        {"no line spoken", "nofile", std::nullopt, false, "no synthesized clips"},
    };
    for (const auto& c : cases) {
        auto req = request();
        if (c.reference) req.reference_path = c.reference;
        if (c.mode == "nofile")
            for (auto& segment : req.segments) segment.text += " nofile";
        if (c.remove_tool) fs::rename(venv_ / "bin" / "tts", dir_.path() / "tts.off");
        auto result = run_narrate_synced(req, fresh_flag(), 34, sink_, tools_);
        if (c.remove_tool) fs::rename(dir_.path() / "tts.off", venv_ / "bin" / "tts");
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_TRUE(scratch_left(scratch()).empty()) << c.name;
    }
    fs::rename(venv_ / "bin" / "python", dir_.path() / "python.off");
    EXPECT_EQ(run_narrate_synced(request(), fresh_flag(), 35, sink_, tools_).error(), "venv python missing");
    fs::rename(dir_.path() / "python.off", venv_ / "bin" / "python");

    // A batch whose speech package fails to load.
    {
        auto req = request();
        write_file(venv_ / "stub" / "TTS" / "api.py", "raise RuntimeError('model failed to load')\n");
        auto result = run_narrate_synced(req, fresh_flag(), 36, sink_, tools_);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "xtts batch exited 1");
        auto lines = sink_->lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "RuntimeError: model failed to load"), lines.end())
            << "the traceback arrives as progress";
        EXPECT_TRUE(scratch_left(scratch()).empty());
        corvane::testing::install_fake_coqui(dir_.path() / "home");
    }

    ScopedEnv mode("FAKE_COQUI_MODE", "hang");
    auto flag = fresh_flag();
    auto run = std::async(std::launch::async, [&] { return run_narrate_synced(request(), flag, 37, sink_, tools_); });
    ASSERT_TRUE(fixture::eventually([&] {
        return fs::exists(dir_.path() / "log" / "calls.jsonl") &&
               read_file(dir_.path() / "log" / "calls.jsonl").find("first line") != std::string::npos;
    }));
    flag->store(true);
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    auto result = run.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelled");
    EXPECT_TRUE(scratch_left(scratch()).empty());
    ProcessOptions pgrep;
    pgrep.argv = {"pgrep", "-f", scratch().string()};
    auto found = run_process(pgrep);
    ASSERT_TRUE(found);
    EXPECT_NE(found->exit_code, 0) << "the batch was ended: " << found->out;
}

}  // namespace
}  // namespace corvane::video::dub_tests
