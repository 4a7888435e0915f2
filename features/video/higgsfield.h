#pragma once
// A short AI clip made by the `claude` agent through its Higgsfield tools: the agent runs once,
// non-interactively, in the workspace folder and prints the clip's URL, which curl then
// downloads into that folder.
#include "features/video/frame.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::video {

struct HiggsfieldGenRequest {
    std::string cli;                            // only "claude" is accepted
    std::string prompt;                         // the description of the clip
    std::optional<std::string> reference_path;  // a local image to animate
    std::string cwd;                            // the workspace folder
};

// The agent's task text: the fixed opening, the trimmed description, the image line only for a
// non-empty reference (as sent), the fixed steps; no line break at the end.
std::string higgsfield_prompt(const HiggsfieldGenRequest& req);

// The clip's URL in the agent's answer: of the pieces between Unicode white space, trimmed of
// quotes, parentheses, commas, angle brackets and backticks, the last that starts with "http"
// and contains ".mp4", else the last that starts with "https://".
std::optional<std::string> hf_extract_url(std::string_view answer);

// Limits of one generation. The download gets `--max-time` so a server that stops sending
// cannot hold the job for ever.
struct HiggsfieldLimits {
    std::chrono::milliseconds agent_limit = std::chrono::seconds(1200);
    std::chrono::milliseconds poll = std::chrono::milliseconds(300);
    std::chrono::seconds download_limit{1200};
};

// Runs the agent, then the download; the clip's path, or the error text. The cancel flag ends
// the agent; it is not looked at during the download.
Result<std::string> run_higgsfield_gen(const HiggsfieldGenRequest& req, const CancelFlag& cancel,
                                       std::uint64_t job_id, const SinkPtr& sink,
                                       const Tools& tools = system_tools(), const HiggsfieldLimits& limits = {});

}  // namespace corvane::video
