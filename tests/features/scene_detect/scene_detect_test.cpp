/*
 * Checks the detection of scene cuts from the inside out: first the parsing of showinfo text and
 * the building of the argument list, then the whole call, then a run of the real ffmpeg. The
 * fixture makes a temporary folder holding an empty video and a bin folder, and Finder makes that
 * bin folder the place where programs are looked up. A test decides how ffmpeg behaves by writing
 * a shell script of that name there before the call. Failures come back as text in the result, and
 * a missing program also leaves an event in the shell's log.
 */
#include "features/scene_detect/scene_detect.h"
#include "core/process.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

namespace corvane::scene_detect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// Looks programs up in one folder only, and remembers what it was asked for.
struct Finder {
    fs::path folder;
    // Shared, because the callback made by options() holds its own copy of this pointer: names
    // asked for there land in the list the test reads afterwards.
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
    Options options(std::chrono::milliseconds timeout = 10min) const {
        Options out;
        out.timeout = timeout;
        out.find_program = [folder = folder, asked = asked](std::string_view name) -> std::optional<fs::path> {
            asked->emplace_back(name);
            // The name is recorded before the lookup, so programs that are not found show up in
            // the list as well.
            fs::path candidate = folder / std::string(name);
            if (fs::exists(candidate)) return candidate;
            return std::nullopt;
        };
        return out;
    }
};

// The "#!" line and the mode bits let the file be started directly, as a program found by path
// would be.
void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

class SceneDetect : public ::testing::Test {
protected:
    TempDir dir{"corvane-scenes"};
    fs::path video = dir / "clip.mp4";
    shell::HeadlessShell shell{{.stdio_driver = false}};
    AppHandle app{&shell, nullptr};
    // Members are built in the order they are declared, so dir has to stay above video and finder,
    // which take their paths from it.
    Finder finder{dir / "bin"};
    void SetUp() override {
        write_file(video, "");
        fs::create_directories(finder.folder);
        ASSERT_TRUE(shell.create_window({.label = "main", .focus = true}));
    }
};

TEST(SceneTimes, ReadsTheFirstPtsTimeOfEachLineUpToTheLimit) {
    const std::string err =
        "Input #0, lavfi\n"
        "[Parsed_showinfo_1 @ 0x1] n:   0 pts:  10240 pts_time:1       duration: 512\r\n"
        "[Parsed_showinfo_1 @ 0x1] n:   1 pts:  20480 pts_time:2.5\tpos: 9 pts_time:99\n"
        "[Parsed_showinfo_1 @ 0x1] n:   2 pts_time:nonsense\n"
        "pts_time:+4e0\n"
        "pts_time:";
    // The header line has no pts_time and gives nothing. The tab ends 2.5, and the 99 later on
    // that line is ignored. "nonsense" and the empty value at the end are skipped without stopping
    // the scan, and +4e0 reads as 4.
    EXPECT_EQ(scene_times(err, 100), (std::vector<double>{1, 2.5, 4}));
    EXPECT_EQ(scene_times(err, 2), (std::vector<double>{1, 2.5}));
    EXPECT_EQ(scene_times(err, 0), (std::vector<double>{1}));  // the limit is tested after an append
    EXPECT_EQ(scene_times("", 5), (std::vector<double>{}));
}

TEST(SceneArguments, AreExactlyTheOnesFfmpegIsGiven) {
    EXPECT_EQ(ffmpeg_arguments("/w/a b.mp4", 0.4),
              (std::vector<std::string>{"-nostdin", "-hide_banner", "-i", "/w/a b.mp4", "-filter:v",
                                        "select='gt(scene,0.4)',showinfo", "-f", "null", "-"}));
    EXPECT_EQ(ffmpeg_arguments("/v", 1)[5], "select='gt(scene,1)',showinfo");
    // Small thresholds must be written out in plain decimals, not as 1e-05. Index 5 is the filter
    // expression.
    EXPECT_EQ(ffmpeg_arguments("/v", 0.00001)[5], "select='gt(scene,0.00001)',showinfo");
}

TEST_F(SceneDetect, TheThresholdIsCheckedBeforeAnythingElse) {
    // NaN compares false with both bounds, so a check written as "below 0 or above 1" would let it
    // through. The video is missing as well, which shows that the threshold error comes first.
    for (double threshold : {1.2, -0.1, std::nan(""), 1.0000001}) {
        EXPECT_EQ(video_scene_detect(app, dir / "missing.mp4", 10, threshold, finder.options()).error(),
                  "threshold must be in [0.0, 1.0]")
            << threshold;
    }
    EXPECT_TRUE(finder.asked->empty());
    // Zero is inside the range, so the call gets as far as the file check, which in turn comes
    // before any program is looked up.
    EXPECT_EQ(video_scene_detect(app, dir / "missing.mp4", 10, 0, finder.options()).error(),
              "video file not found: " + (dir / "missing.mp4").string());
    EXPECT_TRUE(finder.asked->empty());
}

TEST_F(SceneDetect, WithoutFfmpegTheReportGoesToEveryWindowAndBackAsTheError) {
    auto missing = video_scene_detect(app, video, 10, 1, finder.options());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              R"(DEPENDENCY_MISSING:{"dep_id":"ffmpeg","dep_label":"FFmpeg","purpose":"비디오 씬 감지","install_via":"sudo apt install ffmpeg","brew_present":false})");
    auto events = shell.event_log();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "corvane:dependency-missing");
    EXPECT_EQ(events[0].target, shell::kAllWindows);
    EXPECT_EQ(events[0].payload["dep_id"], "ffmpeg");

    write_script(finder.folder / "brew", "exit 0\n");
    // The text searched for includes the closing brace, so brew_present has to be the last field
    // of the report.
    EXPECT_NE(video_scene_detect(app, video, 10, 1, finder.options()).error().find(R"("brew_present":true})"), std::string::npos);
}

TEST_F(SceneDetect, RunsTheProgramWithItsArgumentsAndReadsItsStandardError) {
    // The script stores its arguments, one per line, beside itself and prints three times to
    // standard error. It exits with 1, yet the call must succeed with the times it read; the limit
    // of 2 drops the 7.
    write_script(finder.folder / "ffmpeg",
                 "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                 "echo 'pts_time:0.5 x' >&2\necho 'pts_time:3' >&2\necho 'pts_time:7' >&2\nexit 1\n");
    auto found = video_scene_detect(app, video, 2, 0.25, finder.options());
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, json::parse(R"({"count":2,"file":")" + video.string() +
                                  R"(","scene_times_sec":[0.5,3.0],"threshold":0.25})"));
    EXPECT_EQ(read_file(finder.folder / "args"),
              "-nostdin\n-hide_banner\n-i\n" + video.string() + "\n-filter:v\nselect='gt(scene,0.25)',showinfo\n-f\nnull\n-\n");
}

TEST_F(SceneDetect, AnFfmpegThatHangsIsStoppedAndSaysSo) {
    // With exec, sleep takes over the shell's process, so there is no child left running once that
    // one process is stopped.
    write_script(finder.folder / "ffmpeg", "exec sleep 600\n");
    auto stopped = video_scene_detect(app, video, 2, 0.4, finder.options(200ms));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "ffmpeg did not finish within 200 ms and was stopped; try a shorter video");
}

TEST(SceneDetectFfmpeg, FindsTheCutBetweenTwoColours) {
    TempDir dir("corvane-scenes");
    const fs::path clip = dir / "red-blue.mp4";
    ProcessOptions make;
    // Two seconds of red followed by two of blue at 10 frames a second put the one cut at 2.0 s.
    // The tolerance of 0.15 below is one and a half frames.
    make.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=red:s=64x64:d=2:r=10",
                 "-f", "lavfi", "-i", "color=blue:s=64x64:d=2:r=10", "-filter_complex", "[0][1]concat=n=2:v=1",
                 "-pix_fmt", "yuv420p", clip.string()};
    make.timeout = 120s;
    auto made = run_process(make);
    ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error());

    shell::HeadlessShell shell{{.stdio_driver = false}};
    // No options are passed here, so the default program lookup and timeout are used.
    auto found = video_scene_detect(AppHandle{&shell, nullptr}, clip, 100, 0.4);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ((*found)["count"], 1) << found->dump();
    EXPECT_NEAR((*found)["scene_times_sec"][0].get<double>(), 2.0, 0.15);
    EXPECT_EQ((*found)["threshold"], 0.4);
    EXPECT_TRUE(shell.event_log().empty());
}

}  // namespace
}  // namespace corvane::scene_detect
