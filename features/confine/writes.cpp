#include "features/confine/confine.h"

#include "core/fs_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

namespace corvane::confine {
namespace {

std::atomic<std::uint64_t> g_temp_seq{0};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Slots of the writer locks, by resolved path; a slot goes when its last holder or waiter leaves.
std::mutex g_slots_mutex;
std::map<std::string, std::weak_ptr<void>>& slot_table() {
    static std::map<std::string, std::weak_ptr<void>> table;
    return table;
}

}  // namespace

// A slot is a plain mutex; the held flag makes it usable across threads without tying the lock
// to the thread that took it.
struct WriterLock::Slot {
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
};

WriterLock::WriterLock(const fs::path& resolved) : key_(resolved.native()) {
    {
        std::lock_guard lock(g_slots_mutex);
        auto& entry = slot_table()[key_];
        slot_ = std::static_pointer_cast<Slot>(entry.lock());
        if (!slot_) {
            slot_ = std::make_shared<Slot>();
            entry = slot_;
        }
    }
    std::unique_lock lock(slot_->mutex);
    slot_->released.wait(lock, [&] { return !slot_->held; });
    slot_->held = true;
}

WriterLock::~WriterLock() {
    {
        std::lock_guard lock(slot_->mutex);
        slot_->held = false;
    }
    slot_->released.notify_one();
    std::lock_guard lock(g_slots_mutex);
    slot_.reset();
    auto it = slot_table().find(key_);
    if (it != slot_table().end() && it->second.expired()) slot_table().erase(it);
}

std::uint64_t next_temp_seq() { return g_temp_seq.fetch_add(1, std::memory_order_relaxed); }

std::string extension_of(const fs::path& file) {
    std::string ext = file.filename().extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    return ext;
}

fs::path temp_sibling(const fs::path& file, std::string_view ext) {
    std::string name = file.filename().stem().string();
    name += fmt::format(".{}.tmp.{}.{}", ext, ::getpid(), next_temp_seq());
    return file.parent_path() / name;
}

Result<std::string> read_bytes(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    std::string out;
    auto error = read_to_end(fd, out);
    ::close(fd);
    if (error) return fail(error.message());
    return out;
}

std::optional<FileTime> modified_time(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

std::optional<mode_t> permission_bits(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode & 07777;
}

Result<void> write_temp_file(const fs::path& temp, std::string_view bytes, std::optional<mode_t> mode) {
    // A stale file of this name (a crashed process that had our pid) is replaced; a symbolic link
    // there is removed rather than followed.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        ::unlink(temp.c_str());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    if (fd < 0) return fail(std::strerror(errno));
    auto give_up = [&](int err) {
        ::close(fd);
        return fail(std::strerror(err));
    };
    if (!write_all(fd, bytes)) return give_up(errno);
    if (mode && ::fchmod(fd, *mode) != 0) return give_up(errno);
    if (::fsync(fd) != 0) return give_up(errno);
    if (::close(fd) != 0 && errno != EINTR) return fail(std::strerror(errno));
    return ok();
}

ReplaceResult replace_if_unchanged(const fs::path& temp, const fs::path& target, std::optional<FileTime> expected,
                                   bool keep_temp_on_rename_failure) {
    if (modified_time(target) != expected) {
        ::unlink(temp.c_str());
        return {ReplaceOutcome::changed, {}};
    }
    // Without an expected time the target was absent: a file created since then stays.
    int renamed = expected ? ::rename(temp.c_str(), target.c_str())
                           : ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && !expected && errno == EINVAL)  // a file system without that flag
        renamed = ::rename(temp.c_str(), target.c_str());
    if (renamed != 0) {
        int err = errno;
        if (!expected && err == EEXIST) {
            ::unlink(temp.c_str());
            return {ReplaceOutcome::changed, {}};
        }
        if (!keep_temp_on_rename_failure) ::unlink(temp.c_str());
        return {ReplaceOutcome::rename_failed, std::strerror(err)};
    }
    // A writer killed between creating its temporary file and the rename left that file beside the
    // target ("<stem>.<ext>.tmp.<pid>.<n>"); it goes with this write once its process is gone.
    const std::string name = temp.filename().string();
    if (auto mark = name.rfind(".tmp."); mark != std::string::npos) {
        const std::string prefix = name.substr(0, mark + 5);
        remove_files_of_dead_writers(temp.parent_path(), [&](std::string_view entry) -> std::optional<long> {
            if (entry.size() <= prefix.size() || entry.substr(0, prefix.size()) != prefix) return std::nullopt;
            return pid_of_pid_dot_counter(entry.substr(prefix.size()));
        });
    }
    return {};
}

fs::path backup_dir_for(const fs::path& file) { return file.parent_path() / ".corvane" / "file-backup"; }

Result<fs::path> create_backup(const fs::path& dir, std::string_view base, std::int64_t secs, std::string_view bytes,
                               std::optional<mode_t> mode) {
    // The cleanup sweep ages copies by their modification time and only needs digits after
    // ".bak-", so a later number is as good a name as the clock's.
    for (std::int64_t n = secs;; ++n) {
        fs::path candidate = dir / fmt::format("{}.bak-{}", base, n);
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST && n - secs < 100000) continue;
            return fail(std::strerror(errno));
        }
        bool written = write_all(fd, bytes);
        int err = errno;
        if (written && ::fchmod(fd, mode.value_or(0600)) != 0) {
            written = false;
            err = errno;
        }
        ::close(fd);
        if (!written) {
            ::unlink(candidate.c_str());
            return fail(std::strerror(err));
        }
        return candidate;
    }
}

}  // namespace corvane::confine
