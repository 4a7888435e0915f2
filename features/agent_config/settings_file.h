#pragma once
// The agents' own settings files, read and rewritten without losing what they hold: JSON files
// as a value tree written back with sorted keys, every rewrite behind a private backup, and the
// marker-based hook groups that let several writers share one "hooks" list without clobbering
// each other's entries.
#include "core/json.h"
#include "core/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::agent_config {

// The member that marks a hook group as ours ("_corvane") and its value.
inline constexpr std::string_view kHookMarkerKey = "_corvane";
inline constexpr std::string_view kHookMarker = "com.velmora.corvane.snapshot";

// How many backups of one file are kept; older ones are deleted after each write.
inline constexpr int kBackupsKept = 5;

// A missing file and one holding only white space read as {}; other text must be one JSON value
// ("read {path}: {reason}", "parse {path}: {reader text}").
Result<json> load_json(const std::filesystem::path& path);

// Two-space indentation, keys sorted at every level, no final newline.
std::string dump_settings(const json& document);

// Stores `value` at the key path, turning every level that is not an object into one.
void set_json_path(json& root, const std::vector<std::string>& keys, json value);
// Removes one member of an object; answers whether it was there.
bool remove_json_path(json& object, const std::string& key);

// A read-change-rename of one file. `change` gets the current bytes (nothing for a missing file)
// and answers the new bytes, or nothing to leave the file alone. The file is then replaced
// atomically: the existing file is first copied to "{file}.bak-{secs}" (".1", ".2", … when that
// name is taken), mode 0600; the new file keeps the old one's mode (0600 when new). When another
// writer changed the file between the read and the rename, the change is made again on the new
// content, up to three times, then "{path} changed while writing; try again".
using FileChange = std::function<Result<std::optional<std::string>>(const std::optional<std::string>& current)>;
// `read_error` words a failed read from its reason (default "read {path}: {reason}").
using ReadError = std::function<std::string(const std::string& reason)>;
Result<void> rewrite_file(const std::filesystem::path& path, const FileChange& change, const ReadError& read_error = {});

// rewrite_file for a JSON document: `change` edits the loaded tree and answers whether to write.
using JsonChange = std::function<Result<bool>(json& document)>;
Result<void> rewrite_json(const std::filesystem::path& path, const JsonChange& change);

// Writes `bytes` over the file whatever it holds now, with the same backup and modes.
Result<void> atomic_write_with_backup(const std::filesystem::path& path, std::string_view bytes);

// The hook group of an agent's JSON settings: {"_corvane": marker, "hooks": [{"command", "type"}]}.
json own_hook_group(std::string_view command);
bool is_own_hook_group(const json& group);

// Replaces the own groups of `event` in hooks.{event} by one group running `command`, appended
// after the user's groups. Errors: "settings.json root is not an object", "hooks is not an
// object", "{event} is not an array"; nothing is written then.
Result<void> merge_hook_json(const std::filesystem::path& settings, std::string_view event, std::string_view command);
// Removes the own groups of `event`, and the emptied array and "hooks" object; writes only on a change.
Result<void> remove_hook_json(const std::filesystem::path& settings, std::string_view event);

// A path for a shell command line: between single quotes, each "'" written as '\''.
std::string shell_quote(std::string_view text);

}  // namespace corvane::agent_config
