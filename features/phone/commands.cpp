// The front-end's commands of the phone features.
#include "features/phone/phone.h"

#include "features/terminal/terminal.h"
#include "platform/commands/command_table.h"

namespace corvane::phone {

namespace {

using commands::Args;
using commands::CallContext;

WatchServices watch_services() {
    WatchServices services;
    // The thread outlives the command that started it: it reaches the windows through the
    // process's application handle, and skips the announcement while there is none.
    services.announce = [](const json& payload) {
        if (auto app = app_handle(); app && app->shell) app->emit("job:received", payload);
    };
    services.type_into = [](uint64_t session, std::string_view bytes) { return terminal::terminal_write(session, bytes); };
    services.session_published = roster_offers_session;
    return services;
}

}  // namespace

void register_commands(commands::CommandTable& table) {
    table.sync("device_identity", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return ordered_json(device_identity());
    });
    table.sync("phone_job_watch", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto inbox = TRY(args.folder("inboxPath"));
        TRY(start_watcher(inbox, watch_services(), kWatchInterval, ctx.window));
        return ordered_json(nullptr);
    });
    table.sync("phone_job_watch_stop", [](const Args&, const CallContext& ctx) -> Result<ordered_json> {
        stop_watcher_for(ctx.window);
        return ordered_json(nullptr);
    });
    table.blocking("phone_job_create", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto inbox = TRY(args.folder("inboxPath"));
        auto stem = TRY(args.get<std::string>("stem"));
        auto op = TRY(args.get<std::string>("op"));
        auto source = TRY(args.get<std::string>("sourceFile"));
        auto target = TRY(args.get<std::string>("targetWorkspace"));
        auto hub = TRY(args.get<std::string>("hub"));
        TRY(phone_job_create(inbox, stem, op, source, target, hub));
        return ordered_json(nullptr);
    });
    table.blocking("phone_job_read", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto inbox = TRY(args.folder("inboxPath"));
        auto stem = TRY(args.get<std::string>("stem"));
        return ordered_json(TRY(phone_job_read(inbox, stem)));
    });
    table.blocking("phone_job_update", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto inbox = TRY(args.folder("inboxPath"));
        auto stem = TRY(args.get<std::string>("stem"));
        auto patch = TRY(args.value("patch"));
        TRY(phone_job_patch(inbox, stem, patch));
        return ordered_json(nullptr);
    });
    table.blocking("phone_job_remove", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto inbox = TRY(args.folder("inboxPath"));
        auto stem = TRY(args.get<std::string>("stem"));
        phone_job_remove(inbox, stem);
        return ordered_json(nullptr);
    });
    table.blocking("phone_job_process", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto inbox = TRY(args.folder("inboxPath"));
        auto stem = TRY(args.get<std::string>("stem"));
        ProcessSettings settings;
        settings.language = TRY(args.opt<std::string>("language"));
        settings.quality = TRY(args.opt<std::string>("quality"));
        settings.prompt = TRY(args.opt<std::string>("prompt"));
        settings.preset_id = TRY(args.opt<std::string>("presetId"));
        settings.endpoint = TRY(args.opt<std::string>("endpoint"));
        settings.model = TRY(args.opt<std::string>("model"));
        settings.api_key = TRY(args.opt<std::string>("apiKey"));
        TRY(phone_job_process(inbox, stem, settings, default_process_services(ctx.app)));
        return ordered_json(nullptr);
    });
    table.blocking("phone_resolve_compute", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto inbox = TRY(args.get<std::string>("inboxPath"));
        auto mode = TRY(args.get<std::string>("mode"));
        auto need_vision = TRY(args.get<bool>("needVision"));
        auto target = resolve_compute_target(inbox, mode, need_vision);
        return target ? ordered_json(*target) : ordered_json(nullptr);
    });
    table.blocking("phone_try_live_offload", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        OffloadRequest request;
        request.inbox = TRY(args.get<std::string>("inboxPath"));
        request.stem = TRY(args.get<std::string>("stem"));
        request.op = TRY(args.get<std::string>("op"));
        request.audio_path = TRY(args.get<std::string>("audioPath"));
        request.target_workspace = TRY(args.get<std::string>("targetWorkspace"));
        request.mode = TRY(args.get<std::string>("mode"));
        request.memo = TRY(args.get<bool>("memo"));
        request.diarize = TRY(args.get<bool>("diarize"));
        request.prompt = TRY(args.opt<std::string>("prompt"));
        return ordered_json(TRY(phone_try_live_offload(request)));
    });
    table.blocking("phone_claim_capture", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto inbox = TRY(args.folder("inboxPath"));
        auto stem = TRY(args.get<std::string>("stem"));
        auto designated = TRY(args.get<bool>("designated"));
        return ordered_json(TRY(phone_claim_capture_sync(inbox, stem, designated)));
    });
    table.blocking("phone_release_claim", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto inbox = TRY(args.folder("inboxPath"));
        auto stem = TRY(args.get<std::string>("stem"));
        phone_release_claim_sync(inbox, stem);
        return ordered_json(nullptr);
    });
    table.blocking("phone_roster_publish", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto inbox = TRY(args.folder("inboxPath"));
        auto device = TRY(args.value("device"));
        if (!device.is_object())
            return fail("invalid args `device` for command `phone_roster_publish`: expected an object");
        auto workspaces = TRY(args.value("workspaces"));
        auto sessions = TRY(args.opt<json>("sessions")).value_or(json::array());
        json merged = roster_merged_sessions(ctx.window, sessions);
        return ordered_json(TRY(phone_roster_publish_sync(inbox, device, workspaces, merged)));
    });
}

}  // namespace corvane::phone
