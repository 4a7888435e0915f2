// The pages' plugin commands that other platforms answer from their own systems, as this Linux
// desktop answers them: the app's listeners, shell version and packaging, the window's theme and
// maximize toggle, the web inspector, the notification plugin's registry, and dragging files out
// of a window.
#include "app/plugin_commands.h"

#include "app/acl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

namespace corvane::app::plugins {

namespace {

using commands::Args;
using commands::CallContext;

// Listeners a page registers with the app (and with the notification plugin), by id.
constexpr std::size_t kMaxListeners = 1024;
// The notices the app remembers as shown; the desktop takes older ones down by itself.
constexpr std::size_t kMaxShown = 256;
constexpr std::size_t kMaxChannels = 256;
constexpr std::size_t kMaxDragPaths = 1000;

struct Listener {
    std::string window;
    std::string event;
};

class Listeners {
public:
    Result<std::uint32_t> add(const std::string& window, std::string event) {
        std::lock_guard lock(mutex_);
        if (listeners_.size() >= kMaxListeners) return fail("too many listeners: remove some first");
        auto id = next_++;
        listeners_.emplace(id, Listener{window, std::move(event)});
        return id;
    }

    // Only the window that registered the listener, under the event it was registered for.
    Result<void> remove(const std::string& window, const std::string& event, std::uint32_t id) {
        std::lock_guard lock(mutex_);
        auto found = listeners_.find(id);
        if (found == listeners_.end() || found->second.window != window || found->second.event != event)
            return fail("no listener {} for the event `{}`", id, event);
        listeners_.erase(found);
        return ok();
    }

private:
    std::mutex mutex_;
    std::map<std::uint32_t, Listener> listeners_;
    std::uint32_t next_ = 1;
};

Listeners& app_listeners() {
    static Listeners listeners;
    return listeners;
}

Listeners& notification_listeners() {
    static Listeners listeners;
    return listeners;
}

Result<std::string> listened_event(const Args& args) {
    auto event = TRY(args.get<std::string>("event"));
    if (!valid_event_name(event)) return fail("invalid event name `{}`: use letters, digits and - / : _ only", event);
    return event;
}

// How this copy of the app was installed: an AppImage says so in its environment, a Debian
// package puts the program below /usr; a build run from its own folder has no bundle.
ordered_json bundle_type() {
    if (const char* image = std::getenv("APPIMAGE"); image && *image) return "appimage";
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.string().rfind("/usr/", 0) == 0) return "deb";
    return nullptr;
}

void register_app_extras(commands::CommandTable& table) {
    table.sync("plugin:app|shell_version", [](const Args&, const CallContext& ctx) -> Result<ordered_json> {
        return ctx.app.shell->toolkit_version();
    });
    table.sync("plugin:app|bundle_type", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return bundle_type();
    });
    table.sync("plugin:app|register_listener", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        return TRY(app_listeners().add(ctx.window, TRY(listened_event(args))));
    });
    table.sync("plugin:app|remove_listener", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        TRY(app_listeners().remove(ctx.window, TRY(listened_event(args)), TRY(args.get<std::uint32_t>("id"))));
        return nullptr;
    });
}

void register_window_extras(commands::CommandTable& table) {
    table.sync("plugin:window|theme", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        TRY(window_info(ctx, TRY(target_window(args, ctx, "plugin:window|theme"))));
        return ctx.app.shell->theme();
    });
    // Android and iOS name the activity or scene that shows a window; a desktop window has none.
    table.sync("plugin:window|activity_name", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return fail("activity_name is only available on Android");
    });
    table.sync("plugin:window|scene_identifier", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return fail("scene_identifier is only available on iOS");
    });
    // A double click on a page's own title bar; a window that may not be resized stays as it is.
    table.sync("plugin:window|internal_toggle_maximize", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto label = TRY(target_window(args, ctx, "plugin:window|internal_toggle_maximize"));
        auto info = TRY(window_info(ctx, label));
        if (info.resizable) TRY(ctx.app.shell->set_maximized(label, !info.maximized));
        return nullptr;
    });
    table.sync("plugin:webview|internal_toggle_devtools", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        TRY(ctx.app.shell->toggle_devtools(TRY(target_window(args, ctx, "plugin:webview|internal_toggle_devtools"))));
        return nullptr;
    });
}

// ---------------------------------------------------------------------------------------------
// Notifications: shown at once (this desktop schedules none), remembered until withdrawn.

struct Shown {
    std::int64_t id = 0;  // the page's own id
    std::uint64_t native = 0;
    ordered_json record;  // as get_active answers it
};

class NotificationRegistry {
public:
    void shown(Shown notice) {
        std::lock_guard lock(mutex_);
        std::erase_if(shown_, [&](const Shown& s) { return s.id == notice.id; });
        shown_.push_back(std::move(notice));
        if (shown_.size() > kMaxShown) shown_.pop_front();
    }

    // The native ids of those withdrawn: the ones listed, or all of them.
    std::vector<std::uint64_t> withdraw(const std::optional<std::vector<std::int64_t>>& ids) {
        std::lock_guard lock(mutex_);
        std::vector<std::uint64_t> out;
        std::erase_if(shown_, [&](const Shown& s) {
            if (ids && std::find(ids->begin(), ids->end(), s.id) == ids->end()) return false;
            out.push_back(s.native);
            return true;
        });
        return out;
    }

    ordered_json list() const {
        std::lock_guard lock(mutex_);
        ordered_json out = ordered_json::array();
        for (const auto& s : shown_) out.push_back(s.record);
        return out;
    }

    std::int64_t next_id() {
        std::lock_guard lock(mutex_);
        return next_id_++;
    }

    std::uint64_t next_native() {
        std::lock_guard lock(mutex_);
        return next_native_++;
    }

    Result<void> create_channel(const std::string& id, ordered_json channel) {
        std::lock_guard lock(mutex_);
        if (!channels_.count(id) && channels_.size() >= kMaxChannels) return fail("too many notification channels");
        channels_[id] = std::move(channel);
        return ok();
    }

    Result<void> delete_channel(const std::string& id) {
        std::lock_guard lock(mutex_);
        if (!channels_.erase(id)) return fail("no notification channel `{}`", id);
        return ok();
    }

    ordered_json channels() const {
        std::lock_guard lock(mutex_);
        ordered_json out = ordered_json::array();
        for (const auto& [id, channel] : channels_) out.push_back(channel);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::deque<Shown> shown_;
    std::map<std::string, ordered_json> channels_;
    std::int64_t next_id_ = 1;
    std::uint64_t next_native_ = 1;
};

NotificationRegistry& notices() {
    static NotificationRegistry registry;
    return registry;
}

// Shows one notice from the plugin's options and remembers it; answers its id.
Result<std::int64_t> show_notice(const Args& options, const CallContext& ctx) {
    shell::Notification notice;
    notice.title = TRY(options.get<std::string>("title"));
    notice.body = TRY(options.opt<std::string>("body")).value_or("");
    notice.sound = TRY(options.opt<std::string>("sound")).value_or("");
    const auto id = TRY(options.opt<std::int64_t>("id")).value_or(notices().next_id());
    notice.id = notices().next_native();
    ordered_json record = {{"id", id}, {"title", notice.title}, {"body", notice.body}};
    for (std::string_view key : {"tag", "group"})
        if (auto value = TRY(options.opt<std::string>(key))) record[std::string(key)] = *value;
    ctx.app.shell->show_notification(notice);
    notices().shown({id, notice.id, std::move(record)});
    return id;
}

// The ids of `key`'s list: numbers, or records with an id; none given means all.
Result<std::optional<std::vector<std::int64_t>>> notice_ids(const Args& args, std::string_view key) {
    auto list = TRY(args.opt<json>(key));
    if (!list) return std::optional<std::vector<std::int64_t>>();
    auto bad = [&] { return fail("invalid args `{}` for command `{}`: expected a sequence of ids", key, args.command()); };
    if (!list->is_array()) return bad();
    std::vector<std::int64_t> ids;
    for (const auto& item : *list) {
        const json& id = item.is_object() && item.contains("id") ? item["id"] : item;
        if (!id.is_number_integer()) return bad();
        ids.push_back(id.get<std::int64_t>());
    }
    return std::optional(std::move(ids));
}

void register_notification_extras(commands::CommandTable& table) {
    table.sync("plugin:notification|notify", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        TRY(show_notice(TRY(options_of(args)), ctx));
        return nullptr;
    });
    table.sync("plugin:notification|show", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        return TRY(show_notice(TRY(options_of(args)), ctx));
    });
    table.sync("plugin:notification|batch", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto list = TRY(args.get<std::vector<json>>("notifications"));
        // All are read before any is shown, so a bad one in the list shows none.
        std::vector<Args> each;
        for (auto& options : list) {
            if (!options.is_object()) return fail("invalid args `notifications` for command `{}`: expected a sequence of maps", args.command());
            each.emplace_back(args.command(), std::move(options));
            TRY(each.back().get<std::string>("title"));
        }
        for (const auto& options : each) TRY(show_notice(options, ctx));
        return nullptr;
    });
    for (std::string key : {"plugin:notification|cancel", "plugin:notification|remove_active"}) {
        table.sync(key, [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
            for (auto native : notices().withdraw(TRY(notice_ids(args, "notifications"))))
                ctx.app.shell->withdraw_notification(native);
            return nullptr;
        });
    }
    for (std::string key : {"plugin:notification|get_active", "plugin:notification|get_pending"}) {
        table.sync(key, [](const Args&, const CallContext&) -> Result<ordered_json> { return notices().list(); });
    }
    // Action types name the buttons a notice may carry; this desktop's notices carry none.
    table.sync("plugin:notification|register_action_types", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        TRY(args.get<std::vector<json>>("types"));
        return nullptr;
    });
    table.sync("plugin:notification|register_listener", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        return TRY(notification_listeners().add(ctx.window, TRY(listened_event(args))));
    });
    // The desktop shows notices without asking.
    table.sync("plugin:notification|permission_state", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return "granted";
    });
    table.sync("plugin:notification|check_permissions", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return ordered_json{{"display", "granted"}};
    });
    table.sync("plugin:notification|create_channel", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto id = TRY(args.get<std::string>("id"));
        ordered_json channel = {{"id", id}, {"name", TRY(args.get<std::string>("name"))}};
        if (auto description = TRY(args.opt<std::string>("description"))) channel["description"] = *description;
        if (auto importance = TRY(args.opt<int>("importance"))) channel["importance"] = *importance;
        if (auto visibility = TRY(args.opt<int>("visibility"))) channel["visibility"] = *visibility;
        TRY(notices().create_channel(id, std::move(channel)));
        return nullptr;
    });
    table.sync("plugin:notification|delete_channel", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        TRY(notices().delete_channel(TRY(args.get<std::string>("id"))));
        return nullptr;
    });
    table.sync("plugin:notification|list_channels", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return notices().channels();
    });
}

// ---------------------------------------------------------------------------------------------
// Dragging files out of a window onto another program.

// The files of a drag: each one the window may read, resolved, and a file or a folder.
Result<std::vector<std::string>> drag_paths(const Args& args, const CallContext& ctx) {
    auto item = TRY(args.value("item"));
    if (!item.is_array())
        return fail("invalid args `item` for command `{}`: expected a sequence of file paths", args.command());
    if (item.empty() || item.size() > kMaxDragPaths)
        return fail("invalid args `item` for command `{}`: drag 1 to {} files", args.command(), kMaxDragPaths);
    std::vector<std::string> paths;
    for (const auto& entry : item) {
        if (!entry.is_string())
            return fail("invalid args `item` for command `{}`: expected a sequence of file paths", args.command());
        auto path = TRY(readable_path(entry.get<std::string>(), ctx));
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
            return fail("cannot drag {}: not a file or a folder", entry.get<std::string>());
        paths.push_back(path.string());
    }
    return paths;
}

void register_drag(commands::CommandTable& table) {
    table.sync("plugin:drag|start_drag", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        constexpr std::string_view key = "plugin:drag|start_drag";
        // Refused here too, not only where calls come in: a drag hands files to other programs.
        TRY(acl::decide(acl::authority(), key, ctx.window, ctx.window, acl::CallOrigin{true}));
        TRY(ctx.app.shell->start_drag(ctx.window, TRY(drag_paths(args, ctx))));
        return nullptr;
    });
}

}  // namespace

void register_desktop(commands::CommandTable& table) {
    register_app_extras(table);
    register_window_extras(table);
    register_notification_extras(table);
    register_drag(table);
}

}  // namespace corvane::app::plugins
