#pragma once
// Reading an image (a scanned page, a whiteboard, a photographed note) into Markdown beside it:
// through an agent CLI that opens the file itself, or through the chat API with the image
// attached, with the API as the fallback when the CLI fails or answers nothing.
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvane::chat {

// "<folder>/<stem>.scan.md": the image's folder ("." without one), its file stem ("scan" without
// one).
std::filesystem::path scan_sidecar_for(const std::filesystem::path& image);

struct VisionRequest {
    std::string image_path;
    std::string preset_id;
    std::string endpoint;
    std::string model;
    std::optional<std::string> api_key;
    std::optional<std::string> engine;  // "cli" (default) or "api"
    std::optional<std::string> cli;     // "claude" (default), "codex" or "gemini"
};

// Receives each "vision-read:progress" line.
using VisionProgress = std::function<void(const std::string& line)>;

// The prompt a CLI gets for the image named `file_name`.
std::string vision_cli_prompt(const std::string& file_name);

// Reads the image and writes the trimmed text to its ".scan.md" sidecar; answers that path.
// Errors: "image not found: {}", the CLI's or the API's error, "CLI 실패({}) · API 폴백도 실패: {}",
// "CLI returned an empty result", "vision engine returned an empty result", "write scan: {}".
// Keeps the machine awake ("Reading scan") while it runs.
Result<std::string> vision_read_core(const VisionRequest& request, const VisionProgress& progress);

// The next id of the image reader's own dispatch counter (kept apart from the front-end's ids).
uint64_t next_vision_dispatch_id();

}  // namespace corvane::chat
