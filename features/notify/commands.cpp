// Delivering notices, and the commands the front-end sends them and edits the preferences with.
#include "features/notify/notifications.h"

#include "platform/commands/command_table.h"
#include "platform/commands/decode.h"

namespace corvane::notifications {

void dispatch(const AppHandle& app, NotifyKind kind, const std::string& title, const std::string& body,
              std::optional<uint16_t> minute) {
    // Without a shell the call ends before either delivery, the event included.
    if (!app.shell) return;
    app.emit("corvane:notify", json{{"kind", kind_name(kind)}, {"title", title}, {"body", body}});
    // The event above goes out before the preferences are looked at, so muting a kind silences
    // only the desktop notice. They are loaded again for each notice, so a saved change counts
    // from the next one on.
    if (!should_post(load_prefs(), kind, minute)) return;
    app.shell->show_notification(shell::Notification{title, body, std::string(sound_for(kind))});
}

void register_commands(commands::CommandTable& table) {
    using commands::Args;
    using commands::CallContext;

    table.sync("notify", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto kind = TRY(args.get<NotifyKind>("kind"));
        auto title = TRY(args.get<std::string>("title"));
        auto body = TRY(args.get<std::string>("body"));
        // A caller that leaves the minute out gets no quiet-window check, since should_post
        // applies the window only to a known minute.
        auto minute = TRY(args.opt<uint16_t>("nowMin"));
        dispatch(ctx.app, kind, title, body, minute);
        return nullptr;
    });

    table.sync("os_notify", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto title = TRY(args.get<std::string>("title"));
        auto body = TRY(args.get<std::string>("body"));
        // Sent as info with no minute: the master switch and the info switch still apply, the
        // quiet window does not.
        dispatch(ctx.app, NotifyKind::info, title, body, std::nullopt);
        return nullptr;
    });

    table.sync("notification_prefs_get", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return to_json(load_prefs());
    });

    table.sync("notification_prefs_set", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        // The inner TRY decodes the argument first, so a malformed object returns its error before
        // the saved file is touched.
        TRY(save_prefs(TRY(args.get<NotificationPrefs>("prefs"))));
        return nullptr;
    });
}

}  // namespace corvane::notifications
