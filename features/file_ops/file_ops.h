#pragma once
// What the user does to workspace items from the sidebar, the file views and the context menus:
// new folders and text files, rename, copy or move into a folder, delete to the trash,
// duplicate, compress into a zip archive, reveal in the file manager, and open a URL or a file
// with its default application.
//
// Paths in results are UTF-8, with U+FFFD for bytes that are not.
#include "core/result.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::file_ops {

// create_folder, create_text_file, rename_file, copy_files_to_dir, move_files_to_dir and
// open_external run on the command thread; delete_file, duplicate_path, compress_to_zip and
// show_in_finder run on the blocking pool.
void register_commands(commands::CommandTable& table);

// A name split at its last "." unless that "." is its first character:
// "archive.tar.gz" → "archive.tar" + ".gz", "notes." → "notes" + ".", ".env" → ".env" + "".
struct NameParts {
    std::string stem;
    std::string extension;
};
NameParts split_name(std::string_view name);

// The first free path for a new item in `dir`: the name itself, then "{stem} {n}{ext}" for
// n = 2..999 (a folder's name is never split), and when all are taken the plain name again.
// A name counts as taken when its status can be read, following symbolic links.
std::filesystem::path unique_path(const std::filesystem::path& dir, std::string_view name, bool is_dir);

// Copies a folder tree into `to` (created with missing parents). Symbolic links are recreated
// as links; sockets, FIFOs and devices are left out. The first error ends the copy and is
// returned as the system's text; what was copied stays.
Result<void> copy_dir_all(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies a file or folder tree for a zip archive's staging folder. Symbolic links are copied as
// what they point to; an existing target file is replaced.
Result<void> stage_copy(const std::filesystem::path& from, const std::filesystem::path& to);

Result<std::string> create_folder(const std::string& parent_dir, const std::string& name);
Result<std::string> create_text_file(const std::string& parent_dir, const std::string& name,
                                     const std::string& content);
Result<std::string> rename_file(const std::string& old_path, const std::string& new_name);

// Both answer the paths created, in the order of the sources. Items that are skipped or fail
// are simply missing from the result; the call fails only when `dest_dir` is no directory.
Result<std::vector<std::string>> copy_files_to_dir(const std::vector<std::string>& sources,
                                                   const std::string& dest_dir);

// The in-place rename a move tries first: 0, or the errno that made it fail (EXDEV between file
// systems). Any failure but EEXIST falls back to copy-then-remove.
using RenameStep = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
Result<std::vector<std::string>> move_files_to_dir(const std::vector<std::string>& sources,
                                                   const std::string& dest_dir,
                                                   const RenameStep& rename = {});

// The bodies of the four commands that run on the blocking pool.
Result<void> delete_file_blocking(const std::string& path);
Result<std::string> duplicate_path_blocking(const std::string& source);
Result<std::string> compress_to_zip_blocking(const std::vector<std::string>& paths);
Result<void> show_in_finder_blocking(const std::string& path);

// Hands the value to xdg-open and does not wait for it.
Result<void> open_external(const std::string& url);

}  // namespace corvane::file_ops
