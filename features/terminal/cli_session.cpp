#include "features/terminal/cli_session.h"

#include "core/paths.h"
#include "core/text.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace corvane::terminal {

namespace fs = std::filesystem;

namespace {

std::string without_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

struct Stamp {
    int64_t sec = 0;
    int64_t nsec = 0;
    auto operator<=>(const Stamp&) const = default;
};

std::optional<Stamp> mtime_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

std::optional<std::string> latest_claude(const fs::path& home, const std::string& workspace) {
    for (const auto& folder_name : claude_project_names(workspace)) {
        fs::path folder = home / ".claude" / "projects" / folder_name;
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;
        std::optional<std::pair<Stamp, std::string>> best;
        fs::directory_iterator it(folder, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            std::string name = to_utf8_lossy(it->path().filename().string());
            if (!name.ends_with(".jsonl") && !name.ends_with(".json")) continue;
            auto stamp = mtime_of(it->path());
            if (!stamp) continue;
            if (!best || *stamp > best->first) best = std::pair(*stamp, name);
        }
        if (best) return best->second.substr(0, best->second.rfind('.'));
    }
    return std::nullopt;
}

void walk_codex_sessions(const fs::path& folder, std::vector<std::pair<Stamp, fs::path>>& found) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        auto status = it->symlink_status(type_ec);
        if (type_ec) continue;
        if (fs::is_directory(status)) {
            walk_codex_sessions(it->path(), found);
        } else if (fs::is_regular_file(status)) {
            std::string ext = it->path().extension().string();
            std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
            if (ext != ".jsonl") continue;
            if (auto stamp = mtime_of(it->path())) found.emplace_back(*stamp, it->path());
        }
    }
}

std::optional<std::string> latest_codex(const fs::path& home, const std::string& workspace) {
    fs::path root = home / ".codex" / "sessions";
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return std::nullopt;
    std::vector<std::pair<Stamp, fs::path>> files;
    walk_codex_sessions(root, files);
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const std::string key = without_trailing_slashes(workspace);
    for (const auto& [stamp, path] : files) {
        std::ifstream in(path, std::ios::binary);
        std::string line;
        if (!in || !std::getline(in, line) || line.empty()) continue;
        auto cwd = extract_json_string_field(line, "\"cwd\"");
        if (!cwd || without_trailing_slashes(*cwd) != key) continue;
        if (auto id = extract_json_string_field(line, "\"id\"")) return id;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> claude_project_names(std::string_view workspace_path) {
    std::string trimmed = without_trailing_slashes(workspace_path);
    std::string first = trimmed;
    std::replace(first.begin(), first.end(), '/', '-');
    std::string second = trimmed;
    for (char& c : second) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) c = '-';
    }
    if (second == first) return {first};
    return {first, second};
}

std::optional<std::string> extract_json_string_field(std::string_view text, std::string_view quoted_key) {
    auto at = text.find(quoted_key);
    if (at == std::string_view::npos) return std::nullopt;
    auto colon = text.find(':', at + quoted_key.size());
    if (colon == std::string_view::npos) return std::nullopt;
    auto open = text.find('"', colon + 1);
    if (open == std::string_view::npos) return std::nullopt;
    size_t i = open + 1;
    for (; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
            continue;
        }
        if (text[i] == '"') break;
    }
    if (i >= text.size()) return std::nullopt;
    std::string raw(text.substr(open + 1, i - open - 1));
    auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
        std::string out;
        size_t pos = 0;
        for (;;) {
            auto hit = s.find(from, pos);
            if (hit == std::string::npos) break;
            out.append(s, pos, hit - pos).append(to);
            pos = hit + from.size();
        }
        return out.append(s, pos);
    };
    return replace_all(replace_all(raw, "\\\"", "\""), "\\\\", "\\");
}

std::optional<std::string> cli_workspace_latest_session(const std::string& workspace_path, const std::string& cli,
                                                        const std::optional<fs::path>& home) {
    if (!home) return std::nullopt;
    if (cli == "claude") return latest_claude(*home, workspace_path);
    if (cli == "codex") return latest_codex(*home, workspace_path);
    return std::nullopt;
}

std::optional<std::string> cli_workspace_latest_session(const std::string& workspace_path, const std::string& cli) {
    return cli_workspace_latest_session(workspace_path, cli, home_dir());
}

}  // namespace corvane::terminal
