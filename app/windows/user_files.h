#pragma once
// The per-user files of the window module in ~/.corvane, written whole and atomically, with
// the error texts their commands answer.
#include "core/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::app::windows {

// <home>/.corvane/<name>; none without a home directory.
std::optional<std::filesystem::path> user_file(std::string_view name);

// Creates the parent folders, then writes `bytes` through a temporary sibling renamed into
// place. Errors: "no HOME", "create_dir_all failed: {}", "write {name}.tmp: {}",
// "rename .tmp -> {name}: {}".
Result<void> write_user_file(std::string_view name, const std::string& bytes);

}  // namespace corvane::app::windows
