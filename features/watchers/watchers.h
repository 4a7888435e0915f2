#pragma once
// Live updates for open workspace folders: while a folder is watched, every entry created or
// modified directly inside it (content, metadata, either side of a rename) is announced to all
// windows as "file-changed" with its absolute path. Removals are not announced.
#include "core/managed_state.h"
#include "core/result.h"
#include "platform/app_handle.h"
#include "platform/commands/command_table.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace corvane::watchers {

// One folder, not its sub-folders, watched on a thread of its own. Destroying the watcher stops
// that thread and waits for it.
class DirectoryWatcher {
public:
    using OnChange = std::function<void(const std::string& path)>;

    // `on_change` runs on the watcher's thread with the folder's resolved path joined with the
    // entry's name (the folder's own path for a change of the folder itself), as UTF-8 with
    // U+FFFD for invalid bytes. Fails with "Failed to create watcher: {}" or
    // "Failed to watch directory: {}".
    static Result<std::unique_ptr<DirectoryWatcher>> start(const std::string& path, OnChange on_change);

    ~DirectoryWatcher();
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

private:
    DirectoryWatcher() = default;
    void run(std::string base, OnChange on_change);

    int inotify_fd_ = -1;
    int wake_fd_ = -1;  // written once to end the thread
    std::thread thread_;
};

// Watchers by the folder path exactly as the caller gave it (so "/a" and "/a/" are two), behind
// a lock of their own.
struct DirectoryWatchers {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<DirectoryWatcher>> watchers;
};

// Probes `path` (3 s limit), starts a watcher that emits "file-changed" through `app`, and
// records it, replacing any watcher recorded under the same text.
Result<void> watch_directory(DirectoryWatchers& registry, const std::string& path, AppHandle app);

// Removes and stops the watcher recorded under `path`; an unknown path changes nothing.
void stop_watching(DirectoryWatchers& registry, const std::string& path);

// watch_directory, stop_watching.
void register_commands(commands::CommandTable& table);

// Registers the DirectoryWatchers registry.
void manage_state(ManagedState& states);

}  // namespace corvane::watchers
