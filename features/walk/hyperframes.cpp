/*
 * Finds a video project near a workspace root and matches its composition files with rendered
 * outputs that share a file stem. The search yields a project folder, two folder listings become
 * stem-keyed maps, and comparing the maps gives the pairs and orphans in the JSON answer. No state
 * is kept between calls, so each answer reflects the disk as it was read. A missing project is an
 * ordinary answer, while a folder that exists but cannot be listed is an error.
 */
#include "core/text.h"
#include "features/walk/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

namespace corvane::walk {
namespace {

// Stricter than is_skipped_name: every dot name is left out, so ".corvane" is walked by the
// listings but not searched here. The match is exact, so "Build" is still searched.
bool skipped_by_detection(std::string_view name) {
    static constexpr std::string_view names[] = {"out", "dist", "venv", "build", "target", "__pycache__", "node_modules"};
    return (!name.empty() && name.front() == '.') || std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool regular_file_at(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool folder_at(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives none when the path does not exist or cannot be resolved, which callers treat as not being
// inside the workspace.
std::optional<std::string> resolved_path(const fs::path& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

// Both paths must already be canonical, since this only compares text. The character after the
// prefix must be a slash, so "/work/app2" is not inside "/work/app". The root "/" needs its own
// case because in "/home" the character after the prefix is "h".
bool inside(const std::string& path, const std::string& root) {
    if (root == "/") return true;
    return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

// Entry names of a folder in listing order; none when it cannot be listed.
std::optional<std::vector<std::string>> names_in(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> out;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name != "." && name != "..") out.emplace_back(name);
    }
    ::closedir(dir);
    return out;
}

// Folders of `parent` the search may look into: not skipped, folders (links followed), and, for
// a link, one that resolves inside the workspace.
std::vector<fs::path> candidate_folders(const fs::path& parent, const std::optional<std::string>& canonical_root) {
    std::vector<fs::path> out;
    auto names = names_in(parent);
    if (!names) return out;
    for (const auto& name : *names) {
        // The lossy text serves only the name check; the path is built from the raw bytes, so a
        // name that is not UTF-8 can still be opened.
        if (skipped_by_detection(to_utf8_lossy(name))) continue;
        fs::path path = parent / name;
        if (!folder_at(path)) continue;
        // Without a canonical root nothing can be shown to lie inside it, so no folder qualifies.
        if (!canonical_root) continue;
        auto resolved = resolved_path(path);
        if (!resolved || !inside(*resolved, *canonical_root)) continue;
        out.push_back(std::move(path));
    }
    return out;
}

// The shallowest match wins: the root itself, then all of its folders, and only then the folders
// inside those. Siblings are tried in the order the file system lists them.
std::optional<fs::path> find_project_root(const fs::path& root) {
    if (regular_file_at(root / "hyperframes.json")) return root;
    auto canonical_root = resolved_path(root);
    auto first_level = candidate_folders(root, canonical_root);
    for (const auto& folder : first_level)
        if (regular_file_at(folder / "hyperframes.json")) return folder;
    for (const auto& folder : first_level)
        for (const auto& inner : candidate_folders(folder, canonical_root))
            if (regular_file_at(inner / "hyperframes.json")) return inner;
    return std::nullopt;
}

std::string text(const fs::path& path) { return to_utf8_lossy(path.native()); }

// Only the last extension is removed, so "intro.v2.html" has the stem "intro.v2" and pairs with
// "intro.v2.mp4".
std::string stem_of(const fs::path& path) { return to_utf8_lossy(path.filename().stem().native()); }

}  // namespace

Result<std::vector<fs::path>> list_files_with_ext(const fs::path& folder, const std::vector<std::string>& extensions) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return fail("read {}: {}", text(folder), std::strerror(errno));
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        fs::path path = folder / std::string(name);
        std::string ext = path.filename().extension().native();
        // A name such as ".html" counts as having no extension and is passed over.
        if (ext.empty() || !is_valid_utf8(ext)) continue;
        ext.erase(0, 1);
        for (auto& c : ext)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) continue;
        // Checked after the extension so that only matching names cost a stat; it drops a folder
        // named "old.html".
        if (!regular_file_at(path)) continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    // readdir promises no order. Sorting by bytes makes the result repeatable, including which of
    // two files with one stem wins in detect_hyperframes.
    std::sort(names.begin(), names.end());
    std::vector<fs::path> out;
    for (const auto& name : names) out.push_back(folder / name);
    return out;
}

Result<json> detect_hyperframes(const fs::path& root) {
    auto project = find_project_root(root);
    if (!project)
        return json{{"detected", false}, {"reason", "no hyperframes.json found within 2 directory levels of workspace root"}};

    fs::path compositions_dir = *project / "compositions";
    fs::path renders_dir = *project / "renders";
    std::vector<fs::path> compositions;
    fs::path main_composition = *project / "index.html";
    bool has_main = regular_file_at(main_composition);
    // The main composition goes in first, so "compositions/index.html" replaces it under the stem
    // "index", while the stats still count both files.
    if (has_main) compositions.push_back(main_composition);
    if (folder_at(compositions_dir)) {
        auto listed = TRY(list_files_with_ext(compositions_dir, {"html", "htm"}));
        compositions.insert(compositions.end(), listed.begin(), listed.end());
    }
    std::vector<fs::path> renders;
    // A project without this folder simply has no renders; TRY returns early only when an existing
    // folder cannot be listed.
    if (folder_at(renders_dir)) renders = TRY(list_files_with_ext(renders_dir, {"mp4", "mov", "webm", "mkv"}));

    // Of two files with one stem, the later in its list wins.
    std::map<std::string, fs::path> composition_by_stem, render_by_stem;
    for (const auto& path : compositions) composition_by_stem[stem_of(path)] = path;
    for (const auto& path : renders) render_by_stem[stem_of(path)] = path;

    json pairs = json::array(), orphan_compositions = json::array(), orphan_outputs = json::array();
    // The map is walked in stem order, which sorts the pairs and the orphans. Stems must match
    // exactly: "Intro.html" and "intro.mp4" end up as one orphan each.
    for (const auto& [stem, path] : composition_by_stem) {
        auto render = render_by_stem.find(stem);
        if (render == render_by_stem.end()) orphan_compositions.push_back(text(path));
        else pairs.push_back(json{{"composition", text(path)}, {"output", text(render->second)}, {"stem", stem}});
    }
    for (const auto& [stem, path] : render_by_stem)
        if (!composition_by_stem.count(stem)) orphan_outputs.push_back(text(path));

    // Taken before pairs is moved into the answer, after which its size could not be relied on.
    std::size_t paired = pairs.size();
    return json{{"compositions_dir", text(compositions_dir)},
                {"detected", true},
                {"main_composition", has_main ? json(text(main_composition)) : json(nullptr)},
                {"orphan_compositions", std::move(orphan_compositions)},
                {"orphan_outputs", std::move(orphan_outputs)},
                {"pairs", std::move(pairs)},
                {"project_root", text(*project)},
                {"renders_dir", text(renders_dir)},
                {"stats", json{{"compositions", compositions.size()}, {"outputs", renders.size()}, {"paired", paired}}}};
}

}  // namespace corvane::walk
