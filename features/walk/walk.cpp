#include "features/walk/walk.h"

#include "core/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

namespace corvane::walk {
namespace {

constexpr std::string_view skipped_names[] = {"out",    ".git",   ".cache",  "dist",      "venv",        ".next",
                                              ".venv",  ".idea",  "build",   "target",    ".vscode",     ".DS_Store",
                                              "__pycache__", "node_modules"};

// Listing a folder is mostly the kernel's work (one stat per entry for sizes and link targets), so
// a few threads list the folders queued next while the walk goes on in order.
constexpr int listing_threads = 3;
constexpr std::size_t listing_lookahead = 512;

struct Listed {
    std::string name;  // as the file system holds it
    std::string key;   // Unicode lower case of the name as text
    bool is_dir = false;
    bool is_link = false;
    std::optional<std::uint64_t> size;  // known when the entry was looked at
};

struct Listing {
    bool ok = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<Listed> entries;  // folders first, then by key; stable
};

struct Folder {
    std::string path;      // to open: the root joined with the relative path
    std::string relative;  // empty for the root
    std::uint64_t depth = 0;
};

bool is_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

std::string as_text(std::string_view bytes) { return is_ascii(bytes) ? std::string(bytes) : to_utf8_lossy(bytes); }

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

Listing list_folder(const std::string& path) {
    Listing listing;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return listing;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return listing;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return listing;
    }
    listing.ok = true;
    listing.dev = st.st_dev;
    listing.ino = st.st_ino;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        Listed item;
        item.name = std::string(name);
        unsigned char type = entry->d_type;
        if (type == DT_DIR) {
            item.is_dir = true;
        } else {
            // Sizes follow links; a link's target also decides whether it is a folder.
            struct stat target{};
            if (::fstatat(fd, entry->d_name, &target, 0) == 0) {
                item.is_dir = S_ISDIR(target.st_mode);
                if (!item.is_dir) item.size = static_cast<std::uint64_t>(target.st_size);
                item.is_link = type == DT_LNK;
            } else {
                struct stat self{};
                item.is_link = type == DT_LNK || (type == DT_UNKNOWN &&
                                                  ::fstatat(fd, entry->d_name, &self, AT_SYMLINK_NOFOLLOW) == 0 &&
                                                  S_ISLNK(self.st_mode));
            }
            if (type == DT_UNKNOWN && item.is_dir) {
                struct stat self{};
                item.is_link = ::fstatat(fd, entry->d_name, &self, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(self.st_mode);
            }
        }
        item.key = to_lower_unicode(item.name);
        listing.entries.push_back(std::move(item));
    }
    ::closedir(dir);
    std::stable_sort(listing.entries.begin(), listing.entries.end(), [](const Listed& a, const Listed& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        return a.key < b.key;
    });
    return listing;
}

// Folders in the order the walk takes them, listed ahead by a few threads. The walk takes the
// listings in order and decides alone what is entered, so the result does not depend on which
// thread listed what.
class Folders {
public:
    Folders() {
        for (int i = 0; i < listing_threads; ++i) workers_.emplace_back([this] { work(); });
    }
    ~Folders() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wanted_.notify_all();
        for (auto& worker : workers_) worker.join();
    }
    Folders(const Folders&) = delete;
    Folders& operator=(const Folders&) = delete;

    void push(Folder folder) {
        {
            std::lock_guard lock(mutex_);
            folders_.push_back(std::move(folder));
            listings_.emplace_back();
        }
        wanted_.notify_one();
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return folders_.size();
    }
    // The folder and its listing; lists it here when no thread has started on it yet.
    std::pair<Folder, Listing> take(std::size_t index) {
        std::unique_lock lock(mutex_);
        taken_ = index + 1;
        Folder folder = folders_[index];
        if (next_ == index) {
            ++next_;
            lock.unlock();
            wanted_.notify_all();
            return {std::move(folder), list_folder(folder.path)};
        }
        wanted_.notify_all();
        listed_.wait(lock, [&] { return listings_[index] != nullptr; });
        auto listing = std::move(listings_[index]);
        return {std::move(folder), std::move(*listing)};
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wanted_.wait(lock, [&] { return stop_ || (next_ < folders_.size() && next_ < taken_ + listing_lookahead); });
            if (stop_) return;
            std::size_t index = next_++;
            std::string path = folders_[index].path;
            lock.unlock();
            auto listing = std::make_unique<Listing>(list_folder(path));
            lock.lock();
            listings_[index] = std::move(listing);
            listed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wanted_, listed_;
    std::deque<Folder> folders_;
    std::deque<std::unique_ptr<Listing>> listings_;
    std::size_t next_ = 0;   // the first folder nobody has started listing
    std::size_t taken_ = 0;  // folders the walk has taken
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

// One walk: the canonical root and the folders entered so far.
class Walk {
public:
    explicit Walk(const fs::path& root) {
        char resolved[PATH_MAX];
        if (::realpath(root.c_str(), resolved)) canonical_root_ = resolved;
        folders_.push(Folder{root.native(), "", 0});
    }

    // Calls `visit(folder, listing)` for each folder in breadth-first order until it answers false.
    template <class Visit>
    void run(Visit&& visit) {
        for (std::size_t i = 0; i < folders_.size(); ++i) {
            auto [folder, listing] = folders_.take(i);
            // Each folder once: a second way to reach it (a link, a bind mount) adds nothing.
            if (!listing.ok || !visited_.insert({listing.dev, listing.ino}).second) continue;
            if (!visit(folder, listing)) return;
        }
    }

    // Queues a folder entry: a link only when it resolves under the root.
    void enter(const Folder& parent, const Listed& entry, std::string relative) {
        if (entry.is_link) {
            char resolved[PATH_MAX];
            if (canonical_root_.empty() || !::realpath(join(parent.path, entry.name).c_str(), resolved) ||
                !under(resolved, canonical_root_))
                return;
        }
        folders_.push(Folder{join(parent.path, entry.name), std::move(relative), parent.depth + 1});
    }

private:
    std::string canonical_root_;
    std::set<std::pair<dev_t, ino_t>> visited_;
    Folders folders_;
};

}  // namespace

bool is_skipped_name(std::string_view name) {
    return std::find(std::begin(skipped_names), std::end(skipped_names), name) != std::end(skipped_names);
}

void for_each_file(const fs::path& root, std::uint64_t max_depth,
                   const std::function<bool(const std::string& relative, std::uint64_t size)>& visit) {
    max_depth = std::min(max_depth, max_walk_depth);
    Walk walk(root);
    walk.run([&](const Folder& folder, const Listing& listing) {
        for (const auto& entry : listing.entries) {
            // The skipped names are ASCII: a name that is not UTF-8 is never one of them.
            if (is_skipped_name(entry.name)) continue;
            std::string relative = join(folder.relative, entry.name);
            if (entry.is_dir) {
                if (folder.depth < max_depth) walk.enter(folder, entry, std::move(relative));
                continue;
            }
            if (!visit(as_text(relative), entry.size.value_or(0))) return false;
        }
        return true;
    });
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
    max_depth = std::min(max_depth, max_walk_depth);
    max_entries = std::min(max_entries, max_walk_entries);
    std::vector<TreeEntry> out;
    if (max_entries == 0) return out;
    Walk walk(root);
    walk.run([&](const Folder& folder, const Listing& listing) {
        if (folder.depth > max_depth) return false;
        for (const auto& entry : listing.entries) {
            if (out.size() >= max_entries) break;
            if (is_skipped_name(entry.name)) continue;
            std::string relative = join(folder.relative, entry.name);
            out.push_back(TreeEntry{as_text(relative), entry.is_dir, entry.is_dir ? std::nullopt : entry.size});
            if (entry.is_dir && folder.depth < max_depth) walk.enter(folder, entry, std::move(relative));
        }
        return out.size() < max_entries;
    });
    return out;
}

}  // namespace corvane::walk
