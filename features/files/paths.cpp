#include "features/files/paths.h"

#include "core/text.h"

namespace corvane::files {

std::string normalize_local_path(std::string_view text) {
    constexpr std::string_view scheme = "file://";
    if (!text.starts_with(scheme)) return std::string(text);
    return to_utf8_lossy(percent_decode(text.substr(scheme.size())));
}

}  // namespace corvane::files
