#pragma once
// MP4 renders of the video projects that live in a workspace: a HyperFrames composition (an
// index.html rendered by the project's own HyperFrames command-line tool) and a Revideo package
// (its "render" script writes the video and names it on a line of its output).
#include "features/video/frame.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::video {

struct HyperframesRenderRequest {
    std::string dir;  // the project folder
};

// Time limits and poll period of the renders.
struct ProjectRenderLimits {
    std::chrono::milliseconds hyperframes = std::chrono::seconds(900);
    std::chrono::milliseconds revideo = std::chrono::seconds(1800);  // the install and the render together
    std::chrono::milliseconds poll = std::chrono::milliseconds(150);
};

// The entry of `folder` with the latest modification time among those whose extension is "mp4"
// in any letter case (folders are not excluded); the first listed on a tie; none for a folder
// that cannot be listed or holds no such entry.
std::optional<std::filesystem::path> newest_mp4_in(const std::filesystem::path& folder);

// Runs `npx --no-install hyperframes render` in the project folder, so only the project's own
// copy of the tool ever runs (nothing is fetched from the registry), and answers the newest MP4
// in its renders/ folder. Both output streams become progress lines.
Result<std::string> run_hyperframes_render(const std::filesystem::path& dir, const CancelFlag& cancel,
                                           std::uint64_t job_id, const SinkPtr& sink,
                                           const Tools& tools = system_tools(), const ProjectRenderLimits& limits = {});

// Runs `npm {args}` in the project folder until `deadline`; every trimmed, non-empty output line
// goes out as progress and into the collected output (both streams, in the order read), which is
// the answer. "npm {args} exited {code} — {last 6 non-blank lines joined by " · "}".
Result<std::string> run_npm(const std::string& npm, const std::filesystem::path& dir,
                            const std::vector<std::string>& args, const CancelFlag& cancel, std::uint64_t job_id,
                            const SinkPtr& sink, std::chrono::steady_clock::time_point deadline,
                            std::chrono::milliseconds poll = std::chrono::milliseconds(150));

// Installs the project's dependencies when it has no node_modules folder yet, runs its "render"
// script and answers the file its last "Rendered video to " line names (relative to the project
// folder unless absolute), which must exist and not be empty.
Result<std::string> run_revideo_render(const std::filesystem::path& dir, const CancelFlag& cancel,
                                       std::uint64_t job_id, const SinkPtr& sink,
                                       const Tools& tools = system_tools(), const ProjectRenderLimits& limits = {});

}  // namespace corvane::video
