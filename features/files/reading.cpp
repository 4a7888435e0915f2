#include "features/files/reading.h"

#include "core/text.h"
#include "core/unique_fd.h"
#include "features/files/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace corvane::files {

namespace {

constexpr size_t kReadingSniffBytes = 8192;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string too_large_text() { return fmt::format("file is larger than {} MiB", kMaxReadBytes >> 20); }

// The whole file, or the reason it could not be read.
Result<std::string> read_all(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail("{}", std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("{}", std::strerror(errno));
    if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > kMaxReadBytes) return fail("{}", too_large_text());

    std::string bytes;
    try {
        if (st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail("{}", std::strerror(errno));
            if (n == 0) break;
            // Files whose size the system does not know (or that grow) are held to the same cap.
            if (bytes.size() + static_cast<size_t>(n) > kMaxReadBytes) return fail("{}", too_large_text());
            bytes.append(buffer, static_cast<size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        return fail("{}", std::strerror(ENOMEM));
    }
    return bytes;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Pairs of bytes up to an even length (a last odd byte is dropped); unpaired surrogates become
// U+FFFD.
std::string utf16_to_utf8_lossy(std::string_view bytes, bool little_endian) {
    size_t count = bytes.size() / 2;
    auto unit = [&](size_t k) -> uint32_t {
        auto a = static_cast<uint8_t>(bytes[2 * k]);
        auto b = static_cast<uint8_t>(bytes[2 * k + 1]);
        return little_endian ? uint32_t(a) | uint32_t(b) << 8 : uint32_t(a) << 8 | uint32_t(b);
    };
    std::string out;
    out.reserve(bytes.size());
    for (size_t k = 0; k < count; ++k) {
        uint32_t u = unit(k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < count) {
            uint32_t low = unit(k + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++k;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) out += kReplacement;
        else append_utf8(out, u);
    }
    return out;
}

// How many bytes a UTF-8 sequence starting with `b` announces; 0 when `b` starts none.
int announced_length(uint8_t b) {
    if (b >= 0xC0 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF7) return 4;
    return 0;
}

// The length of `bytes` without a last sequence that stops before the bytes its lead announces.
size_t without_cut_sequence(std::string_view bytes) {
    size_t continuation = 0;
    for (size_t i = bytes.size(); i > 0 && continuation < 4; --i) {
        auto b = static_cast<uint8_t>(bytes[i - 1]);
        if (b >= 0x80 && b <= 0xBF) {
            ++continuation;
            continue;
        }
        int wanted = announced_length(b);
        if (wanted > 0 && continuation + 1 < static_cast<size_t>(wanted)) return i - 1;
        break;
    }
    return bytes.size();
}

bool has_utf16_mark(std::string_view bytes) {
    return bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF'));
}

}  // namespace

std::optional<std::string> decode_text_file(std::string_view bytes) {
    if (!has_utf16_mark(bytes) && bytes.substr(0, kReadingSniffBytes).find('\0') != std::string_view::npos)
        return std::nullopt;
    if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) return to_utf8_lossy(bytes.substr(3));
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') return utf16_to_utf8_lossy(bytes.substr(2), true);
    if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') return utf16_to_utf8_lossy(bytes.substr(2), false);
    return to_utf8_lossy(bytes);
}

Result<std::string> read_file_text(std::string_view path) {
    std::string normalized = normalize_local_path(path);
    auto bytes = read_all(normalized);
    if (!bytes) return fail("Failed to read file {}: {}", normalized, bytes.error());
    auto text = decode_text_file(*bytes);
    if (!text) return fail("binary file (not opened as text): {}", normalized);
    return std::move(*text);
}

Result<std::string> read_file_base64(std::string_view path) {
    std::string normalized = normalize_local_path(path);
    auto bytes = read_all(normalized);
    if (!bytes) return fail("Failed to read file {}: {}", normalized, bytes.error());
    return base64_encode(*bytes);
}

Result<std::string> read_file_head_inner(const std::string& path, uint64_t max_bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail("Failed to open {}: {}", path, std::strerror(errno));
    // The buffer is allocated in full before reading, so the request itself is what is bounded.
    if (max_bytes > kMaxReadBytes)
        return fail("Failed to read {}: at most {} bytes can be read at once, {} were asked for", path,
                    kMaxReadBytes, max_bytes);
    std::string buffer;
    try {
        buffer.assign(static_cast<size_t>(max_bytes), '\0');
    } catch (const std::bad_alloc&) {
        return fail("Failed to read {}: {}", path, std::strerror(ENOMEM));
    }
    ssize_t n;
    do {
        n = ::read(fd.get(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail("Failed to read {}: {}", path, std::strerror(errno));
    std::string_view got(buffer.data(), static_cast<size_t>(n));
    // Only a read that filled the buffer can have cut a character; a file that itself ends in a
    // broken sequence shows it like any other invalid byte.
    if (static_cast<uint64_t>(n) == max_bytes) got = got.substr(0, without_cut_sequence(got));
    return to_utf8_lossy(got);
}

}  // namespace corvane::files
