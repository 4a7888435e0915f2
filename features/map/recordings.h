#pragma once
// A summarised recording as a document of the knowledge map: one row of type "recording" owned
// by the user (source "human"), so the extraction never rewrites it.
#include "core/result.h"

#include <string>
#include <string_view>

namespace corvane::map {

// The one-line description of a recording from its summary file's Markdown: the first plain
// line of a summary section ("한 줄", "summary", "tl;dr" headings), else the first plain line,
// followed by " — " and the "### " sub-headings; at most 500 characters.
std::string recording_map_summary(std::string_view text);

// The row key of a summary file: its path relative to the workspace ("/" separators), or, for a
// file outside the workspace folder, "external/<8 hex digits of a hash of its absolute path>/
// <file name>" so it can never take over the row of a workspace document.
std::string recording_rel_path(std::string_view workspace, std::string_view summary_path);

// Adds or refreshes the recording's row (the body of `recordings_add_to_map`). Errors:
// "summary file not found", "read summary: {}", open_db's texts, "insert recording node: {}".
Result<void> add_recording_to_map(std::string_view workspace, std::string_view summary_path);

}  // namespace corvane::map
