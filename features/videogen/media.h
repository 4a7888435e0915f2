#pragma once
// The local-media side of video generation: one ffmpeg run that can be stopped, the stage-light
// regrade, background removal through fal's matting model, and the frame and image previews
// the page shows without reading files itself.
#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "features/videogen/run.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace corvane::videogen {

// One light pool as the page places it: centre and radius as fractions of the frame.
struct Spot {
    double x = 0;
    double y = 0;
    std::optional<double> r;
};

struct StageMoodRequest {
    std::string source_path;
    double cut_secs = 0;
    std::optional<double> intensity;
    std::optional<bool> warm;
    std::optional<double> spot_x;
    std::optional<double> spot_y;
    std::optional<bool> auto_spot;
    std::optional<std::vector<Spot>> spots;
    std::string cwd;
};

struct RemoveBgRequest {
    std::string source_path;
    std::optional<std::string> subject;
    std::optional<std::string> background;
    std::optional<std::string> color;
    std::optional<std::string> image_path;
    std::string cwd;
};

struct FramePreview {
    std::string url;
    double duration = 0;
};

// A spot as an object {x, y, r} or as the array [x, y, r] (r may be null).
Result<Spot> read_spot(const json& value);
Result<std::vector<Spot>> read_spots(const json& value);

// A long encode ends here at the latest; a single-frame grab or probe much sooner.
inline constexpr std::chrono::seconds kFfmpegLimit{1800};
inline constexpr std::chrono::seconds kGrabLimit{30};
// Lowered by tests that check the limit without waiting half an hour.
void set_ffmpeg_limit_for_tests(std::chrono::milliseconds limit);

// Runs `program` with `args` (the outside-tool search path as PATH, no standard input), both
// output streams read to their end. Fails with "ffmpeg spawn: {}", "ffmpeg [{label}] failed:
// {the last three non-blank stderr lines joined by " | ", at most 300 characters}", "cancelled"
// once `flag` is set (the child's process group is killed), or "ffmpeg [{label}] timed out after
// {}s". Blocks: run it on the blocking pool.
Result<void> run_ffmpeg(const std::string& program, std::string_view label, const std::vector<std::string>& args,
                        const CancelFlag& flag = nullptr);
// The error tail of a failed run's standard error, as above.
std::string ffmpeg_error_tail(std::string_view stderr_text);

// The mean position of skin-coloured pixels in a 160×90 rgb24 frame, as fractions of width and
// height; none for a short frame or fewer than 40 such pixels.
std::optional<std::pair<double, double>> skin_center(std::string_view rgb24);
// One frame of `video` at `t` seconds scaled to 160×90, through `skin_center`.
std::optional<std::pair<double, double>> detect_subject_center(const std::string& ffmpeg, const std::string& video,
                                                               double t);

// The container's duration in seconds: "ffprobe: {}" or "could not read video duration".
Result<double> probe_duration(const std::string& ffprobe, const std::string& video);
// One 640-wide JPEG frame at `at_secs` (0 before the start) and the video's duration (0 when
// unknown). Blocks.
Result<FramePreview> video_frame_data_url(const std::string& source, double at_secs);
// "data:{mime};base64,{…}" of a whole image file, or "read image: {}".
Result<std::string> image_data_url(const std::string& path);

// A light pool after the clamps: what the filter graph and the debug log are built from.
struct Light {
    double x = 0;
    double y = 0;
    double r = 0;
};
std::vector<Light> normalized_lights(const std::vector<Spot>& spots);
// "[(0.6, 0.55, 0.5)]": the lights with their shortest decimal forms.
std::string lights_text(const std::vector<Light>& lights);
// The stage-light filter graph for lights, intensity (already clamped), warm and the cut time.
std::string stage_filter(const std::vector<Light>& lights, double intensity, bool warm, double cut_secs);

// What a request turns into before the encode: the clamped intensity, the warm flag, the lights
// (the request's, else one default light, placed on the subject that `detect` finds at a time
// it is given when auto_spot asks for it) and the filter graph.
struct StagePlan {
    double intensity = 0;
    bool warm = true;
    std::vector<Light> lights;
    std::string filter;
};
StagePlan stage_plan(const StageMoodRequest& req,
                     const std::function<std::optional<std::pair<double, double>>(double)>& detect);

// The regrade into "stage-{secs}.mp4" in req.cwd (or the first free "_2", "_3", … name).
// `done` is called once, from a thread of the runtime.
void stage_mood(const AppHandle& app, std::uint64_t job_id, const StageMoodRequest& req, CancelFlag flag, Done done);

// The matte's address once fal finished it; the polls stop at their next cycle once `flag` is
// set ("cancelled").
void fal_birefnet_matte(const Client& client, const std::string& key, const std::string& clip_url,
                        const std::string& model, const std::string& output_type, const AppHandle& app,
                        std::uint64_t job_id, CancelFlag flag, Done done);

// A background colour as the colour source takes it: exactly six hexadecimal digits.
bool plain_hex_colour(std::string_view colour);

// The background replaced (or left transparent) into "nobg-{secs}.mp4" / ".mov" in req.cwd, the
// clip and its matte kept in a work folder of the run's own under ".corvane".
void video_remove_bg(const AppHandle& app, std::uint64_t job_id, const RemoveBgRequest& req, CancelFlag flag,
                     Done done);

}  // namespace corvane::videogen

template <>
struct corvane::Record<corvane::videogen::Spot> {
    using R = corvane::videogen::Spot;
    static constexpr std::string_view name = "Spot";
    static constexpr auto fields = std::tuple{
        field("x", &R::x, required),
        field("y", &R::y, required),
        field("r", &R::r),
    };
};

template <>
struct corvane::Record<corvane::videogen::StageMoodRequest> {
    using R = corvane::videogen::StageMoodRequest;
    static constexpr std::string_view name = "StageMoodRequest";
    static constexpr auto fields = std::tuple{
        field("source_path", &R::source_path, required),
        field("cut_secs", &R::cut_secs, required),
        field("intensity", &R::intensity),
        field("warm", &R::warm),
        field("spot_x", &R::spot_x),
        field("spot_y", &R::spot_y),
        field("auto_spot", &R::auto_spot),
        field("spots", &R::spots, optional_member, &corvane::videogen::read_spots),
        field("cwd", &R::cwd, required),
    };
};

template <>
struct corvane::Record<corvane::videogen::RemoveBgRequest> {
    using R = corvane::videogen::RemoveBgRequest;
    static constexpr std::string_view name = "RemoveBgRequest";
    static constexpr auto fields = std::tuple{
        field("source_path", &R::source_path, required),
        field("subject", &R::subject),
        field("background", &R::background),
        field("color", &R::color),
        field("image_path", &R::image_path),
        field("cwd", &R::cwd, required),
    };
};

template <>
struct corvane::Record<corvane::videogen::FramePreview> {
    using R = corvane::videogen::FramePreview;
    static constexpr std::string_view name = "FramePreview";
    static constexpr auto fields = std::tuple{
        field("url", &R::url),
        field("duration", &R::duration),
    };
};
