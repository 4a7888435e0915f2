#include "features/system_audio/system_audio.h"

#include "core/process.h"
#include "platform/audio/audio.h"

#include "tests/support/requires.h"
#include "tests/support/sound_daemon.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

namespace fs = std::filesystem;

namespace corvane::system_audio {
namespace {

TEST(InterleaveStereo, GivesLeftRightPairsFromWhatArrived) {
    const std::vector<float> mono{0.1f, 0.2f, 0.3f};
    const std::vector<float> stereo{1, 2, 3, 4, 5};  // the odd sample is half a frame
    const std::vector<float> quad{1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<float> left{1, 2, 3, 4}, right{-1, -2, -3}, third{9, 9, 9, 9};
    struct Case {
        std::string name;
        std::vector<SampleBuffer> buffers;
        std::vector<float> out;
    };
    const Case cases[] = {
        {"mono is doubled", {{mono.data(), 3, 1}}, {0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f}},
        {"no channel count counts as mono", {{mono.data(), 3, 0}}, {0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f}},
        {"stereo stays, a partial frame goes", {{stereo.data(), 5, 2}}, {1, 2, 3, 4}},
        {"four channels keep the first two", {{quad.data(), 9, 4}}, {1, 2, 5, 6}},
        {"two planar buffers give the shorter", {{left.data(), 4, 1}, {right.data(), 3, 1}}, {1, -1, 2, -2, 3, -3}},
        {"a third planar buffer is dropped",
         {{left.data(), 4, 1}, {right.data(), 3, 1}, {third.data(), 4, 1}},
         {1, -1, 2, -2, 3, -3}},
        {"an empty second buffer gives nothing", {{left.data(), 4, 1}, {right.data(), 0, 1}}, {}},
        {"a missing second buffer leaves the first as it is", {{stereo.data(), 4, 2}, {nullptr, 0, 1}}, {1, 2, 3, 4}},
        {"a missing only buffer gives nothing", {{nullptr, 4, 2}}, {}},
        {"no buffers give nothing", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(interleave_stereo(c.buffers), c.out) << c.name;
}

TEST(SampleWriter, KeepsEveryByteInOrderWhateverTheSizes) {
    testing::TempDir dir;
    const fs::path file = dir / "out.raw";
    std::string expected;
    {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        SampleWriter writer(fd);
        // Pieces below, at and above the buffer's size, so each way through append is taken.
        const size_t sizes[] = {3, 8190, 1, 8192, 20000, 5, 4096, 4097};
        char next = 'a';
        for (size_t size : sizes) {
            std::string piece(size, next);
            next = next == 'z' ? 'a' : static_cast<char>(next + 1);
            writer.append(piece.data(), piece.size());
            expected += piece;
        }
        writer.flush();
        EXPECT_EQ(testing::read_file(file), expected);
        writer.append("tail", 4);  // still buffered: the destructor must write it
        expected += "tail";
    }
    EXPECT_EQ(testing::read_file(file), expected);
}

template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds limit = std::chrono::seconds(90)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

ProcessOutput run(std::vector<std::string> argv) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.timeout = std::chrono::seconds(120);
    auto done = run_process(options);
    if (!done) {
        ProcessOutput failed;
        failed.err = done.error();
        return failed;
    }
    return *done;
}

// A two-second stereo tone at half of full scale, played into the private daemon's speakers.
void play_tone(const fs::path& dir) {
    const fs::path tone = dir / "tone.wav";
    if (!fs::exists(tone)) {
        auto made = run({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone.string(), "synth", "2", "sine",
                         "440", "vol", "0.5"});
        ASSERT_TRUE(made.success()) << made.err;
    }
    auto played = run({"paplay", "-d", "spk", tone.string()});
    ASSERT_TRUE(played.success()) << played.err;
}

// The loudest sample of a raw capture, as sox reads the file.
double peak_of(const fs::path& raw) {
    auto stat = run({"sox", "-t", "raw", "-e", "float", "-b", "32", "-r", "48000", "-c", "2", raw.string(), "-n",
                     "stat"});
    std::smatch m;
    if (!std::regex_search(stat.err, m, std::regex(R"(Maximum amplitude:\s+(-?[0-9.]+))"))) return -1;
    return std::stod(m[1].str());
}

uintmax_t size_of(const fs::path& file) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

// Once samples from after the tone's end are in the file, the tone's own are too: the stream
// delivers in order and the writer appends in order.
void play_tone_into(const fs::path& dir, const fs::path& raw) {
    play_tone(dir);
    const uintmax_t after_tone = size_of(raw);
    ASSERT_TRUE(wait_for([&] { return size_of(raw) >= after_tone + 48000 * 8 / 2; }))
        << "no samples arrived after the tone";
}

std::vector<std::string> sysaudio_lines(const std::string& err) {
    std::vector<std::string> lines;
    for (auto& line : testing::lines_of(err))
        if (line.rfind("[SYSAUDIO] ", 0) == 0) lines.push_back(line);
    return lines;
}

TEST(SystemAudio, CapturesWhatTheSpeakersPlayAsFloatStereo) {
    CORVANE_NEEDS("pulseaudio", "paplay", "sox");
    testing::SoundDaemon sound;
    testing::TempDir dir;
    const fs::path raw = dir / "audio.f32le";

    ::testing::internal::CaptureStderr();
    auto capture = start(raw.string(), 4242);
    if (!capture) {
        ::testing::internal::GetCapturedStderr();
        FAIL() << capture.error();
    }
    play_tone_into(dir.path(), raw);
    stop(std::move(*capture));
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(size_of(raw) % 8, 0u) << "whole stereo frames of four-byte samples";
    EXPECT_GT(peak_of(raw), 0.1);
    EXPECT_LE(peak_of(raw), 0.6) << "float samples at the tone's level, not some other encoding";

    const std::vector<std::string> want = {
        "^\\[SYSAUDIO\\] preflight screen-capture granted=true chrome_pid=Some\\(4242\\)$",
        "^\\[SYSAUDIO\\] process tap created id=[0-9]+$",
        "^\\[SYSAUDIO\\] tap format: rate=48000 chans=2 flags=0x9 bits=32 bytesPerFrame=8 float=true planar=false$",
        "^\\[SYSAUDIO\\] aggregate device created id=[0-9]+ uid=com\\.velmora\\.corvane\\.tap-agg\\." +
            std::to_string(::getpid()) + "\\.[0-9]+$",
        "^\\[SYSAUDIO\\] IOProc started -> " + raw.string() + "$",
        "^\\[SYSAUDIO\\] stopped and flushed " + raw.string() + "$",
    };
    // The first-buffer line belongs to the process, not to this capture: it may or may not come.
    std::vector<std::string> lines;
    for (auto& line : sysaudio_lines(err))
        if (line.find("first IOProc audio buffer") == std::string::npos) lines.push_back(line);
    ASSERT_EQ(lines.size(), want.size()) << err;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], std::regex(want[i]))) << lines[i];
}

// A fresh process (the test binary run again for this one case): its first two captures get
// the start numbers 0 and 1, and the first-buffer line comes once for both.
int first_captures_of_a_process() {
    testing::SoundDaemon sound;
    testing::TempDir dir;
    ::testing::internal::CaptureStderr();
    auto first = start((dir / "a.f32le").string(), std::nullopt);
    auto second = start((dir / "b.f32le").string(), std::nullopt);
    if (!first || !second) {
        ::testing::internal::GetCapturedStderr();
        fprintf(stderr, "start failed: %s\n", (!first ? first.error() : second.error()).c_str());
        return 2;
    }
    const std::string a = first->agg_uid, b = second->agg_uid;
    // The null sink's monitor runs on the wall clock: both files fill with silence at least.
    bool both = wait_for([&] { return size_of(dir / "a.f32le") > 0 && size_of(dir / "b.f32le") > 0; });
    stop(std::move(*first));
    stop(std::move(*second));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string pid = std::to_string(::getpid());
    if (!both) return fprintf(stderr, "no samples arrived\n"), 3;
    if (a != "com.velmora.corvane.tap-agg." + pid + ".0" || b != "com.velmora.corvane.tap-agg." + pid + ".1")
        return fprintf(stderr, "ids %s %s\n", a.c_str(), b.c_str()), 4;
    size_t firsts = 0;
    for (auto& line : sysaudio_lines(err))
        if (std::regex_match(line, std::regex(R"(\[SYSAUDIO\] first IOProc audio buffer: nbuf=1 outFrames=[1-9][0-9]* nonZero=(true|false))")))
            ++firsts;
    if (firsts != 1) return fprintf(stderr, "%zu first-buffer lines in:\n%s", firsts, err.c_str()), 5;
    if (err.find("chrome_pid=None") == std::string::npos) return fprintf(stderr, "no pid line:\n%s", err.c_str()), 6;
    return 0;
}

TEST(SystemAudio, EachStartOfAProcessGetsTheNextNumber) {
    CORVANE_NEEDS("pulseaudio");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(first_captures_of_a_process()), ::testing::ExitedWithCode(0), "");
}

TEST(SystemAudio, StopAfterTheServerWentAwayStillFlushes) {
    CORVANE_NEEDS("pulseaudio", "paplay", "sox");
    auto sound = std::make_unique<testing::SoundDaemon>();
    testing::TempDir dir;
    const fs::path raw = dir / "audio.f32le";
    auto capture = start(raw.string(), std::nullopt);
    ASSERT_TRUE(capture) << capture.error();
    play_tone_into(dir.path(), raw);
    sound.reset();  // returns once this process's client saw the server go

    ::testing::internal::CaptureStderr();
    stop(std::move(*capture));
    const std::vector<std::string> lines = sysaudio_lines(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[SYSAUDIO] AudioDeviceStop status=", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "[SYSAUDIO] stopped and flushed " + raw.string());
    EXPECT_EQ(size_of(raw) % 8, 0u);
    EXPECT_GT(peak_of(raw), 0.1);
}

TEST(SystemAudio, StartFailuresSayWhatFailedAndLeaveNothingRunning) {
    CORVANE_NEEDS("pulseaudio", "pactl");
    testing::TempDir dir;
    {
        ::testing::internal::CaptureStderr();
        auto capture = start((dir / "missing" / "audio.f32le").string(), std::nullopt);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(capture);
        EXPECT_EQ(capture.error(), "create audio file: No such file or directory");
        EXPECT_NE(err.find("[SYSAUDIO] create audio file failed: No such file or directory\n"), std::string::npos) << err;
    }
    {
        // No server answers at this address.
        testing::ScopedEnv env("PULSE_SERVER", "unix:" + (dir / "no-server").string());
        ASSERT_TRUE(wait_for([] { return !audio::client(); }));
        const fs::path raw = dir / "audio.f32le";
        ::testing::internal::CaptureStderr();
        auto capture = start(raw.string(), std::nullopt);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(capture);
        EXPECT_EQ(capture.error().rfind("create process tap: OSStatus ", 0), 0u) << capture.error();
        EXPECT_GT(capture.error().size(), std::string("create process tap: OSStatus ").size());
        EXPECT_NE(err.find("[SYSAUDIO] AudioHardwareCreateProcessTap failed status="), std::string::npos) << err;
        EXPECT_EQ(err.find("IOProc started"), std::string::npos) << err;
        EXPECT_TRUE(fs::exists(raw));
        EXPECT_EQ(size_of(raw), 0u);
    }
    {
        // A server without speakers has no monitor to record.
        testing::SoundDaemon sound;
        for (const char* sink : {"spk", "micsink"}) {
            auto modules = run({"pactl", "list", "short", "modules"});
            ASSERT_TRUE(modules.success()) << modules.err;
            for (auto& line : testing::lines_of(modules.out))
                if (line.find(std::string("sink_name=") + sink) != std::string::npos) {
                    ASSERT_TRUE(run({"pactl", "unload-module", line.substr(0, line.find('\t'))}).success()) << line;
                }
        }
        ASSERT_TRUE(run({"pactl", "list", "short", "sinks"}).out.empty());
        const fs::path raw = dir / "no-sinks.f32le";
        ::testing::internal::CaptureStderr();
        auto capture = start(raw.string(), std::nullopt);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(capture);
        EXPECT_EQ(capture.error().rfind("create process tap: OSStatus ", 0), 0u) << capture.error();
        EXPECT_NE(err.find("[SYSAUDIO] AudioHardwareCreateProcessTap failed status="), std::string::npos) << err;
        EXPECT_EQ(run({"pactl", "list", "short", "source-outputs"}).out, "") << "a stream was left behind";
        EXPECT_EQ(size_of(raw), 0u);
    }
}

}  // namespace
}  // namespace corvane::system_audio
