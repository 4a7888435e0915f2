#include "features/agent_config/settings_file.h"

#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

namespace corvane::agent_config {
namespace fs = std::filesystem;

namespace {

// What a file looked like when it was read; a rename goes ahead only while this still holds.
struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    mode_t mode = 0;

    bool same(const Stamp& other) const {
        if (exists != other.exists) return false;
        if (!exists) return true;
        return dev == other.dev && ino == other.ino && size == other.size && mtime.tv_sec == other.mtime.tv_sec &&
               mtime.tv_nsec == other.mtime.tv_nsec;
    }
};

Stamp stamp_of(const fs::path& path) {
    Stamp stamp;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return stamp;
    stamp.exists = true;
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = st.st_size;
    stamp.mtime = st.st_mtim;
    stamp.mode = st.st_mode & 07777;
    return stamp;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Creates `path` exclusively (never through a link) with exactly `mode` before any byte is in it.
Result<void> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600);
    if (fd < 0) return fail("{}", std::strerror(errno));
    int err = 0;
    if (::fchmod(fd, mode) != 0 || !write_all(fd, bytes) || ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    if (err != 0) {
        ::unlink(path.c_str());
        return fail("{}", std::strerror(err));
    }
    return ok();
}

long long now_seconds() {
    std::time_t t = std::time(nullptr);
    return t < 0 ? 0 : static_cast<long long>(t);
}

// "{name}.bak-{secs}" or "{name}.bak-{secs}.{n}": the seconds and the counter, for ordering.
std::optional<std::pair<long long, long long>> backup_order(std::string_view name, std::string_view file_name) {
    std::string prefix = std::string(file_name) + ".bak-";
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view rest = name.substr(prefix.size());
    long long secs = 0, counter = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), secs);
    if (ec != std::errc() || end == rest.data()) return std::nullopt;
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
    if (!rest.empty()) {
        if (rest.front() != '.' || rest.size() < 2) return std::nullopt;
        rest.remove_prefix(1);
        auto [end2, ec2] = std::from_chars(rest.data(), rest.data() + rest.size(), counter);
        if (ec2 != std::errc() || end2 != rest.data() + rest.size()) return std::nullopt;
    }
    return std::pair{secs, counter};
}

void prune_backups(const fs::path& path) {
    std::error_code ec;
    std::vector<std::pair<std::pair<long long, long long>, fs::path>> backups;
    std::string file_name = path.filename().string();
    for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
        if (auto order = backup_order(entry.path().filename().string(), file_name))
            backups.emplace_back(*order, entry.path());
    }
    if (backups.size() <= static_cast<size_t>(kBackupsKept)) return;
    std::sort(backups.begin(), backups.end());
    for (size_t i = 0; i + kBackupsKept < backups.size(); ++i) fs::remove(backups[i].second, ec);
}

// A backup that never replaces an earlier one: a second write within the same second (an entry
// and a hook written one after the other) must not overwrite the copy of the user's original.
Result<fs::path> make_backup(const fs::path& path, std::string_view bytes) {
    fs::path base = path;
    base += fmt::format(".bak-{}", now_seconds());
    fs::path backup = base;
    for (int n = 1;; ++n) {
        auto written = write_new_file(backup, bytes, 0600);
        if (written) return backup;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(backup, ec)) || n > 10000) return fail("backup {} → {}: {}", path.string(), backup.string(), written.error());
        backup = base;
        backup += fmt::format(".{}", n);
    }
}

std::atomic<unsigned long> temp_counter{0};

Result<std::string> read_file_bytes_raw(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("{}", std::strerror(errno));
    std::string out;
    auto error = read_to_end(fd, out);
    ::close(fd);
    if (error) return fail("{}", error.message());
    return out;
}

}  // namespace

Result<json> load_json(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return json::object();
    auto bytes = read_file_bytes_raw(path);
    if (!bytes) return fail("read {}: {}", path.string(), bytes.error());
    if (trim_blanks(*bytes).empty()) return json::object();
    auto parsed = parse_strict(*bytes);
    if (!parsed) return fail("parse {}: {}", path.string(), without_exception_tag(parsed.error()));
    return std::move(*parsed);
}

std::string dump_settings(const json& document) { return document.dump(2); }

void set_json_path(json& root, const std::vector<std::string>& keys, json value) {
    json* level = &root;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!level->is_object()) *level = json::object();
        if (i + 1 == keys.size()) {
            (*level)[keys[i]] = std::move(value);
            return;
        }
        level = &(*level)[keys[i]];
    }
}

bool remove_json_path(json& object, const std::string& key) { return object.is_object() && object.erase(key) > 0; }

Result<void> rewrite_file(const fs::path& path, const FileChange& change, const ReadError& read_error) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        Stamp before = stamp_of(path);
        std::optional<std::string> current;
        if (before.exists) {
            auto bytes = read_file_bytes_raw(path);
            if (!bytes) {
                if (read_error) return fail(read_error(bytes.error()));
                return fail("read {}: {}", path.string(), bytes.error());
            }
            current = std::move(*bytes);
            // The read must see the file the stamp describes.
            if (!stamp_of(path).same(before)) continue;
        }
        auto next = TRY(change(current));
        if (!next) return ok();

        fs::path dir = path.parent_path();
        std::error_code ec;
        if (!dir.empty()) {
            fs::create_directories(dir, ec);
            if (ec) return fail("mkdir {}: {}", dir.string(), ec.message());
        }
        std::optional<fs::path> backup;
        if (current) backup = TRY(make_backup(path, *current));

        fs::path temp = path;
        temp += fmt::format(".{}.{}.tmp", ::getpid(), temp_counter.fetch_add(1));
        mode_t mode = before.exists ? before.mode : 0600;
        if (auto written = write_new_file(temp, *next, mode); !written) {
            if (backup) fs::remove(*backup, ec);
            return fail("write tmp: {}", written.error());
        }
        if (!stamp_of(path).same(before)) {
            // Another writer (the agent itself, another of our processes) got in between: its
            // change must not be replaced, so ours is made again on top of it.
            fs::remove(temp, ec);
            if (backup) fs::remove(*backup, ec);
            continue;
        }
        if (::rename(temp.c_str(), path.c_str()) != 0) {
            int err = errno;
            fs::remove(temp, ec);
            return fail("rename tmp: {}", std::strerror(err));
        }
        if (backup) prune_backups(path);
        return ok();
    }
    return fail("{} changed while writing; try again", path.string());
}

Result<void> rewrite_json(const fs::path& path, const JsonChange& change) {
    return rewrite_file(path, [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        json document = json::object();
        if (current && !trim_blanks(*current).empty()) {
            auto parsed = parse_strict(*current);
            if (!parsed) return fail("parse {}: {}", path.string(), without_exception_tag(parsed.error()));
            document = std::move(*parsed);
        }
        if (!TRY(change(document))) return std::optional<std::string>();
        return std::optional<std::string>(dump_settings(document));
    });
}

Result<void> atomic_write_with_backup(const fs::path& path, std::string_view bytes) {
    return rewrite_file(path, [&](const std::optional<std::string>&) -> Result<std::optional<std::string>> {
        return std::optional<std::string>(std::string(bytes));
    });
}

json own_hook_group(std::string_view command) {
    json hook = {{"type", "command"}, {"command", std::string(command)}};
    return json{{std::string(kHookMarkerKey), std::string(kHookMarker)}, {"hooks", json::array({hook})}};
}

bool is_own_hook_group(const json& group) {
    if (!group.is_object()) return false;
    auto it = group.find(std::string(kHookMarkerKey));
    return it != group.end() && it->is_string() && it->get_ref<const std::string&>() == kHookMarker;
}

namespace {
size_t drop_own_groups(json& groups) {
    size_t before = groups.size();
    json kept = json::array();
    for (auto& group : groups)
        if (!is_own_hook_group(group)) kept.push_back(std::move(group));
    groups = std::move(kept);
    return before - groups.size();
}
}  // namespace

Result<void> merge_hook_json(const fs::path& settings, std::string_view event, std::string_view command) {
    return rewrite_json(settings, [&](json& root) -> Result<bool> {
        if (!root.is_object()) return fail("settings.json root is not an object");
        json& hooks = root["hooks"];
        if (hooks.is_null()) hooks = json::object();
        if (!hooks.is_object()) return fail("hooks is not an object");
        json& groups = hooks[std::string(event)];
        if (groups.is_null()) groups = json::array();
        if (!groups.is_array()) return fail("{} is not an array", event);
        drop_own_groups(groups);
        groups.push_back(own_hook_group(command));
        return true;
    });
}

Result<void> remove_hook_json(const fs::path& settings, std::string_view event) {
    std::error_code ec;
    if (!fs::exists(settings, ec)) return ok();
    return rewrite_json(settings, [&](json& root) -> Result<bool> {
        if (!root.is_object()) return false;
        auto hooks = root.find("hooks");
        if (hooks == root.end() || !hooks->is_object()) return false;
        auto groups = hooks->find(std::string(event));
        if (groups == hooks->end() || !groups->is_array()) return false;
        if (drop_own_groups(*groups) == 0) return false;
        if (groups->empty()) hooks->erase(groups);
        if (hooks->empty()) root.erase(hooks);
        return true;
    });
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

}  // namespace corvane::agent_config
