/*
 * Checks the small helpers behind the video jobs: text tails, progress splitting, output names,
 * tool arguments, and the probes that read a clip's length, sound and size. The text helpers run
 * from tables of inputs and exact results, while the probe tests start ffprobe, or a script in its
 * place, in a temporary folder. The probe tests also pin down what a failed probe means to its
 * caller: no duration, sound taken as present, and a width of 1920. The last test needs its fake
 * probe to write a child's pid before the probe limit passes, because the pid is read back
 * afterwards.
 */
#include "features/video/frame.h"

#include "tests/features/video/video_fixture.h"
#include "tests/support/requires.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace corvane::video {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using fixture::RecordingSink;

// The count is in code points of UTF-8 text, so the tail can be longer in bytes than n: three
// Hangul characters are nine bytes. An n beyond the length gives the whole text, as "ab" with 5
// does.
TEST(TailChars, CountsScalarValuesNotBytes) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string tail;
    };
    const Case cases[] = {
        {"abcdef", 3, "def"},
        {"ab", 5, "ab"},
        {"", 3, ""},
        {"x한글쓰기", 3, "글쓰기"},      // three-byte characters stay whole
        {"a😀b😀", 2, "b😀"},            // four-byte ones too
        {"  padded  ", 4, "ed  "},       // never trimmed: the spaces count
    };
    for (const auto& c : cases) EXPECT_EQ(tail_chars(c.text, c.n), c.tail) << c.text;
}

// A chunk border means nothing to the splitter, so an open line has to survive from one feed to
// the next. "spl", "it acr", "oss\rchunks" gives "split across" when the CR arrives, and "chunks"
// when finish is called.
TEST(CrLineSplitter, EndsLinesAtCrAndLfAndDropsEscapes) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{"frame=1 fps=0\rframe=2 fps=25\r"}, {"frame=1 fps=0", "frame=2 fps=25"}},
        {{"one\r\ntwo\n"}, {"one", "two"}},                      // CR LF gives no empty line
        {{"   \n", "\x1b[2K\n"}, {}},                            // blank and erase-only lines
        {{"\x1b[32mDone\x1b[0m\n"}, {"Done"}},                   // colours around a word
        {{"tail without newline"}, {"tail without newline"}},   // the unfinished line counts
        {{"spl", "it acr", "oss\rchunks"}, {"split across", "chunks"}},
        {{"a\x1b" "bc\n"}, {"abc"}},                             // a lone ESC goes alone
        {{"end\x1b"}, {"end"}},                                  // ESC at the very end
        {{"\xff\xfe bad\n"}, {"\xEF\xBF\xBD\xEF\xBF\xBD bad"}},  // repaired, still sent
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        // The view is copied into an owned string, because it is handed over for the length of the
        // callback and got is compared later.
        CrLineSplitter splitter([&](std::string_view line) { got.emplace_back(line); });
        for (const auto& chunk : c.chunks) splitter.feed(chunk);
        // Without finish a last line that has no CR or LF would stay in the splitter.
        splitter.finish();
        EXPECT_EQ(got, c.lines) << c.chunks.front();
    }
}

TEST(CrLineSplitter, EndlessLinesGoOutInBoundedPieces) {
    std::vector<std::size_t> sizes;
    CrLineSplitter splitter([&](std::string_view line) { sizes.push_back(line.size()); });
    // The input holds no line end at all, so the limit alone makes the cuts: two full pieces
    // during feed, then the remaining 10 bytes from finish. The sizes add up to the input, so
    // nothing is lost at a cut.
    splitter.feed(std::string(kMaxProgressLine * 2 + 10, 'x'));
    splitter.finish();
    EXPECT_EQ(sizes, (std::vector<std::size_t>{kMaxProgressLine, kMaxProgressLine, 10}));
}

TEST(StreamCrProgress, SendsEachLineWithTheJobId) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string text = "first\rsecond\r\n\nthird";
    // The text is short enough to fit in the pipe's buffer, so this write returns with no reader
    // yet. The write end is then closed, which gives the reader its end of file; while it stayed
    // open the call below would wait for more.
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    auto sink = std::make_shared<RecordingSink>();
    stream_cr_progress(fds[0], sink, 42);
    auto events = sink->events();
    // The CR LF and the extra LF between "second" and "third" add no events, and "third" counts
    // although it has no line end.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].first, "video-edit:progress");
    EXPECT_EQ(events[0].second, R"({"jobId":42,"line":"first"})");
    EXPECT_EQ(events[2].second, R"({"jobId":42,"line":"third"})");
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "the reader closes its descriptor";
}

TEST(OutputNames, WalkToTheFirstFreeName) {
    TempDir dir;
    const fs::path v = dir.path();
    const fs::path clip = v / "clip.mov";
    struct Case {
        fs::path input;
        std::string suffix;
        fs::path expected;
    };
    // The suffix loses its space and punctuation, so "my cut!" becomes "mycut", while "-" and "_"
    // stay. A suffix with nothing left turns into "edited", and an input without an extension gets
    // .mp4.
    const Case cases[] = {
        {clip, "my cut!", v / "clip_mycut.mov"},
        {clip, "?!.", v / "clip_edited.mov"},
        {v / "noext", "cut", v / "noext_cut.mp4"},
        {"clip.mov", "my cut!", "clip_mycut.mov"},   // a bare name stays bare
        {clip, "a-b_c", v / "clip_a-b_c.mov"},
    };
    // None of these inputs exist on disk: the name is built from the path alone, and the disk
    // matters just for whether the candidate is taken.
    for (const auto& c : cases) EXPECT_EQ(dedup_output_suffixed(c.input, c.suffix), c.expected) << c.suffix;

    // Numbering starts at 2 and goes up past each taken name.
    write_file(v / "clip_mycut.mov", "taken");
    EXPECT_EQ(dedup_output_suffixed(clip, "my cut!"), v / "clip_mycut_2.mov");
    fs::create_directory(v / "clip_mycut_2.mov");  // any entry counts, a folder too
    EXPECT_EQ(dedup_output_suffixed(clip, "my cut!"), v / "clip_mycut_3.mov");

    // The sibling ends in .m4a although its source is an .mp4.
    const fs::path talk = v / "talk.mp4";
    EXPECT_EQ(dedup_sibling(talk, "narration"), v / "talk_narration.m4a");
    write_file(v / "talk_narration.m4a", "x");
    EXPECT_EQ(dedup_sibling(talk, "narration"), v / "talk_narration_2.m4a");
    EXPECT_EQ(dedup_sibling(talk, "a b"), v / "talk_a b.m4a");  // the sibling's suffix is not filtered
    // The byte 0xFF cannot occur in UTF-8, so this stem is not usable as text and a fixed word
    // replaces it: "audio" for a sibling, "video" for an output.
    EXPECT_EQ(dedup_sibling(v / "\xff.mp4", "x"), v / "audio_x.m4a");
    EXPECT_EQ(dedup_output_suffixed(v / "\xff.mp4", "x"), v / "video_x.mp4");
}

TEST(ToolArg, OddNamesBecomeAbsolute) {
    const fs::path cwd = fs::current_path();
    // A leading "-" would make ffmpeg read the name as an option, and "concat:" would name a
    // protocol. An absolute path starts with "/", which rules out both.
    EXPECT_EQ(tool_arg("-i.mp4"), (cwd / "-i.mp4").string());
    EXPECT_EQ(tool_arg("concat:a.mp4"), (cwd / "concat:a.mp4").string());
    EXPECT_EQ(tool_arg("/v/clip.mp4"), "/v/clip.mp4");
}

TEST(FrameRate, ParsesRatesAndRefusesTheRest) {
    struct Case {
        std::string text;
        std::optional<double> rate;
    };
    // A fraction is divided out, so 30000/1001 is about 29.97. A zero below the line is refused
    // instead of giving infinity or NaN.
    const Case cases[] = {
        {"25", 25.0}, {"30/1", 30.0}, {" 30000/1001 ", 30000.0 / 1001}, {"0/0", std::nullopt},
        {"25/0", std::nullopt}, {"abc", std::nullopt}, {"30/x", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_frame_rate(c.text);
        // This has to be an ASSERT: the comparison below dereferences c.rate, which is empty in
        // the rows that expect a refusal.
        ASSERT_EQ(got.has_value(), c.rate.has_value()) << c.text;
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.rate) << c.text;
        }
    }
}

TEST(DimsProbeOutput, FallsBackPieceByPiece) {
    struct Case {
        std::string out;
        std::uint32_t w, h;
        double fps;
    };
    // The rate falls back by itself, but the two sizes stand or fall together: "wide,360,25" loses
    // its good 360 and 25 as well. Text after the first line is ignored.
    const Case cases[] = {
        {"320,240,25/1\n", 320, 240, 25},
        {"640,360,30000/1001\r\nmore\n", 640, 360, 30000.0 / 1001},
        {"640,360,0/0", 640, 360, 30},     // no rate: 30
        {"640,360", 640, 360, 30},
        {"640", 1920, 1080, 30},            // fewer than two sizes: the whole fallback
        {"wide,360,25", 1920, 1080, 30},
        {"", 1920, 1080, 30},
    };
    for (const auto& c : cases) {
        auto dims = parse_dims_fps(c.out);
        EXPECT_EQ(dims.width, c.w) << c.out;
        EXPECT_EQ(dims.height, c.h) << c.out;
        EXPECT_DOUBLE_EQ(dims.fps, c.fps) << c.out;
    }
}

TEST(Probes, ReadRealFilesAndFallBackWhenFfprobeIsMissing) {
    CORVANE_NEEDS("ffmpeg", "ffprobe");
    TempDir dir;
    auto clip = fixture::make_clip(dir.path() / "clip.mp4", 2);
    // The false leaves out the sound track, which the has_audio_stream checks below depend on.
    auto silent = fixture::make_clip(dir.path() / "silent.mp4", 2, false);
    write_file(dir.path() / "junk.mp4", "not a video");

    auto duration = media_duration(clip);
    ASSERT_TRUE(duration);
    EXPECT_NEAR(*duration, 2.0, 0.1);
    EXPECT_FALSE(media_duration(dir.path() / "junk.mp4"));
    EXPECT_FALSE(media_duration(dir.path() / "missing.mp4"));
    EXPECT_TRUE(has_audio_stream(clip));
    EXPECT_FALSE(has_audio_stream(silent));
    auto dims = media_dims_fps(clip);
    EXPECT_EQ(dims.width, 320u);
    EXPECT_EQ(dims.height, 240u);
    EXPECT_DOUBLE_EQ(dims.fps, 25);

    // A name that ffprobe would read as an option still reaches it as a file.
    fs::copy_file(clip, dir.path() / "-odd:name.mp4");
    // The bare name below is looked up in the working directory, so that has to be the temporary
    // folder.
    fixture::ScopedCwd cwd(dir.path());
    EXPECT_TRUE(media_duration("-odd:name.mp4"));

    auto no_probe = fixture::tools_without({"ffprobe"});
    EXPECT_FALSE(media_duration(clip, no_probe));
    // The silent clip is used on purpose: the true answer can't come from the file, so it must be
    // the default for a failed probe.
    EXPECT_TRUE(has_audio_stream(silent, no_probe)) << "a missing probe never drops the sound";
    EXPECT_EQ(media_dims_fps(clip, no_probe).width, 1920u);
}

// Ends when the process is gone or only its zombie is left (nobody may reap it here).
bool process_gone(pid_t pid) {
    std::string state;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // A missing entry under /proc means the process has ended and been reaped.
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or ")", so the search runs
    // from the end. In "123 (sh) Z 1" the bracket is at 7 and the state letter at 9.
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

TEST(Probes, AHungProbeCountsAsFailedAndIsEndedWithItsChildren) {
    TempDir dir;
    auto pid_file = dir.path() / "child.pid";
    auto script = dir.path() / "ffprobe";
    // The background sleep is the child whose pid is recorded; exec then turns the shell itself
    // into a second sleep, so the probe hangs as well. Both stay in one process group, since a
    // script's shell has no job control.
    write_file(script, "#!/bin/sh\nsleep 300 &\necho $! > '" + pid_file.string() + "'\nexec sleep 300\n");
    fs::permissions(script, fs::perms::owner_all);
    write_file(dir.path() / "clip.mp4", "not read");

    Tools hung = system_tools();
    hung.which = [script](std::string_view program) -> std::optional<std::string> {
        if (program == "ffprobe") return script.string();
        return std::nullopt;
    };
    // The limit must leave the script time to write the pid file. Each of the three probes below
    // sits it out, about 4.5 seconds together.
    hung.probe_limit = std::chrono::milliseconds(1500);

    EXPECT_FALSE(media_duration(dir.path() / "clip.mp4", hung)) << "a hung probe gives no duration";
    EXPECT_TRUE(has_audio_stream(dir.path() / "clip.mp4", hung)) << "a hung probe never drops the sound";
    EXPECT_EQ(media_dims_fps(dir.path() / "clip.mp4", hung).width, 1920u);

    // The script overwrites this file on each run, so the pid belongs to the child of the last
    // probe.
    std::ifstream in(pid_file);
    pid_t child = 0;
    ASSERT_TRUE(in >> child) << "the fake probe started its child";
    // The group is killed when the limit passes; give a busy machine time to deliver it.
    for (int i = 0; i < 200 && !process_gone(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The wait above gives up after 200 rounds of 50 ms, ten seconds, so a surviving child fails
    // the test here instead of hanging it.
    EXPECT_TRUE(process_gone(child)) << "the probe's own child is ended with it";
}

}  // namespace
}  // namespace corvane::video
