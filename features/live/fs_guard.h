#pragma once
// What a paired device may read and list on this desktop: paths inside the served workspaces
// that do not look like secrets. Every path is judged by its canonical form (links resolved),
// so a link or a ".." cannot lead out of a workspace.
#include "core/json.h"
#include "core/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::live::fs_guard {

inline constexpr std::string_view kSecretRefusal = "refused: path looks like secrets/credentials";
inline constexpr std::string_view kNulByteText = "file name contained an unexpected NUL byte";

// True when a component of `path` (the root, "." and ".." not examined) names a secret: the
// exact, prefix and suffix rules of the secret-name table, on the component lower-cased.
bool is_sensitive(const std::filesystem::path& path);

// True when the canonical `path` lies inside one of the live channel's own per-user folders
// (~/.corvane and ~/.corvane-backup, compared as canonical paths): tokens, paired devices and
// backup copies are never served, even when the home folder is a workspace.
bool is_private_state(const std::filesystem::path& canonical);

inline constexpr std::string_view kGitRefusal = "refused: paired devices may not write inside a .git folder";

// A component named ".git" in any letter case: a write there could plant hooks or a
// configuration that runs commands on the next git call.
bool inside_git_folder(const std::filesystem::path& path);

// `path` equals `root` or lies below it, component by component (both canonical).
bool within(const std::filesystem::path& path, const std::filesystem::path& root);

// The canonical form of each root that has one, in order; the file system root is never served.
std::vector<std::filesystem::path> canonical_roots(const std::vector<std::string>& roots);

// The canonical path when it lies inside a served root and looks like no secret.
Result<std::filesystem::path> resolve_readable(const std::string& path, const std::vector<std::string>& roots);

// {"path", "entries"}: folders first, then the rest, each group by name byte-wise; secret names
// are left out.
Result<json> list_for_remote(const std::string& path, const std::vector<std::string>& roots);

}  // namespace corvane::live::fs_guard
