#pragma once
// Straightening a photographed document in place with the helper program corvane-doc-crop,
// which lives beside the app's executable and runs as a process of its own (OpenCV and a
// damaged photograph stay out of the app).
#include "core/result.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::doc_crop {

inline constexpr std::chrono::seconds kHelperTimeout{60};

// The helper beside this process's executable; nothing when it is not there.
std::optional<std::filesystem::path> find_helper();

// Runs the helper on the photograph at `path` with "<path>.crop.tmp.jpg" as its output and logs
// its line. Only after it printed "cropped" does the JPEG replace the photograph; any other
// outcome (a failed step, a crash, a time-out) removes the output and leaves the photograph as
// it was. The answer is the helper's line (trimmed), or nothing when the helper is missing or
// could not be started.
std::optional<std::string> crop_document(const std::filesystem::path& path,
                                         const std::optional<std::filesystem::path>& helper = find_helper());

// crop_document {path} → the helper's line, or null.
void register_commands(commands::CommandTable& table);

}  // namespace corvane::doc_crop
