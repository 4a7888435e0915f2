/*
 * Exercises the stage-light regrade of a video and the helpers around it, from reading requests
 * and building filter text to finding skin colour, running ffmpeg and naming outputs. The pure
 * parts are checked against exact strings and numbers, while the rest runs real ffmpeg and ffprobe
 * on short clips in temporary folders. Jobs starts a regrade and collects its progress lines, wait
 * turns the future into a result, and DebugLog diverts the log so that a test can look for what a
 * run wrote. Whether a stopped run is really gone is read from /proc, which ties those tests to
 * Linux.
 */
#include "features/videogen/media.h"
#include "features/videogen/media_paths.h"
#include "features/videogen/registries.h"

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <thread>

namespace corvane::videogen {
namespace media_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A clip made by ffmpeg from a lavfi source (with a sine tone when `audio`).
void make_clip(const fs::path& path, const std::string& source, double secs, bool audio = false) {
    ProcessOptions options;
    options.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source};
    if (audio) options.argv.insert(options.argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440"});
    // This -t stands after the inputs and so limits the output. The sine source, and a colour
    // source without a duration, have no end of their own and would be encoded forever.
    options.argv.insert(options.argv.end(), {"-t", fmt::format("{}", secs), "-c:v", "libx264", "-preset", "ultrafast",
                                             "-pix_fmt", "yuv420p"});
    if (audio) options.argv.insert(options.argv.end(), {"-c:a", "aac"});
    options.argv.push_back(path.string());
    options.timeout = 300s;
    auto ran = run_process(options);
    // A fatal assertion needs a function returning void and leaves only this helper; the calling
    // test carries on.
    ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
}

// Grey with a skin-coloured 64×48 box whose centre is (232, 64) of 320×180: (0.725, 0.356).
std::string grey_with_skin_box(double secs) {
    return fmt::format("color=c=0x808080:s=320x180:r=25:d={},drawbox=x=200:y=40:w=64:h=48:color=0xE0A080:t=fill", secs);
}
// 200 + 64/2 = 232 and 40 + 48/2 = 64, so these change together with the box above.
constexpr double kBoxX = 232.0 / 320, kBoxY = 64.0 / 180;

// One grey (luma) frame of a video at `t`.
std::string luma_frame(const fs::path& video, double t) {
    // The output is bare pixels, one byte each, so a 320×180 frame has 57600 bytes. An empty
    // string stands for a run that failed.
    ProcessOptions options;
    options.argv = {"ffmpeg", "-v", "error", "-ss", fmt::format("{:.3f}", t), "-i", video.string(), "-frames:v", "1",
                    "-f", "rawvideo", "-pix_fmt", "gray", "-"};
    options.timeout = 120s;
    auto ran = run_process(options);
    return ran && ran->success() ? ran->out : std::string();
}

// Averages the 20×20 square at the top left. The caller must pass at least 19 * width + 20 bytes.
// The cast matters where char is signed: a grey of 128 would otherwise count as -128.
double corner_mean(const std::string& gray, int width) {
    double sum = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) sum += static_cast<unsigned char>(gray[static_cast<std::size_t>(y * width + x)]);
    return sum / 400;
}

// Hosts a regrade without a real window. `app` points at `shell` and `states`, so both are
// declared before it and outlive it.
struct Jobs {
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    AppHandle app{&shell, &states};
    std::mutex mutex;
    std::vector<std::string> lines;

    Jobs() {
        // Other events are dropped before the lock is taken. The mutex is there because a job may
        // report from a thread other than the test's.
        shell.set_event_observer([this](std::string_view name, std::string_view payload, std::string_view) {
            if (name != "video-edit:progress") return;
            std::lock_guard lock(mutex);
            lines.push_back(json::parse(payload)["line"].get<std::string>());
        });
    }

    // Turns the callback of stage_mood into a future. A promise can only be moved, so it sits
    // behind a shared_ptr that the callback can copy and that keeps it alive until the answer
    // comes. The callback may run only once, since setting the value again would throw.
    std::future<Result<std::string>> stage(const StageMoodRequest& req, CancelFlag flag = nullptr) {
        auto promise = std::make_shared<std::promise<Result<std::string>>>();
        auto future = promise->get_future();
        stage_mood(app, 5, req, flag, [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
        return future;
    }
};

Result<std::string> wait(std::future<Result<std::string>>& future) {
    // The limit turns a hung job into an ordinary error. get() empties the future, so a future
    // that has answered cannot be waited for again.
    if (future.wait_for(600s) != std::future_status::ready) return fail("the run did not end");
    return future.get();
}

// The debug log of a test, put back when it ends.
struct DebugLog {
    testing::TempDir dir{"media-log"};
    // Member initialisers run before the constructor body, so this holds the path from before the
    // diversion. The destructor body puts it back before `dir` is destroyed.
    fs::path saved = debug_log_path();
    DebugLog() { set_debug_log_path_for_tests(dir / "debug.log"); }
    ~DebugLog() { set_debug_log_path_for_tests(saved); }
    std::vector<std::string> lines() const {
        std::error_code ec;
        // A log that was never written counts as no lines, not as an error.
        if (!fs::exists(dir / "debug.log", ec)) return {};
        return testing::lines_of(testing::read_file(dir / "debug.log"));
    }
    // Returns the first match, so a test with several runs gives each run its own tag to tell
    // their lines apart.
    std::optional<std::string> line_starting(const std::string& prefix) const {
        for (auto& line : lines())
            if (line.starts_with(prefix)) return line;
        return std::nullopt;
    }
};

// Processes whose command line mentions `needle`.
std::vector<int> processes_naming(const std::string& needle) {
    // A process that has ended but has not been reaped shows an empty command line, so it does not
    // match a needle and counts as gone.
    std::vector<int> out;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename().string();
        // Only the entries of /proc that begin with a digit belong to processes; this also keeps
        // std::stoi below from throwing on a name.
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::string cmdline;
        try {
            cmdline = testing::read_file(entry.path() / "cmdline");
        } catch (...) {
            // A process may end between the listing and the read, which is no reason to fail the
            // scan.
            continue;
        }
        // The kernel separates arguments with NUL bytes; as spaces they let a needle run across
        // two arguments.
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline.find(needle) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

// ---- requests ----

TEST(MediaRequests, ReadThroughTheirFieldLists) {
    struct Case {
        const char* text;
        std::string error;  // empty: reads
    };
    // `spots` may be left out, but `cut_secs` may not, and null counts as a wrong type, not as a
    // missing field. A spot written as an array needs exactly three entries, so two and four both
    // fail.
    const Case stage_cases[] = {
        {R"({"source_path":"a.mp4","cut_secs":1,"cwd":"/w"})", ""},
        {R"({"source_path":"a.mp4","cwd":"/w"})", "missing field `cut_secs`"},
        {R"({"cut_secs":1,"cwd":"/w"})", "missing field `source_path`"},
        {R"({"source_path":"a.mp4","cut_secs":null,"cwd":"/w"})", "invalid type: null"},
        {R"({"source_path":"a.mp4","cut_secs":1,"cwd":"/w","spots":[[0.1,0.2]]})", "invalid length 2"},
        {R"({"source_path":"a.mp4","cut_secs":1,"cwd":"/w","spots":[[0.1,0.2,0.3,0.4]]})", "invalid length 4"},
        {R"({"source_path":"a.mp4","cut_secs":1,"cwd":"/w","spots":[{"y":0.2}]})", "missing field `x`"},
        {R"({"source_path":"a.mp4","cut_secs":1,"cwd":"/w","spots":"no"})", "invalid type: string"},
    };
    for (const auto& c : stage_cases) {
        auto read = read_record<StageMoodRequest>(json::parse(c.text));
        if (c.error.empty()) {
            EXPECT_TRUE(read) << c.text << ": " << read.error();
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << ": " << read.error();
        }
    }
    // An unknown field is ignored and `color` is optional, but a color that is present must have
    // the right type.
    const Case bg_cases[] = {
        {R"({"source_path":"a.mp4","cwd":"/w","extra":1})", ""},
        {R"({"cwd":"/w"})", "missing field `source_path`"},
        {R"({"source_path":"a.mp4"})", "missing field `cwd`"},
        {R"({"source_path":"a.mp4","cwd":"/w","color":7})", "invalid type: integer"},
    };
    for (const auto& c : bg_cases) {
        auto read = read_record<RemoveBgRequest>(json::parse(c.text));
        if (c.error.empty()) {
            EXPECT_TRUE(read) << c.text << ": " << read.error();
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << ": " << read.error();
        }
    }
}

TEST(MediaRequests, ASpotReadsTheSameAsArrayOrObject) {
    // Array entries stand for x, y and r in that order, and a null r reads as no radius. Reading
    // does not clamp: the radius 3 comes through as it is and is limited only when the plan is
    // made.
    auto read = read_record<StageMoodRequest>(json::parse(
        R"({"source_path":"a","cut_secs":2,"cwd":"/w","spots":[[0.1,0.2,null],{"x":0.3,"y":0.4,"r":0.1},[1,2,3]]})"));
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read->spots);
    ASSERT_EQ(read->spots->size(), 3u);
    const auto& s = *read->spots;
    EXPECT_EQ(s[0].x, 0.1);
    EXPECT_EQ(s[0].y, 0.2);
    EXPECT_FALSE(s[0].r);
    EXPECT_EQ(s[1].x, 0.3);
    EXPECT_EQ(s[1].r, 0.1);
    EXPECT_EQ(s[2].r, 3.0);
}

// ---- the grade ----

TEST(StageGrade, TheDefaultGraphInFull) {
    // At intensity 0.6 the contrast is 1 + 0.22 * 0.6 = 1.132. The graded picture is split in two:
    // one copy is turned into a grey mask by geq, and blend multiplies it onto the other. 'M'
    // marks where the mask formula goes.
    std::string expected =
        "[0:v]eq=contrast=1.132:brightness=-0.030:saturation=0.934:enable='gte(t,2.000)',"
        "curves=master='0/0 0.22/0.112 0.60/0.516 0.85/0.772 1/0.880':enable='gte(t,2.000)',"
        "colorbalance=rm=0.024:bm=-0.018:rh=0.054:bh=-0.048:enable='gte(t,2.000)',format=gbrp,split=2[g][b];"
        "[b]geq=r='M':g='M':b='M'[m];[g][m]blend=all_mode=multiply:shortest=1,format=yuv420p[v]";
    // Before second 2, gte is 0 and the mask is 255, so multiplying leaves the picture as it was.
    // After it, the centre of the light gives 0.24 + 0.76 = 1, still 255, while a point far away
    // falls towards 0.24 * 255, about 61.
    std::string mask = "255*(1-gte(T,2.000)*(1-(0.240+0.760*clip(exp(-((X/W-0.6000)*(X/W-0.6000)+(Y/H-0.5500)*(Y/H-"
                       "0.5500))/(2*0.25000)),0,1))))";
    // The search resumes behind the closing quote: the mask's length plus two quotes, counted from
    // the opening one.
    for (auto at = expected.find("'M'"); at != std::string::npos; at = expected.find("'M'", at))
        expected.replace(at + 1, 1, mask), at += mask.size() + 2;
    EXPECT_EQ(stage_filter({{0.6, 0.55, 0.5}}, 0.6, true, 2), expected);
}

TEST(StageGrade, SlotsFollowIntensityWarmthAndTheCut) {
    struct Case {
        double intensity;
        bool warm;
        double cut;
        std::vector<std::string> parts;
    };
    // The slots move in a straight line with intensity: the mask's floor is 0.300 at 0 and 0.200
    // at 1, hence 0.240 at the default 0.6. Without warmth the colour shifts change sign, with
    // amounts of their own. A negative cut counts as 0.
    const Case cases[] = {
        {0, true, 1, {"eq=contrast=1.000:brightness=0.000:saturation=1.000", "0.22/0.220 0.60/0.600 0.85/0.850 1/1.000",
                      "(1-(0.300+0.700*", "rm=0.000:bm=0.000:rh=0.000:bh=0.000"}},
        {1, true, 1, {"contrast=1.220", "0.22/0.040 ", "(1-(0.200+0.800*", "rm=0.040:bm=-0.030:rh=0.090:bh=-0.080"}},
        {1, false, 1, {"rm=-0.020:bm=0.040:rh=-0.050:bh=0.090"}},
        {0.5, true, -2, {"enable='gte(t,0.000)'", "gte(T,0.000)"}},
        {0.5, true, 4.25, {"enable='gte(t,4.250)'", "gte(T,4.250)"}},
    };
    for (const auto& c : cases) {
        auto fc = stage_filter({{0.5, 0.5, 0.26}}, c.intensity, c.warm, c.cut);
        for (const auto& part : c.parts) EXPECT_NE(fc.find(part), std::string::npos) << part << " in " << fc;
        // Zero times a negative amount is negative zero, which would print as -0.000; at intensity
        // 0 such products must still come out as 0.000.
        EXPECT_EQ(fc.find("-0.000"), std::string::npos) << fc;
    }
}

TEST(StageGrade, PoolsNestInRequestOrder) {
    auto fc = stage_filter({{0.1, 0.2, 0.05}, {0.3, 0.4, 0.26}, {0.5, 0.6, 1}}, 0.6, true, 0);
    // The third argument is the squared radius: 0.05 gives 0.00250 and 0.26 gives 0.06760.
    auto term = [](const char* x, const char* y, const char* r2) {
        return fmt::format("exp(-((X/W-{0})*(X/W-{0})+(Y/H-{1})*(Y/H-{1}))/(2*{2}))", x, y, r2);
    };
    // Lights fold from the left, max(max(a, b), c). Where pools overlap, the brightest one counts
    // and they do not add up.
    std::string pools = "max(max(" + term("0.1000", "0.2000", "0.00250") + "," + term("0.3000", "0.4000", "0.06760") +
                        ")," + term("0.5000", "0.6000", "1.00000") + ")";
    EXPECT_NE(fc.find("clip(" + pools + ",0,1)"), std::string::npos) << fc;
}

TEST(StageGrade, LightsFromSpotsTheSubjectOrTheDefault) {
    using Centre = std::optional<std::pair<double, double>>;
    // `found` is what the fake detector answers and `lights` is what the plan must hold. An empty
    // `asked_at` means that the detector must not be called at all.
    struct Case {
        std::string name;
        StageMoodRequest req;
        Centre found;
        std::optional<double> asked_at;  // when the detector is to be asked
        std::vector<Light> lights;
    };
    auto req = [](double cut) {
        StageMoodRequest r;
        r.cut_secs = cut;
        return r;
    };
    std::vector<Case> cases;
    // The detector has an answer ready, but auto_spot is off by default, so it is not asked and
    // the default light stands.
    cases.push_back({"defaults", req(2), Centre{{0.2, 0.3}}, std::nullopt, {{0.6, 0.55, 0.5}}});
    {
        // The frame is taken half a second after the cut, at 4.5, and the light is lifted by 0.04
        // above the subject: 0.5 becomes 0.46.
        auto r = req(4);
        r.auto_spot = true;
        cases.push_back({"found after the cut", r, Centre{{0.25, 0.5}}, 4.5, {{0.25, 0.46, 0.5}}});
    }
    {
        // With a cut at or before zero the frame is taken at 1.0. Here the lift gives 0.03 - 0.04
        // = -0.01, which is held at 0.
        auto r = req(-2);
        r.auto_spot = true;
        cases.push_back({"found near the top", r, Centre{{0.5, 0.03}}, 1.0, {{0.5, 0, 0.5}}});
    }
    {
        auto r = req(0);
        r.auto_spot = true;
        cases.push_back({"nothing found", r, std::nullopt, 1.0, {{0.6, 0.55, 0.5}}});
    }
    {
        // Coordinates from the request win over the detected ones, though the detector is still
        // asked. They are clamped, so 1.5 becomes 1, but not lifted: y stays 0.25.
        auto r = req(0);
        r.auto_spot = true;
        r.spot_x = 1.5;
        r.spot_y = 0.25;
        cases.push_back({"given over found", r, Centre{{0.1, 0.1}}, 1.0, {{1, 0.25, 0.5}}});
    }
    {
        // A list of spots settles the lights, so the detector is left alone even with auto_spot
        // on. Positions are held in 0 to 1 and radii in 0.05 to 1, and a spot without a radius
        // gets 0.26.
        auto r = req(0);
        r.auto_spot = true;
        r.spots = std::vector<Spot>{{-1, 0.5, 0.01}, {0.5, 2, 3}, {0.3, 0.4, std::nullopt}};
        cases.push_back({"spots", r, Centre{{0.1, 0.1}}, std::nullopt, {{0, 0.5, 0.05}, {0.5, 1, 1}, {0.3, 0.4, 0.26}}});
    }
    {
        auto r = req(0);
        r.intensity = 5;
        cases.push_back({"intensity clamped", r, std::nullopt, std::nullopt, {{0.6, 0.55, 0.5}}});
    }
    for (const auto& c : cases) {
        // Stays empty unless the plan calls the detector, so the comparison below also catches a
        // call that should not happen.
        std::optional<double> asked;
        auto plan = stage_plan(c.req, [&](double at) {
            asked = at;
            return c.found;
        });
        ASSERT_EQ(plan.lights.size(), c.lights.size()) << c.name;
        for (std::size_t i = 0; i < c.lights.size(); ++i) {
            EXPECT_NEAR(plan.lights[i].x, c.lights[i].x, 1e-9) << c.name;
            EXPECT_NEAR(plan.lights[i].y, c.lights[i].y, 1e-9) << c.name;
            EXPECT_NEAR(plan.lights[i].r, c.lights[i].r, 1e-9) << c.name;
        }
        EXPECT_EQ(asked, c.asked_at) << c.name;
        // The cut is passed unclamped, as in the request; stage_filter itself raises a negative
        // one to 0.
        EXPECT_EQ(plan.filter, stage_filter(plan.lights, plan.intensity, plan.warm, c.req.cut_secs)) << c.name;
    }
    // Relies on the intensity case being the last in the list, so new cases belong before it. Its
    // 5 comes down to 1. The empty detector is fine here because auto_spot is off.
    EXPECT_EQ(stage_plan(cases.back().req, {}).intensity, 1.0);
    EXPECT_EQ(lights_text({{0.6, 0.55, 0.5}, {0, 1, 0.05}}), "[(0.6, 0.55, 0.5), (0, 1, 0.05)]");
    EXPECT_EQ(lights_text({}), "[]");
    EXPECT_TRUE(stage_plan(req(0), {}).warm);
}

TEST(SkinCenter, FortyPixelsMakeASubject) {
    // Paints skin-coloured pixels in rows of ten onto a black 160×90 RGB frame. Forty of them from
    // (20, 10) cover x 20 to 29 and y 10 to 13, so the mean position is (24.5, 11.5).
    auto frame_with = [](int pixels, int x0, int y0) {
        std::string frame(160 * 90 * 3, '\0');
        for (int i = 0; i < pixels; ++i) {
            std::size_t at = static_cast<std::size_t>(((y0 + i / 10) * 160 + x0 + i % 10) * 3);
            frame[at] = static_cast<char>(200);
            frame[at + 1] = static_cast<char>(120);
            frame[at + 2] = static_cast<char>(90);
        }
        return frame;
    };
    EXPECT_FALSE(skin_center(frame_with(39, 20, 10)));
    auto found = skin_center(frame_with(40, 20, 10));
    ASSERT_TRUE(found);
    EXPECT_DOUBLE_EQ(found->first, 24.5 / 160);
    EXPECT_DOUBLE_EQ(found->second, 11.5 / 90);
    // Dropping one byte leaves 43199 of the 160 * 90 * 3 = 43200 that a full frame has; such input
    // must give no centre.
    EXPECT_FALSE(skin_center(frame_with(40, 20, 10).substr(1)));

    // Each rule of the skin test on its own: these colours are not skin.
    const unsigned char not_skin[][3] = {{95, 50, 30}, {200, 40, 30}, {200, 120, 20}, {110, 100, 96},
                                         {120, 110, 60}, {100, 120, 60}, {120, 60, 130}};
    for (const auto& rgb : not_skin) {
        std::string frame(160 * 90 * 3, '\0');
        // A hundred pixels is well above the forty that make a subject, so only the colour can be
        // the reason for finding none.
        for (std::size_t i = 0; i < 100; ++i) {
            frame[i * 3] = static_cast<char>(rgb[0]);
            frame[i * 3 + 1] = static_cast<char>(rgb[1]);
            frame[i * 3 + 2] = static_cast<char>(rgb[2]);
        }
        EXPECT_FALSE(skin_center(frame)) << int(rgb[0]) << "," << int(rgb[1]) << "," << int(rgb[2]);
    }
}

// ---- the ffmpeg runner ----

TEST(RunFfmpeg, FailuresCarryTheLastThreeNonBlankLines) {
    struct Case {
        std::string err;
        std::string tail;
    };
    // Blank lines, also those of spaces or tabs, do not count towards the three, and the carriage
    // return after c is trimmed. A tail of 400 characters is cut to 300.
    const Case cases[] = {
        {"a\nb\n\nc\r\nd\n\n   \n", "b | c | d"},
        {"only\n", "only"},
        {"", ""},
        {std::string(400, 'x') + "\n", std::string(300, 'x')},
        {"one\n\t\ntwo\n", "one | two"},
    };
    for (const auto& c : cases) EXPECT_EQ(ffmpeg_error_tail(c.err), c.tail) << c.err;

    DebugLog log;
    // The runner takes the program as an argument, so a shell can play ffmpeg and produce an exact
    // stderr text and exit code.
    auto failed = run_ffmpeg("/bin/sh", "x", {"-c", "printf 'a\\nb\\n\\nc\\nd\\n\\n  \\n' >&2; exit 3"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "ffmpeg [x] failed: b | c | d");
    EXPECT_TRUE(log.line_starting("[partial-v2v] ffmpeg[x] CMD: /bin/sh -c printf"));
    EXPECT_TRUE(log.line_starting("[partial-v2v] ffmpeg[x] FAILED (exit 3). FULL STDERR:"));

    // A process killed by a signal has no exit code of its own, and the log shows -1 for it. What
    // it wrote before that still reaches the error.
    auto killed = run_ffmpeg("/bin/sh", "k", {"-c", "echo gone >&2; kill -9 $$"});
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), "ffmpeg [k] failed: gone");
    EXPECT_TRUE(log.line_starting("[partial-v2v] ffmpeg[k] FAILED (exit -1)"));

    EXPECT_TRUE(run_ffmpeg("/bin/sh", "ok", {"-c", "exit 0"}));
    EXPECT_TRUE(log.line_starting("[partial-v2v] ffmpeg[ok] OK"));

    // A program that cannot be started has no stderr, so the error gives the system's reason and
    // leaves out the tag.
    auto missing = run_ffmpeg("/nonexistent/ffmpeg", "m", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "ffmpeg spawn: No such file or directory");
}

TEST(RunFfmpeg, TheLimitAndTheFlagEndTheWholeGroup) {
    testing::TempDir dir("ffmpeg-limit");
    // Passed behind the script, where the shell takes it as $0. Nothing opens this path; it only
    // makes the run recognisable in /proc by a name no other process should carry.
    std::string marker = (dir / "marker").string();
    // The shell starts a child of its own: both must be gone when the run answers.
    std::vector<std::string> args = {"-c", "sleep 600 & wait", marker};

    // The limit is shared by later runs, so it is put back right after this one, before an
    // assertion can leave the test. The message counts whole seconds: 1500 ms reads as 1s.
    set_ffmpeg_limit_for_tests(1500ms);
    auto limited = run_ffmpeg("/bin/sh", "long", args);
    set_ffmpeg_limit_for_tests({});
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error(), "ffmpeg [long] timed out after 1s");
    EXPECT_TRUE(processes_naming(marker).empty());

    auto flag = std::make_shared<std::atomic<bool>>(false);
    // run_ffmpeg blocks until the process ends, so it needs a thread of its own. The future from
    // std::async waits in its destructor, so the captured references stay valid even if an
    // assertion leaves the test early.
    auto run = std::async(std::launch::async, [&] { return run_ffmpeg("/bin/sh", "long", args, flag); });
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // The flag may be raised only once the shell is seen running; otherwise the test could cancel
    // a run that has not started and would not show that a live process is ended.
    while (processes_naming(marker).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(processes_naming(marker).empty());
    flag->store(true);
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    auto cancelled = run.get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "cancelled");
    EXPECT_TRUE(processes_naming(marker).empty());
}

// ---- frames and images ----

TEST(FramePreviews, AJpegFrameAndTheDuration) {
    testing::TempDir dir("frame-preview");
    make_clip(dir / "clip.mp4", grey_with_skin_box(3), 3);
    struct Case {
        double at;
        bool frame;
    };
    // The clip lasts 3 seconds. A negative position still gives a frame, while 30 lies past the
    // end and is an error.
    const Case cases[] = {{1.0, true}, {-3, true}, {2.5, true}, {30, false}};
    for (const auto& c : cases) {
        auto preview = video_frame_data_url((dir / "clip.mp4").string(), c.at);
        if (!c.frame) {
            ASSERT_FALSE(preview) << c.at;
            EXPECT_EQ(preview.error(), "could not read a frame at that position");
            continue;
        }
        ASSERT_TRUE(preview) << c.at << ": " << preview.error();
        // The payload begins with /9j/, the base64 form of the bytes ff d8 ff that open a JPEG.
        EXPECT_TRUE(preview->url.starts_with("data:image/jpeg;base64,/9j/")) << preview->url.substr(0, 40);
        EXPECT_NEAR(preview->duration, 3.0, 0.1);
        auto jpeg = base64_decode(preview->url.substr(std::string("data:image/jpeg;base64,").size()));
        ASSERT_TRUE(jpeg);
        testing::write_file(dir / "frame.jpg", *jpeg);
        ProcessOptions probe{.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                                      (dir / "frame.jpg").string()},
                             .timeout = 60s};
        auto size = run_process(probe);
        ASSERT_TRUE(size);
        // The clip is 320×180, so the preview is scaled up to 640 wide with its proportions kept.
        EXPECT_EQ(trim_white_space(size->out), "640,360");
    }
    auto written = write_record(FramePreview{"data:x", 2.5});
    EXPECT_EQ(written.dump(), R"({"url":"data:x","duration":2.5})");

    auto missing = video_frame_data_url((dir / "none.mp4").string(), 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "source video not found: " + (dir / "none.mp4").string());
}

TEST(FramePreviews, DurationProblemsAreTheirOwnErrors) {
    testing::TempDir dir("probe");
    testing::write_file(dir / "text.mp4", "not a video");
    auto unreadable = probe_duration("ffprobe", (dir / "text.mp4").string());
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "could not read video duration");
    // Here ffprobe itself cannot start, which must be told apart from a file that it ran on but
    // could not read.
    auto absent = probe_duration("/nonexistent/ffprobe", (dir / "text.mp4").string());
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "ffprobe: No such file or directory");
    make_clip(dir / "clip.mp4", grey_with_skin_box(2), 2);
    auto known = probe_duration("ffprobe", (dir / "clip.mp4").string());
    ASSERT_TRUE(known) << known.error();
    EXPECT_NEAR(*known, 2.0, 0.1);
}

TEST(ImageDataUrl, TheWholeFileWithItsType) {
    testing::TempDir dir("image-url");
    testing::write_file(dir / "A.JPG", std::string("\xff\xd8\xff\xe0", 4));
    testing::write_file(dir / "b.webp", "RIFF");
    // The upper-case extension still yields image/jpeg. Neither file holds a complete image, so
    // the bytes have to pass through without being decoded.
    EXPECT_EQ(image_data_url((dir / "A.JPG").string()).value_or("?"), "data:image/jpeg;base64,/9j/4A==");
    EXPECT_EQ(image_data_url((dir / "b.webp").string()).value_or("?"), "data:image/webp;base64,UklGRg==");
    auto missing = image_data_url((dir / "none.png").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("read image: ")) << missing.error();
}

TEST(SubjectCenter, FindsASkinColouredBox) {
    testing::TempDir dir("subject");
    make_clip(dir / "clip.mp4", grey_with_skin_box(2), 2);
    auto ffmpeg = "ffmpeg";
    auto found = detect_subject_center(ffmpeg, (dir / "clip.mp4").string(), 1.0);
    ASSERT_TRUE(found);
    // 0.03 of the width is about 10 of 320 pixels, which leaves room for scaling and for colours
    // blurred by encoding.
    EXPECT_NEAR(found->first, kBoxX, 0.03);
    EXPECT_NEAR(found->second, kBoxY, 0.03);
    make_clip(dir / "blue.mp4", "color=c=0x203080:s=320x180:r=25", 2);
    EXPECT_FALSE(detect_subject_center(ffmpeg, (dir / "blue.mp4").string(), 1.0));
    // Second 60 is past the end of the two-second clip: having no frame also means no centre, not
    // an error.
    EXPECT_FALSE(detect_subject_center(ffmpeg, (dir / "blue.mp4").string(), 60.0));
}

// ---- output names ----

TEST(MediaOutputs, NamesAndWorkFoldersAreNeverShared) {
    testing::TempDir dir("media-names");
    testing::write_file(dir / "stage-7.mp4", "earlier");
    // A name is claimed as soon as it is reserved. stage-7.mp4 exists, so the first call gets _2,
    // and the second gets _3 although nothing has been written to the first.
    auto first = media_detail::reserve_output(dir.path(), "stage-7", "mp4");
    auto second = media_detail::reserve_output(dir.path(), "stage-7", "mp4");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, dir / "stage-7_2.mp4");
    EXPECT_EQ(*second, dir / "stage-7_3.mp4");
    EXPECT_EQ(testing::read_file(dir / "stage-7.mp4"), "earlier");
    media_detail::drop_if_empty(*second);
    EXPECT_FALSE(fs::exists(*second));
    // Once the file has content, drop_if_empty must leave it alone, so calling it after a
    // successful run does no harm to the clip.
    testing::write_file(*first, "x");
    media_detail::drop_if_empty(*first);
    EXPECT_TRUE(fs::exists(*first));

    // Names that ffmpeg would read as an option or a protocol reach it as absolute paths.
    for (const char* name : {"-x.mp4", "concat:a.mp4|b.mp4", "pipe:0", "a.mp4"}) {
        auto absolute = media_detail::absolute_text(name);
        EXPECT_TRUE(absolute.starts_with("/")) << absolute;
        EXPECT_TRUE(absolute.ends_with(name)) << absolute;
    }
    EXPECT_EQ(media_detail::absolute_text("/w/./a/../b.mp4"), "/w/b.mp4");

    auto a = media_detail::make_run_folder(dir.path(), 9);
    auto b = media_detail::make_run_folder(dir.path(), 9);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, dir / ".corvane/removebg-9");
    EXPECT_EQ(*b, dir / ".corvane/removebg-9_2");
    // A regular file in the place of the parent folder makes mkdir fail for any user, which a
    // folder without write permission would not do for root.
    testing::write_file(dir / "file", "");
    auto refused = media_detail::make_run_folder(dir / "file", 9);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("mkdir: ")) << refused.error();
}

// ---- the regrade ----

TEST(StageMood, UnchangedBeforeTheCutDarkCornersAfter) {
    testing::TempDir ws("stage-ws");
    make_clip(ws / "clip.mp4", grey_with_skin_box(3), 3, true);
    DebugLog log;
    Jobs jobs;
    StageMoodRequest req;
    req.source_path = (ws / "clip.mp4").string();
    // Only the cut is chosen here; intensity, warmth and light stay at their defaults, which the
    // log line checked below spells out.
    req.cut_secs = 1.5;
    req.cwd = ws.path().string();
    auto future = jobs.stage(req);
    auto out = wait(future);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->starts_with((ws / "stage-").string())) << *out;
    EXPECT_TRUE(out->ends_with(".mp4"));

    // Before the cut: the picture as it was (luma PSNR against the source).
    ProcessOptions psnr{.argv = {"ffmpeg", "-v", "info", "-i", *out, "-i", req.source_path, "-filter_complex",
                                 "[0:v]trim=end=1.4,setpts=PTS-STARTPTS[a];[1:v]trim=end=1.4,setpts=PTS-STARTPTS[b];"
                                 "[a][b]psnr",
                                 "-f", "null", "-"},
                        .timeout = 300s};
    // The psnr filter reports on stderr at info level, hence the higher verbosity. Both inputs are
    // trimmed at 1.4, a tenth of a second before the cut, so that no graded frame enters the
    // comparison.
    auto measured = run_process(psnr);
    ASSERT_TRUE(measured && measured->success());
    auto at = measured->err.find("PSNR y:");
    ASSERT_NE(at, std::string::npos) << measured->err;
    // "PSNR y:" is 7 characters long, and the value runs from there to the next space.
    std::string y = measured->err.substr(at + 7, measured->err.find(' ', at + 7) - at - 7);
    // Identical pictures print "inf". The clip is encoded again, so a small loss is allowed as
    // long as it stays at 40 dB or better.
    EXPECT_TRUE(y == "inf" || std::stod(y) >= 40.0) << y;

    // After it: the corners far from the light are much darker than the source's.
    auto source_frame = luma_frame(req.source_path, 2.5), graded = luma_frame(*out, 2.5);
    ASSERT_EQ(source_frame.size(), 320u * 180u);
    ASSERT_EQ(graded.size(), 320u * 180u);
    // For the corner (0, 0) the light at (0.6, 0.55) gives exp(-0.6625/0.5), about 0.27, so the
    // mask is about 0.24 + 0.76 * 0.27 = 0.44. That is under the 0.6 asked for even before the
    // curve darkens the picture further.
    EXPECT_LT(corner_mean(graded, 320), 0.6 * corner_mean(source_frame, 320));
    EXPECT_NEAR(corner_mean(luma_frame(*out, 0.5), 320), corner_mean(luma_frame(req.source_path, 0.5), 320), 3.0);

    ProcessOptions streams{.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", *out},
                           .timeout = 60s};
    auto kinds = run_process(streams);
    ASSERT_TRUE(kinds);
    EXPECT_NE(kinds->out.find("audio"), std::string::npos) << "the source's sound is kept";

    auto start = log.line_starting("[partial-v2v] source=");
    ASSERT_TRUE(start);
    EXPECT_EQ(*start, "[partial-v2v] source=" + req.source_path +
                          " | cut=1.5s | intensity=0.6 | warm=true | spots=[(0.6, 0.55, 0.5)]");
    EXPECT_TRUE(log.line_starting("[partial-v2v] ──────── stage_mood (A2) START ────────"));
    EXPECT_TRUE(log.line_starting("[partial-v2v] fc = [0:v]eq=contrast=1.132"));
    EXPECT_TRUE(log.line_starting("[partial-v2v] stage_mood output = " + *out));
    std::lock_guard lock(jobs.mutex);
    // The whole list is compared, so a second progress line for the run would fail the test too.
    EXPECT_EQ(jobs.lines, std::vector<std::string>{"무대 조명 그레이딩 중… (전체 길이 인코딩)"});
}

TEST(StageMood, EarlyChecksInOrderWriteNothing) {
    testing::TempDir ws("stage-checks");
    testing::write_file(ws / "clip.mp4", "x");
    Jobs jobs;
    struct Case {
        std::string cwd, source, error;
    };
    // In the first case both the folder and the source are missing, and the folder's error must
    // win. The second has a good folder, so the source is what gets reported.
    const Case cases[] = {
        {(ws / "none").string(), (ws / "none.mp4").string(), "open a workspace folder first"},
        {ws.path().string(), (ws / "none.mp4").string(), "source video not found: " + (ws / "none.mp4").string()},
    };
    for (const auto& c : cases) {
        StageMoodRequest req;
        req.source_path = c.source;
        req.cwd = c.cwd;
        auto future = jobs.stage(req);
        auto out = wait(future);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), c.error);
    }
    // A source ffmpeg cannot read: its own words, and no empty output left behind.
    StageMoodRequest req;
    // The file exists but holds a single letter, so it passes the early checks and fails only
    // inside ffmpeg.
    req.source_path = (ws / "clip.mp4").string();
    req.cwd = ws.path().string();
    auto future = jobs.stage(req);
    auto out = wait(future);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("ffmpeg [stage] failed: ")) << out.error();
    // The source clip is the one entry allowed to remain.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(ws.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(StageMood, CancelEndsTheEncodeAndLeavesNoFfmpeg) {
    testing::TempDir ws("stage-cancel");
    // Twenty seconds of video keep the encoder busy long enough for the cancel to reach it while
    // it runs.
    make_clip(ws / "clip.mp4", grey_with_skin_box(20), 20);
    DebugLog log;
    Jobs jobs;
    StageMoodRequest req;
    req.source_path = (ws / "clip.mp4").string();
    req.cut_secs = 0;
    req.auto_spot = true;
    req.cwd = ws.path().string();
    // video_gen_cancel finds the flag by this number, so the job must be handed this very flag for
    // the call to stop it.
    auto flag = register_cancel(424242);
    auto future = jobs.stage(req, flag);
    // Only the encode names an output, so waiting for this prefix passes over the detector's
    // ffmpeg, which reads the source alone. By then the spotlight line checked at the end has been
    // logged.
    std::string output_prefix = (ws / "stage-").string();
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (processes_naming(output_prefix).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(processes_naming(output_prefix).empty()) << "the encode never started";
    video_gen_cancel(424242);
    auto out = wait(future);
    // Done before the assertions, so that a failing test does not leave the number registered.
    clear_cancel(424242);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().find("cancelled"), std::string::npos) << out.error();
    EXPECT_TRUE(processes_naming(output_prefix).empty());
    // Wider than the check above: it also covers a process that names just the source clip.
    EXPECT_TRUE(processes_naming(ws.path().string()).empty());
    for (auto& entry : fs::directory_iterator(ws.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("stage-")) << "a stopped encode leaves no clip";

    // The light went onto the skin-coloured box, lifted a little.
    auto spotted = log.line_starting("[partial-v2v] auto spotlight → (");
    ASSERT_TRUE(spotted);
    double x = 0, y = 0;
    // The prefix contains an arrow of several bytes; size() counts bytes, which is what moving the
    // char pointer needs. Both numbers must be read, hence the 2.
    ASSERT_EQ(std::sscanf(spotted->c_str() + std::string("[partial-v2v] auto spotlight → (").size(), "%lf, %lf", &x, &y), 2)
        << *spotted;
    EXPECT_NEAR(x, kBoxX, 0.03);
    // The box centre is at 64/180, about 0.356, and the lift of 0.04 puts the light near 0.316.
    EXPECT_NEAR(y, kBoxY - 0.04, 0.03);
}

}  // namespace media_test
}  // namespace corvane::videogen
