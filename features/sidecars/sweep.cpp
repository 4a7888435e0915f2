// The one-time sweep that moves the flat sidecar files of earlier releases out of a workspace's
// top level.
#include "features/sidecars/sidecars.h"

#include "core/text.h"
#include "features/files/file_types.h"
#include "features/sidecars/placement.h"

#include <array>
#include <vector>

namespace corvane::sidecars {

namespace fs = std::filesystem;

namespace {

struct LegacySuffix {
    std::string_view suffix;
    Kind kind;
};

constexpr std::array<LegacySuffix, 5> kLegacySuffixes{{
    {".annotations.json", Kind::annotations},
    {".bookmarks.json", Kind::bookmarks},
    {".clips.json", Kind::clips},
    {".segments.json", Kind::segments},
    {".chapters.json", Kind::chapters},
}};

struct Entry {
    std::string name;
    bool regular_file = false;  // symbolic links followed
};

std::vector<Entry> list_top_level(const fs::path& root) {
    std::vector<Entry> entries;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return entries;
    fs::directory_iterator it(root, ec);
    if (ec) return entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        bool regular = it->is_regular_file(type_ec);
        if (type_ec) continue;
        entries.push_back({it->path().filename().native(), regular});
    }
    return entries;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The video a legacy bookmarks or clips file belongs to: the one regular file "{base}.{ext}"
// with a video extension. Several candidates (talk.mp4 and talk.mov) leave the owner unknown.
std::optional<std::string> owning_video(const std::vector<Entry>& entries, const std::string& base) {
    std::optional<std::string> found;
    for (const auto& entry : entries) {
        if (!entry.regular_file || entry.name.size() <= base.size() + 1) continue;
        if (entry.name.compare(0, base.size(), base) != 0 || entry.name[base.size()] != '.') continue;
        std::string_view extension = std::string_view(entry.name).substr(base.size() + 1);
        if (extension.find('.') != std::string_view::npos) continue;
        if (!files::is_video_extension(files::extension_of(entry.name))) continue;
        if (found) return std::nullopt;
        found = entry.name;
    }
    return found;
}

// Where the reads of this module (and the media-sidecar helpers for the stem-named kinds) will
// look for the file; none when that cannot be told from the folder alone.
std::optional<fs::path> sweep_target(const fs::path& root, const std::vector<Entry>& entries,
                                     const std::string& base, Kind kind) {
    switch (kind) {
    case Kind::bookmarks:
    case Kind::clips: {
        // The legacy name lost the video's extension, but the reads address the video's full name.
        auto video = owning_video(entries, base);
        if (!video) return std::nullopt;
        return sidecar_new_path(root / *video, kind);
    }
    case Kind::annotations:
        // The legacy name kept the document's whole name; normalize it the way the reads do.
        return sidecar_new_path(root / base, kind);
    case Kind::segments:
    case Kind::chapters: break;
    }
    return root / ".corvane" / std::string(kind_name(kind)) / (base + ".json");
}

}  // namespace

size_t migrate_workspace_sidecars_blocking(const fs::path& root) {
    const std::vector<Entry> entries = list_top_level(root);
    size_t moved = 0;
    for (const auto& entry : entries) {
        if (!entry.regular_file || !is_valid_utf8(entry.name)) continue;
        const LegacySuffix* match = nullptr;
        for (const auto& candidate : kLegacySuffixes)
            if (ends_with(entry.name, candidate.suffix)) match = &candidate;
        if (!match) continue;

        std::string base = entry.name;
        while (ends_with(base, match->suffix)) base.resize(base.size() - match->suffix.size());
        if (base.empty()) continue;

        auto target = sweep_target(root, entries, base, match->kind);
        if (!target) continue;
        const fs::path legacy = root / entry.name;
        if (!detail::resolves_inside(target->parent_path(), root)) continue;
        if (detail::is_file(*target)) {
            std::error_code ec;
            fs::remove(legacy, ec);
            continue;
        }
        if (!detail::make_folder_inside(target->parent_path(), root)) continue;
        if (detail::move_file(legacy, *target)) ++moved;
    }
    return moved;
}

}  // namespace corvane::sidecars
