#include "features/walk/walk.h"

#include "core/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <deque>
#include <set>

namespace corvane::walk {
namespace {

constexpr std::string_view skipped_names[] = {"out",    ".git",   ".cache",  "dist",      "venv",        ".next",
                                              ".venv",  ".idea",  "build",   "target",    ".vscode",     ".DS_Store",
                                              "__pycache__", "node_modules"};

struct Listed {
    std::string name;  // as the file system holds it
    std::string key;   // Unicode lower case of the name as text
    bool is_dir = false;
    bool is_link = false;
    std::optional<std::uint64_t> size;  // known when the entry was looked at already
};

struct Folder {
    std::string path;      // to open: the root joined with the relative path
    std::string relative;  // empty for the root
    std::uint64_t depth = 0;
};

bool under(std::string_view path, std::string_view root) {
    if (root == "/") return !path.empty() && path.front() == '/';
    return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// One walk: the canonical root, the folders entered so far, and the listing of one folder.
class Walker {
public:
    explicit Walker(const fs::path& root) : root_(root.native()) {
        char resolved[PATH_MAX];
        if (::realpath(root_.c_str(), resolved)) canonical_root_ = resolved;
    }

    const std::string& root() const { return root_; }

    // The folder's entries, sorted (folders first, then by lower-cased name; stable). False when it
    // cannot be read or was entered before.
    bool list(const Folder& folder, std::vector<Listed>& out, bool want_sizes) {
        out.clear();
        int fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st{};
        if (::fstat(fd, &st) != 0 || !visited_.insert({st.st_dev, st.st_ino}).second) {
            ::close(fd);
            return false;
        }
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return false;
        }
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            Listed item;
            item.name = std::string(name);
            unsigned char type = entry->d_type;
            if (type == DT_DIR) {
                item.is_dir = true;
            } else if (type == DT_LNK || type == DT_UNKNOWN || (type == DT_REG && want_sizes)) {
                item.is_link = type == DT_LNK;
                struct stat target{};
                if (::fstatat(fd, entry->d_name, &target, 0) == 0) {
                    item.is_dir = S_ISDIR(target.st_mode);
                    if (!item.is_dir) item.size = static_cast<std::uint64_t>(target.st_size);
                } else if (type == DT_UNKNOWN) {
                    struct stat self{};
                    item.is_link = ::fstatat(fd, entry->d_name, &self, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(self.st_mode);
                }
            } else if (type != DT_REG) {
                // Sockets, devices and pipes are listed as files; their size is read when asked.
                struct stat target{};
                if (want_sizes && ::fstatat(fd, entry->d_name, &target, 0) == 0)
                    item.size = static_cast<std::uint64_t>(target.st_size);
            }
            item.key = to_lower_unicode(to_utf8_lossy(item.name));
            out.push_back(std::move(item));
        }
        ::closedir(dir);
        std::stable_sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) {
            if (a.is_dir != b.is_dir) return a.is_dir;
            return a.key < b.key;
        });
        return true;
    }

    // Whether a folder entry may be entered: a link only when it resolves under the root.
    bool may_enter(const Folder& parent, const Listed& entry) const {
        if (!entry.is_link) return true;
        if (canonical_root_.empty()) return false;
        char resolved[PATH_MAX];
        if (!::realpath(join(parent.path, entry.name).c_str(), resolved)) return false;
        return under(resolved, canonical_root_);
    }

private:
    std::string root_;
    std::string canonical_root_;
    std::set<std::pair<dev_t, ino_t>> visited_;
};

std::uint64_t clamp_depth(std::uint64_t depth) { return std::min(depth, max_walk_depth); }

}  // namespace

bool is_skipped_name(std::string_view name) {
    return std::find(std::begin(skipped_names), std::end(skipped_names), name) != std::end(skipped_names);
}

void for_each_file(const fs::path& root, std::uint64_t max_depth,
                   const std::function<bool(const std::string& relative, std::uint64_t size)>& visit) {
    max_depth = clamp_depth(max_depth);
    Walker walker(root);
    std::deque<Folder> queue{Folder{root.native(), "", 0}};
    std::vector<Listed> entries;
    while (!queue.empty()) {
        Folder folder = std::move(queue.front());
        queue.pop_front();
        if (!walker.list(folder, entries, true)) continue;
        for (auto& entry : entries) {
            if (is_skipped_name(to_utf8_lossy(entry.name))) continue;
            std::string relative = join(folder.relative, entry.name);
            if (entry.is_dir) {
                if (folder.depth < max_depth && walker.may_enter(folder, entry))
                    queue.push_back(Folder{join(folder.path, entry.name), std::move(relative), folder.depth + 1});
                continue;
            }
            if (!visit(to_utf8_lossy(relative), entry.size.value_or(0))) return;
        }
    }
}

std::vector<std::pair<std::string, std::uint64_t>> walk_files(const fs::path& root, std::uint64_t max_depth,
                                                              std::uint64_t max_files) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    if (max_files == 0) return out;
    for_each_file(root, max_depth, [&](const std::string& relative, std::uint64_t size) {
        out.emplace_back(relative, size);
        return out.size() < max_files;
    });
    return out;
}

std::vector<TreeEntry> walk_tree(const fs::path& root, std::uint64_t max_depth, std::uint64_t max_entries) {
    max_depth = clamp_depth(max_depth);
    max_entries = std::min(max_entries, max_walk_entries);
    std::vector<TreeEntry> out;
    Walker walker(root);
    std::deque<Folder> queue{Folder{root.native(), "", 0}};
    std::vector<Listed> entries;
    while (!queue.empty() && out.size() < max_entries) {
        Folder folder = std::move(queue.front());
        queue.pop_front();
        if (folder.depth > max_depth) break;
        if (!walker.list(folder, entries, true)) continue;
        for (auto& entry : entries) {
            if (out.size() >= max_entries) break;
            if (is_skipped_name(to_utf8_lossy(entry.name))) continue;
            std::string relative = join(folder.relative, entry.name);
            out.push_back(TreeEntry{to_utf8_lossy(relative), entry.is_dir, entry.is_dir ? std::nullopt : entry.size});
            if (entry.is_dir && folder.depth < max_depth && walker.may_enter(folder, entry))
                queue.push_back(Folder{join(folder.path, entry.name), std::move(relative), folder.depth + 1});
        }
    }
    return out;
}

}  // namespace corvane::walk
