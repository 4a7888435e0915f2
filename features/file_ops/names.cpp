// Names and paths: splitting names, finding free names, and status reads that cannot be fooled
// by a NUL byte inside a path.
#include "features/file_ops/file_ops.h"
#include "features/file_ops/internal.h"

#include "core/text.h"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace corvane::file_ops {

namespace detail {

// Takes paths apart as text and asks the file system about them. The status reads and canonical_of
// turn away a path with a NUL first, because the system calls stop at that byte and would answer
// for a shorter path. is_taken builds on status_of, and unique_path tries numbered names against
// it until one is free.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

int status_of(const fs::path& path, struct stat& st) {
    if (has_nul(path.native())) return EINVAL;
    return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// A link reports itself here, where status_of reports what it points to.
int own_status_of(const fs::path& path, struct stat& st) {
    if (has_nul(path.native())) return EINVAL;
    return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

// Reserves nothing: the name can be taken right after the answer, so the create itself must be
// exclusive.
bool is_taken(const fs::path& path) {
    struct stat st {};
    return status_of(path, st) == 0;
}

bool is_directory(const fs::path& path) {
    struct stat st {};
    return status_of(path, st) == 0 && S_ISDIR(st.st_mode);
}

std::string path_text(const fs::path& path) { return to_utf8_lossy(path.native()); }

std::string system_error(int err) { return std::strerror(err); }

// Works on the text alone. "/a" gives parent "/" and name "a"; "a" gives an empty parent; "/" and
// "" give neither part, so callers must test both.
PathParts path_parts(std::string_view s) {
    // "a/b/", "a/b/." and "a/b" all name b.
    for (;;) {
        while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
        if (s.size() >= 2 && s.ends_with("/.")) {
            s.remove_suffix(2);
            if (s.empty()) s = "/";
            continue;
        }
        break;
    }
    if (s.empty() || s.find_first_not_of('/') == std::string_view::npos) return {};
    if (s == ".") return {fs::path(), std::nullopt};

    PathParts out;
    size_t slash = s.rfind('/');
    std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (slash == std::string_view::npos) {
        out.parent = fs::path();
    } else {
        std::string_view head = s.substr(0, slash);
        while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
        out.parent = head.empty() ? fs::path("/") : fs::path(head);
    }
    if (last != "..") out.name = std::string(last);
    return out;
}

std::optional<fs::path> canonical_of(const fs::path& path) {
    if (has_nul(path.native())) return std::nullopt;
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return std::nullopt;
    return fs::path(buffer);
}

// Compares text, so both paths should already be canonical. The slash test keeps "/a/bc" out of
// "/a/b": the prefix matches, but the next character is "c".
bool same_or_inside(const fs::path& inner, const fs::path& outer) {
    const std::string& i = inner.native();
    const std::string& o = outer.native();
    if (i == o) return true;
    // The root already ends in its slash, so the test below would look one character too far.
    if (o == "/") return i.starts_with('/');
    return i.size() > o.size() && i.starts_with(o) && i[o.size()] == '/';
}

Result<void> check_new_name(std::string_view name) {
    if (name.empty()) return fail("Invalid name: a name cannot be empty");
    if (has_nul(name)) return fail("Invalid name: a name cannot contain a NUL character");
    if (name == "." || name == "..") return fail("Invalid name '{}'", name);
    if (name.find('/') != std::string_view::npos)
        return fail("Invalid name '{}': a name cannot contain \"/\"", name);
    return ok();
}

}  // namespace detail

// "a.tar.gz" splits into "a.tar" and ".gz"; ".bashrc" is all stem. Stem plus extension always
// gives the name back.
NameParts split_name(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::filesystem::path unique_path(const std::filesystem::path& dir, std::string_view name, bool is_dir) {
    auto plain = dir / name;
    if (!detail::is_taken(plain)) return plain;
    // A folder's name is kept whole, so "v1.2" becomes "v1.2 2", while the file "a.txt" becomes "a
    // 2.txt".
    NameParts parts = is_dir ? NameParts{std::string(name), ""} : split_name(name);
    for (int n = 2; n <= 999; ++n) {
        auto candidate = dir / fmt::format("{} {}{}", parts.stem, n, parts.extension);
        if (!detail::is_taken(candidate)) return candidate;
    }
    // Every numbered name is taken; the caller's exclusive create reports the clash.
    return plain;
}

}  // namespace corvane::file_ops
