/*
 * Builds ffmpeg filter graphs as text and runs them to cut a video down to its kept ranges, with
 * or without effects. cut_ranges is the plain path and cut_and_overlay the one with effects; both
 * probe for sound, report progress, check for cancellation and end by checking the output file. Up
 * to limits.batch_above ranges go into one graph; longer lists pass through cut_in_batches, which
 * cuts them into parts in a scratch folder and joins those. A graph reaches ffmpeg through
 * run_graph_step, inline or as a script file.
 */
#include "features/video/render.h"

#include "core/fs_write.h"
#include "core/paths.h"
#include "features/stt/transcribe.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace corvane::video {

namespace fs = std::filesystem;

std::string seconds3(double value) { return fmt::format("{:.3f}", value); }

std::string shortest_float(double value) { return transcribe::shortest_decimal(value); }

namespace {

// Appends one trim chain per range, then the list of their labels, and stops there: the caller
// must append the concat filter directly, since the labels are its inputs. A single range from 1
// to 2.5 without sound gives "[0:v]trim=start=1.000:end=2.500,setpts=PTS-STARTPTS[v0];[v0]".
void append_range_chains(std::string& graph, const std::vector<KeptRange>& ranges, bool audio) {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto s = seconds3(ranges[i].first), e = seconds3(ranges[i].second);
        // trim keeps the source's timestamps, so each piece is reset to start at zero, as concat
        // expects of its segments.
        graph += fmt::format("[0:v]trim=start={}:end={},setpts=PTS-STARTPTS[v{}];", s, e, i);
        if (audio) graph += fmt::format("[0:a]atrim=start={}:end={},asetpts=PTS-STARTPTS[a{}];", s, e, i);
    }
    // concat takes its inputs segment by segment, picture before sound, so the labels must run
    // [v0][a0][v1][a1] and not all pictures first.
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        graph += fmt::format("[v{}]", i);
        if (audio) graph += fmt::format("[a{}]", i);
    }
}

// Run after ffmpeg has reported success, so a missing or empty file still becomes an error with
// the caller's message.
Result<void> require_output(const fs::path& output, std::string_view message) {
    if (!non_empty_file(output)) return fail("{}", message);
    return ok();
}

// Length of the joined cut in seconds, before any speed change. Overlapping ranges count twice,
// which matches the graph, where they are also played twice.
double total_length(const std::vector<KeptRange>& ranges) {
    double total = 0;
    for (auto [a, b] : ranges) total += b - a;
    return total;
}

}  // namespace

// The plain graph has no filter after concat, so it ends without a semicolon and its outputs carry
// the final labels that cut_step maps.
std::string cut_graph(const std::vector<KeptRange>& ranges, bool audio) {
    std::string graph;
    append_range_chains(graph, ranges, audio);
    graph += audio ? fmt::format("concat=n={}:v=1:a=1[outv][outa]", ranges.size())
                   : fmt::format("concat=n={}:v=1:a=0[outv]", ranges.size());
    return graph;
}

Result<void> run_graph_step(const fs::path& ffmpeg, const std::vector<std::string>& before, const std::string& graph,
                            const std::vector<std::string>& after, const CancelFlag& cancel,
                            const RenderLimits& limits) {
    std::vector<std::string> args = before;
    // Declared outside the branch so that the script's folder is held until ffmpeg has finished
    // reading from it.
    std::optional<RemovedFolder> scratch;
    // A graph of exactly the limit stays inline; with the default, 65,536 bytes do and 65,537 go
    // to a file.
    if (graph.size() > limits.max_inline_graph) {
        // One argument of 128 KiB or more keeps ffmpeg from starting at all (E2BIG).
        auto folder = make_private_scratch_dir();
        if (!folder) return fail("graph script: {}", folder.error());
        scratch.emplace(*folder);
        const fs::path script = scratch->path() / "graph.txt";
        auto written = write_file_atomic(script, graph, 0600);
        if (!written) return fail("graph script: {}", written.error());
        args.insert(args.end(), {"-filter_complex_script", path_text(script)});
    } else {
        args.insert(args.end(), {"-filter_complex", graph});
    }
    args.insert(args.end(), after.begin(), after.end());
    // The deadline is counted from here, so each ffmpeg run gets the full kJobLimit and a job of
    // several batches may take longer than that in total.
    return transcribe::run_ffmpeg_step(ffmpeg, args, cancel, std::chrono::steady_clock::now() + kJobLimit);
}

namespace {

// One ffmpeg run of the plain cut graph over `ranges`. `audio_part`, when given, receives the
// joined sound as PCM instead of the output, and `window` makes ffmpeg read only that span of the
// input (seek point and length; the times in `ranges` are then relative to the seek point).
Result<void> cut_step(const fs::path& ffmpeg, const fs::path& input, const std::vector<KeptRange>& ranges, bool audio,
                      const fs::path& output, const CancelFlag& cancel, const RenderLimits& limits,
                      std::optional<std::pair<std::string, std::string>> window = std::nullopt,
                      std::optional<fs::path> audio_part = std::nullopt) {
    std::vector<std::string> before{"-y"};
    // Placed before -i, these options apply to reading the input; after it, ffmpeg would take them
    // as output options. Seeking this way also restarts the timestamps at the seek point, hence
    // the relative ranges.
    if (window) before.insert(before.end(), {"-ss", window->first, "-t", window->second});
    before.insert(before.end(), {"-i", tool_arg(input)});
    std::vector<std::string> after{"-map", "[outv]"};
    if (audio && !audio_part) after.insert(after.end(), {"-map", "[outa]"});
    after.push_back(tool_arg(output));
    // ffmpeg applies -map and codec options to the next output file named. The order therefore
    // gives two outputs: the first has only the picture, the second only the sound as 16-bit PCM.
    if (audio && audio_part) after.insert(after.end(), {"-map", "[outa]", "-c:a", "pcm_s16le", tool_arg(*audio_part)});
    return run_graph_step(ffmpeg, before, cut_graph(ranges, audio), after, cancel, limits);
}

// Renders the ranges batch by batch (each batch seeks to its own span of the source) and joins
// the parts without encoding the picture again: the same frames and sound in the same order as
// one graph, for a fraction of the decoding. The picture parts are joined by the concat demuxer
// as they are; the sound of each part is kept as PCM and encoded once when joined, because
// compressed sound parts each end on a whole codec frame and would drift against the picture
// at every join.
Result<void> cut_in_batches(const fs::path& ffmpeg, const fs::path& input, const std::vector<KeptRange>& ranges,
                            bool audio, const fs::path& output, const CancelFlag& cancel, std::uint64_t job_id,
                            const SinkPtr& sink, const RenderLimits& limits) {
    auto folder = make_private_scratch_dir();
    if (!folder) return fail("cut parts: {}", folder.error());
    // Held to the end of the function, because the join at the bottom still reads the parts and
    // lists in this folder.
    RemovedFolder scratch(*folder);
    const std::string ext = output_extension(output);
    // A batch size of zero would divide by zero on the next line, so it counts as one.
    const std::size_t size = std::max<std::size_t>(limits.batch_size, 1);
    // Rounds up so the last, shorter batch is kept: 45 ranges at 20 per batch give (45 + 19) / 20
    // = 3 batches of 20, 20 and 5.
    const std::size_t batches = (ranges.size() + size - 1) / size;
    std::string video_list = "ffconcat version 1.0\n", audio_list = video_list;
    for (std::size_t b = 0; b < batches; ++b) {
        // Checked before each part, so a cancelled job doesn't start another encode.
        if (transcribe::cancelled(cancel)) return fail(transcribe::kCancelled);
        std::vector<KeptRange> batch(ranges.begin() + static_cast<std::ptrdiff_t>(b * size),
                                     ranges.begin() + static_cast<std::ptrdiff_t>(std::min(ranges.size(), (b + 1) * size)));
        // Ranges come in the caller's order, which need not be by time, so the span to read is
        // found from all of them and not from the first start and last end.
        double lo = batch.front().first, hi = batch.front().second;
        for (auto [s, e] : batch) lo = std::min(lo, s), hi = std::max(hi, e);
        // The seek point is written with three decimals; the relative times are taken from that
        // written value, so every trim lands where the single graph's would.
        lo = std::max(0.0, std::floor(lo * 1000) / 1000);
        // Flooring keeps the relative starts from going negative. For ranges 12.3456 to 14 and 20
        // to 21.5, lo becomes 12.345 and the first start 0.0006, written as 0.001; together they
        // give 12.346, the value the single graph would write. The read window is 21.5 - 12.345 +
        // 1 = 10.155 seconds.
        for (auto& [s, e] : batch) s -= lo, e -= lo;
        // A second of slack past the span: the trims, not the read window, decide the end.
        const std::string seek = seconds3(lo), span = seconds3(hi - lo + 1.0);
        const std::string video_name = fmt::format("part{}.{}", b, ext), audio_name = fmt::format("part{}.wav", b);
        progress(sink, job_id, fmt::format("cut part {}/{}…", b + 1, batches));
        TRY(cut_step(ffmpeg, input, batch, audio, scratch.path() / video_name, cancel, limits, std::pair{seek, span},
                     scratch.path() / audio_name));
        // The concat demuxer resolves a bare name against the folder of the list file, so lists
        // and parts must stay in the same folder.
        video_list += fmt::format("file '{}'\n", video_name);
        // Filled for a silent source too, but then cut_step ignores the wav name and this list is
        // neither written nor read.
        audio_list += fmt::format("file '{}'\n", audio_name);
    }
    const fs::path video_file = scratch.path() / "video-parts.txt", audio_file = scratch.path() / "audio-parts.txt";
    auto written = write_file_atomic(video_file, video_list, 0600);
    if (written && audio) written = write_file_atomic(audio_file, audio_list, 0600);
    if (!written) return fail("cut parts: {}", written.error());
    progress(sink, job_id, fmt::format("joining {} part(s)…", batches));
    std::vector<std::string> args{"-y", "-f", "concat", "-i", path_text(video_file)};
    // Picture comes from the first list and sound from the second. Without sound there is one
    // input, and ffmpeg's default stream choice is enough.
    if (audio) args.insert(args.end(), {"-f", "concat", "-i", path_text(audio_file), "-map", "0:v", "-map", "1:a"});
    // Copying works because every part was encoded by the same cut_step with the same options.
    // Only the video codec is set to copy; the PCM sound gets the output format's default encoder.
    args.insert(args.end(), {"-c:v", "copy", tool_arg(output)});
    return transcribe::run_ffmpeg_step(ffmpeg, args, cancel, std::chrono::steady_clock::now() + kJobLimit);
}

}  // namespace

Result<void> cut_ranges(const fs::path& ffmpeg, const fs::path& input, const std::vector<KeptRange>& ranges,
                        const fs::path& output, const CancelFlag& cancel, std::uint64_t job_id, const SinkPtr& sink,
                        const Tools& tools, const RenderLimits& limits) {
    // Checked first, since concat cannot join zero segments.
    if (ranges.empty()) return fail("no segments to keep");
    // Decides whether the graph names [0:a] at all; ffmpeg refuses a graph that refers to a stream
    // the input lacks.
    const bool audio = has_audio_stream(input, tools);
    progress(sink, job_id, fmt::format("re-encoding cut ({} segment(s))…", ranges.size()));
    if (transcribe::cancelled(cancel)) return fail(transcribe::kCancelled);
    // With the defaults, 100 ranges still make one graph, while 101 are cut in six batches.
    if (ranges.size() > limits.batch_above)
        TRY(cut_in_batches(ffmpeg, input, ranges, audio, output, cancel, job_id, sink, limits));
    else
        TRY(cut_step(ffmpeg, input, ranges, audio, output, cancel, limits));
    return require_output(output, "cut finished but produced no output file");
}

// Builds nested if() calls from the last point backwards, so the outermost test belongs to the
// earliest segment; points must therefore be in ascending time. Points (1, 100) and (3, 200) give
// "if(lt(t\,3.000)\,(100.0+(100.0)*min(max((t-1.000)/2.000\,0)\,1))\,200.0)", which is 100 up to
// t=1, 150 at t=2 and 200 from t=3. Commas are escaped because a bare one would end the filter in
// ffmpeg's graph syntax.
std::string axis_expr(const std::vector<std::pair<double, double>>& points) {
    if (points.empty()) return "0.0";
    if (points.size() == 1) return fmt::format("{:.1f}", points.front().second);
    std::string acc = fmt::format("{:.1f}", points.back().second);
    // At least two points are left here, and stopping at 1 keeps k - 1 valid and the unsigned
    // counter from wrapping.
    for (std::size_t k = points.size() - 1; k >= 1; --k) {
        const auto& a = points[k - 1];
        const auto& b = points[k];
        std::string segment = std::abs(b.first - a.first) < 0.000001
                                  ? fmt::format("{:.1f}", b.second)
                                  : fmt::format("({:.1f}+({:.1f})*min(max((t-{:.3f})/{:.3f}\\,0)\\,1))", a.second,
                                                b.second - a.second, a.first, b.first - a.first);
        acc = fmt::format("if(lt(t\\,{:.3f})\\,{}\\,{})", b.first, segment, acc);
    }
    return acc;
}

std::string position_expr(std::string_view pos) {
    if (pos == "tl") return "(H*0.06):(H*0.06)";
    if (pos == "tc") return "(W-w)/2:(H*0.06)";
    if (pos == "tr") return "W-w-(H*0.06):(H*0.06)";
    if (pos == "ml") return "(H*0.06):(H-h)/2";
    if (pos == "center") return "(W-w)/2:(H-h)/2";
    if (pos == "mr") return "W-w-(H*0.06):(H-h)/2";
    if (pos == "bl") return "(H*0.06):H-h-(H*0.06)";
    if (pos == "br") return "W-w-(H*0.06):H-h-(H*0.06)";
    return "(W-w)/2:H-h-(H*0.06)";
}

// Chains the stages in a fixed order: cut, zoom, overlays, fade, speed. Speed comes last so that
// overlay and fade times can be given on the cut's own timeline; moving it earlier would shift
// them.
EffectGraph effect_graph(const std::vector<KeptRange>& ranges, const EffectSettings& settings, bool audio,
                         const VideoDims& dims) {
    EffectGraph out;
    std::string& graph = out.graph;
    append_range_chains(graph, ranges, audio);
    graph += audio ? fmt::format("concat=n={}:v=1:a=1[vbase][outa];", ranges.size())
                   : fmt::format("concat=n={}:v=1:a=0[vbase];", ranges.size());
    // Holds the label of the latest picture stage. Each stage reads from it and then sets it to
    // its own label, so a stage that is switched off leaves the chain intact.
    std::string video = "vbase";
    const double total = total_length(ranges);

    if (settings.kenburns) {
        // Spreads a zoom of 0.3 over all frames: 10 seconds at 30 fps are 300 frames, so 0.001 per
        // frame. The lower bound of 1 avoids dividing by zero when the length or frame rate is
        // zero.
        const double rate = 0.30000000000000004 / std::max(dims.fps * total, 1.0);
        const std::string z = *settings.kenburns == "out" ? fmt::format("max({:.4f}-on*{:.6f}\\,1)", 1.3, rate)
                                                          : fmt::format("min(1+on*{:.6f}\\,{:.4f})", rate, 1.3);
        // zoompan moves its window in whole pixels, so the picture is enlarged fourfold first to
        // make the steps finer. d=1 yields one frame per input frame, and s and fps restore the
        // source's size and rate in place of the filter's defaults.
        graph += fmt::format(
            "[{}]scale=iw*4:ih*4:flags=bilinear,zoompan=z='{}':d=1:x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)':s={}x{}:fps={}"
            "[vkb];",
            video, z, dims.width, dims.height, shortest_float(dims.fps));
        video = "vkb";
    }

    for (std::size_t j = 0; j < settings.overlays.size(); ++j) {
        const auto& overlay = settings.overlays[j];
        const std::string label = j + 1 == settings.overlays.size() ? "vout" : fmt::format("ov{}", j);
        std::string position;
        // Keyframes win over a fixed point, and that over a named place. The first two give the
        // image's centre, hence the half width and height taken off.
        if (overlay.keyframes) {
            std::vector<std::pair<double, double>> xs, ys;
            for (const auto& k : *overlay.keyframes) xs.emplace_back(k.t, k.x), ys.emplace_back(k.t, k.y);
            position = fmt::format("({})-w/2:({})-h/2", axis_expr(xs), axis_expr(ys));
        } else if (overlay.xy) {
            position = fmt::format("({:.1f})-w/2:({:.1f})-h/2", overlay.xy->first, overlay.xy->second);
        } else {
            position = position_expr(overlay.pos);
        }
        // Input 0 is the video, so overlay j is input j + 1. This relies on cut_and_overlay
        // passing the images in the same order.
        graph += fmt::format("[{}][{}:v]overlay={}:enable=between(t\\,{:.3f}\\,{:.3f})[{}];", video, j + 1, position,
                             overlay.start, overlay.end, label);
        video = label;
    }

    if (settings.fade) {
        // Each fade lasts half a second, or half the length of a cut shorter than one second. A 10
        // second cut fades out from 9.5; a 0.6 second cut fades in for 0.3 and out from 0.3.
        const double d = std::min(total * 0.5, 0.5);
        const double st = std::max(total - d, 0.0);
        graph += fmt::format("[{0}]fade=t=in:st=0:d={1:.3f},fade=t=out:st={2:.3f}:d={1:.3f}[vfade];", video, d, st);
        video = "vfade";
    }

    std::string sound = audio ? "outa" : "";
    if (settings.speed_on && std::abs(settings.speed - 1) > 0.001) {
        // Picture and sound use the same clamped factor and so stay in step; a requested speed of
        // 4 plays at 2.
        const double s = std::clamp(settings.speed, 0.5, 2.0);
        graph += fmt::format("[{}]setpts=PTS/{:.4f}[vspd];", video, s);
        video = "vspd";
        if (audio) {
            graph += fmt::format("[outa]atempo={:.4f}[aspd];", s);
            sound = "aspd";
        }
    }
    while (!graph.empty() && graph.back() == ';') graph.pop_back();
    // The caller must map these labels, as they depend on the stages that ran: with no effects
    // they are "vbase" and, with sound, "outa".
    out.video_label = video;
    out.audio_label = sound;
    return out;
}

Result<void> cut_and_overlay(const fs::path& ffmpeg, const fs::path& source, const std::vector<KeptRange>& ranges,
                             const EffectSettings& settings, const fs::path& output, const CancelFlag& cancel,
                             std::uint64_t job_id, const SinkPtr& sink, const Tools& tools,
                             const RenderLimits& limits) {
    const bool audio = has_audio_stream(source, tools);
    // The size and frame rate are read only by the zoom stage, so the probe is skipped without
    // one.
    const VideoDims dims = settings.kenburns ? media_dims_fps(source, tools) : VideoDims{};
    progress(sink, job_id,
             fmt::format("rendering {} edit(s) + {} overlay(s)…", ranges.size(), settings.overlays.size()));
    if (transcribe::cancelled(cancel)) return fail(transcribe::kCancelled);

    // A long range list is cut in batches first; the effects then run over that one joined
    // range, whose timeline is the output's, so the overlay times still hold.
    std::optional<RemovedFolder> scratch;
    fs::path input = source;
    std::vector<KeptRange> graph_ranges = ranges;
    if (ranges.size() > limits.batch_above) {
        auto folder = make_private_scratch_dir();
        if (!folder) return fail("cut parts: {}", folder.error());
        scratch.emplace(*folder);
        input = scratch->path() / ("joined." + output_extension(output));
        TRY(cut_in_batches(ffmpeg, source, ranges, audio, input, cancel, job_id, sink, limits));
        // Ranges 2 to 5 and 8 to 9 become the single range 0 to 4 of the joined file. The effect
        // run then encodes that file's picture a second time.
        graph_ranges = {{0.0, total_length(ranges)}};
    }

    const EffectGraph graph = effect_graph(graph_ranges, settings, audio, dims);
    std::vector<std::string> before{"-y", "-i", tool_arg(input)};
    // Must keep the order of settings.overlays, because effect_graph refers to the images by input
    // number.
    for (const auto& overlay : settings.overlays) before.insert(before.end(), {"-i", tool_arg(overlay.png)});
    std::vector<std::string> after{"-map", fmt::format("[{}]", graph.video_label)};
    if (audio) after.insert(after.end(), {"-map", fmt::format("[{}]", graph.audio_label), "-c:a", "aac"});
    after.push_back(tool_arg(output));
    TRY(run_graph_step(ffmpeg, before, graph.graph, after, cancel, limits));
    return require_output(output, "compose finished but produced no output file");
}

}  // namespace corvane::video
