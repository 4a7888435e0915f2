#pragma once
// The system clipboard for the viewer: whether it holds files or an image, the files on it,
// putting workspace files on it, its text, and saving its image as a PNG. Every call runs xclip
// on the X11 clipboard selection (with a time-out, since a selection owner that never answers
// would otherwise hold the call for ever) and keeps no state of its own. Files travel as
// "text/uri-list" of file URLs; images are read as "image/png" (other image types are
// converted).
#include "core/json.h"
#include "core/result.h"
#include "platform/commands/command_table.h"

#include <chrono>
#include <string>
#include <vector>

namespace corvane::clipboard {

inline constexpr size_t kMaxFilesPerWrite = 200;

// The clipboard program and how long one run of it may take.
struct Tool {
    std::string program = "xclip";
    std::chrono::milliseconds timeout{5000};
};

// Whether the clipboard's file list names a local file first.
Result<bool> clipboard_has_files_blocking(const Tool& tool = {});

// The local paths on the clipboard, in order; empty when it holds none or cannot be read.
Result<std::vector<std::string>> clipboard_read_files_blocking(const Tool& tool = {});

// Puts exactly these files on the clipboard as file URLs; no paths changes nothing. `cut` is
// accepted and changes nothing (the front-end remembers what was cut).
Result<void> clipboard_write_files_blocking(const std::vector<std::string>& paths, bool cut, const Tool& tool = {});

// Whether the clipboard offers an image.
Result<bool> clipboard_has_image_native_blocking(const Tool& tool = {});

// The clipboard's text, unchanged; empty when it holds none.
Result<std::string> clipboard_read_text_native_blocking(const Tool& tool = {});

// Writes the clipboard's image as PNG to "{dir}/paste-{unix ms}.png" (`dir` made first) and
// returns that path; "no image in clipboard" when there is none.
Result<std::string> clipboard_save_image_native_blocking(const std::string& dir, const Tool& tool = {});

// The "text/uri-list" form of a path list, and back (comments and blank lines skipped, only
// local file URLs kept).
std::string to_uri_list(const std::vector<std::string>& paths);
std::vector<std::string> paths_from_uri_list(std::string_view text);

// clipboard_has_files, clipboard_read_files, clipboard_write_files, clipboard_has_image_native,
// clipboard_read_text_native, clipboard_save_image_native.
void register_commands(commands::CommandTable& table);

}  // namespace corvane::clipboard
