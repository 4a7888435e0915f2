// Copying files and folder trees for copy, move and the zip staging folder.
#include "features/file_ops/file_ops.h"

#include "core/unique_fd.h"
#include "features/file_ops/internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace corvane::file_ops {

namespace detail {
namespace {

// Copies single files and whole folder trees. copy_tree walks a folder and hands each entry to
// copy_link, itself or copy_file_to, which passes open descriptors to copy_bytes; stage_copy is a
// second walk that follows links to files and overwrites. The first error ends the copy and
// travels up through TRY, and what was written by then stays.
int write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

// 0 or the errno. copy_file_range lets the kernel (or the file system, for reflinks) do the work;
// where it cannot, a plain read/write loop does.
int copy_bytes(int in, int out) {
    bool kernel_copy = true;
    for (;;) {
        if (kernel_copy) {
            // With null offsets the call moves both descriptors' own positions, so the plain loop
            // can carry on where the kernel stopped. Each call is capped at 1 GiB; larger files
            // take more rounds.
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) return 0;
            if (errno == EINTR) continue;
            // These mean the kernel cannot copy between this pair, so the plain loop gets its
            // turn; others, such as ENOSPC, are returned as failures.
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) {
                kernel_copy = false;
                continue;
            }
            return errno;
        }
        char buffer[128 * 1024];
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (int err = write_all(out, buffer, static_cast<size_t>(n))) return err;
    }
}

// Reads the full list and closes the stream before returning, so a deep copy_tree does not hold a
// folder open per level. Sorting makes the copy order repeatable.
Result<std::vector<std::string>> entry_names(const fs::path& dir) {
    if (has_nul(dir.native())) return fail(system_error(EINVAL));
    DIR* stream = ::opendir(dir.c_str());
    if (!stream) return fail(system_error(errno));
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        dirent* entry = ::readdir(stream);
        if (!entry) break;
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    int err = errno;
    ::closedir(stream);
    if (err) return fail(system_error(err));
    std::sort(names.begin(), names.end());
    return names;
}

Result<void> make_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    return ok();
}

Result<void> copy_link(const fs::path& from, const fs::path& to, off_t size_hint) {
    std::string target(static_cast<size_t>(std::max<off_t>(size_hint, 0)) + 1, '\0');
    for (;;) {
        ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
        if (n < 0) return fail(system_error(errno));
        // readlink cuts long targets without saying so, so only a result shorter than the buffer
        // is known to be whole. A size hint of 6 gives 7 bytes, and a 6-byte target passes.
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            break;
        }
        target.resize(target.size() * 2);  // the link changed under us; read it again
    }
    if (::symlink(target.c_str(), to.c_str()) != 0) return fail(system_error(errno));
    return ok();
}

}  // namespace

Result<void> copy_file_to(const fs::path& from, const fs::path& to, bool replace) {
    if (has_nul(from.native()) || has_nul(to.native())) return fail(system_error(EINVAL));
    // O_NONBLOCK keeps a FIFO from stalling the open; it is refused just below.
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (in.get() < 0) return fail(system_error(errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(system_error(errno));
    if (S_ISDIR(st.st_mode)) return fail(system_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("the source path is neither a regular file nor a symlink to a regular file");

    // Without replace an existing target fails with EEXIST; with it the file is emptied.
    // O_NOFOLLOW refuses a link at the target instead of writing through it.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (replace ? O_TRUNC : O_EXCL);
    UniqueFd out(::open(to.c_str(), flags, st.st_mode & 0777));
    if (out.get() < 0) return fail(system_error(errno));
    if (int err = copy_bytes(in.get(), out.get())) return fail(system_error(err));
    // The umask trims the mode given to open: 0775 under umask 022 creates 0755, and this restores
    // 0775.
    if (::fchmod(out.get(), st.st_mode & 0777) != 0) return fail(system_error(errno));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.get(), times);  // times are a courtesy; a file system without them still copies
    // Closed by hand because some file systems report a failed write only here.
    if (int err = out.close()) return fail(system_error(err));
    return ok();
}

// Special files raise left_out instead of failing the copy. It is added to through all levels and
// not reset, so the caller starts it at 0.
Result<void> copy_tree(const fs::path& from, const fs::path& to, size_t& left_out) {
    struct stat dir_st {};
    if (int err = status_of(from, dir_st)) return fail(system_error(err));
    TRY(make_dirs(to));
    auto names = TRY(entry_names(from));
    for (const auto& name : names) {
        fs::path source = from / name;
        fs::path target = to / name;
        struct stat st {};
        if (int err = own_status_of(source, st)) return fail(system_error(err));
        if (S_ISLNK(st.st_mode)) {
            // Recreated as links: a move across file systems must not lose node_modules/.bin or
            // dotfile links.
            TRY(copy_link(source, target, st.st_size));
        } else if (S_ISDIR(st.st_mode)) {
            TRY(copy_tree(source, target, left_out));
        } else if (S_ISREG(st.st_mode)) {
            TRY(copy_file_to(source, target, false));
        } else {
            ++left_out;
        }
    }
    // Set last, so a read-only source folder does not stop its own entries from being written.
    ::chmod(to.c_str(), dir_st.st_mode & 07777);
    return ok();
}

}  // namespace detail

Result<void> copy_dir_all(const std::filesystem::path& from, const std::filesystem::path& to) {
    size_t left_out = 0;
    return detail::copy_tree(from, to, left_out);
}

// A link to a file is staged as that file's contents; one to a folder fails with EISDIR. Files are
// replaced and folders merged, so a second item of the same name lands on top of the first.
Result<void> stage_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    struct stat st {};
    if (int err = detail::own_status_of(from, st)) return fail(detail::system_error(err));
    if (!S_ISDIR(st.st_mode)) return detail::copy_file_to(from, to, true);
    TRY(detail::make_dirs(to));
    auto names = TRY(detail::entry_names(from));
    for (const auto& name : names) TRY(stage_copy(from / name, to / name));
    return ok();
}

}  // namespace corvane::file_ops
