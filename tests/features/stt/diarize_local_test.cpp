#include "features/stt/diarize_local.h"

#include "core/process.h"
#include "platform/commands/command_table.h"
#include "tests/support/fake_diarizer.h"
#include "tests/support/requires.h"
#include "tests/support/source_dir.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace corvane::transcribe::local_route_test {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::TempHome;
using corvane::testing::write_file;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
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
        EXPECT_EQ(event, "video-edit:progress");
        lines_.push_back(payload["line"].get<std::string>());
        job_ids_.push_back(payload["jobId"].get<std::uint64_t>());
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::uint64_t> job_ids() {
        std::lock_guard lock(mutex_);
        return job_ids_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::uint64_t> job_ids_;
};

bool contains(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Whether `pid` still runs: a zombie waiting for a reaper counts as ended.
bool running(pid_t pid) {
    std::error_code ec;
    fs::path stat = fmt::format("/proc/{}/stat", pid);
    if (!fs::exists(stat, ec)) return false;
    std::string text = read_file(stat);
    auto close = text.rfind(") ");
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

fs::path venv_of(const fs::path& home) { return home / ".corvane/venvs/sherpa-onnx"; }

void run_ok(std::vector<std::string> argv) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.timeout = 120s;
    auto run = run_process(options);
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->success()) << options.argv[0] << ": " << run->err;
}

// The managed environment as the tools installer makes it, with the test stand-in of the
// sherpa_onnx package in its site folder unless asked for an empty one.
void make_venv(const fs::path& home, bool with_standin) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     (corvane::testing::source_dir() / "tests/support/sherpa_standin_venv.py").string(),
                                     home.string()};
    if (!with_standin) argv.push_back("--empty");
    run_ok(argv);
}

// Model files where the script looks for them, so no download is attempted.
void place_models(const fs::path& home) {
    fs::path models = home / ".corvane/models/diarization";
    fs::create_directories(models / "sherpa-onnx-pyannote-segmentation-3-0");
    write_file(models / "sherpa-onnx-pyannote-segmentation-3-0/model.onnx", "stand-in");
    write_file(models / "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx", "stand-in");
}

// ---- the turns file ----

TEST(DiarTurnReading, ObjectsAndThreeElementArrays) {
    auto turns = parse_diar_turns(
        R"([{"start":0,"end":1.5,"speaker":0,"extra":"x"},[1.5,3,1],{"speaker":-2,"end":4.25,"start":3.5}])");
    ASSERT_TRUE(turns) << turns.error();
    const std::vector<DiarTurn> expected = {{0.0, 1.5, 0}, {1.5, 3.0, 1}, {3.5, 4.25, -2}};
    EXPECT_EQ(*turns, expected);

    auto empty = parse_diar_turns("[]");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    const std::pair<std::string_view, std::string_view> bad[] = {
        {R"([{"start":0,"end":1,"speaker":1.5}])", "expected i64"},
        {R"([[0,1,1.5]])", "expected i64"},
        {R"([{"start":0,"end":1}])", "missing field `speaker`"},
        {R"([{"start":0,"speaker":1}])", "missing field `end`"},
        {R"([{"start":"0","end":1,"speaker":1}])", "invalid type: string"},
        {R"([{"start":0,"end":1,"speaker":"1"}])", "invalid type: string"},
        {R"([{"start":0,"start":1,"end":1,"speaker":1}])", "duplicate field `start`"},
        {R"([[0,1]])", "expected struct DiarTurn with 3 elements"},
        {R"([[0,1,2,3]])", "expected struct DiarTurn with 3 elements"},
        {R"([7])", "expected struct DiarTurn"},
        {R"({"start":0,"end":1,"speaker":0})", "expected a sequence"},
        {R"([{"start":0,"end":1,"speaker":0})", ""},
        {"", ""},
    };
    for (auto [text, message] : bad) {
        auto parsed = parse_diar_turns(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_NE(parsed.error().find(message), std::string::npos) << text << ": " << parsed.error();
    }
}

TEST(DiarTurnReading, EmbeddedScriptIsTheSourceFile) {
    EXPECT_EQ(diarize_script(), read_file(corvane::testing::source_dir() / "features/stt/diarize.py"));
}

// ---- first-run wording ----

TEST(LocalStartLine, NamesTheDownloadUntilBothModelsArePresent) {
    constexpr std::string_view ready = "Detecting speakers…";
    constexpr std::string_view first = "Detecting speakers · downloading models (first run)…";
    struct Case {
        bool segmentation_folder;
        std::vector<std::string> files;
        std::string_view line;
    };
    const Case cases[] = {
        {true, {"embedding.onnx"}, ready},
        {true, {"a.txt", "b.ONNX.part", "c.onnx"}, ready},
        {false, {"embedding.onnx"}, first},
        {true, {}, first},
        {true, {"embedding.onnx.part"}, first},
        {false, {}, first},
    };
    for (const auto& c : cases) {
        TempDir models;
        if (c.segmentation_folder) fs::create_directories(models / "sherpa-onnx-pyannote-segmentation-3-0");
        for (const auto& name : c.files) write_file(models / name, "x");
        EXPECT_EQ(local_start_line(models.path()), c.line) << c.files.size();
    }
    EXPECT_EQ(local_start_line("/nonexistent/models"), first);
}

// ---- the interpreter ----

TEST(DiarizationPython, ManagedEnvironmentOnlyWhenItImportsBoth) {
    CORVANE_NEEDS("f2py3");
    commands::CommandTable table;
    register_diarization_available_command(table);
    const auto* command = table.find("diarization_available");
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->mode, commands::Mode::sync);
    for (int variant = 0; variant < 3; ++variant) {
        TempHome home;
        if (variant > 0) make_venv(home.path(), variant == 2);
        // Asked afresh each time: an environment installed meanwhile is seen.
        auto answer = command->sync(commands::Args("diarization_available", json::object()), commands::CallContext{});
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->dump(), variant == 2 ? "true" : "false") << variant;
        auto python = diarization_python();
        if (variant == 2) {
            ASSERT_TRUE(python);
            EXPECT_EQ(*python, venv_of(home.path()) / "bin/python");
        } else {
            // No interpreter on this machine imports the real sherpa_onnx.
            EXPECT_FALSE(python) << variant << ": " << python->string();
        }
    }
}

// ---- the run, with a scripted interpreter ----


struct FakeRun {
    TempHome home;
    TempDir log;
    TempDir tmp;
    ScopedEnv env;
    fs::path media;

    FakeRun() {
        corvane::testing::install_fake_diarizer(home.path());
        env.set("FAKE_DIAR_LOG", log.path().string());
        env.set("TMPDIR", tmp.path().string());
        env.set("CORVANE_RTZR_KEY", "secret-key");
        env.set("CORVANE_PYANNOTE_TOKEN", "secret-token");
        media = log / "clip.wav";
        run_ok({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=300:duration=1", media.string()});
    }
    std::vector<std::string> args() { return corvane::testing::lines_of(read_file(log / "args")); }
    bool work_folders_gone() { return fs::is_empty(tmp.path()); }
};

TEST(DiarizeLocal, ArgumentsEnvironmentAndResult) {
    CORVANE_NEEDS("ffmpeg");
    FakeRun run;
    write_file(run.log / "turns.json", R"([{"start":0.5,"end":1.0,"speaker":1},[1.0,2.0,0]])");
    run.env.set("FAKE_DIAR_MODE", "ok");
    run.env.set("FAKE_DIAR_TURNS", (run.log / "turns.json").string());

    struct Case {
        std::optional<std::int64_t> speakers;
        std::optional<double> threshold;
        std::string_view count, thr;
    };
    const Case cases[] = {{std::nullopt, std::nullopt, "-1", "0.5"}, {3, 0.7, "3", "0.7"}, {2, 1.0, "2", "1.0"}};
    for (const auto& c : cases) {
        auto sink = std::make_shared<RecordingSink>();
        auto turns = diarize_local(run.media, c.speakers, c.threshold, std::make_shared<std::atomic<bool>>(false), 42,
                                   sink);
        ASSERT_TRUE(turns) << turns.error();
        const std::vector<DiarTurn> expected = {{0.5, 1.0, 1}, {1.0, 2.0, 0}};
        EXPECT_EQ(*turns, expected);

        auto args = run.args();
        ASSERT_EQ(args.size(), 6u);
        fs::path script(args[0]);
        EXPECT_EQ(script.filename(), "diarize.py");
        fs::path work = script.parent_path();
        EXPECT_EQ(work.parent_path(), run.tmp.path());
        EXPECT_EQ(work.filename().string().rfind(fmt::format("corvane-diar-{}-42-", ::getpid()), 0), 0u)
            << work;
        EXPECT_EQ(args[1], (work / "audio.wav").string());
        EXPECT_EQ(args[2], (run.home.path() / ".corvane/models/diarization").string());
        EXPECT_EQ(args[3], (work / "turns.json").string());
        EXPECT_EQ(args[4], c.count);
        EXPECT_EQ(args[5], c.thr);
        EXPECT_TRUE(run.work_folders_gone());

        auto lines = sink->lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "Detecting speakers · downloading models (first run)…");
        EXPECT_TRUE(contains(lines, "PROG 1 1"));
        EXPECT_TRUE(contains(lines, "from stderr"));
        for (auto id : sink->job_ids()) EXPECT_EQ(id, 42u);
    }

    // The child's environment: the search path, the edit flag, its temporary folder inside the
    // work folder, and none of the service secrets.
    std::string env = read_file(run.log / "env");
    EXPECT_EQ(env.find("secret-key"), std::string::npos);
    EXPECT_EQ(env.find("secret-token"), std::string::npos);
    EXPECT_NE(env.find("\nCORVANE_PRO_VIDEO_EDIT=1\n"), std::string::npos);
    EXPECT_NE(env.find(fmt::format("\nTMPDIR={}/corvane-diar-", run.tmp.path().string())), std::string::npos);
}

TEST(DiarizeLocal, FailuresNameTheirStep) {
    CORVANE_NEEDS("ffmpeg");
    FakeRun run;
    write_file(run.log / "bad.json", R"([{"start":0,"end":1,"speaker":0.5}])");
    write_file(run.log / "notjson.json", "not json");
    struct Case {
        std::string mode, turns;
        std::string_view prefix;
    };
    const Case cases[] = {
        {"exit1", "", "diarizer exited 1"},
        {"none", "", "read turns: "},
        {"ok", (run.log / "bad.json").string(), "parse turns: invalid type: floating point"},
        {"ok", (run.log / "notjson.json").string(), "parse turns: "},
    };
    for (const auto& c : cases) {
        run.env.set("FAKE_DIAR_MODE", c.mode);
        run.env.set("FAKE_DIAR_TURNS", c.turns);
        auto turns = diarize_local(run.media, std::nullopt, std::nullopt, nullptr, 1, nullptr);
        ASSERT_FALSE(turns) << c.mode;
        EXPECT_EQ(turns.error().rfind(c.prefix, 0), 0u) << c.mode << ": " << turns.error();
        EXPECT_TRUE(run.work_folders_gone()) << c.mode;
    }

    // Before any work: a folder for media, and no interpreter at all.
    auto folder = diarize_local(run.log.path(), std::nullopt, std::nullopt, nullptr, 1, nullptr);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "file not found: " + run.log.path().string());
    EXPECT_TRUE(run.work_folders_gone());

    fs::remove_all(venv_of(run.home.path()));
    auto missing = diarize_local(run.media, std::nullopt, std::nullopt, nullptr, 1, nullptr);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Speaker diarization not installed — install sherpa-onnx in Settings → Tools.");
    EXPECT_TRUE(run.work_folders_gone());
}

TEST(DiarizeLocal, CancelEndsTheWholeGroupAndRemovesTheWorkFolder) {
    CORVANE_NEEDS("ffmpeg");
    FakeRun run;
    run.env.set("FAKE_DIAR_MODE", "hang");
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto pending = std::async(std::launch::async, [&] {
        return diarize_local(run.media, std::nullopt, std::nullopt, flag, 7, nullptr);
    });
    fs::path grandchild_file = run.log / "grandchild";
    ASSERT_TRUE(eventually([&] { return fs::exists(grandchild_file) && !read_file(grandchild_file).empty(); }));
    pid_t grandchild = std::stoi(read_file(grandchild_file));
    flag->store(true);
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelled");
    EXPECT_TRUE(eventually([&] { return !running(grandchild); })) << "the diarizer's group outlived the cancel";
    EXPECT_TRUE(run.work_folders_gone());
}

TEST(DiarizeLocal, DeadlineEndsTheRunWithItsGroup) {
    CORVANE_NEEDS("ffmpeg");
    FakeRun run;
    run.env.set("FAKE_DIAR_MODE", "hang");
    TempDir work;
    auto started = std::chrono::steady_clock::now();
    auto result = diarize_local_wav(work / "audio.wav", work.path(), std::nullopt, std::nullopt, nullptr,
                                    started + 3s, 3, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "diarization timed out");
    // On a machine too busy to start the fake's child within the limit there is nothing to check.
    std::string grandchild = read_file(run.log / "grandchild");
    if (!grandchild.empty()) {
        pid_t pid = std::stoi(grandchild);
        EXPECT_TRUE(eventually([&] { return !running(pid); })) << "the diarizer's group outlived the deadline";
    }
}

// ---- the real script on the stand-in ----

TEST(DiarizeLocal, CancelAlsoEndsTheScriptsWorker) {
    CORVANE_NEEDS("ffmpeg", "f2py3");
    TempHome home;
    TempDir tmp, log;
    make_venv(home.path(), true);
    place_models(home.path());
    fs::path media = log / "tone.wav";
    run_ok({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=200:duration=3", media.string()});
    fs::path pidfile = log / "pids";
    ScopedEnv env("TMPDIR", tmp.path().string());
    env.set("SHERPA_STANDIN_HANG", "silent");
    env.set("SHERPA_STANDIN_PIDFILE", pidfile.string());

    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto pending = std::async(std::launch::async, [&] {
        return diarize_local(media, std::nullopt, std::nullopt, flag, 11, nullptr);
    });
    ASSERT_TRUE(eventually([&] { return corvane::testing::lines_of(read_file(pidfile)).size() == 2; }, 120s));
    auto pids = corvane::testing::lines_of(read_file(pidfile));
    pid_t waiting = std::stoi(pids[0]), worker = std::stoi(pids[1]);
    EXPECT_TRUE(running(worker));
    flag->store(true);
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelled");
    // The worker runs in a session of its own; it still has to go with the orchestrator.
    EXPECT_TRUE(eventually([&] { return !running(worker); })) << "the script's worker outlived the cancel";
    EXPECT_TRUE(eventually([&] { return !running(waiting); }));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(DiarizeLocal, TwoVoiceDialogueGivesTwoAlternatingSpeakers) {
    CORVANE_NEEDS("ffmpeg", "espeak-ng", "sox", "f2py3");
    TempHome home;
    TempDir tmp, work;
    make_venv(home.path(), true);
    place_models(home.path());

    const char* lines[] = {
        "Good morning everyone, thanks for joining the meeting today.",
        "Thank you, I have prepared the quarterly numbers for us.",
        "Great, please walk us through the sales figures first.",
        "Sales grew by twelve percent compared with last quarter.",
        "That is very good news for the whole team.",
        "Yes, and the costs stayed flat over the same period.",
    };
    std::vector<std::string> join = {"sox"};
    for (int i = 0; i < 6; ++i) {
        fs::path raw = work / fmt::format("raw{}.wav", i), padded = work / fmt::format("line{}.wav", i);
        run_ok({"espeak-ng", "-v", i % 2 ? "en-us+f4" : "en-us+m3", "-w", raw.string(), lines[i]});
        run_ok({"sox", raw.string(), "-r", "16000", "-c", "1", padded.string(), "pad", "0", "0.8"});
        join.push_back(padded.string());
    }
    fs::path wav = work / "dialogue.wav", media = work / "dialogue.m4a";
    join.push_back(wav.string());
    run_ok(join);
    run_ok({"ffmpeg", "-v", "error", "-i", wav.string(), "-c:a", "aac", media.string()});

    ScopedEnv env("TMPDIR", tmp.path().string());
    auto sink = std::make_shared<RecordingSink>();
    auto turns = diarize_local(media, std::nullopt, std::nullopt, std::make_shared<std::atomic<bool>>(false), 9, sink);
    ASSERT_TRUE(turns) << turns.error();
    ASSERT_EQ(turns->size(), 6u);
    for (std::size_t i = 0; i < turns->size(); ++i) {
        EXPECT_EQ((*turns)[i].speaker, static_cast<std::int64_t>(i % 2)) << i;
        if (i > 0) { EXPECT_GE((*turns)[i].start, (*turns)[i - 1].end) << i; }
    }
    auto progress = sink->lines();
    const std::vector<std::string> tail = {"PROG 1 1", "SPEAKERS 2", "DONE"};
    ASSERT_GE(progress.size(), 4u);
    EXPECT_EQ(progress.front(), "Detecting speakers…");
    EXPECT_EQ(std::vector<std::string>(progress.end() - 3, progress.end()), tail);
    std::string left;
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) left += entry.path().string() + " ";
    EXPECT_EQ(left, "") << "the run left files in the temporary folder";
}

}  // namespace
}  // namespace corvane::transcribe::local_route_test
