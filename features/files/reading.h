#pragma once
// File contents for the front-end: whole files as text or Base64, and the first bytes of a file
// as text for previews.
#include "core/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::files {

// The most any one read here holds in memory. Past it a call fails with a clear message instead
// of exhausting memory and taking the whole application down.
inline constexpr uint64_t kMaxReadBytes = uint64_t(512) << 20;

// Text of a file: decoded by its byte-order mark (UTF-8, UTF-16 LE or BE), else as UTF-8, with
// U+FFFD for invalid sequences; nothing when it looks binary (a NUL in the first 8,192 bytes of
// a file without a UTF-16 mark).
std::optional<std::string> decode_text_file(std::string_view bytes);

// `path` may be a "file://" URL. Fails with "Failed to read file {path}: {reason}" or
// "binary file (not opened as text): {path}", the path normalized.
Result<std::string> read_file_text(std::string_view path);

// The whole file in standard Base64; fails like read_file_text.
Result<std::string> read_file_base64(std::string_view path);

// At most `max_bytes` from the start of the file at `path` (used as given), in one read, as
// UTF-8 with U+FFFD for invalid sequences; a character that the limit cut in two is dropped.
// Fails with "Failed to open {path}: {reason}" or "Failed to read {path}: {reason}".
Result<std::string> read_file_head_inner(const std::string& path, uint64_t max_bytes);

}  // namespace corvane::files
