#pragma once

// Local paths from file URLs: the one decoder for URLs handed over by the desktop (files opened
// with the app, clipboard and drag lists), so every caller refuses the same things.

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The local path of a "file:" URL, as raw bytes (percent escapes decoded, query and fragment
// dropped). Nothing for another scheme, a host other than none or "localhost" (scheme and host
// compared without regard to ASCII case, as URLs define them), a URL without an absolute path,
// or a path that would decode to a NUL byte (no file system path holds one, and C interfaces
// would silently cut it there).
std::optional<std::string> file_url_to_path(std::string_view url);

}  // namespace corvane
