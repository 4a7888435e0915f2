/*
 * Tests how kept ranges and effects become an ffmpeg filter graph, and what comes out when that
 * graph is run. The first tests compare graph text exactly and start no process. The RealCut tests
 * make small clips, render them and inspect the result for duration, sound, frames and pixels.
 * Along the way they check the progress lines sent to a sink, the cancel flag, and two ways of
 * handling large jobs: passing the graph in a script file, and cutting in batches that are joined
 * afterwards.
 */
#include "features/video/render.h"

#include "tests/features/video/video_fixture.h"
#include "tests/support/requires.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>

namespace corvane::video {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using fixture::fresh_flag;
using fixture::RecordingSink;

TEST(CutGraph, WritesEveryRangeWithThreeDecimals) {
    // With sound, each range gets a video and an audio branch. Resetting the timestamps makes each
    // piece start at zero, and concat takes the labels in pairs, [v0][a0] and then [v1][a1], in
    // the order of the ranges.
    EXPECT_EQ(cut_graph({{1, 2.5}, {4, 6}}, true),
              "[0:v]trim=start=1.000:end=2.500,setpts=PTS-STARTPTS[v0];[0:a]atrim=start=1.000:end=2.500,asetpts=PTS-"
              "STARTPTS[a0];[0:v]trim=start=4.000:end=6.000,setpts=PTS-STARTPTS[v1];[0:a]atrim=start=4.000:end=6.000,"
              "asetpts=PTS-STARTPTS[a1];[v0][a0][v1][a1]concat=n=2:v=1:a=1[outv][outa]");
    // Without sound the audio branches and [outa] disappear and concat says a=0. The times are
    // rounded, 3.12345 to 3.123, and the later range stays first because the list order is the
    // output order.
    EXPECT_EQ(cut_graph({{2, 0.12345 + 3}, {0.12345, 1}}, false),
              "[0:v]trim=start=2.000:end=3.123,setpts=PTS-STARTPTS[v0];[0:v]trim=start=0.123:end=1.000,setpts=PTS-"
              "STARTPTS[v1];[v0][v1]concat=n=2:v=1:a=0[outv]");
}

TEST(AxisExpr, BuildsFromTheLastPairBack) {
    struct Case {
        std::vector<std::pair<double, double>> points;
        std::string expr;
    };
    // A single point is a constant. Between two points the value is interpolated: in the second
    // case t=1 gives 100+200*0.5=200, and from t=2 on it is 300. Points 0.0000001 s apart leave no
    // span to divide by, so the expression steps to the later value. The commas are escaped
    // because a bare comma separates filters in a graph.
    const Case cases[] = {
        {{{1, 42}}, "42.0"},
        {{{0, 100}, {2, 300}}, "if(lt(t\\,2.000)\\,(100.0+(200.0)*min(max((t-0.000)/2.000\\,0)\\,1))\\,300.0)"},
        {{{1, 50}, {1.0000001, 80}}, "if(lt(t\\,1.000)\\,80.0\\,80.0)"},
        {{{0, 0}, {1, 10}, {3, 10}},
         "if(lt(t\\,1.000)\\,(0.0+(10.0)*min(max((t-0.000)/1.000\\,0)\\,1))\\,if(lt(t\\,3.000)\\,(10.0+(0.0)*min(max((t-"
         "1.000)/2.000\\,0)\\,1))\\,10.0))"},
    };
    for (const auto& c : cases) EXPECT_EQ(axis_expr(c.points), c.expr);
}

TEST(PositionExpr, NineNamesAndBottomCentreForTheRest) {
    struct Case {
        std::string pos, expr;
    };
    // In ffmpeg's overlay filter W and H are the video's size, w and h the image's. The margin is
    // 6% of the height on both axes: a 64x32 image at "br" on a 1280x720 video lands at
    // x=1280-64-43.2=1172.8, y=720-32-43.2=644.8. Unknown names fall back to the bottom centre
    // without an error, "custom" included, since this function gets no coordinates.
    const Case cases[] = {
        {"tl", "(H*0.06):(H*0.06)"},           {"tc", "(W-w)/2:(H*0.06)"},
        {"tr", "W-w-(H*0.06):(H*0.06)"},       {"ml", "(H*0.06):(H-h)/2"},
        {"center", "(W-w)/2:(H-h)/2"},         {"mr", "W-w-(H*0.06):(H-h)/2"},
        {"bl", "(H*0.06):H-h-(H*0.06)"},       {"br", "W-w-(H*0.06):H-h-(H*0.06)"},
        {"bc", "(W-w)/2:H-h-(H*0.06)"},        {"xx", "(W-w)/2:H-h-(H*0.06)"},
        {"", "(W-w)/2:H-h-(H*0.06)"},          {"mc", "(W-w)/2:H-h-(H*0.06)"},
        {"custom", "(W-w)/2:H-h-(H*0.06)"},
    };
    for (const auto& c : cases) EXPECT_EQ(position_expr(c.pos), c.expr) << c.pos;
}

TEST(EffectGraph, ChainsEffectsInTheirOrder) {
    const std::vector<KeptRange> one{{0, 2.5}};
    // With no effects the joined picture is already the result. The returned labels name the
    // streams the graph ends in, so a caller need not know which effects ran.
    auto plain = effect_graph(one, {}, true, {});
    EXPECT_EQ(plain.graph,
              "[0:v]trim=start=0.000:end=2.500,setpts=PTS-STARTPTS[v0];[0:a]atrim=start=0.000:end=2.500,asetpts=PTS-"
              "STARTPTS[a0];[v0][a0]concat=n=1:v=1:a=1[vbase][outa]");
    EXPECT_EQ(plain.video_label, "vbase");
    EXPECT_EQ(plain.audio_label, "outa");

    EffectSettings fade;
    fade.fade = true;
    // Fade times count on the joined output: 2.5 s + 2 s is 4.5 s, so a fade-out of 0.5 s starts
    // at 4.0.
    auto faded = effect_graph({{0, 2.5}, {4, 6}}, fade, true, {});
    EXPECT_TRUE(faded.graph.ends_with("[vbase]fade=t=in:st=0:d=0.500,fade=t=out:st=4.000:d=0.500[vfade]")) << faded.graph;
    // A 0.6 s result is too short for two fades of 0.5 s, so each shrinks to half the length, 0.3
    // s, and the second starts as the first ends.
    auto short_fade = effect_graph({{0, 0.6}}, fade, false, {});
    EXPECT_TRUE(short_fade.graph.ends_with("fade=t=in:st=0:d=0.300,fade=t=out:st=0.300:d=0.300[vfade]"))
        << short_fade.graph;

    struct SpeedCase {
        double factor;
        bool audio;
        std::string tail;
        std::string video, sound;
    };
    // Factors are held between 0.5 and 2, so 3 becomes 2 and 0.25 becomes 0.5. Picture and sound
    // must take the same clamped factor or they drift apart. A factor as close to 1 as 1.0005 adds
    // no filter, and without audio the sound label is empty.
    const SpeedCase speeds[] = {
        {3, true, "[vbase]setpts=PTS/2.0000[vspd];[outa]atempo=2.0000[aspd]", "vspd", "aspd"},
        {0.25, true, "[vbase]setpts=PTS/0.5000[vspd];[outa]atempo=0.5000[aspd]", "vspd", "aspd"},
        {2, false, "[vbase]setpts=PTS/2.0000[vspd]", "vspd", ""},
        {1.0005, true, "concat=n=1:v=1:a=1[vbase][outa]", "vbase", "outa"},
    };
    for (const auto& c : speeds) {
        EffectSettings speed;
        speed.speed = c.factor;
        speed.speed_on = true;
        auto graph = effect_graph(one, speed, c.audio, {});
        EXPECT_TRUE(graph.graph.ends_with(c.tail)) << graph.graph;
        EXPECT_EQ(graph.video_label, c.video);
        EXPECT_EQ(graph.audio_label, c.sound);
    }
}

TEST(EffectGraph, ZoomAndOverlays) {
    const std::vector<KeptRange> ranges{{0, 2.5}, {4, 6}};
    EffectSettings zoom;
    zoom.kenburns = "in";
    // The step spreads a zoom of 0.3 over the whole output: 4.5 s at 30 fps is 135 frames, and
    // 0.3/135 is 0.002222 a frame. With d=1 zoompan gives one frame for each input frame, so the
    // clip keeps its length.
    auto in = effect_graph(ranges, zoom, false, VideoDims{1280, 720, 30});
    EXPECT_TRUE(in.graph.ends_with(
        "[vbase]scale=iw*4:ih*4:flags=bilinear,zoompan=z='min(1+on*0.002222\\,1.3000)':d=1:x='iw/2-(iw/zoom/2)':y='ih/"
        "2-(ih/zoom/2)':s=1280x720:fps=30[vkb]"))
        << in.graph;
    zoom.kenburns = "out";
    // Zooming out starts at 1.3 and falls by the same step to 1. Default dimensions give 1920x1080
    // at 30 fps.
    auto out = effect_graph(ranges, zoom, false, VideoDims{});
    EXPECT_NE(out.graph.find("z='max(1.3000-on*0.002222\\,1)'"), std::string::npos) << out.graph;
    EXPECT_NE(out.graph.find("s=1920x1080:fps=30["), std::string::npos) << out.graph;
    // The frame rate keeps its full precision, unlike the times. Rounding 30000/1001 would make
    // the output rate differ from the clip's.
    auto ntsc = effect_graph(ranges, zoom, false, VideoDims{640, 480, 30000.0 / 1001});
    EXPECT_NE(ntsc.graph.find(":fps=29.97002997002997[vkb]"), std::string::npos) << ntsc.graph;

    EffectSettings single;
    // Input 0 is the video, so the first image is input 1. The enable expression limits the image
    // to its own start and end time.
    single.overlays.push_back(OverlaySpec{"a.png", std::nullopt, "bc", std::nullopt, 1, 2});
    auto one = effect_graph(ranges, single, true, {});
    EXPECT_TRUE(one.graph.ends_with("[vbase][1:v]overlay=(W-w)/2:H-h-(H*0.06):enable=between(t\\,1.000\\,2.000)[vout]"))
        << one.graph;
    EXPECT_EQ(one.video_label, "vout");

    EffectSettings three;
    // Overlays are stacked in list order, each drawn on the result of the one before: [ov0],
    // [ov1], and [vout] for the last. The fade comes after them, so the images fade along with the
    // picture.
    three.overlays.push_back(OverlaySpec{"a.png", std::nullopt, "tl", std::nullopt, 0, 1});
    three.overlays.push_back(OverlaySpec{"b.png", std::pair{100.0, 50.0}, "custom", std::nullopt, 1, 2});
    // A keyframe is a time, an x and a y, and each axis gets its own expression. The y value stays
    // at 10 yet is still written as a ramp of 0.0. Custom and motion positions name the image's
    // centre, hence the -w/2 and -h/2.
    three.overlays.push_back(
        OverlaySpec{"c.png", std::nullopt, "motion", std::vector<Keyframe>{{0, 100, 10}, {2, 300, 10}}, 0, 2});
    three.fade = true;
    auto chain = effect_graph(ranges, three, true, {});
    EXPECT_NE(chain.graph.find("[vbase][1:v]overlay=(H*0.06):(H*0.06):enable=between(t\\,0.000\\,1.000)[ov0];"
                               "[ov0][2:v]overlay=(100.0)-w/2:(50.0)-h/2:enable=between(t\\,1.000\\,2.000)[ov1];"
                               "[ov1][3:v]overlay=(if(lt(t\\,2.000)\\,(100.0+(200.0)*min(max((t-0.000)/2.000\\,0)\\,1))\\,"
                               "300.0))-w/2:(if(lt(t\\,2.000)\\,(10.0+(0.0)*min(max((t-0.000)/2.000\\,0)\\,1))\\,10.0))-h/"
                               "2:enable=between(t\\,0.000\\,2.000)[vout];[vout]fade="),
              std::string::npos)
        << chain.graph;
    // A separator at the end would announce one more filter chain with nothing in it.
    EXPECT_FALSE(chain.graph.ends_with(";"));
}

// Gtest builds a new fixture object for each test, so the folder is new and the sink holds just
// the lines of that test's own renders, added up over its calls.
class RealCut : public ::testing::Test {
protected:
    void SetUp() override { CORVANE_NEEDS("ffmpeg", "ffprobe"); }
    TempDir dir_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    fs::path ffmpeg_ = "/usr/bin/ffmpeg";
};

TEST_F(RealCut, KeepsTheRangesWithAndWithoutSound) {
    auto clip = fixture::make_clip(dir_.path() / "clip.mp4", 6);
    auto silent = fixture::make_clip(dir_.path() / "silent.mp4", 6, false);
    // The ranges last 1.5 s and 2 s, which gives the 3.5 s expected below. The tolerance is there
    // because cuts fall on whole frames and audio packets.
    const std::vector<KeptRange> ranges{{1, 2.5}, {4, 6}};
    auto flag = fresh_flag();
    ASSERT_TRUE(cut_ranges(ffmpeg_, clip, ranges, dir_.path() / "out.mp4", flag, 7, sink_));
    EXPECT_NEAR(fixture::probe_duration(dir_.path() / "out.mp4"), 3.5, 0.1);
    EXPECT_TRUE(fixture::probe_has_audio(dir_.path() / "out.mp4"));
    // No argument says whether the clip has sound. The cut has to find that out itself, since a
    // graph that asks for [0:a] fails on a silent clip.
    ASSERT_TRUE(cut_ranges(ffmpeg_, silent, ranges, dir_.path() / "quiet.mp4", flag, 7, sink_));
    EXPECT_NEAR(fixture::probe_duration(dir_.path() / "quiet.mp4"), 3.5, 0.1);
    EXPECT_FALSE(fixture::probe_has_audio(dir_.path() / "quiet.mp4"));
    EXPECT_EQ(sink_->lines(), (std::vector<std::string>{"re-encoding cut (2 segment(s))…", "re-encoding cut (2 segment(s))…"}));
}

TEST_F(RealCut, CancelBeforeStartStillSendsTheLine) {
    auto clip = fixture::make_clip(dir_.path() / "clip.mp4", 2);
    auto flag = fresh_flag();
    // Set before the call, so the cut finds the job already cancelled. The progress line must
    // still arrive first.
    flag->store(true);
    auto cut = cut_ranges(ffmpeg_, clip, {{0, 1}}, dir_.path() / "out.mp4", flag, 9, sink_);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "cancelled");
    EXPECT_EQ(sink_->lines(), std::vector<std::string>{"re-encoding cut (1 segment(s))…"});
    EXPECT_FALSE(fs::exists(dir_.path() / "out.mp4")) << "ffmpeg never started";

    // Uses a new flag so that the empty range list is the sole reason to fail.
    EXPECT_EQ(cut_ranges(ffmpeg_, clip, {}, dir_.path() / "out.mp4", fresh_flag(), 9, sink_).error(),
              "no segments to keep");
    // The line counts ranges as edits: one range with no effects is "1 edit(s)".
    auto effects = cut_and_overlay(ffmpeg_, clip, {{0, 1}}, EffectSettings{}, dir_.path() / "fx.mp4", flag, 9, sink_);
    ASSERT_FALSE(effects);
    EXPECT_EQ(effects.error(), "cancelled");
    EXPECT_EQ(sink_->lines().back(), "rendering 1 edit(s) + 0 overlay(s)…");
}

TEST_F(RealCut, EmptyOutputIsAFailure) {
    // A "program" that succeeds without writing anything stands in for ffmpeg.
    auto clip = fixture::make_clip(dir_.path() / "clip.mp4", 1);
    // /bin/true ignores its arguments and exits with 0, so the exit status alone would report
    // success. The cut must also look for the output file. The composed render below keeps the
    // same rule with its own wording.
    auto cut = cut_ranges("/bin/true", clip, {{0, 1}}, dir_.path() / "out.mp4", fresh_flag(), 1, sink_);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "cut finished but produced no output file");
    auto fx = cut_and_overlay("/bin/true", clip, {{0, 1}}, EffectSettings{}, dir_.path() / "out.mp4", fresh_flag(), 1, sink_);
    ASSERT_FALSE(fx);
    EXPECT_EQ(fx.error(), "compose finished but produced no output file");
}

TEST_F(RealCut, LongGraphsGoThroughAScriptFile) {
    auto clip = fixture::make_clip(dir_.path() / "clip.mp4", 4);
    std::vector<KeptRange> ranges;
    // Eight pieces of 0.25 s with gaps between them make the 2 s checked below.
    for (int i = 0; i < 8; ++i) ranges.emplace_back(i * 0.5, i * 0.5 + 0.25);
    RenderLimits limits;
    limits.max_inline_graph = 200;  // far below this graph's length
    // A wrapper records the arguments ffmpeg got, then runs the real one.
    const fs::path log = dir_.path() / "args.txt";
    const fs::path wrapper = dir_.path() / "ffmpeg-wrapper";
    // The log gets one argument per line. The graph file is copied while the call runs because its
    // folder is removed afterwards. The final exec turns the shell into ffmpeg, so the caller sees
    // ffmpeg's own exit status.
    write_file(wrapper, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() +
                            "'; done\nfor a in \"$@\"; do case \"$a\" in */graph.txt) cp \"$a\" '" +
                            (dir_.path() / "graph-copy.txt").string() + "';; esac; done\nexec /usr/bin/ffmpeg \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    ASSERT_TRUE(cut_ranges(wrapper, clip, ranges, dir_.path() / "out.mp4", fresh_flag(), 1, sink_, system_tools(), limits));
    // The same cut with the graph inline comes out the same.
    ASSERT_TRUE(cut_ranges(ffmpeg_, clip, ranges, dir_.path() / "inline.mp4", fresh_flag(), 1, sink_));
    EXPECT_NEAR(fixture::probe_duration(dir_.path() / "out.mp4"), fixture::probe_duration(dir_.path() / "inline.mp4"),
                0.001);
    EXPECT_NEAR(fixture::probe_duration(dir_.path() / "out.mp4"), 2.0, 0.2);
    const std::string args = corvane::testing::read_file(log);
    // The newline is part of the search text: without it, "-filter_complex" would also match the
    // start of "-filter_complex_script".
    EXPECT_NE(args.find("-filter_complex_script\n"), std::string::npos) << args;
    EXPECT_EQ(args.find("-filter_complex\n"), std::string::npos) << args;
    EXPECT_EQ(corvane::testing::read_file(dir_.path() / "graph-copy.txt"), cut_graph(ranges, true));
    // The script's private folder is gone afterwards.
    auto script_line = args.substr(args.find("-filter_complex_script\n") + 23);
    script_line = script_line.substr(0, script_line.find('\n'));
    EXPECT_FALSE(fs::exists(fs::path(script_line).parent_path())) << script_line;
}

TEST_F(RealCut, BatchesMatchTheSingleGraph) {
    // Overlapping and out-of-order ranges included: the order and the repeats must survive the
    // batching.
    auto clip = fixture::make_clip(dir_.path() / "clip.mp4", 8);
    std::vector<KeptRange> ranges;
    // These 14 ranges and the two below make 16. In batches of 4 that is 4 parts, the number in
    // the joining line checked at the end.
    for (int i = 0; i < 14; ++i) ranges.emplace_back(i * 0.5, i * 0.5 + 0.3);
    ranges.emplace_back(1.0, 1.6);  // back in time, overlapping earlier ranges
    ranges.emplace_back(0.2, 0.5);
    auto flag = fresh_flag();
    RenderLimits single;
    ASSERT_TRUE(cut_ranges(ffmpeg_, clip, ranges, dir_.path() / "single.mp4", flag, 1, sink_, system_tools(), single));
    RenderLimits batched;
    // 16 ranges exceed 5, so this run is split, while the reference run above keeps the default
    // limits.
    batched.batch_above = 5;
    batched.batch_size = 4;
    ASSERT_TRUE(cut_ranges(ffmpeg_, clip, ranges, dir_.path() / "batched.mp4", flag, 1, sink_, system_tools(), batched));
    const auto a = dir_.path() / "single.mp4", b = dir_.path() / "batched.mp4";
    EXPECT_EQ(fixture::frame_count(a), fixture::frame_count(b));
    // Durations may differ by 0.19 s, an allowance that grows with the four parts. The frame count
    // gets no such allowance.
    EXPECT_NEAR(fixture::probe_duration(a), fixture::probe_duration(b), 4 * 0.04 + 0.03);
    EXPECT_TRUE(fixture::probe_has_audio(b));
    // The psnr filter writes one line of statistics per compared frame. Frame counts alone would
    // miss batches joined in the wrong order.
    auto psnr = fixture::run_ok({"ffmpeg", "-nostdin", "-v", "info", "-i", a.string(), "-i", b.string(), "-lavfi",
                                 "[0:v][1:v]psnr=stats_file=" + (dir_.path() / "psnr.log").string(), "-f", "null", "-"});
    std::string log = corvane::testing::read_file(dir_.path() / "psnr.log");
    // The lowest frame decides, because an average over the clip could hide a few wrong frames.
    double worst = 1000;
    for (auto& line : corvane::testing::lines_of(log)) {
        auto at = line.find("psnr_avg:");
        if (at == std::string::npos) continue;
        // The label "psnr_avg:" has 9 characters, and the value runs from there to the next space.
        std::string value = line.substr(at + 9, line.find(' ', at) - at - 9);
        // Identical frames are reported as "inf", which is mapped to the starting value so that
        // they never lower the minimum.
        worst = std::min(worst, value == "inf" ? 1000.0 : std::atof(value.c_str()));
    }
    EXPECT_GE(worst, 35.0) << log.substr(0, 2000);
    auto lines = sink_->lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "joining 4 part(s)…"), lines.end());
}

TEST_F(RealCut, EffectsOverManyRangesRunOnTheBatchedCut) {
    auto clip = fixture::make_clip(dir_.path() / "clip.mp4", 6);
    auto red = fixture::make_png(dir_.path() / "cap.png", "red", "64x32");
    std::vector<KeptRange> ranges;
    // Twelve ranges of 0.4 s give 4.8 s of output and, in batches of 4, three parts of 1.6 s.
    for (int i = 0; i < 12; ++i) ranges.emplace_back(i * 0.5, i * 0.5 + 0.4);
    EffectSettings settings;
    settings.fade = true;
    // On the output timeline: the overlay shows from 1 s to 2 s of the joined result.
    settings.overlays.push_back(OverlaySpec{red.string(), std::nullopt, "bc", std::nullopt, 1.0, 2.0});
    RenderLimits batched;
    batched.batch_above = 5;
    batched.batch_size = 4;
    auto flag = fresh_flag();
    // Fades and overlay times refer to the joined result, so they can be applied just once the
    // parts are together. Fading each part would darken the picture at the joins.
    ASSERT_TRUE(cut_and_overlay(ffmpeg_, clip, ranges, settings, dir_.path() / "batched.mp4", flag, 1, sink_,
                                system_tools(), batched));
    ASSERT_TRUE(cut_and_overlay(ffmpeg_, clip, ranges, settings, dir_.path() / "single.mp4", flag, 1, sink_));
    const auto a = dir_.path() / "single.mp4", b = dir_.path() / "batched.mp4";
    EXPECT_EQ(fixture::frame_count(a), fixture::frame_count(b));
    EXPECT_NEAR(fixture::probe_duration(a), fixture::probe_duration(b), 0.05);
    EXPECT_TRUE(fixture::probe_has_audio(b));
    // The limits are loose because lossy encoding shifts the colours, and the size check comes
    // first so that an incomplete pixel is not indexed.
    auto is_red = [](const std::vector<int>& rgb) { return rgb.size() == 3 && rgb[0] > 200 && rgb[1] < 60 && rgb[2] < 60; };
    // Both sample times lie clear of the fades, which cover the first and last 0.5 s. The second
    // one, 2.6 s, is 1.0 s into the second part, so it also tells output time from time counted
    // within a part.
    EXPECT_TRUE(is_red(fixture::pixel_at(b, 1.5, 160, 210)));
    EXPECT_FALSE(is_red(fixture::pixel_at(b, 2.6, 160, 210)));
    auto lines = sink_->lines();
    // The 12 edits are the ranges; the fade is not counted.
    EXPECT_EQ(lines.front(), "rendering 12 edit(s) + 1 overlay(s)…");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "joining 3 part(s)…"), lines.end());
}

}  // namespace
}  // namespace corvane::video
