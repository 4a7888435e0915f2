#include "features/stt/transcribe.h"

#include "core/json_strict.h"
#include "core/process.h"
#include "features/stt/dictation.h"
#include "features/stt/whisper_model.h"
#include "features/tools_probe/tools_probe.h"
#include "tests/support/requires.h"
#include "tests/support/source_dir.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace corvane::transcribe {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::TempHome;
using corvane::testing::write_file;
using namespace std::chrono_literals;

fs::path fake_tools() { return corvane::testing::source_dir() / "tests/fake-tools"; }

// Waits for a condition with a generous limit, for a machine that may be busy.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

class RecordingSink final : public command_write::ProgressSink {
public:
    void emit(std::string_view event, const ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload);
    }
    std::vector<std::string> lines(std::uint64_t job_id) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (auto& [event, payload] : events_) {
            EXPECT_EQ(event, "video-edit:progress");
            EXPECT_EQ(payload.dump(), ordered_json({{"jobId", job_id}, {"line", payload["line"]}}).dump());
            out.push_back(payload["line"].get<std::string>());
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, ordered_json>> events_;
};

// ---- request, model names, small rules ----

TEST(VideoTranscribeRequest, ReadsWithTheRecordRules) {
    auto full = parse_video_transcribe_request(
        R"({"input_path":"/a/b.m4a","language":"ko","model":null,"prompt":"회의","word_timestamps":true,"extra":1})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->input_path, "/a/b.m4a");
    EXPECT_EQ(full->language, "ko");
    EXPECT_FALSE(full->model);
    EXPECT_EQ(full->prompt, "회의");
    EXPECT_TRUE(full->word_timestamps);

    auto minimal = parse_video_transcribe_request(R"({"input_path":"x.wav"})");
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->language || minimal->model || minimal->prompt || minimal->word_timestamps);

    const std::pair<std::string_view, std::string_view> bad[] = {
        {R"({"language":"ko"})", "missing field `input_path`"},
        {R"({"input_path":"a","input_path":"b"})", "duplicate field `input_path`"},
        {R"({"input_path":"a","word_timestamps":null})", "invalid type"},
        {R"({"input_path":7})", "invalid type"},
        {R"(["a"])", "struct VideoTranscribeRequest"},
    };
    for (auto [text, message] : bad) {
        auto request = parse_video_transcribe_request(text);
        ASSERT_FALSE(request) << text;
        EXPECT_NE(request.error().find(message), std::string::npos) << text << ": " << request.error();
    }
}

TEST(OpenAiModelFrom, FirstMatchingRule) {
    const std::pair<std::optional<std::string>, std::string_view> cases[] = {
        {std::nullopt, "small"},
        {"mlx-community/whisper-large-v3-turbo", "turbo"},
        {"large-v2", "large-v3"},
        {"medium.en", "medium"},
        {"distil-small", "small"},
        {"mlx-community/whisper-tiny", "small"},
        {"tiny-mlx", "small"},
        {"base", "base"},
        {"", ""},
        {"Large", "Large"},  // case matters
    };
    for (const auto& [model, name] : cases) EXPECT_EQ(openai_model_from(model), name) << model.value_or("(none)");
}

TEST(MlxModel, RequestFirstThenMemory) {
    EXPECT_EQ(mlx_model_for(std::string("my/model"), 64ull << 30), "my/model");
    EXPECT_EQ(mlx_model_for(std::string(""), 64ull << 30), "");
    EXPECT_EQ(mlx_model_for(std::nullopt, 32'212'254'720), "mlx-community/whisper-large-v3-mlx");
    EXPECT_EQ(mlx_model_for(std::nullopt, 32'212'254'719), "mlx-community/whisper-medium-mlx");
    EXPECT_EQ(mlx_model_for(std::nullopt, std::nullopt), "mlx-community/whisper-medium-mlx");
}

TEST(ShortestDecimal, NoExponentNoTrailingZero) {
    const std::pair<double, std::string_view> cases[] = {
        {93.5, "93.5"}, {93.0, "93"}, {0.25, "0.25"}, {3.000001, "3.000001"}, {1e20, "100000000000000000000"},
    };
    for (auto [value, text] : cases) EXPECT_EQ(shortest_decimal(value), text);
}

TEST(GgmlModelSearch, SizeBeforeFolderAndBinOnly) {
    TempDir root;
    fs::path first = root / "first", second = root / "second", third = root / "third";
    for (auto& d : {first, second, third}) fs::create_directories(d);
    write_file(first / "ggml-base.bin", "m");
    write_file(first / "ggml-large-v3.bin.partial", "m");
    write_file(second / "ggml-large-v3.bin", "m");
    write_file(third / "ggml-large-v2.bin", "m");
    EXPECT_EQ(find_ggml_model({first, second, third}), second / "ggml-large-v3.bin");
    EXPECT_EQ(find_ggml_model({root / "missing", third, second}), third / "ggml-large-v2.bin");

    TempDir small;
    write_file(small / "ggml-tiny.bin", "m");   // only the catch-all prefix takes it
    write_file(small / "model.bin", "m");       // not a ggml file
    write_file(small / "ggml-small.bin.partial", "m");
    EXPECT_EQ(find_ggml_model({small.path()}), small / "ggml-tiny.bin");
    fs::remove(small / "ggml-tiny.bin");
    EXPECT_FALSE(find_ggml_model({small.path(), root / "missing"}));
}

TEST(GgmlModelSearch, HomeFoldersFirstOnlyWithHome) {
    ScopedEnv env("HOME", "/home/someone");
    auto folders = ggml_model_folders();
    ASSERT_EQ(folders.size(), 5u);
    EXPECT_EQ(folders[0], "/home/someone/.cache/whisper");
    EXPECT_EQ(folders[1], "/home/someone/Library/Application Support/whisper.cpp/models");
    EXPECT_EQ(folders[4], "/usr/local/share/whisper-cpp/models");
    env.set("HOME", std::nullopt);
    EXPECT_EQ(ggml_model_folders().size(), 3u);
}

TEST(PyannoteToken, EnvironmentThenFile) {
    TempHome home;
    ScopedEnv env("CORVANE_PYANNOTE_TOKEN", std::nullopt);
    EXPECT_FALSE(pyannote_token());
    fs::create_directories(home / ".corvane");
    write_file(home / ".corvane/pyannote.token", "  file-token\n");
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> token;
        bool from_environment;
    };
    const Case cases[] = {
        {std::nullopt, "file-token", false},
        {" env-token \n", "env-token", true},
        {"   ", "file-token", false},       // a blank variable does not hide the file
        {"bad\xff", "file-token", false},   // not text: skipped
    };
    for (const auto& c : cases) {
        env.set("CORVANE_PYANNOTE_TOKEN", c.env);
        auto token = pyannote_token();
        ASSERT_TRUE(token) << c.env.value_or("(unset)");
        EXPECT_EQ(token->token, c.token);
        EXPECT_EQ(token->from_environment, c.from_environment);
    }
    env.set("CORVANE_PYANNOTE_TOKEN", std::nullopt);
    for (std::string content : {std::string(" \n\t"), std::string("\xff\xfe")}) {
        write_file(home / ".corvane/pyannote.token", content);
        EXPECT_FALSE(pyannote_token());
    }
}

TEST(WantsPyannote, TokenOrChoice) {
    using O = std::optional<std::string>;
    const std::tuple<O, O, bool> cases[] = {
        {"tok", std::nullopt, true},   {"  ", std::nullopt, false},     {std::nullopt, " PyannoteAI ", true},
        {std::nullopt, "pyannote", true}, {std::nullopt, "local", false}, {std::nullopt, std::nullopt, false},
        {"", "pyannote-ai", false},
    };
    for (const auto& [token, choice, wants] : cases)
        EXPECT_EQ(wants_pyannote(token, choice), wants) << token.value_or("-") << " / " << choice.value_or("-");
}

// ---- the shared pieces ----

TEST(ProgressLines, TrimmedBlanksSkippedAndBadBytesNeverStopTheReader) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string long_line(20000, 'x');
    std::string endless(200 * 1024, 'y');  // a tool printing without line ends
    std::thread writer([&] {
        std::string data = "  first  \r\n\n   \n\tsecond\nbad \xff\xfe here\nafter bad\n" + long_line + "\nlast\n" + endless;
        // Written in pieces, so lines cross the reader's buffer boundaries.
        for (size_t i = 0; i < data.size(); i += 1000)
            ASSERT_GT(::write(fds[1], data.data() + i, std::min<size_t>(1000, data.size() - i)), 0);
        ::close(fds[1]);
    });
    std::vector<std::string> lines;
    forward_lines(fds[0], [&](std::string_view line) { lines.emplace_back(line); });
    writer.join();
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
              (std::vector<std::string>{"first", "second", "bad \uFFFD\uFFFD here", "after bad", long_line, "last"}));
    // The endless one goes out in bounded pieces, all of it.
    std::string joined;
    for (size_t i = 6; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), 64u * 1024);
        joined += lines[i];
    }
    EXPECT_EQ(joined, endless);
}

TEST(WorkFolder, PrivateUnpredictableAndUnderTmpdir) {
    TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path().string());
    auto a = make_work_folder("corvane-pp", 42);
    auto b = make_work_folder("corvane-pp", 42);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    const std::string prefix = "corvane-pp-" + std::to_string(::getpid()) + "-42-";
    for (const auto& folder : {*a, *b}) {
        EXPECT_EQ(folder.parent_path(), tmp.path());
        std::string name = folder.filename().string();
        EXPECT_EQ(name.substr(0, prefix.size()), prefix);
        EXPECT_EQ(name.size(), prefix.size() + 6);
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    {
        TempDirGuard guard(*a);
        write_file(*a / "inner.wav", "x");
    }
    EXPECT_FALSE(fs::exists(*a));
    env.set("TMPDIR", (tmp / "missing").string());
    auto none = make_work_folder("corvane-pp", 1);
    ASSERT_FALSE(none);
}

TEST(MediaChildEnvironment, SecretsStayHome) {
    ScopedEnv env;
    env.set("CORVANE_RTZR_KEY", "id:secret");
    env.set("CORVANE_PYANNOTE_TOKEN", "pyannote-secret");
    env.set("CORVANE_STT_TEST_KEEP", "kept");
    for (bool pro : {true, false}) {
        ProcessOptions options;
        options.argv = {"/usr/bin/env"};
        options.env = media_child_env(pro);
        auto run = run_process(options);
        ASSERT_TRUE(run && run->success());
        EXPECT_EQ(run->out.find("CORVANE_RTZR_KEY"), std::string::npos);
        EXPECT_EQ(run->out.find("secret"), std::string::npos);
        EXPECT_NE(run->out.find("CORVANE_STT_TEST_KEEP=kept\n"), std::string::npos);
        EXPECT_NE(run->out.find("PATH=" + tools_probe::augmented_path_inner() + "\n"), std::string::npos);
        EXPECT_EQ(run->out.find("CORVANE_PRO_VIDEO_EDIT=1\n") != std::string::npos, pro);
    }
}

TEST(KillOnDropGuard, EndsTheWholeGroup) {
    ProcessOptions options;
    options.argv = {"/bin/sh", "-c", "/bin/sleep 600 & /bin/sleep 600"};
    auto child = ChildProcess::spawn(options, false, false, false);
    ASSERT_TRUE(child);
    pid_t group = child->pid();
    { KillOnDrop guard(std::move(*child)); }
    EXPECT_TRUE(eventually([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }));
}

// ---- ffmpeg step ----

class FfmpegStep : public ::testing::Test {
protected:
    void SetUp() override { CORVANE_NEEDS("ffmpeg"); }
    TempDir dir;
    CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
    std::chrono::steady_clock::time_point later() { return std::chrono::steady_clock::now() + 120s; }
};

TEST_F(FfmpegStep, SucceedsFailsWithTheTailAndStops) {
    auto ok = run_ffmpeg_step("/usr/bin/ffmpeg",
                              {"-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", (dir / "a.wav").string()},
                              flag, later());
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(fs::is_regular_file(dir / "a.wav"));

    auto bad = run_ffmpeg_step("/usr/bin/ffmpeg", {"-i", (dir / "missing.wav").string(), (dir / "b.wav").string()},
                               flag, later());
    ASSERT_FALSE(bad);
    const std::string head = "ffmpeg exited 1 — ";
    ASSERT_EQ(bad.error().substr(0, head.size()), head) << bad.error();
    std::string tail = bad.error().substr(head.size());
    EXPECT_NE(tail.find("No such file or directory"), std::string::npos) << tail;
    EXPECT_LE(tail.size(), 300u);

    auto gone = run_ffmpeg_step(dir / "no-ffmpeg", {}, flag, later());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "failed to launch ffmpeg: No such file or directory");

    // Real-time input runs for a minute unless stopped.
    const std::vector<std::string> slow = {"-y", "-re", "-f", "lavfi", "-i", "sine=duration=60",
                                           (dir / "slow.wav").string()};
    auto timed_out = run_ffmpeg_step("/usr/bin/ffmpeg", slow, flag, std::chrono::steady_clock::now() + 300ms);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "ffmpeg timed out");
    flag->store(true);
    auto stopped = run_ffmpeg_step("/usr/bin/ffmpeg", slow, flag, later());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "cancelled");
}

// ---- transcription through the tools ----

// A test machine where only the chosen tool is installed: HOME and TMPDIR are fresh, PATH is the
// tool's folder first, then the system's.
class Transcribe : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_NEEDS("ffmpeg", "ffprobe");
        env.set("TMPDIR", tmp.path().string());
        env.set("FAKE_WHISPER_RECORD", (records / "runs.jsonl").string());
        for (auto name : {"FAKE_WHISPER_SRT", "FAKE_WHISPER_EXIT", "FAKE_WHISPER_SIGNAL", "FAKE_WHISPER_NO_SRT",
                          "FAKE_WHISPER_SLEEP", "FAKE_WHISPER_BAD_BYTES"})
            env.set(name, std::nullopt);
        use_tools(fake_tools() / "recording/cpp");
        fs::create_directories(home / ".cache/whisper");
        write_file(home / ".cache/whisper/ggml-base.bin", "not a real model");
        input = media / "talk.wav";
        make_audio(input, "3");
    }

    void use_tools(const fs::path& folder) { env.set("PATH", folder.string() + ":/usr/bin:/bin"); }

    static void make_audio(const fs::path& path, const std::string& seconds) {
        ProcessOptions options;
        options.argv = {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=300:sample_rate=44100:duration=" + seconds, "-ac", "2", path.string()};
        auto run = run_process(options);
        ASSERT_TRUE(run && run->success()) << (run ? run->err : run.error());
    }

    std::vector<json> runs() {
        std::vector<json> out;
        std::error_code ec;
        if (!fs::exists(records / "runs.jsonl", ec)) return out;
        for (auto& line : corvane::testing::lines_of(read_file(records / "runs.jsonl")))
            if (!line.empty()) out.push_back(json::parse(line));
        return out;
    }

    // The work folder's audio file that the tool was given, or empty.
    std::string work_audio(std::uint64_t job) {
        auto all = runs();
        if (all.empty()) return {};
        const std::string prefix =
            (tmp.path() / ("corvane-pp-" + std::to_string(::getpid()) + "-" + std::to_string(job) + "-")).string();
        for (auto& arg : all.back()["argv"]) {
            std::string a = arg.get<std::string>();
            if (a.substr(0, prefix.size()) == prefix) return a;
        }
        return {};
    }

    // No work folder of a job is left (other programs, espeak-ng's sound client for one, may
    // leave their own things in TMPDIR).
    bool tmp_is_empty() {
        for (auto& entry : fs::directory_iterator(tmp.path()))
            if (entry.path().filename().string().rfind("corvane-pp-", 0) == 0) return false;
        return true;
    }

    Result<std::string> transcribe(const VideoTranscribeRequest& req, std::uint64_t job = 7) {
        return run_transcribe(req, std::make_shared<std::atomic<bool>>(false), job, sink);
    }

    TempHome home;
    TempDir tmp{"stt-tmp"};
    TempDir media{"stt-media"};
    TempDir records{"stt-records"};
    ScopedEnv env;
    fs::path input;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

TEST_F(Transcribe, EachToolGetsItsArgumentList) {
    const std::string dir = media.path().string();
    const std::string stem_path = (media / "talk").string();
    const std::string medium = resolve_whisper_model(std::nullopt, installed_memory_bytes());
    const bool gpu = whisper_gpu_available();
    const std::vector<std::string> faster_device =
        gpu ? std::vector<std::string>{"--device", "cuda", "--compute_type", "int8_float16"}
            : std::vector<std::string>{"--device", "cpu", "--compute_type", "int8"};
    const std::vector<std::string> openai_device = gpu ? std::vector<std::string>{"--device", "cuda", "--fp16", "True"}
                                                       : std::vector<std::string>{"--fp16", "False"};
    auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    using O = std::optional<std::string>;
    struct Case {
        std::string folder, display;
        O language, model, prompt;
        bool words;
        std::vector<std::string> args;  // "{audio}" stands for the normalized copy
    };
    const std::string ggml = (home / ".cache/whisper/ggml-base.bin").string();
    const Case cases[] = {
        {"recording/mlx", "mlx-whisper", "ko", "custom/model", "회의 메모", true,
         {"{audio}", "--model", "custom/model", "--output-dir", dir, "--output-format", "srt", "--task", "transcribe",
          "--condition-on-previous-text", "False", "--verbose", "True", "--language", "ko", "--initial-prompt",
          "회의 메모"}},
        {"recording/mlx", "mlx-whisper", "", std::nullopt, "", false,
         {"{audio}", "--model", medium, "--output-dir", dir, "--output-format", "srt", "--task", "transcribe",
          "--condition-on-previous-text", "False", "--verbose", "True"}},
        {"recording/faster", "faster-whisper", "ko", "mlx-community/whisper-large-v3-turbo", "prompt", true,
         cat(cat({"{audio}", "--model", "turbo", "--output_dir", dir, "--output_format", "all", "--task", "transcribe",
                  "--vad_filter", "True", "--condition_on_previous_text", "False"},
                 faster_device),
             {"--initial_prompt", "prompt", "--word_timestamps", "True"})},
        {"recording/faster", "faster-whisper", std::nullopt, std::nullopt, std::nullopt, false,
         cat({"{audio}", "--model", "small", "--output_dir", dir, "--output_format", "srt", "--task", "transcribe",
              "--vad_filter", "True", "--condition_on_previous_text", "False"},
             faster_device)},
        {"recording/openai", "openai-whisper", "en", "large-v2", "ignored", true,
         cat(cat({"{audio}", "--model", "large-v3", "--output_dir", dir, "--output_format", "srt", "--task",
                  "transcribe", "--condition_on_previous_text", "False"},
                 openai_device),
             {"--language", "en"})},
        {"recording/cpp", "whisper.cpp", "en", "ignored", "ignored", true,
         {"-m", ggml, "-f", "{audio}", "-osrt", "-of", stem_path, "-l", "en"}},
    };
    std::uint64_t job = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder + " " + c.model.value_or("(no model)"));
        fs::remove(records / "runs.jsonl");
        fs::remove(media / "talk.srt");
        fs::remove(media / "talk.json");
        sink = std::make_shared<RecordingSink>();
        use_tools(fake_tools() / c.folder);
        ++job;
        VideoTranscribeRequest req{input.string(), c.language, c.model, c.prompt, c.words};
        auto srt = transcribe(req, job);
        ASSERT_TRUE(srt) << srt.error();
        EXPECT_EQ(*srt, (media / "talk.srt").string());
        EXPECT_EQ(read_file(*srt).substr(0, 2), "1\n");

        auto all = runs();
        ASSERT_EQ(all.size(), 1u);
        std::string audio = work_audio(job);
        EXPECT_EQ(fs::path(audio).filename(), "talk.wav") << audio;
        std::vector<std::string> expected = c.args;
        for (auto& a : expected)
            if (a == "{audio}") a = audio;
        EXPECT_EQ(all[0]["argv"].get<std::vector<std::string>>(), expected);
        // The tool hears the normalized copy: 16 kHz mono 16-bit PCM.
        EXPECT_EQ(all[0]["wav"], json::parse("[1, 16000, 16]"));
        EXPECT_EQ(all[0]["env"]["CORVANE_PRO_VIDEO_EDIT"], "1");
        EXPECT_EQ(all[0]["env"]["PATH"], tools_probe::augmented_path_inner());
        // The word list only where faster-whisper was asked for every format.
        EXPECT_EQ(fs::exists(media / "talk.json"), c.folder == "recording/faster" && c.words);

        auto lines = sink->lines(job);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "Normalizing audio…");
        EXPECT_EQ(lines[1], "Transcribing with " + c.display + "…");
        EXPECT_EQ(lines[2], "WHISPER_TOTAL 3");
        std::vector<std::string> tool_lines(lines.begin() + 3, lines.end());
        std::vector<std::string> stdout_lines;
        for (auto& l : tool_lines)
            if (l[0] == '[') stdout_lines.push_back(l);
        EXPECT_EQ(stdout_lines, (std::vector<std::string>{"[00:00:00.000 --> 00:00:01.500]  hello from the fake",
                                                          "[00:00:01.500 --> 00:00:03.000]  second cue"}));
        EXPECT_EQ(tool_lines.size(), 3u);  // and the loading line of stderr
        EXPECT_TRUE(tmp_is_empty());
    }
}

TEST_F(Transcribe, FailuresAreNamedAndLeaveNothing) {
    write_file(records / "empty.srt", "");
    struct Case {
        std::string knob, value, message;
    };
    const Case cases[] = {
        {"FAKE_WHISPER_EXIT", "3", "whisper.cpp exited with code 3"},
        {"FAKE_WHISPER_SIGNAL", "9", "whisper.cpp exited with code -1"},
        {"FAKE_WHISPER_NO_SRT", "1", "whisper.cpp finished but produced no .srt"},
        {"FAKE_WHISPER_SRT", (records / "empty.srt").string(), "whisper.cpp finished but produced no .srt"},
    };
    for (const auto& c : cases) {
        ScopedEnv knob(c.knob, c.value);
        fs::remove(media / "talk.srt");
        auto srt = transcribe({input.string()});
        ASSERT_FALSE(srt) << c.knob;
        EXPECT_EQ(srt.error(), c.message);
        EXPECT_TRUE(tmp_is_empty()) << c.knob;
    }

    auto missing = transcribe({(media / "gone.wav").string()});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "video not found: " + (media / "gone.wav").string());
    auto folder = transcribe({media.path().string()});
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "video not found: " + media.path().string());

    fs::remove(home / ".cache/whisper/ggml-base.bin");
    if (find_ggml_model(ggml_model_folders())) CORVANE_MACHINE_SKIP("whisper-installed");
    auto no_model = transcribe({input.string()});
    ASSERT_FALSE(no_model);
    EXPECT_EQ(no_model.error(), kNoGgmlModel);
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(Transcribe, WithoutAToolNothingHappens) {
    env.set("PATH", records.path().string() + ":/usr/bin:/bin");
    if (detect_whisper()) CORVANE_MACHINE_SKIP("whisper-installed");
    auto srt = transcribe({input.string()});
    ASSERT_FALSE(srt);
    EXPECT_EQ(srt.error(),
              "No whisper backend found. Install one (recommended on Apple Silicon): uv tool install mlx-whisper  "
              "(or: pipx install openai-whisper)");
    EXPECT_TRUE(sink->lines(7).empty());
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(Transcribe, DetectionOrder) {
    TempDir bin;
    const std::pair<std::string, fs::path> tools[] = {
        {"whisper-cpp", fake_tools() / "recording/cpp/whisper-cli"},
        {"whisper-cli", fake_tools() / "recording/cpp/whisper-cli"},
        {"whisper", fake_tools() / "recording/openai/whisper"},
        {"whisper-ctranslate2", fake_tools() / "recording/faster/whisper-ctranslate2"},
        {"mlx_whisper", fake_tools() / "recording/mlx/mlx_whisper"},
    };
    const WhisperKind kinds[] = {WhisperKind::WhisperCpp, WhisperKind::WhisperCpp, WhisperKind::OpenAiWhisper,
                                 WhisperKind::FasterWhisper, WhisperKind::MlxWhisper};
    env.set("PATH", bin.path().string() + ":/usr/bin:/bin");
    // Each tool added is found ahead of those already there.
    for (size_t i = 0; i < std::size(tools); ++i) {
        fs::create_symlink(tools[i].second, bin / tools[i].first);
        auto found = detect_whisper();
        ASSERT_TRUE(found) << tools[i].first;
        EXPECT_EQ(found->kind, kinds[i]) << tools[i].first;
        EXPECT_EQ(found->path, bin / tools[i].first);
    }
}

TEST_F(Transcribe, WithoutFfmpegTheToolReadsTheInput) {
    // Only "which" and the tool: no ffmpeg, no ffprobe.
    TempDir bin("stt-bin", records.path());
    fs::create_symlink("/usr/bin/which", bin / "which");
    env.set("PATH", (fake_tools() / "recording/cpp").string() + ":" + bin.path().string());
    auto srt = transcribe({input.string(), std::string("en")});
    ASSERT_TRUE(srt) << srt.error();
    auto all = runs();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["argv"][3], input.string());
    EXPECT_EQ(all[0]["wav"], json::parse("[2, 44100, 16]"));  // the input as it is
    auto lines = sink->lines(7);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Transcribing with whisper.cpp…");
    for (auto& line : lines) EXPECT_EQ(line.find("WHISPER_TOTAL"), std::string::npos);
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(Transcribe, AFailedNormalizationFallsBackToTheInput) {
    fs::path junk = media / "junk.wav";
    write_file(junk, "this is not audio");
    auto srt = transcribe({junk.string()});
    ASSERT_TRUE(srt) << srt.error();
    EXPECT_EQ(*srt, (media / "junk.srt").string());
    auto all = runs();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["argv"][3], junk.string());
    auto lines = sink->lines(7);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Normalizing audio…");  // tried, failed without a word
    EXPECT_EQ(lines[1], "Transcribing with whisper.cpp…");
    for (auto& line : lines) EXPECT_EQ(line.find("WHISPER_TOTAL"), std::string::npos);
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(Transcribe, AStemThatIsNotTextIsNotNormalized) {
    fs::path odd = media / "bad\xff.wav";
    fs::copy_file(input, odd);
    auto srt = transcribe({odd.string()});
    ASSERT_FALSE(srt);
    EXPECT_EQ(srt.error(), "whisper.cpp finished but produced no .srt");
    auto all = runs();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["argv"][6], (media / "video").string());
    EXPECT_TRUE(fs::exists(media / "video.srt"));
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(Transcribe, FractionalDurationAndBadBytesStillForwarded) {
    make_audio(input, "1.5");
    env.set("FAKE_WHISPER_BAD_BYTES", "1");
    auto srt = transcribe({input.string()});
    ASSERT_TRUE(srt) << srt.error();
    auto lines = sink->lines(7);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], "WHISPER_TOTAL 1.5");
    std::vector<std::string> out_lines;
    for (size_t i = 3; i < lines.size(); ++i)
        if (lines[i].rfind("fake ", 0) != 0) out_lines.push_back(lines[i]);
    EXPECT_EQ(out_lines, (std::vector<std::string>{"bad \uFFFD\uFFFD bytes",
                                                   "[00:00:00.000 --> 00:00:01.500]  hello from the fake",
                                                   "[00:00:01.500 --> 00:00:03.000]  second cue"}));
}

TEST_F(Transcribe, SecretsDoNotReachTheTool) {
    env.set("CORVANE_RTZR_KEY", "client:secret");
    env.set("CORVANE_PYANNOTE_TOKEN", "pyannote-secret");
    ASSERT_TRUE(transcribe({input.string()}));
    auto all = runs();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0]["env"]["CORVANE_RTZR_KEY"].is_null());
    EXPECT_TRUE(all[0]["env"]["CORVANE_PYANNOTE_TOKEN"].is_null());
    for (auto& line : sink->lines(7)) EXPECT_EQ(line.find("secret"), std::string::npos);
}

TEST_F(Transcribe, CancelEndsTheToolsWholeGroupAtOnce) {
    use_tools(fake_tools() / "sleeping");
    const std::uint64_t job = 5150;
    CancelFlag flag = register_cancel(job);
    auto done = std::async(std::launch::async, [&] { return run_transcribe({input.string()}, flag, job, sink); });
    ASSERT_TRUE(eventually([&] {
        auto all = runs();
        return !all.empty() && all.back()["grandchild"].is_number();
    }));
    json run = runs().back();
    const pid_t group = run["pgid"].get<pid_t>();
    EXPECT_EQ(group, run["pid"].get<pid_t>());  // the tool leads a group of its own

    auto asked = std::chrono::steady_clock::now();
    cancel(job);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    auto took = std::chrono::steady_clock::now() - asked;
    auto result = done.get();
    clear_cancel(job);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelled");
    EXPECT_LT(took, 500ms);
    // The sleeping grandchild went with the tool: nothing of the group is left.
    EXPECT_TRUE(eventually([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }));
    EXPECT_TRUE(tmp_is_empty());
    // The registration is gone: a later cancel under the id reaches nothing.
    cancel(job);
    EXPECT_FALSE(cancelled(register_cancel(job)));
    clear_cancel(job);
}

// ---- real recognition ----

TEST_F(Transcribe, PocketsphinxOnSpokenWordsGivesCuesInsideTheAudio) {
    CORVANE_NEEDS("espeak-ng", "pocketsphinx_continuous");
    use_tools(fake_tools() / "pocketsphinx");
    fs::path speech = media / "speech.wav";
    ProcessOptions say;
    say.argv = {"espeak-ng", "-w", speech.string(), "one two three four five. we will ship the release on friday."};
    auto said = run_process(say);
    ASSERT_TRUE(said && said->success());
    ProcessOptions probe;
    probe.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                  "default=noprint_wrappers=1:nokey=1", speech.string()};
    auto probed = run_process(probe);
    ASSERT_TRUE(probed && probed->success());
    const double duration = std::stod(probed->out);

    auto srt = transcribe({speech.string()});
    ASSERT_TRUE(srt) << srt.error();
    std::string text = read_file(*srt);
    auto lines = corvane::testing::lines_of(text);
    int cues = 0;
    auto seconds = [](const std::string& t) {
        return std::stoi(t.substr(0, 2)) * 3600 + std::stoi(t.substr(3, 2)) * 60 + std::stoi(t.substr(6, 2)) +
               std::stoi(t.substr(9, 3)) / 1000.0;
    };
    for (size_t i = 0; i + 2 < lines.size(); ++i) {
        if (lines[i].find(" --> ") == std::string::npos) continue;
        ++cues;
        EXPECT_EQ(lines[i - 1], std::to_string(cues));
        double start = seconds(lines[i].substr(0, 12)), end = seconds(lines[i].substr(17, 12));
        EXPECT_LE(0.0, start);
        EXPECT_LE(start, end);
        EXPECT_LE(end, duration + 0.05) << lines[i];
        EXPECT_FALSE(lines[i + 1].empty());
    }
    // The recogniser hears espeak-ng's voice poorly, so the words themselves are not checked.
    EXPECT_GE(cues, 1) << text;
    // The verbose segment lines reached the progress too.
    bool segment = false;
    for (auto& line : sink->lines(7)) segment |= line.rfind("[00:00:", 0) == 0;
    EXPECT_TRUE(segment);
    EXPECT_TRUE(tmp_is_empty());
}

// ---- the dictation engine ----

TEST_F(Transcribe, DictationAsksForTheQualitysModel) {
    use_tools(fake_tools() / "recording/faster");
    auto engine = make_dictation_engine();
    chat::TranscribeJob job{input, std::string("ko"), std::string("fast"), std::string("메모"), 77,
                            std::make_shared<std::atomic<bool>>(false)};
    auto srt = engine->transcribe(job);
    ASSERT_TRUE(srt) << srt.error();
    EXPECT_EQ(*srt, media / "talk.srt");
    auto argv = runs().back()["argv"].get<std::vector<std::string>>();
    EXPECT_EQ(argv[2], "turbo");  // "fast" is the turbo model
    EXPECT_NE(std::find(argv.begin(), argv.end(), "메모"), argv.end());
    EXPECT_NE(work_audio(77), "");
}

}  // namespace
}  // namespace corvane::transcribe
