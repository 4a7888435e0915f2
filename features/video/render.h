#pragma once
// The two ffmpeg renderers of the editor: the plain cutter (kept ranges joined end to end) and
// the effect graph (the cutter's ranges plus a slow zoom, image overlays, fade and speed), each
// one ffmpeg run under the job's cancel flag. Long range lists are rendered in batches that each
// read only their own span of the source and are joined without a second encode, and a graph
// too long for one argument goes to ffmpeg as a script file.
#include "features/video/frame.h"
#include "features/video/plan.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::video {

struct RenderLimits {
    // Linux refuses any single argument of 128 KiB; graphs longer than this go through a file.
    std::size_t max_inline_graph = 64 * 1024;
    // Every range of one graph taps the whole decoded stream, so long lists are split.
    std::size_t batch_above = 100;
    std::size_t batch_size = 20;
};

// "{:.3}": times always carry exactly three decimals.
std::string seconds3(double value);

// The trim/atrim/concat graph, ending in [outv] (and [outa] with sound).
std::string cut_graph(const std::vector<KeptRange>& ranges, bool audio);

// Cuts `ranges` (in the order given, at least one) out of `input` into `output`. Sends
// "re-encoding cut ({n} segment(s))…", then runs ffmpeg; "cancelled", the ffmpeg step's errors,
// "cut finished but produced no output file".
Result<void> cut_ranges(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                        const std::vector<KeptRange>& ranges, const std::filesystem::path& output,
                        const CancelFlag& cancel, std::uint64_t job_id, const SinkPtr& sink,
                        const Tools& tools = system_tools(), const RenderLimits& limits = {});

// ffmpeg's time expression of v(t) through the points (t, v), held before the first and after
// the last.
std::string axis_expr(const std::vector<std::pair<double, double>>& points);
// The overlay position expression of a placement name ("bc" for unknown names).
std::string position_expr(std::string_view pos);
// The shortest decimal that reads back as the same double, without ".0" for whole numbers.
std::string shortest_float(double value);

struct EffectSettings {
    std::vector<OverlaySpec> overlays;
    double speed = 1;
    bool speed_on = false;
    std::optional<std::string> kenburns;  // "out" zooms out, any other text in
    bool fade = false;
};

struct EffectGraph {
    std::string graph;
    std::string video_label;
    std::string audio_label;  // empty without sound
};
// The whole effect graph; `dims` matters only with a zoom.
EffectGraph effect_graph(const std::vector<KeptRange>& ranges, const EffectSettings& settings, bool audio,
                         const VideoDims& dims);

// Sends "rendering {n} edit(s) + {m} overlay(s)…", then runs the graph; "cancelled", the ffmpeg
// step's errors, "compose finished but produced no output file".
Result<void> cut_and_overlay(const std::filesystem::path& ffmpeg, const std::filesystem::path& source,
                             const std::vector<KeptRange>& ranges, const EffectSettings& settings,
                             const std::filesystem::path& output, const CancelFlag& cancel, std::uint64_t job_id,
                             const SinkPtr& sink, const Tools& tools = system_tools(),
                             const RenderLimits& limits = {});

// Runs ffmpeg with `before`, the graph (inline, or as "-filter_complex_script" and a file in a
// private folder when it is longer than the limit), then `after`.
Result<void> run_graph_step(const std::filesystem::path& ffmpeg, const std::vector<std::string>& before,
                            const std::string& graph, const std::vector<std::string>& after,
                            const CancelFlag& cancel, const RenderLimits& limits);

}  // namespace corvane::video
