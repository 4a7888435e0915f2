#include "features/live/fs_guard.h"

#include "core/paths.h"
#include "core/text.h"

#include <cctype>
#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>

namespace corvane::live::fs_guard {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 16> kExact = {
    ".ssh",   ".aws",   ".gpg",    ".env",      ".kube",     ".gnupg",          ".azure",           "gcloud",
    ".netrc", ".npmrc", ".docker", ".pypirc",   "keychains", "credentials",     ".password-store", ".git-credentials"};
constexpr std::array<std::string_view, 5> kPrefix = {".env.", "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"};
constexpr std::array<std::string_view, 6> kSuffix = {".pem", ".key", ".p12", ".pfx", ".keychain", ".keychain-db"};

bool sensitive_name(std::string name) {
    for (auto& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (auto exact : kExact)
        if (name == exact) return true;
    for (auto prefix : kPrefix)
        if (name.starts_with(prefix)) return true;
    for (auto suffix : kSuffix)
        if (name.ends_with(suffix)) return true;
    return false;
}

}  // namespace

bool is_sensitive(const fs::path& path) {
    for (const auto& part : path.relative_path()) {
        const std::string text = to_utf8_lossy(part.native());
        if (text.empty() || text == "." || text == "..") continue;
        if (sensitive_name(text)) return true;
    }
    return false;
}

bool within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // the trailing empty element of "/a/b/"
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

bool is_private_state(const fs::path& canonical) {
    auto home = home_dir();
    if (!home) return false;
    for (const char* name : {".corvane", ".corvane-backup"}) {
        std::error_code ec;
        fs::path folder = fs::weakly_canonical(*home / name, ec);
        if (ec || folder.empty()) continue;
        if (within(canonical, folder)) return true;
    }
    return false;
}

std::vector<fs::path> canonical_roots(const std::vector<std::string>& roots) {
    std::vector<fs::path> out;
    for (const auto& root : roots) {
        if (root.empty()) continue;
        std::error_code ec;
        fs::path canonical = fs::canonical(root, ec);
        if (ec || canonical == canonical.root_path()) continue;
        out.push_back(std::move(canonical));
    }
    return out;
}

bool inside_git_folder(const fs::path& path) {
    for (const auto& part : path) {
        std::string text = part.string();
        if (text.size() != 4) continue;
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (text == ".git") return true;
    }
    return false;
}

Result<fs::path> resolve_readable(const std::string& path, const std::vector<std::string>& roots) {
    if (trim_white_space(path).empty()) return fail("path required");
    // The system would read the path only up to a NUL byte: the file checked would not be the
    // one the device named.
    if (path.find('\0') != std::string::npos) return fail("resolve failed: {}", kNulByteText);
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return fail("resolve failed: {}", ec.message());
    if (is_sensitive(canonical) || is_private_state(canonical)) return fail("{}", kSecretRefusal);
    for (const auto& root : canonical_roots(roots))
        if (within(canonical, root)) return canonical;
    return fail("path is not within any served workspace");
}

Result<json> list_for_remote(const std::string& path, const std::vector<std::string>& roots) {
    auto folder = resolve_readable(path, roots);
    if (!folder) return fail(folder.error());
    std::error_code ec;
    fs::directory_iterator it(*folder, ec);
    if (ec) return fail("read dir: {}", ec.message());
    struct Entry {
        std::string name;
        bool dir;
        json value;
    };
    std::vector<Entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path child = it->path();
        if (is_sensitive(child) || is_private_state(child)) continue;
        struct stat info {};
        if (::lstat(child.c_str(), &info) != 0) continue;
        std::string kind = S_ISDIR(info.st_mode) ? "dir" : S_ISREG(info.st_mode) ? "file" : S_ISLNK(info.st_mode) ? "symlink" : "other";
        const std::string name = to_utf8_lossy(child.filename().native());
        const bool dir = kind == "dir";
        entries.push_back({name, dir,
                           json{{"kind", kind},
                                {"mtime", info.st_mtime > 0 ? static_cast<int64_t>(info.st_mtime) : 0},
                                {"name", name},
                                {"size", dir ? 0 : static_cast<uint64_t>(info.st_size)}}});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.dir != b.dir) return a.dir;
        return a.name < b.name;
    });
    json list = json::array();
    for (auto& entry : entries) list.push_back(std::move(entry.value));
    return json{{"entries", std::move(list)}, {"path", to_utf8_lossy(folder->native())}};
}

}  // namespace corvane::live::fs_guard
