#include "features/files/file_types.h"

#include "core/text.h"

#include <array>
#include <utility>

namespace corvane::files {

namespace {

struct Kind {
    std::string_view type;
    std::initializer_list<std::string_view> extensions;
};

const std::array<Kind, 12> kKinds = {{
    {"md", {"md", "markdown"}},
    {"html", {"htm", "html"}},
    {"pdf", {"pdf"}},
    {"docx", {"doc", "docx"}},
    {"xlsx", {"xls", "xlsx"}},
    {"pptx", {"ppt", "pptx"}},
    {"image", {"png", "jpg", "jpeg", "gif", "svg", "webp"}},
    {"video", {"mp4", "mov", "m4v", "mkv", "avi", "flv", "wmv", "webm"}},
    {"code", {"js", "ts", "css", "json", "yml", "yaml", "toml"}},
    {"text", {"txt", "log", "csv"}},
    {"archive", {"zip", "tar", "tgz", "gz", "bz2", "xz", "zst", "7z", "rar"}},
    {"notebook", {"htmlnote"}},
}};

}  // namespace

std::string extension_of(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "";
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

std::string_view file_type_for_name(std::string_view name) {
    std::string ext = extension_of(name);
    // An extension that is not valid UTF-8 names no kind.
    if (ext.empty() || !is_valid_utf8(ext)) return "other";
    for (const auto& kind : kKinds)
        for (auto e : kind.extensions)
            if (e == ext) return kind.type;
    return "other";
}

bool is_video_extension(std::string_view lower_extension) {
    for (auto e : kKinds[7].extensions)
        if (e == lower_extension) return true;
    return false;
}

}  // namespace corvane::files
