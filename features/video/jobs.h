#pragma once
// The editor's media jobs as blocking workers: cut, compose, silence clean-up and the MoviePy
// script render. Each takes the job's cancel flag, its id and the progress sink, and answers the
// written file's path or an error text. The commands that start them are in commands.cpp.
#include "features/video/frame.h"
#include "features/video/recipe.h"
#include "features/video/render.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::video {

struct KeepRange {
    double start = 0;
    double end = 0;
};

struct VideoCutRequest {
    std::string input_path;
    std::vector<KeepRange> keep_ranges;
    std::optional<std::string> output_suffix;
};
Result<VideoCutRequest> read_video_cut_request(const json& value);

Result<std::string> run_video_cut(const VideoCutRequest& req, const CancelFlag& cancel, std::uint64_t job_id,
                                  const SinkPtr& sink, const Tools& tools = system_tools(),
                                  const RenderLimits& limits = {});

// "<stem>_edit.<ext>" beside the source, replaced only when an earlier compose wrote it: a
// foreign file of that name is kept and the first free "<stem>_edit_{n}.<ext>" is used.
std::filesystem::path compose_output(const std::filesystem::path& source);
// The render cache key: SipHash-1-3 of the modification second (8 bytes little-endian), the
// compact recipe and one byte 0xFF, as 16 lower-case hex digits.
std::string compose_cache_key(std::int64_t modified_seconds, const EditRecipe& recipe);

Result<std::string> run_compose(const std::filesystem::path& source, const EditRecipe& recipe,
                                const CancelFlag& cancel, std::uint64_t job_id, const SinkPtr& sink,
                                const Tools& tools = system_tools(), const RenderLimits& limits = {});

struct VideoAutocleanRequest {
    std::string input_path;
    std::optional<std::string> threshold;
    std::optional<std::string> margin;
};
Result<VideoAutocleanRequest> read_video_autoclean_request(const json& value);
// auto-editor's arguments after its executable.
std::vector<std::string> autoclean_arguments(const VideoAutocleanRequest& req, const std::filesystem::path& output);
Result<std::string> run_autoclean(const VideoAutocleanRequest& req, const CancelFlag& cancel, std::uint64_t job_id,
                                  const SinkPtr& sink, const Tools& tools = system_tools());

struct MoviePyRenderRequest {
    std::string input_path;
    std::string script;
};
Result<MoviePyRenderRequest> read_moviepy_render_request(const json& value);

// Runs `python script source output` in a process group of its own; both output streams become
// progress lines. "failed to launch python3: {}", "wait failed: {}", "moviepy script exited {}",
// "moviepy finished but produced no output file", "cancelled", "moviepy timed out after 1800s".
Result<void> moviepy_exec(const std::string& python, const std::filesystem::path& script,
                          const std::filesystem::path& source, const std::filesystem::path& output,
                          const CancelFlag& cancel, std::uint64_t job_id, const SinkPtr& sink);
Result<std::string> run_moviepy_render(const MoviePyRenderRequest& req, const CancelFlag& cancel,
                                       std::uint64_t job_id, const SinkPtr& sink,
                                       const Tools& tools = system_tools());

// "mlx-whisper", "faster-whisper", "openai-whisper", "whisper.cpp", or none.
std::optional<std::string> whisper_tool_name();

}  // namespace corvane::video
