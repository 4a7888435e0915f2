#include "features/workspace/cleanup.h"

#include "core/text.h"
#include "features/workspace/meta.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::workspace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view kLockPrefix = "~$";
constexpr int64_t kStaleLockSeconds = 3600;

// Entry names in the order the operating system lists them; nullopt when the folder cannot be
// listed.
std::optional<std::vector<std::string>> list_names(const fs::path& dir) {
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(handle)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(handle);
    return names;
}

bool stat_follow(const fs::path& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

// A real directory, not a link to one: following links could lead out of the workspace (and
// delete backup copies elsewhere) or round a cycle forever.
bool is_own_directory(const fs::path& path, struct stat& st) {
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Clock::time_point mtime_of(const struct stat& st) {
    auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since_epoch));
}

// The part after the last ".bak-" must read as an unsigned 64-bit number: decimal digits with
// at most one leading "+".
std::optional<std::string> backup_group(std::string_view name) {
    auto at = name.rfind(".bak-");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view suffix = name.substr(at + 5);
    if (!suffix.empty() && suffix.front() == '+') suffix.remove_prefix(1);
    if (suffix.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, error] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), value);
    if (error != std::errc() || end != suffix.data() + suffix.size()) return std::nullopt;
    return std::string(name.substr(0, at));
}

// True when now - then is strictly more than `limit_seconds`; a time in the future is age 0.
bool older_than(Clock::time_point now, Clock::time_point then, uint64_t limit_seconds) {
    if (then >= now) return false;
    auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - then);
    auto whole = static_cast<uint64_t>(age.count() / 1'000'000'000);
    auto fraction = age.count() % 1'000'000'000;
    return whole > limit_seconds || (whole == limit_seconds && fraction > 0);
}

struct BackupEntry {
    fs::path path;
    Clock::time_point mtime;
};

uint64_t prune_backup_folder(const fs::path& dir, const CleanupPolicy& policy, Clock::time_point now) {
    auto names = list_names(dir);
    if (!names) return 0;

    std::map<std::string, std::vector<BackupEntry>> groups;
    for (const auto& name : *names) {
        if (!is_valid_utf8(name)) continue;
        auto group = backup_group(name);
        if (!group) continue;
        fs::path path = dir / name;
        struct stat st {};
        if (!stat_follow(path, st) || !S_ISREG(st.st_mode)) continue;
        groups[*group].push_back({path, mtime_of(st)});
    }

    // Hours to seconds saturates: a huge retention must mean "keep", never wrap round to a small
    // limit that deletes everything.
    const uint64_t limit = policy.backup_retention_hours > std::numeric_limits<uint64_t>::max() / 3600
                               ? std::numeric_limits<uint64_t>::max()
                               : policy.backup_retention_hours * 3600;

    uint64_t pruned = 0;
    for (auto& [key, copies] : groups) {
        std::stable_sort(copies.begin(), copies.end(),
                         [](const BackupEntry& a, const BackupEntry& b) { return a.mtime > b.mtime; });
        for (size_t i = 0; i < copies.size(); ++i) {
            bool surplus = i >= policy.keep_recent_backups;
            if (!surplus && !older_than(now, copies[i].mtime, limit)) continue;
            if (::unlink(copies[i].path.c_str()) == 0) ++pruned;
        }
    }
    return pruned;
}

uint64_t prune_backups(const fs::path& root, const CleanupPolicy& policy,
                       const std::function<Clock::time_point()>& clock) {
    if (!is_existing_directory(root)) return 0;
    uint64_t pruned = 0;
    std::vector<fs::path> stack{root};
    std::set<std::pair<dev_t, ino_t>> visited;
    while (!stack.empty()) {
        fs::path dir = std::move(stack.back());
        stack.pop_back();
        struct stat dir_st {};
        if (!stat_follow(dir, dir_st) || !visited.insert({dir_st.st_dev, dir_st.st_ino}).second) continue;
        auto names = list_names(dir);
        if (!names) continue;
        for (const auto& name : *names) {
            fs::path path = dir / name;
            struct stat st {};
            if (!is_own_directory(path, st)) continue;
            if (name == ".corvane") {
                fs::path backups = path / "file-backup";
                struct stat backup_st {};
                if (is_own_directory(backups, backup_st)) pruned += prune_backup_folder(backups, policy, clock());
                continue;
            }
            if (is_valid_utf8(name) && name.front() == '.') continue;
            stack.push_back(std::move(path));
        }
    }
    return pruned;
}

uint64_t quarantine_locks(const fs::path& root, Clock::time_point now) {
    if (!is_existing_directory(root)) return 0;
    const int64_t now_seconds =
        std::max<int64_t>(0, std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
    const fs::path trash = root / ".corvane" / "trash";
    auto names = list_names(root);
    if (!names) return 0;

    uint64_t moved = 0;
    bool trash_ready = false;
    for (const auto& name : *names) {
        if (!is_valid_utf8(name) || !name.starts_with(kLockPrefix)) continue;
        fs::path path = root / name;
        struct stat st {};
        if (!stat_follow(path, st) || !S_ISREG(st.st_mode)) continue;
        auto mtime = mtime_of(st);
        if (mtime > now) continue;
        auto age = std::chrono::floor<std::chrono::seconds>(now - mtime).count();
        if (age < kStaleLockSeconds) continue;
        if (!trash_ready) {
            if (create_dir_all(trash)) return 0;
            trash_ready = true;
        }
        fs::path target = trash / fmt::format("{}.{}", name, now_seconds);
        if (::rename(path.c_str(), target.c_str()) == 0) ++moved;
    }
    return moved;
}

CleanupReport sweep(const fs::path& root, const CleanupPolicy& policy,
                    const std::function<Clock::time_point()>& clock) {
    CleanupReport report;
    report.backups_pruned = prune_backups(root, policy, clock);
    if (policy.clean_stale_office_locks) report.locks_quarantined = quarantine_locks(root, clock());
    return report;
}

}  // namespace

ordered_json to_json(const CleanupReport& report) {
    ordered_json out = ordered_json::object();
    out["backups_pruned"] = report.backups_pruned;
    out["locks_quarantined"] = report.locks_quarantined;
    return out;
}

CleanupReport sweep_workspace_with(const fs::path& root, const CleanupPolicy& policy) {
    return sweep(root, policy, [] { return Clock::now(); });
}

CleanupReport sweep_workspace_at(const fs::path& root, const CleanupPolicy& policy, Clock::time_point now) {
    return sweep(root, policy, [now] { return now; });
}

}  // namespace corvane::workspace
