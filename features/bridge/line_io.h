#pragma once
// Line-at-a-time socket reading and whole writes, shared by both ends of the bridge.
#include "core/result.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::bridge {

class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line without its "\n" (and a "\r" before it); nothing at the end of the stream.
    // Fails on read errors, on a line longer than `max_bytes` and, with a deadline, on time-out.
    Result<std::optional<std::string>> read_line(
        std::size_t max_bytes,
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

private:
    int fd_;
    std::string buffer_;
    std::size_t scanned_ = 0;
    bool eof_ = false;
};

// Writes everything, retrying short writes; no SIGPIPE on a closed peer. Works on files too.
bool write_all(int fd, std::string_view bytes);

}  // namespace corvane::bridge
