#pragma once
// Paths as the front-end sends them: plain paths, or "file://" URLs taken from links and drops.
#include <string>
#include <string_view>

namespace corvane::files {

// A "file://" URL (case-sensitive scheme) becomes the percent-decoded text after the scheme,
// read as UTF-8 with U+FFFD for invalid bytes. Nothing else is touched: no host part is removed,
// "~" is not expanded, and any other text comes back unchanged.
std::string normalize_local_path(std::string_view text);

}  // namespace corvane::files
