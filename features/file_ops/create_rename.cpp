// New folders, new text files and renames: each makes or moves one entry of a folder, and none
// of them ever replaces an existing item.
#include "features/file_ops/file_ops.h"
#include "features/file_ops/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace corvane::file_ops {

namespace detail {

int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (has_nul(from.native()) || has_nul(to.native())) return EINVAL;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return err;
    // Some network and FUSE file systems refuse the flag; a check narrows the race as far as
    // they allow.
    struct stat st {};
    if (own_status_of(to, st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace detail

using detail::path_text;
using detail::system_error;

Result<std::string> create_folder(const std::string& parent_dir, const std::string& name) {
    if (!detail::is_directory(parent_dir)) return fail("Parent not a directory: {}", parent_dir);
    TRY(detail::check_new_name(name));
    auto path = unique_path(parent_dir, name, true);
    if (::mkdir(path.c_str(), 0777) != 0) return fail("Create folder failed: {}", system_error(errno));
    return path_text(path);
}

Result<std::string> create_text_file(const std::string& parent_dir, const std::string& name,
                                     const std::string& content) {
    if (!detail::is_directory(parent_dir)) return fail("Parent not a directory: {}", parent_dir);
    TRY(detail::check_new_name(name));
    auto path = unique_path(parent_dir, name, false);
    // Exclusive: when every numbered name is taken, or a dangling link holds the name, the
    // existing item is neither replaced nor written through.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail("Create file failed: {}", system_error(errno));
    const char* data = content.data();
    size_t left = content.size();
    int err = 0;
    while (left > 0 && !err) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno != EINTR) err = errno;
            continue;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && !err) err = errno;
    if (err) {
        ::unlink(path.c_str());  // ours, made above; a half-written new file helps nobody
        return fail("Create file failed: {}", system_error(err));
    }
    return path_text(path);
}

Result<std::string> rename_file(const std::string& old_path, const std::string& new_name) {
    struct stat st {};
    if (detail::status_of(old_path, st) != 0) return fail("File not found: {}", old_path);
    auto parts = detail::path_parts(old_path);
    if (!parts.parent) return fail("Cannot determine parent directory");
    TRY(detail::check_new_name(new_name));
    auto target = *parts.parent / new_name;
    if (detail::is_taken(target)) return fail("A file named '{}' already exists", new_name);
    int err = detail::rename_no_replace(old_path, target);
    if (err == EEXIST) return fail("A file named '{}' already exists", new_name);
    if (err) return fail("Rename failed: {}", system_error(err));
    return path_text(target);
}

}  // namespace corvane::file_ops
