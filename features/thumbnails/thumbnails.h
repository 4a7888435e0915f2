#pragma once
// Document thumbnails for the file grid: rendered once per source modification and size by an
// outside program (pdftoppm for PDF files, the gdk-pixbuf thumbnailer for pictures, ffmpeg for
// videos) and kept as PNG files in a per-user cache that is never pruned.
#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::thumbnails {

// The cache key of a source: SipHash-1-3 of the path's bytes exactly as given (not made
// absolute or canonical) followed by one byte 0xFF.
uint64_t cache_key(std::string_view path);

// "{key as 16 lower-case hex digits}-{modification second}-{size}.png"
std::string cache_file_name(uint64_t key, int64_t modified_seconds, uint32_t size);

// "<user cache>/Corvane/thumbs"; nothing without a home folder.
std::optional<std::filesystem::path> cache_dir();

// A renderer that has not finished within this long is killed and reported as failed.
inline constexpr std::chrono::seconds kRenderTimeout{30};

// The cached PNG's path, rendering it first when the cache has no file of that name.
Result<std::string> ql_thumbnail_blocking(const std::string& path, uint32_t size,
                                          std::chrono::milliseconds timeout = kRenderTimeout);

// The cached PNG as "data:image/png;base64,…".
Result<std::string> ql_thumbnail_data_url_inner(const std::string& path, uint32_t size);

// ql_thumbnail and ql_thumbnail_data_url, both on the blocking pool.
void register_commands(commands::CommandTable& table);

}  // namespace corvane::thumbnails
