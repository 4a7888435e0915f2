#pragma once
// Whole-file writes that readers never see half done, and whole-file reads.
#include "core/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

// Writes a sibling "<name>.<pid>.<counter>.tmp" (created exclusively with `mode`, never through
// a symlink), syncs it, renames it over `path` and syncs the directory. The parent directory
// must exist. On failure the temporary file is gone and the error reads
// "{create|write|sync|rename} {path}: {reason}".
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               unsigned mode = 0644);

// Fails with "read {path}: {reason}".
Result<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace corvane
