// How a request target becomes a file under the served folder, and which type it is sent as.
#include "core/text.h"
#include "features/file_server/file_server.h"
#include "features/files/file_types.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

namespace corvane::file_server {

namespace fs = std::filesystem;

std::string_view mime_for_path(const fs::path& path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kTypes{{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "application/javascript"},
        {"mjs", "application/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"md", "text/plain"},
        {"txt", "text/plain"},
        {"xml", "application/xml"},
        {"pdf", "application/pdf"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
    }};
    const std::string extension = files::extension_of(path.filename().native());
    for (const auto& [ext, type] : kTypes)
        if (ext == extension) return type;
    return "application/octet-stream";
}

std::string decode_request_target(std::string_view target) {
    target = target.substr(0, target.find('?'));
    return to_utf8_lossy(percent_decode(target));
}

namespace {

// Component by component, so "/srv/ab" does not count as inside "/srv/a".
bool lies_within(const fs::path& resolved, const fs::path& root) {
    auto r = root.begin();
    auto t = resolved.begin();
    for (; r != root.end(); ++r, ++t)
        if (t == resolved.end() || *t != *r) return false;
    return true;
}

}  // namespace

Resolution resolve_request(const fs::path& root, std::string_view target) {
    std::string relative = decode_request_target(target);
    const size_t first = relative.find_first_not_of('/');
    relative.erase(0, first == std::string::npos ? relative.size() : first);
    // A NUL would cut the name short at the system call and serve a different file under the
    // requested name's type; no file name can hold one.
    if (relative.find('\0') != std::string::npos) return {404, {}};

    std::error_code ec;
    const fs::path resolved = fs::canonical(root / relative, ec);
    if (ec) return {404, {}};
    const fs::path resolved_root = fs::canonical(root, ec);
    if (ec) return {500, {}};
    if (!lies_within(resolved, resolved_root)) return {403, {}};

    if (!fs::is_directory(resolved, ec)) return {200, resolved};
    const fs::path index = fs::canonical(resolved / "index.html", ec);
    if (ec) return {404, {}};
    if (!lies_within(index, resolved_root)) return {403, {}};
    return {200, index};
}

}  // namespace corvane::file_server
