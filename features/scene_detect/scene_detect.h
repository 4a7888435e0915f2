#pragma once
// Scene changes of a video, found by ffmpeg's scene score: the times at which the picture
// changes by more than a threshold (0 = any change, 1 = a complete cut).
#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "platform/app_handle.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::scene_detect {

struct SceneAnswer {
    std::uint64_t count = 0;
    std::string file;
    std::vector<double> scene_times_sec;
    double threshold = 0;
};

struct Options {
    // ffmpeg is stopped (its whole process group) when it runs longer than this.
    std::chrono::milliseconds timeout = std::chrono::minutes(10);
    // How "ffmpeg" and "brew" are looked up; the PATH search by default.
    std::function<std::optional<std::filesystem::path>(std::string_view)> find_program;
};

// The ffmpeg arguments after the program: the video decoded once through the scene filter, the
// selected frames' timing printed on standard error, nothing written.
std::vector<std::string> ffmpeg_arguments(const std::filesystem::path& video, double threshold);

// The "pts_time:" values of ffmpeg's standard error, in order, at most `limit` of them but always
// the first one found.
std::vector<double> scene_times(std::string_view ffmpeg_stderr, std::uint64_t limit);

// Errors: "threshold must be in [0.0, 1.0]" (checked first), "video file not found: {}", the
// missing-ffmpeg report ("DEPENDENCY_MISSING:…", after "corvane:dependency-missing" went to every
// window), "ffmpeg spawn failed: {}", and the time-out.
Result<json> video_scene_detect(const AppHandle& app, const std::filesystem::path& video, std::uint64_t limit,
                                double threshold, const Options& options = {});

}  // namespace corvane::scene_detect

namespace corvane {
template <>
struct Record<scene_detect::SceneAnswer> {
    using T = scene_detect::SceneAnswer;
    static constexpr std::string_view name = "SceneAnswer";
    static constexpr auto fields = std::tuple{
        field("count", &T::count, required), field("file", &T::file, required),
        field("scene_times_sec", &T::scene_times_sec, required), field("threshold", &T::threshold, required),
    };
};
}  // namespace corvane
