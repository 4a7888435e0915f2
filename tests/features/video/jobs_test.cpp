/*
 * Runs the long video jobs, which are cutting, composing, script rendering and silence removal, on
 * short clips made in a temporary folder, and checks the files they leave by name, length and
 * pixels. The jobs take a shared cancel flag, a job id, a sink for progress lines and a set of
 * tools. By replacing entries in that set the tests count ffmpeg runs, hide a program or put a
 * shell script in its place. The cancel tests start the job on a second thread, wait until its
 * process shows up in the process list, and then set the flag.
 */
#include "features/video/jobs.h"

#include "core/json_strict.h"
#include "features/video/recipe.h"
#include "tests/features/video/video_fixture.h"
#include "tests/support/requires.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <future>

namespace corvane::video {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using fixture::fresh_flag;
using fixture::RecordingSink;
using namespace std::chrono_literals;

// The file is started directly, so its text needs a "#!" line; the permissions are set afterwards
// because a newly written file is not executable.
void make_executable(const fs::path& path, const std::string& text) {
    write_file(path, text);
    fs::permissions(path, fs::perms::owner_all);
}

// Whether a process whose command line holds `marker` still runs.
bool process_with(const std::string& marker) {
    ProcessOptions options;
    // With -f pgrep compares the whole command line, and it exits with 0 when something matches.
    // The marker must be unusual, since a match in any other process on the machine would count
    // too.
    options.argv = {"pgrep", "-f", marker};
    auto run = run_process(options);
    return run && run->exit_code == 0;
}

class MediaJobs : public ::testing::Test {
protected:
    void SetUp() override { CORVANE_NEEDS("ffmpeg", "ffprobe"); }

    // The real tools, with ffmpeg behind a wrapper that counts its runs.
    Tools counted() {
        // The wrapper adds one line per start and then becomes ffmpeg through exec. The process id
        // stays the same, so a kill reaches ffmpeg itself and its exit code comes back unchanged.
        make_executable(counter_script_, "#!/bin/sh\necho run >> '" + counter_.string() + "'\nexec /usr/bin/ffmpeg \"$@\"\n");
        Tools tools = system_tools();
        // The original lookup is copied out first, because the new one calls it and is then stored
        // in its place. Both captures are by value, since the tools outlive this function.
        auto real = tools.which;
        auto wrapper = counter_script_.string();
        tools.which = [real, wrapper](std::string_view program) -> std::optional<std::string> {
            if (program == "ffmpeg") return wrapper;
            return real(program);
        };
        return tools;
    }
    // The counter file appears with the first run, so a missing file means zero.
    int ffmpeg_runs() { return fs::exists(counter_) ? static_cast<int>(corvane::testing::lines_of(read_file(counter_)).size()) : 0; }

    // This has to stay above the two paths below, whose initialisers use it.
    TempDir dir_;
    fs::path counter_ = dir_.path() / "ffmpeg-runs.txt";
    fs::path counter_script_ = dir_.path() / "ffmpeg-counted";
    // The sink gathers lines over all calls that share it. A test that wants the lines of a single
    // run makes its own.
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// ---- cut ----

TEST_F(MediaJobs, CutChecksInOrder) {
    auto clip = fixture::make_clip(dir_.path() / "clip.mp4", 2);
    struct Case {
        Tools tools;
        VideoCutRequest req;
        std::string error;
    };
    // The rows fix the order of the checks: ffmpeg, then the source, then the ranges. The first
    // row fails all three and hears about ffmpeg. A folder is not accepted as a video, and {1, 1}
    // and {2, 0.5} are dropped as empty and backward, which leaves nothing to keep.
    const Case cases[] = {
        {fixture::tools_without({"ffmpeg"}), {"/no/such.mp4", {}, {}}, "ffmpeg not found — install it to cut video."},
        {system_tools(), {"/no/such.mp4", {}, {}}, "video not found: /no/such.mp4"},
        {system_tools(), {dir_.path().string(), {{0, 1}}, {}}, "video not found: " + dir_.path().string()},
        {system_tools(), {clip.string(), {{1, 1}, {2, 0.5}}, {}}, "no segments to keep"},
        {system_tools(), {clip.string(), {}, {}}, "no segments to keep"},
    };
    for (const auto& c : cases) {
        auto cut = run_video_cut(c.req, fresh_flag(), 1, sink_, c.tools);
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error(), c.error);
    }
    EXPECT_TRUE(sink_->lines().empty()) << "nothing was sent before the checks passed";
    EXPECT_FALSE(fs::exists(dir_.path() / "clip_edited.mp4"));
}

TEST_F(MediaJobs, CutNamesItsOutputsAndKeepsTheRanges) {
    auto clip = fixture::make_clip(dir_.path() / "clip.mp4", 6);
    // The ranges keep 1.5 and 2 seconds, 3.5 together. No suffix is given, so the output is named
    // "edited".
    VideoCutRequest req{clip.string(), {{1, 2.5}, {4, 6}}, std::nullopt};
    auto first = run_video_cut(req, fresh_flag(), 11, sink_);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (dir_.path() / "clip_edited.mp4").string());
    EXPECT_NEAR(fixture::probe_duration(*first), 3.5, 0.1);
    // The same request again is not cached: a cut takes the next free name and leaves the first
    // result alone.
    auto second = run_video_cut(req, fresh_flag(), 11, sink_);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, (dir_.path() / "clip_edited_2.mp4").string());
    EXPECT_EQ(sink_->events().front().second, R"({"jobId":11,"line":"re-encoding cut (2 segment(s))…"})");

    // A bare name that looks like an option: the tools get it whole, the answer stays bare.
    fs::copy_file(clip, dir_.path() / "-x.mp4");
    fixture::ScopedCwd cwd(dir_.path());
    auto odd = run_video_cut({"-x.mp4", {{0, 1}}, "my cut"}, fresh_flag(), 1, sink_);
    ASSERT_TRUE(odd) << odd.error();
    EXPECT_EQ(*odd, "-x_mycut.mp4");
    EXPECT_TRUE(fixture::non_empty(dir_.path() / "-x_mycut.mp4"));
}

TEST_F(MediaJobs, CancelStopsALongCutAndItsFfmpeg) {
    auto clip = fixture::make_clip(dir_.path() / "long.mp4", 30);
    VideoCutRequest req{clip.string(), {}, "cancelme"};
    // The job must still be encoding when the flag is set, so the same 30 seconds are asked for 40
    // times.
    for (int i = 0; i < 40; ++i) req.keep_ranges.push_back({0, 30});  // twenty minutes of output
    auto flag = fresh_flag();
    auto job = std::async(std::launch::async, [&] { return run_video_cut(req, flag, 5, sink_); });
    // The marker is the output's name, which stands on ffmpeg's command line once it runs. Setting
    // the flag earlier could cancel the job before there was a process to stop.
    ASSERT_TRUE(fixture::eventually([&] { return process_with("long_cancelme.mp4"); }));
    flag->store(true);
    ASSERT_EQ(job.wait_for(120s), std::future_status::ready);
    auto result = job.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelled");
    // The returned error alone doesn't prove that ffmpeg ended, so the process list is asked as
    // well.
    EXPECT_TRUE(fixture::eventually([&] { return !process_with("long_cancelme.mp4"); }));
}

// ---- compose ----

EditRecipe parse_recipe(const std::string& text) {
    // The text passes the strict parser and then the recipe reader, which fills in what is left
    // out: a card without "enabled" comes back enabled.
    auto value = parse_strict(text);
    EXPECT_TRUE(value) << value.error();
    auto recipe = read_edit_recipe(*value);
    EXPECT_TRUE(recipe) << recipe.error();
    return *recipe;
}

std::string python_siphash_oracle(const fs::path& dir, const std::string& bytes) {
    // The bytes go through a file, because they may hold zeros, which a command-line argument
    // can't carry.
    write_file(dir / "key-input.bin", bytes);
    ProcessOptions options;
    // Python's hash is signed, so the remainder by 2**64 maps it to an unsigned value: -2 becomes
    // fffffffffffffffe. The format keeps leading zeros, so there are 16 digits each time.
    options.argv = {"/usr/bin/python3", "-c",
                    "import sys; d=open(sys.argv[1],'rb').read(); sys.stdout.write('%016x' % (hash(d) % 2**64))",
                    (dir / "key-input.bin").string()};
    // Python picks a random hash seed per process unless this is set; with a fixed one the result
    // can be compared between runs.
    options.env = {{"PYTHONHASHSEED", "0"}};
    auto run = run_process(options);
    EXPECT_TRUE(run && run->success());
    return run ? run->out : "";
}

TEST_F(MediaJobs, ComposeCachesAnUnchangedRecipe) {
    auto clip = fixture::make_clip(dir_.path() / "clip.mp4", 4);
    auto tools = counted();
    // The card removes the second from 1 to 2 of a four-second clip. That leaves 0 to 1 and 2 to
    // 4, which is three seconds in two segments.
    const std::string text = R"({"source":"clip.mp4","cards":[{"id":"c1","kind":"cut","params":{"start":1,"end":2}}]})";
    auto recipe = parse_recipe(text);
    auto first = run_compose(clip, recipe, fresh_flag(), 3, sink_, tools);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (dir_.path() / "clip_edit.mp4").string());
    EXPECT_NEAR(fixture::probe_duration(*first), 3.0, 0.1);
    EXPECT_EQ(ffmpeg_runs(), 1);
    EXPECT_EQ(sink_->lines(), std::vector<std::string>{"re-encoding cut (2 segment(s))…"}) << "a cut alone is the plain cutter";

    // The cache file holds the reference hash of the modification second, the compact recipe
    // and 0xFF.
    struct stat st {};
    ASSERT_EQ(::stat(clip.c_str(), &st), 0);
    std::string bytes;
    // The seconds are laid down as eight bytes, lowest first: 0x01020304 becomes 04 03 02 01 and
    // four zeros.
    for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<char>((std::uint64_t(st.st_mtim.tv_sec) >> (8 * b)) & 0xff));
    // This is not the text given above: "enabled" has been filled in, and the keys inside params
    // are sorted, so "end" comes before "start". A change in how the recipe is written out would
    // make existing caches miss.
    bytes += R"({"source":"clip.mp4","cards":[{"id":"c1","kind":"cut","enabled":true,"params":{"end":2,"start":1}}]})";
    bytes.push_back('\xff');
    // The cache lies in a hidden folder beside the source and takes the source's name without its
    // extension.
    const std::string cache = read_file(dir_.path() / ".corvane/edits/clip.cache");
    EXPECT_EQ(cache, python_siphash_oracle(dir_.path(), bytes));
    EXPECT_EQ(cache.size(), 16u);

    // The time is kept to show later that a cache hit leaves the output file untouched.
    const auto before = fs::last_write_time(*first);
    // A new sink separates the lines of this run from those of the first.
    auto sink = std::make_shared<RecordingSink>();
    auto again = run_compose(clip, recipe, fresh_flag(), 3, sink, tools);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(ffmpeg_runs(), 1) << "a cache hit runs no ffmpeg";
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"no change — using the cached render"});
    EXPECT_EQ(fs::last_write_time(*first), before);

    // Switching the card off, touching the source, or deleting the output renders again, into
    // the same file.
    auto off = parse_recipe(R"({"source":"clip.mp4","cards":[{"id":"c1","kind":"cut","enabled":false,"params":{"start":1,"end":2}}]})");
    // A card that is off cuts nothing, so all four seconds are back. The recipe's bytes differ, so
    // the key does too.
    ASSERT_TRUE(run_compose(clip, off, fresh_flag(), 3, sink_, tools));
    EXPECT_EQ(ffmpeg_runs(), 2);
    EXPECT_NEAR(fixture::probe_duration(*first), 4.0, 0.1);
    // The first recipe has to be rendered again, because the cache holds the key of the latest
    // render and no older ones.
    ASSERT_TRUE(run_compose(clip, recipe, fresh_flag(), 3, sink_, tools));
    EXPECT_EQ(ffmpeg_runs(), 3);
    // The key uses whole seconds, so the time is moved by five; a change within the same second
    // would not be noticed.
    struct utimbuf times {st.st_atime, st.st_mtime + 5};
    ASSERT_EQ(::utime(clip.c_str(), &times), 0);
    ASSERT_TRUE(run_compose(clip, recipe, fresh_flag(), 3, sink_, tools));
    EXPECT_EQ(ffmpeg_runs(), 4);
    // The key still matches here. The render happens because a hit also needs the output to exist.
    fs::remove(*first);
    auto rendered = run_compose(clip, recipe, fresh_flag(), 3, sink_, tools);
    ASSERT_TRUE(rendered);
    EXPECT_EQ(*rendered, *first);
    EXPECT_EQ(ffmpeg_runs(), 5);
    EXPECT_FALSE(fs::exists(dir_.path() / "clip_edit_2.mp4"));
}

TEST_F(MediaJobs, ComposeNeverOverwritesAForeignFile) {
    auto clip = fixture::make_clip(dir_.path() / "clip.mp4", 2);
    // The file stands under the name that compose would choose first, but no earlier render made
    // it.
    write_file(dir_.path() / "clip_edit.mp4", "the user's own file");
    // A recipe without cards is still rendered, so the result is a new file and not the source.
    auto recipe = parse_recipe(R"({"source":"clip.mp4","cards":[]})");
    auto first = run_compose(clip, recipe, fresh_flag(), 1, sink_);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (dir_.path() / "clip_edit_2.mp4").string());
    EXPECT_EQ(read_file(dir_.path() / "clip_edit.mp4"), "the user's own file");

    // Our own file is replaced on the next render; a file put in its place is not.
    auto other = parse_recipe(R"({"source":"clip.mp4","cards":[{"id":"f","kind":"fade"}]})");
    auto second = run_compose(clip, other, fresh_flag(), 1, sink_);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    // Overwriting our output by hand makes it count as foreign. With "clip_edit.mp4" taken as
    // well, the next render has to move on to 3.
    write_file(*first, "replaced by hand");
    auto third = run_compose(clip, recipe, fresh_flag(), 1, sink_);
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, (dir_.path() / "clip_edit_3.mp4").string());
    EXPECT_EQ(read_file(*first), "replaced by hand");
}

TEST_F(MediaJobs, ComposeRefusals) {
    auto clip = fixture::make_clip(dir_.path() / "clip.mp4", 2);
    write_file(dir_.path() / "junk.mp4", "not a video");
    auto tools = counted();
    struct Case {
        fs::path source;
        std::string recipe;
        Tools tools;
        std::string error;
    };
    // The cut runs to 5 seconds in a two-second clip, so it covers the whole of it without
    // matching its end.
    const std::string cut_all = R"({"source":"s","cards":[{"id":"a","kind":"cut","params":{"start":0,"end":5}}]})";
    const std::string ai = R"({"source":"s","cards":[{"id":"a","kind":"ai","params":{"script":"pass"}}]})";
    // The copy keeps the counting ffmpeg and loses just the Python, so a render started by mistake
    // would still be counted.
    Tools no_moviepy = tools;
    no_moviepy.moviepy_python = [] { return std::nullopt; };
    // The first row has no ffmpeg, the second no source, and the third a file whose duration can't
    // be read. The last two have a good clip and are refused for what the recipe asks.
    const Case cases[] = {
        {clip, "{\"source\":\"s\"}", fixture::tools_without({"ffmpeg"}), "ffmpeg not found — install it to render edits."},
        {dir_.path() / "none.mp4", "{\"source\":\"s\"}", tools, "video not found: " + (dir_.path() / "none.mp4").string()},
        {dir_.path() / "junk.mp4", "{\"source\":\"s\"}", tools, "could not read video duration"},
        {clip, cut_all, tools, "the recipe removes the entire clip"},
        {clip, ai, no_moviepy, "AI edit needs MoviePy — install it in Settings → Tools (Audio/Video)."},
    };
    for (const auto& c : cases) {
        auto result = run_compose(c.source, parse_recipe(c.recipe), fresh_flag(), 1, sink_, c.tools);
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error(), c.error);
    }
    // The rows that have an ffmpeg use the counting wrapper and share one counter file, so a zero
    // here speaks for them all.
    EXPECT_EQ(ffmpeg_runs(), 0) << "every refusal comes before a render";
}

TEST_F(MediaJobs, ComposeEffectsShowInThePicture) {
    auto clip = fixture::make_clip(dir_.path() / "clip.mp4", 6);
    auto red = fixture::make_png(dir_.path() / "cap.png", "red", "64x32");
    // The raw string is closed and reopened around the picture's path, which is how the path gets
    // into the JSON.
    const std::string text = R"({"source":"clip.mp4","cards":[
        {"id":"c","kind":"caption","params":{"start":1,"end":3,"png":")" + red.string() + R"(","pos":"bc"}},
        {"id":"f","kind":"fade"},
        {"id":"s","kind":"speed","params":{"factor":2}}]})";
    auto result = run_compose(clip, parse_recipe(text), fresh_flag(), 2, sink_);
    ASSERT_TRUE(result) << result.error();
    EXPECT_NEAR(fixture::probe_duration(*result), 3.0, 0.15) << "speed 2 halves the six seconds";
    EXPECT_TRUE(fixture::probe_has_audio(*result));
    EXPECT_EQ(sink_->lines().front(), "rendering 1 edit(s) + 1 overlay(s)…");
    // The caption lies at the bottom centre (240 − 32 − 6 % margin) from 1 s to 3 s of the
    // source, which is 0.5 s to 1.5 s of the faster output.
    auto is_red = [](const std::vector<int>& rgb) { return rgb.size() == 3 && rgb[0] > 200 && rgb[1] < 60 && rgb[2] < 60; };
    // Second 1.0 of the output is second 2.0 of the source, when the caption is shown. The other
    // two samples, 2.2 and 0.25, are 4.4 and 0.5 in the source, after and before it. Column 160 is
    // the middle of the 320-wide picture.
    EXPECT_TRUE(is_red(fixture::pixel_at(*result, 1.0, 160, 210)));
    EXPECT_FALSE(is_red(fixture::pixel_at(*result, 2.2, 160, 210)));
    EXPECT_FALSE(is_red(fixture::pixel_at(*result, 0.25, 160, 210)));
    auto first = fixture::pixel_at(*result, 0, 160, 120);
    ASSERT_EQ(first.size(), 3u);
    // The three channels could add up to 765, so a sum below 60 is close to black without asking
    // for exact zeros.
    EXPECT_LT(first[0] + first[1] + first[2], 60) << "the fade starts from black";

    // The recipe names "x" as its source, yet the clip passed as the first argument is what gets
    // rendered. The zoom must not change the size of the picture.
    auto zoom = run_compose(clip, parse_recipe(R"({"source":"x","cards":[{"id":"k","kind":"kenburns","params":{"mode":"in"}}]})"),
                            fresh_flag(), 2, sink_);
    ASSERT_TRUE(zoom) << zoom.error();
    EXPECT_EQ(fixture::probe_size(*zoom), "320,240");
}

// A python that "has" moviepy: the test scripts do their work with ffmpeg.
constexpr const char* kCopyScript = R"(import subprocess, sys
print("frame 1\rframe 2\r", end="", flush=True)
subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", sys.argv[1], "-vf", "negate", sys.argv[2]], check=True)
)";

TEST_F(MediaJobs, ComposeRunsAiCardsInAPrivateFolder) {
    auto clip = fixture::make_clip(dir_.path() / "clip.mp4", 2);
    Tools tools = system_tools();
    // A plain Python is enough, because the scripts here never import moviepy.
    tools.moviepy_python = [] { return std::optional<std::string>("/usr/bin/python3"); };
    // The first script is blank and the second does real work, so the test shows how an empty card
    // is handled among others.
    ordered_json recipe_json = {{"source", "clip.mp4"},
                                {"cards", ordered_json::array({
                                              {{"id", "a"}, {"kind", "ai"}, {"params", {{"script", "   \n"}}}},
                                              {{"id", "b"}, {"kind", "ai"}, {"params", {{"script", kCopyScript}}}},
                                          })}};
    // Temporary folders now land in the test's own folder, where one left behind can be found. The
    // runtime folder is unset so that it can't be used instead.
    ScopedEnv tmp("TMPDIR", dir_.path().string());
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    auto result = run_compose(clip, parse_recipe(recipe_json.dump()), fresh_flag(), 4, sink_, tools);
    ASSERT_TRUE(result) << result.error();
    auto lines = sink_->lines();
    // The blank script is skipped but keeps its place in the numbering, so the one that runs is
    // announced as 2 of 2.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "AI edit 2/2…"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "AI edit 1/2…"), 0);
    // The script ends its lines with CR alone, so this also shows that such output is split into
    // lines.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "frame 2"), lines.end()) << "the script's own lines arrive";
    // The script's picture replaced the render: its colours are the source's inverted.
    auto source_pixel = fixture::pixel_at(clip, 0.5, 40, 40), result_pixel = fixture::pixel_at(*result, 0.5, 40, 40);
    ASSERT_EQ(source_pixel.size(), 3u);
    ASSERT_EQ(result_pixel.size(), 3u);
    // Inverting turns a value v into 255 − v, so 200 becomes 55. The margin of 40 allows for the
    // losses of repeated encoding.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(result_pixel[i], 255 - source_pixel[i], 40) << i;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("corvane-"))
            << "working folder left behind: " << entry.path();
    EXPECT_TRUE(fs::exists(dir_.path() / ".corvane/edits/clip.cache"));

    // A failing script: its error, the render kept, the cache unchanged.
    const std::string cache = read_file(dir_.path() / ".corvane/edits/clip.cache");
    // Index 1 is the second card, the one that ran. SystemExit(3) makes Python end with code 3,
    // which the error quotes.
    recipe_json["cards"][1]["params"]["script"] = "raise SystemExit(3)";
    auto failed = run_compose(clip, parse_recipe(recipe_json.dump()), fresh_flag(), 4, sink_, tools);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "moviepy script exited 3");
    // The cache must not take the failed recipe's key, or the next try would be answered with a
    // render that lacks the script's edit.
    EXPECT_EQ(read_file(dir_.path() / ".corvane/edits/clip.cache"), cache);
    EXPECT_TRUE(fixture::non_empty(dir_.path() / "clip_edit.mp4"));
}

// ---- MoviePy ----

TEST_F(MediaJobs, MoviePyRenderWritesScriptAndOutputBesideTheSource) {
    auto clip = fixture::make_clip(dir_.path() / "talk.mp4", 2);
    Tools tools = system_tools();
    tools.moviepy_python = [] { return std::optional<std::string>("/usr/bin/python3"); };
    // The script gets the source as its first argument and the output path as its second, and it
    // must write that file itself.
    auto first = run_moviepy_render({clip.string(), kCopyScript}, fresh_flag(), 8, sink_, tools);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (dir_.path() / "talk_movie.mp4").string());
    EXPECT_EQ(read_file(dir_.path() / "talk_movie.py"), kCopyScript);
    // The output moves on to a free name, but the script file does not: "talk_movie.py" is written
    // over by each run, as the checks further down show.
    auto second = run_moviepy_render({clip.string(), kCopyScript}, fresh_flag(), 8, sink_, tools);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (dir_.path() / "talk_movie_2.mp4").string());

    struct Case {
        std::string script;
        std::string error;
    };
    // A script can end well and still fail the job: the first row writes no file and the second an
    // empty one, and both count as no output. The third ends with an uncaught exception, for which
    // Python's exit code is 1.
    const Case cases[] = {
        {"pass", "moviepy finished but produced no output file"},
        {"import sys\nopen(sys.argv[2], 'w').close()", "moviepy finished but produced no output file"},
        {"def f():\n    raise ValueError('bad frame')\nf()", "moviepy script exited 1"},
    };
    for (const auto& c : cases) {
        auto sink = std::make_shared<RecordingSink>();
        auto result = run_moviepy_render({clip.string(), c.script}, fresh_flag(), 8, sink, tools);
        ASSERT_FALSE(result) << c.script;
        EXPECT_EQ(result.error(), c.error);
        // The script stays on disk after a failure too, so the user can look at what was run.
        EXPECT_EQ(read_file(dir_.path() / "talk_movie.py"), c.script);
        // Python prints its traceback to standard error, so these lines show that this stream
        // reaches the progress as well.
        if (c.error.ends_with("exited 1")) {
            auto lines = sink->lines();
            EXPECT_NE(std::find(lines.begin(), lines.end(), "Traceback (most recent call last):"), lines.end());
            EXPECT_NE(std::find(lines.begin(), lines.end(), "ValueError: bad frame"), lines.end());
        }
    }

    // With both Python and the source missing, the Python error comes first; the same request with
    // a Python then reports the source.
    Tools none = system_tools();
    none.moviepy_python = [] { return std::nullopt; };
    EXPECT_EQ(run_moviepy_render({"/no/such.mp4", "x"}, fresh_flag(), 8, sink_, none).error(),
              "python3 not found — install Python + moviepy.");
    EXPECT_EQ(run_moviepy_render({"/no/such.mp4", "x"}, fresh_flag(), 8, sink_, tools).error(),
              "video not found: /no/such.mp4");
}

TEST_F(MediaJobs, CancellingAScriptEndsWhatItStarted) {
    auto clip = fixture::make_clip(dir_.path() / "slow.mp4", 2);
    Tools tools = system_tools();
    tools.moviepy_python = [] { return std::optional<std::string>("/usr/bin/python3"); };
    // The script's ffmpeg reads an endless source, so only the cancel ends it.
    const std::string script = R"(import subprocess, sys
subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-re", "-f", "lavfi", "-i", "testsrc2", "-f", "null", "scriptcancel-marker"])
)";
    auto flag = fresh_flag();
    auto job = std::async(std::launch::async, [&] { return run_moviepy_render({clip.string(), script}, flag, 6, sink_, tools); });
    // The marker is the output name on the command line of the script's ffmpeg. Finding it proves
    // that the script has started its own child, which is what the cancel has to reach.
    ASSERT_TRUE(fixture::eventually([] { return process_with("scriptcancel-marker"); }));
    flag->store(true);
    ASSERT_EQ(job.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(job.get().error(), "cancelled");
    // This ffmpeg belongs to the script and not to the job directly, so stopping Python alone
    // would leave it running.
    EXPECT_TRUE(fixture::eventually([] { return !process_with("scriptcancel-marker"); }));
}

// ---- silence clean-up ----

TEST(AutocleanArguments, EmptyTextsCountAsAbsent) {
    struct Case {
        VideoAutocleanRequest req;
        std::vector<std::string> tail;
    };
    // An empty text and a missing one give the same arguments, so the tool never gets an option
    // with an empty value. The threshold is put into one argument, "audio:threshold=0.04".
    const Case cases[] = {
        {{"/v/a.mp4", std::nullopt, std::nullopt}, {}},
        {{"/v/a.mp4", "", ""}, {}},
        {{"/v/a.mp4", "0.04", "0.2sec"}, {"--edit", "audio:threshold=0.04", "--margin", "0.2sec"}},
        {{"/v/a.mp4", std::nullopt, "1s"}, {"--margin", "1s"}},
    };
    for (const auto& c : cases) {
        // The source comes first and the output third, and the optional settings follow the fixed
        // part, --edit before --margin.
        std::vector<std::string> expected{"/v/a.mp4", "--output", "/v/a_edited.mp4", "--no-open"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(autoclean_arguments(c.req, "/v/a_edited.mp4"), expected);
    }
}

TEST_F(MediaJobs, AutocleanRunsTheToolAndChecksItsOutput) {
    auto clip = fixture::make_clip(dir_.path() / "talk.mp4", 1);
    // A stand-in auto-editor: records its arguments and environment, prints, writes its output.
    const fs::path record = dir_.path() / "record.txt";
    const fs::path fake = dir_.path() / "auto-editor";
    // The script relies on the argument order: "$1" is the source and "$3" the path after
    // --output, so the last command makes the output a copy of the source. It records arguments
    // and environment before it looks at FAKE_MODE, and that mode can end it before the copy.
    make_executable(fake, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() +
                              "'\necho \"marker=$CORVANE_PRO_VIDEO_EDIT\" >> '" + record.string() +
                              "'\nprintf 'progress 10%%\\rprogress 90%%\\r\\n'\necho done >&2\n"
                              "case \"$FAKE_MODE\" in fail) exit 4;; empty) exit 0;; esac\ncp \"$1\" \"$3\"\n");
    Tools tools = system_tools();
    // Any other program is reported as missing, so the run also shows that this job needs no
    // ffmpeg or ffprobe.
    tools.which = [fake](std::string_view program) -> std::optional<std::string> {
        if (program == "auto-editor") return fake.string();
        return std::nullopt;
    };
    auto result = run_autoclean({clip.string(), "0.04", "0.2sec"}, fresh_flag(), 3, sink_, tools);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (dir_.path() / "talk_edited.mp4").string());
    // One argument per line shows that none was split or joined. The last line shows that the tool
    // ran with CORVANE_PRO_VIDEO_EDIT set to 1, which this test doesn't set itself.
    EXPECT_EQ(read_file(record), clip.string() + "\n--output\n" + *result +
                                     "\n--no-open\n--edit\naudio:threshold=0.04\n--margin\n0.2sec\nmarker=1\n");
    auto lines = sink_->lines();
    // Lines end at LF only: the redrawn bar stays one line.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "progress 10%\rprogress 90%"), lines.end());
    // The script prints "done" to standard error, so both of its streams end up in the progress.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "done"), lines.end());

    {
        // The block limits the mode to one run, so the checks after it are not affected.
        ScopedEnv mode("FAKE_MODE", "fail");
        EXPECT_EQ(run_autoclean({clip.string(), {}, {}}, fresh_flag(), 3, sink_, tools).error(), "auto-editor exited with code 4");
    }
    {
        // The output of the first run is still in the folder, yet this run fails: a job is judged
        // by its own output and not by an older one.
        ScopedEnv mode("FAKE_MODE", "empty");
        EXPECT_EQ(run_autoclean({clip.string(), {}, {}}, fresh_flag(), 3, sink_, tools).error(),
                  "auto-editor finished but produced no output file");
    }
    EXPECT_EQ(run_autoclean({"/no/such.mp4", {}, {}}, fresh_flag(), 3, sink_, tools).error(), "video not found: /no/such.mp4");
    // Both the tool and the source are missing here, and the tool is reported first.
    EXPECT_EQ(run_autoclean({"/no/such.mp4", {}, {}}, fresh_flag(), 3, sink_, fixture::tools_without({"auto-editor"})).error(),
              "Auto-Editor is not installed. Install it with: uv tool install auto-editor (or: pipx install auto-editor / "
              "pip install auto-editor)");
}

TEST(WhisperToolName, FollowsTheLookupOrder) {
    TempDir dir;
    struct Case {
        std::vector<std::string> installed;
        std::optional<std::string> name;
    };
    // The rows with two tools fix the order: whisper-ctranslate2 and mlx_whisper come before
    // whisper, and whisper before whisper-cli. The result names the family and not the program, so
    // whisper-cli and whisper-cpp give the same name.
    const Case cases[] = {
        {{}, std::nullopt},
        {{"whisper-cli"}, "whisper.cpp"},
        {{"whisper-cpp"}, "whisper.cpp"},
        {{"whisper", "mlx_whisper"}, "mlx-whisper"},
        {{"whisper", "whisper-cli"}, "openai-whisper"},
        {{"whisper-ctranslate2", "whisper"}, "faster-whisper"},
    };
    // The value is copied before any round changes PATH, because the pointer from getenv may not
    // survive a change of the environment.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    int round = 0;
    for (const auto& c : cases) {
        // Each round has its own folder, so tools from an earlier row can't be found in a later
        // one.
        const fs::path bin = dir.path() / std::to_string(round++);
        fs::create_directories(bin);
        for (const auto& tool : c.installed) make_executable(bin / tool, "#!/bin/sh\nexit 0\n");
        // The new folder goes in front and the machine's own PATH stays behind it, so programs
        // installed on the machine can still be found.
        ScopedEnv env("PATH", bin.string() + ":" + path);
        // The first row installs nothing, so a name found there comes from the machine itself and
        // would upset the expected order in the other rows.
        if (c.installed.empty() && whisper_tool_name()) CORVANE_MACHINE_SKIP("whisper-installed");
        // The first row's list is empty and has no front element, hence the check before it is
        // used in the message.
        EXPECT_EQ(whisper_tool_name(), c.name) << (c.installed.empty() ? "" : c.installed.front());
    }
}

}  // namespace
}  // namespace corvane::video
