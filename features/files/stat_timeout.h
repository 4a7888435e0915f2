#pragma once
// File status reads that cannot hang their caller. A folder on a stuck network volume can block
// stat(2) for minutes; the read runs on a thread of its own and the caller waits only so long.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>

namespace corvane::files {

// The status of `path` (symbolic links followed), or nothing when the read fails or does not
// finish within `limit`. A hung read leaves its thread behind; its late answer is dropped.
std::optional<struct stat> stat_with_timeout(const std::filesystem::path& path, std::chrono::nanoseconds limit);

}  // namespace corvane::files
