#include "features/bridge/line_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::bridge {

Result<std::optional<std::string>> LineReader::read_line(
    std::size_t max_bytes, std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        auto newline = buffer_.find('\n', scanned_);
        if (newline != std::string::npos) {
            if (newline > max_bytes) return fail("line longer than {} bytes", max_bytes);
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            scanned_ = 0;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return std::optional<std::string>(std::move(line));
        }
        scanned_ = buffer_.size();
        if (buffer_.size() > max_bytes) return fail("line longer than {} bytes", max_bytes);
        if (eof_) {
            if (buffer_.empty()) return std::optional<std::string>();
            std::string line = std::move(buffer_);
            buffer_.clear();
            scanned_ = 0;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return std::optional<std::string>(std::move(line));
        }
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0) return fail("timed out waiting for the answer");
            pollfd pfd{fd_, POLLIN, 0};
            int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return fail("{}", std::strerror(errno));
            }
            if (ready == 0) return fail("timed out waiting for the answer");
        }
        char chunk[8192];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("timed out");
            return fail("{}", std::strerror(errno));
        }
        if (n == 0) eof_ = true;
        else buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data(), bytes.size());  // a file
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace corvane::bridge
