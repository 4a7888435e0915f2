#pragma once
// The browser's action trace: what the person did in the agent browser, and the agents' history
// moves, one compact JSON object per line in "browser-trace.jsonl" of the workspace whose
// browser acted (or of the home folder). Secrets never reach the file.
#include "core/json.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::browser {

// <key>/.corvane/browser-trace.jsonl when the key names an existing folder and does not begin
// with "remote:", else <home>/.corvane/browser-trace.jsonl; nothing without a home folder.
std::optional<std::filesystem::path> trace_file(std::string_view key);

// The one mutex of a trace file, for every writer and rewriter of it in this process.
std::mutex& trace_file_mutex(const std::filesystem::path& file);

// Appends `value` with "ts" (Unix seconds) and "op" set, as one write under the file's mutex;
// the file is private (0600, its folder 0700) and opened without following a link. Silent on
// every failure.
void record(std::string_view key, std::string_view op, json value);

// Whether a typed value must be masked: kind "password", autocomplete "cc-…", containing
// "one-time-code", exactly "current-password" or "new-password", or a card-number shape.
bool is_secret(std::string_view kind, std::string_view autocomplete, std::string_view value);

// Further masking: a field whose name, id, label or autocomplete mentions a secret, or a value
// that is one long run of mixed letters and digits (a token).
bool names_secret(std::string_view text);
bool looks_like_token(std::string_view value);

// The address with the values of secret-looking query parameters dropped.
std::string scrub_url(std::string_view url);

// The active key's trace entry points.
std::string trace_key();
void trace(std::string_view op, json value = json::object());
// `description`: {"sel", "kind", "ac", "label", optionally "name", "id"} of the focused field.
void trace_typed(const json& description, std::string_view typed);

}  // namespace corvane::browser
