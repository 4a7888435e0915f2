/*
 * Records short videos with real tools and checks whether the sound ends up in the file. The
 * helper pushes one frame into a Recorder, plays a tone into a private sound daemon, and returns
 * what finish() printed to stderr. The test runs it once normally and once with PATH broken just
 * before finish(), then compares the printed message, the streams in the video and the files left
 * in the folder.
 */
#include "features/browser/recorder.h"

#include "core/process.h"
#include "core/text.h"

#include "tests/support/requires.h"
#include "tests/support/sound_daemon.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <regex>
#include <thread>

namespace fs = std::filesystem;

namespace corvane::browser {
namespace {

// A run that gives no result is turned into an output whose err holds the reason, so callers can
// check success() and print err in the same way for both kinds of failure.
ProcessOutput run_tool(std::vector<std::string> argv) {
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

// One small JPEG frame, as the screencast sends them.
std::string jpeg_frame() {
    auto made = run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=teal:s=64x48", "-frames:v", "1",
                          "-f", "mjpeg", "pipe:1"});
    EXPECT_TRUE(made.success()) << made.err;
    return base64_encode(made.out);
}

// ffprobe prints one codec type per line, and these are joined in stream order, so a video with
// sound gives "video,audio".
std::string stream_kinds(const fs::path& video) {
    auto probe = run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                           video.string()});
    EXPECT_TRUE(probe.success()) << probe.err;
    std::string kinds;
    for (auto& line : testing::lines_of(probe.out)) kinds += (kinds.empty() ? "" : ",") + line;
    return kinds;
}

// A recording of one still frame while a tone plays into the private daemon's speakers; `before_finish`
// runs between the last frame and the end.
std::string record(const fs::path& video, const std::function<void()>& before_finish) {
    // The frame is made before the recorder starts, so the time ffmpeg takes for it is not part of
    // the recording.
    const std::string frame = jpeg_frame();
    auto recorder = Recorder::start(video.string(), 10);
    EXPECT_TRUE(recorder) << recorder.error();
    // ASSERT macros cannot be used in a function that returns a value, so the failure is noted
    // above and the function leaves here before the recorder is dereferenced.
    if (!recorder) return "";
    (*recorder)->push(frame);
    const fs::path tone = video.parent_path() / "tone.wav";
    auto made = run_tool({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone.string(), "synth", "2", "sine",
                          "440", "vol", "0.5"});
    EXPECT_TRUE(made.success()) << made.err;
    // paplay returns once the tone has been played, so the sound falls between the start of the
    // recorder and finish().
    auto played = run_tool({"paplay", "-d", "spk", tone.string()});
    EXPECT_TRUE(played.success()) << played.err;
    // The callback may break PATH, so it has to come after sox and paplay, which are found through
    // it.
    before_finish();
    ::testing::internal::CaptureStderr();
    (*recorder)->finish();
    // The capture starts just before finish(), so the text holds nothing from the tools run
    // earlier.
    return ::testing::internal::GetCapturedStderr();
}

TEST(RecorderSound, TheVideoGetsTheSoundOrStaysSilentWhenTheMuxFails) {
    CORVANE_NEEDS("pulseaudio", "paplay", "sox", "ffmpeg", "ffprobe");
    testing::SoundDaemon sound;
    testing::TempDir dir;

    const fs::path with_sound = dir / "with-sound.mp4";
    std::string err = record(with_sound, [] {});
    EXPECT_NE(err.find("[SYSAUDIO] muxed the sound into " + with_sound.string() + "\n"), std::string::npos) << err;
    EXPECT_EQ(stream_kinds(with_sound), "video,audio");

    // No ffmpeg for the mux: the silent video is what is left, and no half-made file beside it.
    const fs::path silent = dir / "silent.mp4";
    testing::ScopedEnv path;
    err = record(silent, [&] { path.set("PATH", "/nonexistent"); });
    // PATH has to be back before stream_kinds, which runs ffprobe.
    path.restore();
    // The reason after "spawn ffmpeg: " is left open; only some text is required there.
    EXPECT_TRUE(std::regex_search(err, std::regex("\\[SYSAUDIO\\] mux failed, " + silent.string() +
                                                  " stays silent: spawn ffmpeg: .+\n")))
        << err;
    EXPECT_EQ(stream_kinds(silent), "video");
    std::vector<std::string> left;
    for (auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
    // A directory iterator gives its entries in no fixed order.
    std::sort(left.begin(), left.end());
    // tone.wav comes from the helper, which writes the same path in both runs. Any other extra
    // name would be a leftover of the mux.
    EXPECT_EQ(left, (std::vector<std::string>{"silent.mp4", "tone.wav", "with-sound.mp4"}));
}

}  // namespace
}  // namespace corvane::browser
