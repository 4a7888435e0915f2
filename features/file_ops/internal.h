#pragma once
// Helpers shared by the file operations; not part of the module's public surface.
#include "core/process.h"
#include "core/result.h"

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::file_ops::detail {

namespace fs = std::filesystem;

// Status reads that refuse a path holding a NUL byte (EINVAL) instead of reading the shorter
// path the C string would name. Both answer 0 or the errno.
int status_of(const fs::path& path, struct stat& st);      // follows symbolic links
int own_status_of(const fs::path& path, struct stat& st);  // the link itself

bool is_taken(const fs::path& path);
bool is_directory(const fs::path& path);  // following links
bool has_nul(std::string_view text);

std::string path_text(const fs::path& path);  // UTF-8, U+FFFD for invalid bytes
std::string system_error(int err);

// A path's parent and final name the way the front-end means them: trailing slashes and "."
// components are ignored, ".." has no name, and the root has no parent. A bare name's parent is
// the empty path (the working folder).
struct PathParts {
    std::optional<fs::path> parent;
    std::optional<std::string> name;
};
PathParts path_parts(std::string_view path);

// realpath(3), or nothing when it fails.
std::optional<fs::path> canonical_of(const fs::path& path);

// Whether `inner` equals `outer` or lies inside it, component by component.
bool same_or_inside(const fs::path& inner, const fs::path& outer);

// Refuses a new item name that would name something other than an entry of its folder.
Result<void> check_new_name(std::string_view name);

// rename(2) that never replaces an existing item: 0 or the errno (EEXIST when the target is
// taken). On file systems without RENAME_NOREPLACE it checks, then renames.
int rename_no_replace(const fs::path& from, const fs::path& to);

// Copies one file's contents (following links at `from`), with its permission bits and times.
// Without `replace` the target must not exist yet (never written through a link either).
// Errors are the system's text.
Result<void> copy_file_to(const fs::path& from, const fs::path& to, bool replace);

// copy_dir_all, also counting the entries it left out (sockets, FIFOs, devices), so a move can
// tell a complete copy from one that would lose something.
Result<void> copy_tree(const fs::path& from, const fs::path& to, size_t& left_out);


}  // namespace corvane::file_ops::detail
