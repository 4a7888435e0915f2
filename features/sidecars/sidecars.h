#pragma once
// Small JSON documents the viewer keeps about a file without touching the file: a video's
// bookmarks and clip range, a PDF's highlights and shapes. Each lives in
// "<folder>/.corvane/<kind>/<full file name>.json"; earlier releases kept flat files beside the
// document, which are read as a fallback and moved into place.
//
// The content is the front-end's: here it is opaque text, parsed only to tell an empty document
// (deleted instead of written) and to store it re-printed.
#include "core/result.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::sidecars {

enum class Kind { bookmarks, clips, annotations, segments, chapters };

// Both the sub-folder name and the word used in error messages.
std::string_view kind_name(Kind kind);

// "<parent>/.corvane/<kind>/<NFC file name>.json"; none when the path has no parent folder or no
// file name, or the file name is not valid UTF-8.
std::optional<std::filesystem::path> sidecar_new_path(const std::filesystem::path& document, Kind kind);

// The flat file of earlier releases for the video kinds: the path cut before its last "." (in the
// whole path, not only the file name), followed by `suffix` (".bookmarks.json", ".clips.json").
std::filesystem::path legacy_stem_path(const std::filesystem::path& document, std::string_view suffix);

// The flat annotations file: the whole PDF path followed by ".annotations.json".
std::filesystem::path legacy_annotations_path(const std::filesystem::path& pdf);

// A text that parses to an empty array, or to an object whose every member is "version", null or
// an empty array. Anything else, unparsable text included, is a document worth keeping.
bool is_empty_document(std::string_view text);

// Parsable JSON re-printed with two-space indentation and keys in byte order; anything else as is.
std::string stored_form(std::string_view text);

// The sidecar's text, else the legacy file's (which is then moved into place), else "".
// Errors: "read {kind}: {reason}", "read legacy {kind}: {reason}".
Result<std::string> read_sidecar_stem(const std::filesystem::path& document, Kind kind,
                                      std::string_view legacy_suffix);
Result<std::string> read_pdf_annotations(const std::filesystem::path& pdf);

// Stores `text` atomically, or deletes the sidecar when the document is empty. The legacy file is
// removed only once the new state is in place, so a failed write never loses the old data.
// Errors: "no parent dir", "create dir: {}", "write tmp: {}", "atomic rename: {}".
Result<void> write_sidecar(const std::filesystem::path& document, Kind kind,
                           const std::filesystem::path& legacy, std::string_view text);

// Moves one legacy file to `sidecar` (rename, else copy and delete). Silent: the caller already
// has the text, and a failed move is retried on the next read.
void migrate_legacy_sidecar(const std::filesystem::path& legacy, const std::filesystem::path& sidecar);

// Moves the legacy files found directly in `root` into "<root>/.corvane/<kind>/" and answers how
// many were moved. Never fails: whatever cannot be moved, or whose place cannot be told for
// sure, stays where it is for the reads to pick up.
size_t migrate_workspace_sidecars_blocking(const std::filesystem::path& root);

// The commands of this module: the sidecar reads, writes and sweep, `save_video_frame` and
// `backup_file_copy`.
void register_commands(commands::CommandTable& table);

}  // namespace corvane::sidecars
