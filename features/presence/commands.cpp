// The front-end's commands of presence, pings, request files, share inbox, journal and pad.
#include "features/presence/presence.h"

#include "platform/app_handle.h"
#include "platform/commands/command_table.h"

namespace corvane::presence {

namespace {

using commands::Args;
using commands::CallContext;

}  // namespace

// Handlers read their arguments by camelCase name before acting, and TRY hands the first error
// back, so a request with a bad argument changes nothing. Commands with nothing to report answer
// JSON null.
void register_commands(commands::CommandTable& table) {
    table.sync("get_presence_notify", [](const Args&, const CallContext&) -> Result<ordered_json> {
        // One local copy serves both fields, so they come from the same reading of the settings.
        const PresenceConfig config = presence_config();
        ordered_json out = ordered_json::object();
        out["enabled"] = config.enabled;
        out["thresholdSecs"] = config.threshold_secs;
        return out;
    });
    table.sync("set_presence_notify", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto enabled = TRY(args.get<bool>("enabled"));
        // The threshold may be left out; the empty optional is passed on, and set_presence_notify
        // decides what that means.
        auto threshold = TRY(args.opt<uint64_t>("thresholdSecs"));
        TRY(set_presence_notify(enabled, threshold));
        return ordered_json(nullptr);
    });
    table.sync("pad_handoff_set", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto png = TRY(args.get<std::string>("png"));
        auto source = TRY(args.opt<std::string>("source"));
        // The answer is the handoff's number: 1 for the first, 2 for the next. The slot holds one
        // image, so a new handoff replaces the one before.
        return ordered_json(pad_handoff::pad_handoff_set(std::move(png), std::move(source)));
    });
    table.sync("phone_session_ping", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        SessionPingRequest request;
        request.situation = TRY(args.get<std::string>("situation"));
        request.workspace_root = TRY(args.get<std::string>("workspaceRoot"));
        request.workspace_name = TRY(args.get<std::string>("workspaceName"));
        request.snippet = TRY(args.get<std::string>("snippet"));
        // Without a target the ping counts as one for "chatpanel", and without a sessionId
        // hold_key tells pings apart by workspace root instead.
        request.target = TRY(args.opt<std::string>("target"));
        request.session_id = TRY(args.opt<uint64_t>("sessionId"));
        // Nothing comes back from this call, so the front-end gets null whether the ping was
        // published or held.
        phone_session_ping(request);
        return ordered_json(nullptr);
    });
    table.sync("share_inbox_watch", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto path = TRY(args.get<std::string>("path"));
        // The thread outlives the command: it reaches the windows through the process's handle.
        TRY(share_inbox_watch(path, [](const json& payload) {
            // The handle is looked up again for every payload, and a payload that arrives while
            // there is no app or shell is dropped.
            if (auto app = app_handle(); app && app->shell) app->emit("share:received", payload);
        }, kInboxInterval, ctx.window));
        return ordered_json(nullptr);
    });
    table.sync("share_inbox_stop", [](const Args&, const CallContext& ctx) -> Result<ordered_json> {
        // The calling window is the key here, as it is when the watch is started, so no path is
        // needed.
        share_inbox_stop_for(ctx.window);
        return ordered_json(nullptr);
    });
    table.blocking("phone_sidecar_write", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto audio_path = TRY(args.get<std::string>("audioPath"));
        // The patch is taken as plain JSON; its shape is not checked at this point.
        auto patch = TRY(args.value("patch"));
        TRY(phone_sidecar_write_sync(audio_path, patch));
        return ordered_json(nullptr);
    });
    table.blocking("phone_ping_publish", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto inbox = TRY(args.get<std::string>("inboxPath"));
        // The inner TRY returns a failure as the command's error, so only a successful result is
        // wrapped in JSON.
        return ordered_json(TRY(phone_ping_publish_sync(inbox)));
    });
    table.blocking("phone_results_publish", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto inbox = TRY(args.get<std::string>("inboxPath"));
        auto recordings = TRY(args.value("recordings"));
        return ordered_json(TRY(phone_results_publish_sync(inbox, recordings)));
    });
    table.blocking("phone_from_desktop_publish", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto inbox = TRY(args.get<std::string>("inboxPath"));
        return ordered_json(TRY(phone_from_desktop_publish_sync(inbox)));
    });
    table.blocking("write_journal_append", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        // The caller need not end the line: white space at its end is trimmed and one line break
        // added before it is written.
        auto line = TRY(args.get<std::string>("line"));
        TRY(write_journal_append_sync(line));
        return ordered_json(nullptr);
    });
}

}  // namespace corvane::presence
