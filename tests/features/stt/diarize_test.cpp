// The diarization entry point: real ffmpeg makes the 16 kHz mono copy, the environment picks the
// route on every call, and the services are the loopback fake (tests/support/fake_pyannote_server.py).
#include "features/stt/diarize.h"

#include "core/text.h"
#include "features/stt/diarize_remote.h"
#include "tests/support/fake_pyannote.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::transcribe {
namespace diarize_entry_test {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FakePyannoteServer;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::TempHome;
using corvane::testing::write_file;

constexpr std::uint64_t kJob = 5150;
constexpr const char* kToken = "pya-Secret-91c0";

class RecordingSink final : public command_write::ProgressSink {
public:
    void emit(std::string_view, const ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(payload["line"].get<std::string>());
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A stereo 44.1 kHz tone, so the copy the services get is visibly the reduced one.
void make_tone(const fs::path& path) {
    const std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=1 -ac 2 "
                                "-ar 44100 '" + path.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::uint32_t little_endian(const std::string& bytes, std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

std::vector<std::string> work_folders(const fs::path& tmp) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(tmp))
        if (entry.path().filename().string().starts_with("corvane-diar-")) out.push_back(entry.path().string());
    return out;
}

struct Fixture {
    FakePyannoteServer server;
    TempHome home;
    TempDir media_dir{"diar-media"};
    TempDir tmp{"diar-tmp"};
    fs::path media = media_dir / "회의 tone.wav";
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    ScopedEnv env;

    Fixture() {
        make_tone(media);
        for (const char* name : {"CORVANE_RTZR_PROXY", "CORVANE_DIARIZE_BACKEND", "CORVANE_PYANNOTE_DIRECT",
                                 "CORVANE_PYANNOTE_MODEL", "CORVANE_PYANNOTE_TOKEN", "USERPROFILE"})
            env.set(name, std::nullopt);
        env.set("CORVANE_PYANNOTE_API_BASE", server.api_base());
        env.set("TMPDIR", tmp.path().string());
    }
    Result<std::vector<DiarTurn>> run(std::optional<std::uint32_t> speakers = std::nullopt,
                                      CancelFlag flag = std::make_shared<std::atomic<bool>>(false)) {
        return diarize_media_to_turns(media, speakers, std::nullopt, std::move(flag), kJob, sink);
    }
};

const std::vector<DiarTurn> kFakeTurns = {{0.0, 2.5, 1}, {2.5, 4.0, 0}, {4.0, 6.0, 1}};

TEST(DiarizeMediaToTurns, ManagedRouteGetsTheReducedAudioAtTheTrimmedAddress) {
    Fixture f;
    f.env.set("CORVANE_RTZR_PROXY", " " + f.server.managed_base() + "/// ");
    auto turns = f.run(3);
    ASSERT_TRUE(turns) << turns.error();
    EXPECT_EQ(*turns, kFakeTurns);
    EXPECT_EQ(f.sink->lines(), std::vector<std::string>{"Detecting speakers via managed pyannoteAI (precision-2)…"});

    auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/v1/diarize");
    const json& parts = requests[0]["parts"];
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1]["filename"], "audio.wav");
    EXPECT_EQ(parts[2]["name"], "num_speakers");
    EXPECT_EQ(parts[2]["text"], "3");
    auto wav = base64_decode(parts[1]["b64"].get<std::string>());
    ASSERT_TRUE(wav && wav->size() > 44);
    EXPECT_EQ(wav->substr(0, 4), "RIFF");
    EXPECT_EQ(little_endian(*wav, 22, 2), 1u);       // one channel
    EXPECT_EQ(little_endian(*wav, 24, 4), 16000u);   // 16 kHz
    EXPECT_EQ(little_endian(*wav, 34, 2), 16u);      // 16-bit samples
    EXPECT_TRUE(work_folders(f.tmp.path()).empty());
}

TEST(DiarizeMediaToTurns, PyannoteRouteWithTheTokenFileAndTheJobInTheMediaKey) {
    Fixture f;
    f.env.set("CORVANE_DIARIZE_BACKEND", "PyannoteAI");
    f.env.set("CORVANE_PYANNOTE_MODEL", " community-1 ");
    write_file(f.home / ".corvane/pyannote.token", std::string(kToken) + "\n");
    auto turns = f.run(4);
    ASSERT_TRUE(turns) << turns.error();
    EXPECT_EQ(*turns, kFakeTurns);
    EXPECT_EQ(f.sink->lines(), std::vector<std::string>{"Detecting speakers via pyannoteAI (community-1)…"});

    auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 4u);
    const std::string key = "media://corvane-" + std::to_string(::getpid()) + "-" + std::to_string(kJob) + "-audio";
    EXPECT_EQ(requests[0]["json"]["url"], key);
    EXPECT_EQ(requests[2]["json"], json({{"model", "community-1"}, {"url", key}}));
    EXPECT_EQ(requests[0]["headers"]["authorization"], std::string("Bearer ") + kToken);
    EXPECT_TRUE(work_folders(f.tmp.path()).empty());
}

TEST(DiarizeMediaToTurns, EnvironmentTokenWithoutTheDirectSwitchFallsBackBeforeAnyRequest) {
    for (std::optional<std::string> direct : {std::optional<std::string>(), std::optional<std::string>("True")}) {
        Fixture f;
        f.env.set("CORVANE_DIARIZE_BACKEND", "pyannote");
        f.env.set("CORVANE_PYANNOTE_TOKEN", kToken);
        f.env.set("CORVANE_PYANNOTE_DIRECT", direct);
        // Whatever the local route answers here, it is the local route's answer.
        auto turns = f.run();
        auto lines = f.sink->lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], kPyannoteFallbackLine);
        EXPECT_TRUE(lines[0].starts_with(
            "pyannoteAI requested but unreachable here — using local speaker detection instead."));
        EXPECT_TRUE(f.server.requests().empty());
        for (const auto& line : lines) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
        if (!turns) {
            EXPECT_EQ(turns.error().find(kToken), std::string::npos) << turns.error();
            EXPECT_EQ(turns.error().find("pyannote"), std::string::npos) << turns.error();
        }
        EXPECT_TRUE(work_folders(f.tmp.path()).empty());
    }
}

TEST(DiarizeMediaToTurns, BadMediaIsRefusedBeforeAnyWorkFolder) {
    Fixture f;
    f.env.set("CORVANE_RTZR_PROXY", f.server.managed_base());
    for (const fs::path& media : {f.media_dir.path(), f.media_dir / "missing.m4a"}) {
        auto turns = diarize_media_to_turns(media, std::nullopt, std::nullopt, std::make_shared<std::atomic<bool>>(false),
                                            kJob, f.sink);
        ASSERT_FALSE(turns);
        EXPECT_EQ(turns.error(), "file not found: " + media.string());
    }
    EXPECT_TRUE(fs::is_empty(f.tmp.path()));
    EXPECT_TRUE(f.server.requests().empty());
}

TEST(DiarizeMediaToTurns, CancelledBeforeTheStartSendsNothingAndLeavesNoFolder) {
    Fixture f;
    f.env.set("CORVANE_RTZR_PROXY", f.server.managed_base());
    auto turns = f.run(std::nullopt, std::make_shared<std::atomic<bool>>(true));
    ASSERT_FALSE(turns);
    EXPECT_EQ(turns.error(), "cancelled");
    EXPECT_TRUE(f.server.requests().empty());
    EXPECT_TRUE(work_folders(f.tmp.path()).empty());
}

TEST(DiarizeMediaToTurns, CancelWhilePyannoteRunsEndsTheCallAndRemovesTheWorkFolder) {
    Fixture f;
    f.env.set("CORVANE_DIARIZE_BACKEND", "pyannote");
    write_file(f.home / ".corvane/pyannote.token", kToken);
    f.server.plan(json::parse(R"({"poll": [{"json": {"status": "running"}}]})"));
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::thread canceller([&] {
        corvane::testing::wait_for_record([&] { return f.server.requests_of("poll"); }, [](const json&) { return true; });
        flag->store(true);
    });
    auto turns = f.run(std::nullopt, flag);
    canceller.join();
    ASSERT_FALSE(turns);
    EXPECT_EQ(turns.error(), "cancelled");
    EXPECT_TRUE(work_folders(f.tmp.path()).empty());
}

TEST(DiarizeMediaToTurns, ARouteThatFailsIsNotRetriedLocally) {
    Fixture f;
    f.env.set("CORVANE_RTZR_PROXY", f.server.managed_base());
    f.server.plan(json::parse(R"({"managed": {"body": "not json"}})"));
    auto turns = f.run();
    ASSERT_FALSE(turns);
    EXPECT_TRUE(turns.error().starts_with("diar proxy json: ")) << turns.error();
    for (const auto& line : f.sink->lines()) EXPECT_FALSE(line.starts_with("Detecting speakers…")) << line;
    EXPECT_EQ(f.server.requests().size(), 1u);
}

}  // namespace
}  // namespace diarize_entry_test
}  // namespace corvane::transcribe
