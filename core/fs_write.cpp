#include "core/fs_write.h"

#include <algorithm>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {
namespace fs = std::filesystem;

namespace {

std::atomic<unsigned long> temp_counter{0};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A process killed in the moment between naming its file "<name>.<pid>.<counter>.tmp" and the
// rename leaves that file; the next write of the same target removes it once that process is
// gone, so such files do not stay for good.
void remove_stale_siblings(const fs::path& path) {
    const std::string prefix = path.filename().string() + ".";
    remove_files_of_dead_writers(path.parent_path(), [&](std::string_view entry) -> std::optional<long> {
        if (entry.size() <= prefix.size() + 4 || entry.substr(0, prefix.size()) != prefix ||
            entry.substr(entry.size() - 4) != ".tmp")
            return std::nullopt;
        return pid_of_pid_dot_counter(entry.substr(prefix.size(), entry.size() - prefix.size() - 4));
    });
}

void sync_directory(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

namespace {

// The bytes in an unnamed file of the target's folder (O_TMPFILE), named only once they are
// whole and synced, and renamed over the target at once: a process killed while writing leaves
// nothing behind. Fails with the errno of the first step that failed; -1 when the file system
// has no unnamed files (the caller falls back to a named temporary file).
int write_unnamed_then_rename(const fs::path& path, std::string_view bytes, unsigned mode, const fs::path& temp,
                              const char*& step) {
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    step = "create";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? -1 : errno;
    auto give_up = [&](const char* failed, int err) {
        step = failed;
        if (fd >= 0) ::close(fd);
        return err;
    };
    if (!write_all(fd, bytes)) return give_up("write", errno);
    if (::fsync(fd) != 0) return give_up("sync", errno);
    // Naming an unnamed file goes through /proc; without it, write the named way.
    const std::string self = fmt::format("/proc/self/fd/{}", fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        int err = errno;
        if (err == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
            ::close(fd);
            return -1;
        }
        return give_up("write", err);
    }
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0 && errno != EINTR) {
        int err = errno;
        ::unlink(temp.c_str());
        return give_up("write", err);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return give_up("rename", err);
    }
    return 0;
}

}  // namespace

std::optional<long> pid_of_pid_dot_counter(std::string_view text) {
    auto dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size() || dot > 9) return std::nullopt;
    auto digits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(text.substr(0, dot)) || !digits(text.substr(dot + 1))) return std::nullopt;
    return std::stol(std::string(text.substr(0, dot)));
}

void remove_files_of_dead_writers(const fs::path& dir,
                                  const std::function<std::optional<long>(std::string_view name)>& writer_pid) {
    std::error_code ec;
    for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        auto pid = writer_pid(entry);
        if (!pid || *pid <= 0 || *pid == ::getpid()) continue;
        if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;
        ::unlink(it->path().c_str());
    }
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
    fs::path temp = path;
    temp += fmt::format(".{}.{}.tmp", ::getpid(), temp_counter.fetch_add(1));

    const char* step = "create";
    if (int err = write_unnamed_then_rename(path, bytes, mode, temp, step); err >= 0) {
        if (err != 0) return fail("{} {}: {}", step, path.string(), std::strerror(err));
        sync_directory(path.parent_path());
        remove_stale_siblings(path);
        return ok();
    }

    // File systems without unnamed files: a named temporary file, which a process killed while
    // writing it leaves behind.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail("create {}: {}", path.string(), std::strerror(errno));

    auto give_up = [&](const char* operation, int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return fail("{} {}: {}", operation, path.string(), std::strerror(err));
    };

    if (!write_all(fd, bytes)) return give_up("write", errno);
    if (::fsync(fd) != 0) return give_up("sync", errno);
    // close can report a delayed write error (NFS); the file is not safe to publish then.
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0 && errno != EINTR) return give_up("write", errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return give_up("rename", errno);

    // Makes the rename itself durable; the new content is already safe, so failure is harmless.
    sync_directory(path.parent_path());
    remove_stale_siblings(path);
    return ok();
}

std::error_code read_to_end(int fd, std::string& out, std::size_t limit) {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(out.size() + std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit));
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, std::generic_category()};
        }
        if (n == 0) return {};
        if (static_cast<std::size_t>(n) > limit - std::min(limit, out.size()))
            return std::make_error_code(std::errc::file_too_large);
        out.append(buf, static_cast<size_t>(n));
    }
}

Result<std::string> read_file_bytes(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("read {}: {}", path.string(), std::strerror(errno));
    std::string out;
    auto error = read_to_end(fd, out);
    ::close(fd);
    if (error) return fail("read {}: {}", path.string(), error.message());
    return out;
}

}  // namespace corvane
