#include "features/watchers/watchers.h"

#include "core/text.h"
#include "features/files/stat_timeout.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace corvane::watchers {

using namespace std::chrono_literals;

namespace {

// Creations, content and metadata changes, and both sides of a rename. Deletions are left out
// on purpose: the viewer drops vanished entries on its own refresh.
constexpr uint32_t kReported = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO;

std::string system_error_text(int error) { return std::system_category().message(error); }

}  // namespace

Result<std::unique_ptr<DirectoryWatcher>> DirectoryWatcher::start(const std::string& path, OnChange on_change) {
    std::unique_ptr<DirectoryWatcher> watcher(new DirectoryWatcher());
    watcher->inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watcher->inotify_fd_ < 0) return fail("Failed to create watcher: {}", system_error_text(errno));
    watcher->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (watcher->wake_fd_ < 0) return fail("Failed to create watcher: {}", system_error_text(errno));

    // Paths are reported under the folder's resolved name, links in it followed, the way the
    // system itself names the changed entries.
    std::error_code ec;
    const auto base = std::filesystem::canonical(path, ec);
    if (ec) return fail("Failed to watch directory: {}", ec.message());
    if (inotify_add_watch(watcher->inotify_fd_, path.c_str(), kReported | IN_ONLYDIR) < 0)
        return fail("Failed to watch directory: {}", system_error_text(errno));

    try {
        watcher->thread_ = std::thread(&DirectoryWatcher::run, watcher.get(), base.native(), std::move(on_change));
    } catch (const std::system_error& e) {
        return fail("Failed to create watcher: {}", e.what());
    }
    return watcher;
}

DirectoryWatcher::~DirectoryWatcher() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
        (void)ignored;
        thread_.join();
    }
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void DirectoryWatcher::run(std::string base, OnChange on_change) {
    const std::string prefix = base.ends_with('/') ? base : base + "/";
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const ssize_t length = ::read(inotify_fd_, buffer, sizeof buffer);
        if (length <= 0) continue;
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // An overflowed queue or a removed watch is the watcher's own trouble, not a change.
            if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) continue;
            if (!(event->mask & kReported)) continue;
            const std::string changed = event->len ? prefix + event->name : base;
            try {
                on_change(to_utf8_lossy(changed));
            } catch (...) {
                // A failed announcement is dropped; the next change is announced as usual.
            }
        }
    }
}

Result<void> watch_directory(DirectoryWatchers& registry, const std::string& path, AppHandle app) {
    // A folder on a hung network volume must not freeze the command thread.
    const auto status = files::stat_with_timeout(path, 3s);
    if (!status) return fail("Workspace path did not respond within 3 s (likely a stuck network mount): {}", path);
    if (!S_ISDIR(status->st_mode)) return fail("Path is not a directory: {}", path);

    auto watcher = TRY(DirectoryWatcher::start(path, [app](const std::string& changed) {
        app.emit("file-changed", json(changed));
    }));

    std::unique_ptr<DirectoryWatcher> replaced;  // stopped after the lock is let go
    {
        std::lock_guard lock(registry.mutex);
        auto& slot = registry.watchers[path];
        replaced = std::move(slot);
        slot = std::move(watcher);
    }
    return ok();
}

void stop_watching(DirectoryWatchers& registry, const std::string& path) {
    std::unique_ptr<DirectoryWatcher> removed;  // stopped after the lock is let go
    std::lock_guard lock(registry.mutex);
    auto it = registry.watchers.find(path);
    if (it == registry.watchers.end()) return;
    removed = std::move(it->second);
    registry.watchers.erase(it);
}

void register_commands(commands::CommandTable& table) {
    using commands::Args;
    using commands::CallContext;

    table.sync("watch_directory", [](const Args& args, const CallContext& ctx) -> Result<json> {
        auto path = TRY(args.get<std::string>("path"));
        TRY(watch_directory(ctx.state<DirectoryWatchers>(), path, ctx.app));
        return json(nullptr);
    });
    table.sync("stop_watching", [](const Args& args, const CallContext& ctx) -> Result<json> {
        auto path = TRY(args.get<std::string>("path"));
        stop_watching(ctx.state<DirectoryWatchers>(), path);
        return json(nullptr);
    });
}

void manage_state(ManagedState& states) { states.manage(std::make_shared<DirectoryWatchers>()); }

}  // namespace corvane::watchers
