#pragma once
// Where a recording's minutes, summary and digest live: beside it, under its stem ("recording"
// when the path has no stem or the stem is not UTF-8). The summary and digest of a recording and
// of its minutes are the same file, so a trailing ".minutes" of the stem is dropped for them.
#include <filesystem>
#include <mutex>
#include <string_view>

namespace corvane::meeting_minutes {

std::filesystem::path minutes_sidecar_for(const std::filesystem::path& recording);   // "{stem}.minutes.md"
std::filesystem::path summary_sidecar_for(const std::filesystem::path& recording_or_minutes);  // "{stem}.summary.md"
// The folder of `path` joined with its stem (".minutes" dropped) and `suffix`.
std::filesystem::path sidecar_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Held around every read, change and rename of one summary file (a rewrite by the summariser,
// a ticked action item), so a tick never writes back a summary that was replaced under it and
// two ticks never lose one another's line. One mutex per file, however its path is spelled
// (made absolute and normalised, links in its folders resolved).
std::unique_lock<std::mutex> lock_summary_file(const std::filesystem::path& summary);

}  // namespace corvane::meeting_minutes

namespace corvane::meeting_digest {

std::filesystem::path digest_sidecar_for(const std::filesystem::path& recording_or_minutes);  // "{stem}.digest.json"

}  // namespace corvane::meeting_digest
