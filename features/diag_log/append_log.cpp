#include "features/diag_log/append_log.h"

#include "core/log.h"
#include "platform/commands/command_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace corvane::diag_log {

Result<void> append_log(std::string_view content) {
    const auto path = debug_log_path();
    // The file sits under a fixed name in shared /tmp, where anyone may plant something first:
    // O_NOFOLLOW refuses a symlink, O_NONBLOCK keeps a planted FIFO from hanging us, and the
    // fstat check refuses anything that is not our own regular file. Created private (0600).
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
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return fail("{}", std::strerror(err));
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0 && errno != EINTR) return fail("{}", std::strerror(errno));
    return ok();
}

void nw_log(std::string_view message) {
    std::string line = "[new-window] ";
    line += message;
    debug_log(line);  // adds the line break; refuses planted files and reports nothing
}

void register_commands(commands::CommandTable& table) {
    table.sync("append_log", [](const commands::Args& args, const commands::CallContext&) -> Result<json> {
        auto content = TRY(args.get<std::string>("content"));
        TRY(append_log(content));
        return nullptr;
    });
}

}  // namespace corvane::diag_log
