/*
 * Maps a workspace folder and a key to one snapshot file, and writes, reads or removes that file.
 * Save, load and clear all take their path from buffer_path, so a refused key or a missing
 * workspace turns each into a quiet no-op: success, an empty optional, or nothing. Save trims the
 * data to its tail and swaps the new file in by rename, while load hands back only valid UTF-8.
 * Nothing is remembered between calls.
 */
#include "features/terminal/buffers.h"

#include "core/fs_write.h"
#include "core/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::terminal {

namespace fs = std::filesystem;

namespace {

bool valid_key(std::string_view key) {
    return !key.empty() && key.find('/') == std::string_view::npos && key.find('\\') == std::string_view::npos &&
           key.find("..") == std::string_view::npos;
}

}  // namespace

std::optional<fs::path> buffer_path(const std::string& workspace_root, std::string_view key) {
    if (!valid_key(key)) return std::nullopt;
    std::error_code ec;
    // The workspace itself must already exist, so a save creates only the folders beneath it.
    if (workspace_root.empty() || !fs::is_directory(workspace_root, ec)) return std::nullopt;
    return fs::path(workspace_root) / ".corvane" / "terminal-buffers" / (std::string(key) + ".ans");
}

std::string_view buffer_tail(std::string_view data) {
    if (data.size() <= kBufferLimit) return data;
    // With 524,290 bytes the cut falls at 2; if bytes 2 and 3 continue a character, it moves to 4
    // and the tail is two bytes under the limit.
    size_t start = data.size() - kBufferLimit;
    while (start < data.size() && (static_cast<unsigned char>(data[start]) & 0xC0) == 0x80) ++start;
    return data.substr(start);
}

Result<void> terminal_buffer_save(const std::string& workspace_root, std::string_view key, std::string_view data) {
    auto path = buffer_path(workspace_root, key);
    if (!path) return ok();
    std::string_view kept = buffer_tail(data);
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return fail("create dir: {}", ec.message());
    fs::path tmp = *path;
    // Key "p1" gives "p1.ans.tmp" beside "p1.ans", so the rename stays within one folder.
    tmp.replace_extension("ans.tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail("write tmp: {}", std::strerror(errno));
    const char* p = kept.data();
    size_t left = kept.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept before close, which may overwrite errno.
            int err = errno;
            ::close(fd);
            return fail("write tmp: {}", std::strerror(err));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The bytes are flushed to disk before the rename, so the final name is not switched to
    // contents still unwritten.
    if (::fsync(fd) != 0 || ::close(fd) != 0) return fail("write tmp: {}", std::strerror(errno));
    fs::rename(tmp, *path, ec);
    if (ec) return fail("rename: {}", ec.message());
    return ok();
}

Result<std::optional<std::string>> terminal_buffer_load(const std::string& workspace_root, std::string_view key) {
    auto path = buffer_path(workspace_root, key);
    std::error_code ec;
    // No snapshot is a success without a value; only a file that exists but can't be used is a
    // failure.
    if (!path || !fs::is_regular_file(*path, ec)) return std::optional<std::string>();
    auto bytes = read_file_bytes(*path);
    if (!bytes) return fail("read buffer: {}", bytes.error());
    if (!is_valid_utf8(*bytes)) return fail("read buffer: stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(*bytes));
}

void terminal_buffer_clear(const std::string& workspace_root, std::string_view key) {
    if (auto path = buffer_path(workspace_root, key)) {
        std::error_code ec;
        fs::remove(*path, ec);
    }
}

}  // namespace corvane::terminal
