#include "features/desktop_places/desktop_places.h"

#include "core/paths.h"

#include <cstdlib>

namespace corvane::desktop_places {

namespace fs = std::filesystem;

std::optional<fs::path> user_cache_dir() {
    // The base directory rules ignore a relative value as invalid.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return fs::path(xdg);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".cache";
}

std::string file_url(const fs::path& absolute_path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : absolute_path.native()) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace corvane::desktop_places
