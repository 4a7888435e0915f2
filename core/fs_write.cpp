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
#include <utility>

namespace corvane {
namespace fs = std::filesystem;

namespace {

std::atomic<unsigned long> temp_counter{0};

// A file written piece by piece hands the disk each stretch of this size as soon as it is
// whole, so the sync before its rename waits for the last stretch only, not for the whole file.
constexpr std::uint64_t kWriteBehindBytes = std::uint64_t{8} << 20;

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

Result<AtomicFileWriter> AtomicFileWriter::open(const fs::path& path, unsigned mode) {
    AtomicFileWriter writer;
    writer.path_ = path;
    writer.temp_ = path;
    writer.temp_ += fmt::format(".{}.{}.tmp", ::getpid(), temp_counter.fetch_add(1));
    // An unnamed file in the target's folder (O_TMPFILE), named only once it is whole and synced:
    // a process killed while writing leaves nothing behind. Naming it goes through /proc.
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (::access("/proc/self/fd", F_OK) == 0) {
        writer.fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (writer.fd_ >= 0) {
            writer.unnamed_ = true;
            return writer;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return fail("create {}: {}", path.string(), std::strerror(errno));
    }
    // File systems without unnamed files: a named temporary file (exclusively, never through a
    // symlink), which a process killed while writing it leaves behind.
    writer.fd_ = ::open(writer.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (writer.fd_ < 0) return fail("create {}: {}", path.string(), std::strerror(errno));
    return writer;
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      unnamed_(other.unnamed_),
      synced_(other.synced_),
      written_(other.written_) {}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
    if (this != &other) {
        abandon();
        path_ = std::move(other.path_);
        temp_ = std::move(other.temp_);
        fd_ = std::exchange(other.fd_, -1);
        unnamed_ = other.unnamed_;
        synced_ = other.synced_;
        written_ = other.written_;
    }
    return *this;
}

AtomicFileWriter::~AtomicFileWriter() { abandon(); }

void AtomicFileWriter::abandon() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    if (!unnamed_) ::unlink(temp_.c_str());
}

Failure AtomicFileWriter::give_up(const char* step, int err) {
    abandon();
    return fail("{} {}: {}", step, path_.string(), std::strerror(err));
}

Result<void> AtomicFileWriter::write(std::string_view bytes) {
    if (fd_ < 0) return fail("write {}: {}", path_.string(), std::strerror(EBADF));
    if (auto error = write_all(fd_, bytes)) return give_up("write", error.value());
    const std::uint64_t before = written_;
    written_ += bytes.size();
    if (written_ / kWriteBehindBytes != before / kWriteBehindBytes) {
        // Starts the write-back of the stretches now whole, and returns; the sync in commit
        // still makes the file durable. A file system that cannot do it is only slower there.
        const std::uint64_t from = before / kWriteBehindBytes * kWriteBehindBytes;
        const std::uint64_t to = written_ / kWriteBehindBytes * kWriteBehindBytes;
        ::sync_file_range(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE);
    }
    return ok();
}

Result<void> AtomicFileWriter::commit() {
    if (fd_ < 0) return fail("write {}: {}", path_.string(), std::strerror(EBADF));
    if (::fsync(fd_) != 0) return give_up("sync", errno);
    if (unnamed_) {
        const std::string self = fmt::format("/proc/self/fd/{}", fd_);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp_.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return give_up("write", errno);
        unnamed_ = false;  // from here on, giving up removes the name
    }
    // close can report a delayed write error (NFS); the file is not safe to publish then.
    int closed = ::close(fd_);
    fd_ = -1;
    auto remove_temp = [&](const char* step, int err) {
        ::unlink(temp_.c_str());
        return fail("{} {}: {}", step, path_.string(), std::strerror(err));
    };
    if (closed != 0 && errno != EINTR) return remove_temp("write", errno);
    if (::rename(temp_.c_str(), path_.c_str()) != 0) return remove_temp("rename", errno);
    // Makes the rename itself durable; the new content is already safe, so failure is harmless.
    sync_directory(path_.parent_path());
    remove_stale_siblings(path_);
    return ok();
}

Result<bool> AtomicFileWriter::commit_if_absent(const fs::path& target) {
    if (fd_ < 0) return fail("write {}: {}", target.string(), std::strerror(EBADF));
    auto give_up_at = [&](const char* step, int err) {
        abandon();
        return fail("{} {}: {}", step, target.string(), std::strerror(err));
    };
    if (!synced_) {
        if (::fsync(fd_) != 0) return give_up_at("sync", errno);
        synced_ = true;
    }
    // A hard link never replaces an existing name, unlike rename.
    int linked = unnamed_ ? ::linkat(AT_FDCWD, fmt::format("/proc/self/fd/{}", fd_).c_str(), AT_FDCWD, target.c_str(),
                                     AT_SYMLINK_FOLLOW)
                          : ::link(temp_.c_str(), target.c_str());
    if (linked != 0) {
        if (errno == EEXIST) return false;
        return give_up_at("write", errno);
    }
    if (!unnamed_) ::unlink(temp_.c_str());
    int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0 && errno != EINTR) {
        int err = errno;
        ::unlink(target.c_str());
        return fail("write {}: {}", target.string(), std::strerror(err));
    }
    sync_directory(target.parent_path());
    return true;
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
    auto writer = TRY(AtomicFileWriter::open(path, mode));
    TRY(writer.write(bytes));
    return writer.commit();
}

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, std::generic_category()};
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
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

Result<void> write_file_in_place(const fs::path& path, std::string_view bytes, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail("open {}: {}", path.string(), std::strerror(errno));
    auto error = write_all(fd, bytes);
    ::close(fd);
    if (error) return fail("write {}: {}", path.string(), error.message());
    return ok();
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
