#include "features/live/devices.h"

#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/paths.h"
#include "core/text.h"
#include "features/live/live.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>

namespace corvane::live {

namespace fs = std::filesystem;

uint64_t unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

std::optional<fs::path> devices_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".corvane" / "devices";
}

bool valid_device_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

namespace {

// The store is read for every request that carries a token. What a file holds is kept with the
// file's identity (inode, size, change and modification times); a folder whose files all have
// the identities of the last reading is not read and parsed again. Any write, rename or
// replacement changes an identity, so a pairing, a revocation or a hand edit still counts at once.
struct Identity {
    ino_t inode = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    bool operator==(const Identity& other) const {
        return inode == other.inode && size == other.size && mtime.tv_sec == other.mtime.tv_sec &&
               mtime.tv_nsec == other.mtime.tv_nsec && ctime.tv_sec == other.ctime.tv_sec &&
               ctime.tv_nsec == other.ctime.tv_nsec;
    }
};

struct Snapshot {
    std::vector<std::pair<std::string, Identity>> files;  // listing order
    std::map<std::string, std::shared_ptr<const PairedDevice>> parsed;  // null: not a device
    std::shared_ptr<const std::vector<PairedDevice>> devices;
    std::shared_ptr<const std::vector<TokenEntry>> credentials;
};

std::mutex cache_mutex;
std::map<std::string, std::shared_ptr<const Snapshot>>& snapshots() {
    static auto* cache = new std::map<std::string, std::shared_ptr<const Snapshot>>();
    return *cache;
}

std::shared_ptr<const PairedDevice> parse_device_file(const fs::path& path) {
    auto text = read_file_bytes(path);
    if (!text) return nullptr;
    auto device = parse_record<PairedDevice>(*text);
    if (!device || device->token.empty()) return nullptr;
    return std::make_shared<const PairedDevice>(std::move(*device));
}

// A watch on a store folder tells whether anything in it changed since the last look, so an
// unchanged store costs one read of the watch instead of a listing and a stat per file. Without a
// watch (the folder is missing, or no watch could be made) every look lists the folder.
class FolderWatch {
public:
    // True when the folder may have changed since the last call (always true without a watch).
    bool changed(const std::string& dir) {
        std::lock_guard lock(mutex_);
        if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) return true;
        bool any = false;
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                auto* event = reinterpret_cast<inotify_event*>(buffer + at);
                any = true;
                // The folder itself went away (or the queue overflowed): watch it anew.
                if (event->mask & (IN_IGNORED | IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF))
                    for (auto it = watches_.begin(); it != watches_.end();)
                        it = (event->wd == it->second || (event->mask & IN_Q_OVERFLOW)) ? watches_.erase(it) : std::next(it);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        // The events do not say which folder they are for: any of them sends every folder to look.
        if (any)
            for (auto& [folder, dirty] : dirty_) dirty = true;
        if (!watches_.count(dir)) {
            int wd = ::inotify_add_watch(fd_, dir.c_str(),
                                         IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                             IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
            if (wd < 0) return true;
            watches_[dir] = wd;
            dirty_[dir] = false;
            return true;  // nothing was watched before: look
        }
        return std::exchange(dirty_[dir], false);
    }

private:
    std::mutex mutex_;
    int fd_ = -1;
    std::map<std::string, int> watches_;
    std::map<std::string, bool> dirty_;
};

FolderWatch& folder_watch() {
    static auto* watch = new FolderWatch();
    return *watch;
}

std::shared_ptr<const Snapshot> read_snapshot(const fs::path& dir) {
    const std::string key = dir.string();
    std::shared_ptr<const Snapshot> old;
    {
        std::lock_guard lock(cache_mutex);
        if (auto found = snapshots().find(key); found != snapshots().end()) old = found->second;
    }
    if (old && !folder_watch().changed(key)) return old;
    std::vector<std::pair<std::string, Identity>> files;
    if (DIR* listing = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(listing)) {
            std::string_view name = entry->d_name;
            if (name.size() <= 5 || !name.ends_with(".json")) continue;
            struct stat st {};
            if (::fstatat(::dirfd(listing), entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
            files.emplace_back(std::string(name), Identity{st.st_ino, st.st_size, st.st_mtim, st.st_ctim});
        }
        ::closedir(listing);
    }
    if (old && old->files == files) return old;

    auto next = std::make_shared<Snapshot>();
    auto devices = std::make_shared<std::vector<PairedDevice>>();
    auto credentials = std::make_shared<std::vector<TokenEntry>>();
    for (const auto& [name, identity] : files) {
        std::shared_ptr<const PairedDevice> device;
        bool reused = false;
        if (old) {
            auto before = std::find(old->files.begin(), old->files.end(), std::make_pair(name, identity));
            if (before != old->files.end()) {
                device = old->parsed.at(name);
                reused = true;
            }
        }
        if (!reused) device = parse_device_file(dir / name);
        next->parsed[name] = device;
        if (device) {
            devices->push_back(*device);
            credentials->push_back({device->device_id, device->role, device->token});
        }
    }
    next->files = std::move(files);
    next->devices = std::move(devices);
    next->credentials = std::move(credentials);
    std::lock_guard lock(cache_mutex);
    snapshots()[key] = next;
    return next;
}

}  // namespace

std::shared_ptr<const std::vector<PairedDevice>> read_device_list(const fs::path& dir) { return read_snapshot(dir)->devices; }

std::vector<PairedDevice> read_devices(const fs::path& dir) { return *read_device_list(dir); }

std::shared_ptr<const std::vector<TokenEntry>> device_credentials(const fs::path& dir) {
    return read_snapshot(dir)->credentials;
}

std::shared_ptr<const std::vector<TokenEntry>> paired_credentials() {
    auto dir = devices_dir();
    if (!dir) return std::make_shared<const std::vector<TokenEntry>>();
    return device_credentials(*dir);
}

std::vector<PairedDevice> paired_devices() {
    auto dir = devices_dir();
    if (!dir) return {};
    return read_devices(*dir);
}

bool save_device(const fs::path& dir, const PairedDevice& device) {
    if (!valid_device_id(device.device_id)) return false;
    std::error_code ec;
    // The folder holds bearer tokens: private to the user.
    if (fs::create_directories(dir, ec); ec) return false;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return write_file_atomic(dir / (device.device_id + ".json"), dump_record(device, 2), 0600).has_value();
}

bool save_paired_device(const PairedDevice& device) {
    auto dir = devices_dir();
    if (!dir) return false;
    // The dot-directory itself is created private; an existing one keeps its mode.
    if (!ensure_user_state_dir()) return false;
    return save_device(*dir, device);
}

bool revoke_device(const fs::path& dir, std::string_view device_id) {
    if (!valid_device_id(device_id)) return false;
    std::error_code ec;
    return fs::remove(dir / (std::string(device_id) + ".json"), ec) && !ec;
}

bool revoke_paired_device(std::string_view device_id) {
    auto dir = devices_dir();
    if (!dir) return false;
    return revoke_device(*dir, device_id);
}

std::optional<std::pair<std::string, std::string>> issue_device(std::string_view name, std::string_view platform,
                                                                std::string_view role) {
    PairedDevice device;
    device.device_id = random_hex(16);
    device.token = random_hex(32);
    if (device.device_id.empty() || device.token.empty()) return std::nullopt;
    device.name = std::string(trim_white_space(name));
    device.platform = std::string(trim_white_space(platform));
    device.role = std::string(trim_white_space(role));
    device.created_at = unix_seconds();
    if (!save_paired_device(device)) return std::nullopt;
    return std::make_pair(device.device_id, device.token);
}

}  // namespace corvane::live
