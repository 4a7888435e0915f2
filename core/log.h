#pragma once
// Diagnostics: bracket-tagged lines on standard error, and an opt-in debug log file.
#include "core/result.h"
#include <fmt/format.h>

#include <filesystem>
#include <string_view>
#include <utility>

namespace corvane {

// Writes "[tag] message\n" to stderr with a single write(2), so lines from concurrent threads
// never interleave.
void diag_line(std::string_view tag, std::string_view message);
// The same for a line without a tag.
void stderr_line(std::string_view message);

template <class... A>
void diag(std::string_view tag, fmt::format_string<A...> f, A&&... a) {
    diag_line(tag, fmt::format(f, std::forward<A>(a)...));
}

// Appends line + "\n" to the debug log. The file is skipped silently when it is not a regular
// file we own (a planted symlink, FIFO or someone else's file). Never throws, never reports.
void debug_log(std::string_view line);

// Appends `text` as given to the debug log, with the same safe opening, and says why it could
// not (the system's error text, or "{path} is not a regular file owned by this user").
Result<void> append_debug_log(std::string_view text);

// The same two for a log file of the caller's choosing (one in the user's temporary folder, say),
// opened as safely: appended to, created 0600, and skipped when it is not our own regular file.
void log_line_to(const std::filesystem::path& file, std::string_view line);
Result<void> append_log_file(const std::filesystem::path& file, std::string_view text);

void set_debug_log_path_for_tests(std::filesystem::path p);
std::filesystem::path debug_log_path();

}  // namespace corvane
