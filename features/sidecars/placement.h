#pragma once
// Module-private helpers for putting sidecar files in place.
#include "core/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::sidecars::detail {

// A regular file, or a symbolic link to one.
bool is_file(const std::filesystem::path& path);

// Unicode Normalization Form C of a valid UTF-8 text; none when the text is not valid UTF-8.
std::optional<std::string> to_nfc(std::string_view utf8);

// True when `dir` (which need not exist yet) resolves inside the existing folder `base`,
// following every symbolic link among its existing parts.
bool resolves_inside(const std::filesystem::path& dir, const std::filesystem::path& base);

// Creates `dir` with its missing parents, refusing when a symbolic link among them leads out of
// `base`: a ".corvane" link planted in a downloaded folder must not let our writes, renames and
// deletes reach files elsewhere. The error is the reason alone, without a prefix.
Result<void> make_folder_inside(const std::filesystem::path& dir, const std::filesystem::path& base);

// What went wrong in write_file_atomic, taken apart from its "{step} {path}: {reason}" text:
// whether the final rename failed (the other steps all concern the temporary file), and why.
struct AtomicWriteFailure {
    bool at_rename = false;
    std::string reason;
};
AtomicWriteFailure split_atomic_write_error(const std::string& error, const std::filesystem::path& path);

// Renames `from` to `to`; when that fails (another volume), copies it without following a link
// at `to` and then removes `from` (a failed remove is ignored). True when the file reached `to`.
bool move_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace corvane::sidecars::detail
