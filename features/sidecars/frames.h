#pragma once
// Two small file services for the viewer: saving a still frame grabbed from a playing video, and
// keeping a copy of a local file just before a save overwrites it.
#include "core/result.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::sidecars {

// The user's downloads folder: what `xdg-user-dir DOWNLOAD` answers within a short time, unless
// that is only the home folder itself (its answer when no downloads folder is configured); else
// "<home>/Downloads". None without a home folder.
std::optional<std::filesystem::path> downloads_dir();

// Writes the frame's bytes to the first place that accepts them: the suggested path, then
// "<video folder>/.corvane/cache/captures/<name>", then "<downloads>/<name>", where <name> is the
// suggested file name or "capture.png". Answers the path written (lossy UTF-8). An existing file
// is replaced. Fails with "could not save frame to any of: {suggested}, cache dir, ~/Downloads".
Result<std::string> save_video_frame(const std::filesystem::path& video, const std::filesystem::path& suggested,
                                     std::string_view bytes);

// Copies `src` to `dest`, creating dest's folders and replacing an existing file.
// Errors: "mkdir: {reason}", "copy: {reason}".
Result<void> backup_file_copy(const std::filesystem::path& src, const std::filesystem::path& dest);

// Where a backup of `file` taken at `now` belongs:
// "<home>/.corvane-backup/<first 4 bytes of SHA-256 of the file's folder path, 8 hex digits>/
//  <file name>.<UTC time as 2026-12-17T07-47-50-123Z>.predisk". None without a home folder.
std::optional<std::filesystem::path> backup_copy_path(const std::filesystem::path& file,
                                                      std::chrono::system_clock::time_point now);

}  // namespace corvane::sidecars
