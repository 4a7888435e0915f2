#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

void debug_log(std::string_view line) {
    try {
        std::filesystem::path path = debug_log_path();
        std::string text;
        text.reserve(line.size() + 1);
        text += line;
        text += '\n';
        // The default path sits in shared /tmp, where anyone may plant something first:
        // O_NOFOLLOW refuses a symlink, O_NONBLOCK keeps a planted FIFO from hanging the open,
        // and the fstat check below rejects anything else that is not our own regular file.
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                        0600);
        if (fd < 0) return;
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            write_fully(fd, text);
        ::close(fd);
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
