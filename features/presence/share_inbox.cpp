// The share inbox: a folder the phone drops files into, polled because a cloud drive mounted
// through FUSE tells no inotify watch about remote changes.
#include "features/presence/presence.h"

#include "core/paths.h"
#include "core/text.h"
#include "features/files/stat_timeout.h"

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace corvane::presence {

namespace {

constexpr std::chrono::seconds kInboxStatLimit{3};

std::mutex g_flag_mutex;
// Under g_flag_mutex: the current watcher's stop flag, its folder, and the windows that asked
// for it. One watcher serves every window of the process.
std::shared_ptr<std::atomic<bool>> g_flag;
fs::path g_folder;
std::set<std::string> g_windows;
std::atomic<int> g_threads{0};

void raise_flag_locked() {
    if (g_flag) g_flag->store(true);
    g_flag.reset();
    g_folder.clear();
    g_windows.clear();
}

// The sleep between polls, cut short when the watcher is stopped.
void nap(const std::atomic<bool>& stop, std::chrono::milliseconds interval) {
    const auto until = std::chrono::steady_clock::now() + interval;
    while (!stop.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(interval, std::chrono::milliseconds(100)));
}

template <class Visit>
void each_candidate(const fs::path& folder, Visit&& visit) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (auto name = share_inbox_candidate(it->path())) visit(it->path(), *name);
}

}  // namespace

std::optional<std::string> share_inbox_candidate(const fs::path& entry) {
    const std::string name = entry.filename().native();
    if (name.empty() || !is_valid_utf8(name) || name.front() == '.') return std::nullopt;
    const std::string lower = to_lower_unicode(name);
    for (std::string_view suffix : {".tmp", ".partial", ".icloud", ".download", ".crdownload", ".corvane.json"})
        if (lower.ends_with(suffix)) return std::nullopt;
    // The request files and the roster's device files are the folder's protocol, not shares.
    for (std::string_view request :
         {"from-desktop.request.json", "results.request.json", "roster.request.json", "ping.request.json"})
        if (lower == request) return std::nullopt;
    if (lower.starts_with("roster.") && lower.ends_with(".json")) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(entry, ec)) return std::nullopt;  // follows links; broken ones are not files
    return name;
}

Result<void> share_inbox_watch(const fs::path& folder, std::function<void(const json&)> announce,
                               std::chrono::milliseconds interval, const std::string& window) {
    auto st = files::stat_with_timeout(folder, kInboxStatLimit);
    if (!st) return fail("Inbox path did not respond within 3 s: {}", path_text(folder));
    if (!S_ISDIR(st->st_mode)) return fail("Inbox path is not a directory: {}", path_text(folder));
    // Taken before the lock: a slow cloud folder must not hold up another window's stop.
    std::set<std::string> seen;
    each_candidate(folder, [&](const fs::path&, const std::string& name) { seen.insert(name); });
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(g_flag_mutex);
        // Another window asking for the folder already watched joins that watcher: a fresh one
        // would forget what was announced and miss a file dropped while it starts.
        if (g_flag && g_folder == folder) {
            g_windows.insert(window);
            return ok();
        }
        auto windows = std::move(g_windows);
        raise_flag_locked();
        g_flag = flag;
        g_folder = folder;
        g_windows = std::move(windows);
        g_windows.insert(window);
    }
    ++g_threads;
    try {
        std::thread([folder, flag, seen = std::move(seen), announce = std::move(announce), interval]() mutable {
            while (!flag->load()) {
                nap(*flag, interval);
                if (flag->load()) break;
                each_candidate(folder, [&](const fs::path& path, const std::string& name) {
                    if (!seen.insert(name).second) return;
                    if (announce) announce(json{{"path", path_text(path)}, {"filename", name}});
                });
            }
            --g_threads;
        }).detach();
    } catch (const std::system_error& error) {
        --g_threads;
        std::lock_guard lock(g_flag_mutex);
        if (g_flag == flag) raise_flag_locked();
        return fail("share inbox watcher not started: {}", error.what());
    }
    return ok();
}

void share_inbox_stop_for(const std::string& window) {
    std::lock_guard lock(g_flag_mutex);
    g_windows.erase(window);
    if (g_windows.empty()) raise_flag_locked();
}

void share_inbox_stop() {
    std::lock_guard lock(g_flag_mutex);
    raise_flag_locked();
}

int share_inbox_threads() { return g_threads.load(); }

}  // namespace corvane::presence
