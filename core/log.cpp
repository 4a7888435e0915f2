#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace corvane {
namespace {

std::mutex path_mutex;
std::filesystem::path& current_debug_log_path() {
    static std::filesystem::path path = "/tmp/corvane-debug.log";
    return path;
}

void write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void stderr_line(std::string_view message) {
    std::string line(message);
    line += '\n';
    write_fully(STDERR_FILENO, line);
}

void diag_line(std::string_view tag, std::string_view message) {
    std::string line;
    line.reserve(tag.size() + message.size() + 4);
    line += '[';
    line += tag;
    line += "] ";
    line += message;
    line += '\n';
    write_fully(STDERR_FILENO, line);
}

Result<void> append_debug_log(std::string_view text) { return append_log_file(debug_log_path(), text); }

Result<void> append_log_file(const std::filesystem::path& path, std::string_view text) {
    // Log files sit in shared folders such as /tmp, where anyone may plant something first:
    // O_NOFOLLOW refuses a symlink, O_NONBLOCK keeps a planted FIFO from hanging the open, and the
    // fstat check below rejects anything else that is not our own regular file. Created private.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return fail("{}", std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return fail("{}", std::strerror(err));
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return fail("{} is not a regular file owned by this user", path.string());
    }
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return fail("{}", std::strerror(err));
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0 && errno != EINTR) return fail("{}", std::strerror(errno));
    return ok();
}

void debug_log(std::string_view line) { log_line_to(debug_log_path(), line); }

void log_line_to(const std::filesystem::path& file, std::string_view line) {
    try {
        std::string text;
        text.reserve(line.size() + 1);
        text += line;
        text += '\n';
        (void)append_log_file(file, text);
    } catch (...) {
    }
}

void set_debug_log_path_for_tests(std::filesystem::path p) {
    std::lock_guard lock(path_mutex);
    current_debug_log_path() = std::move(p);
}

std::filesystem::path debug_log_path() {
    std::lock_guard lock(path_mutex);
    return current_debug_log_path();
}

}  // namespace corvane
