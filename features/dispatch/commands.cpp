// The front-end's commands of the agent dispatch.
#include "features/dispatch/dispatch.h"

#include "platform/commands/command_table.h"

namespace corvane::dispatch {

using commands::Args;
using commands::CallContext;

void register_commands(commands::CommandTable& table) {
    table.blocking("dispatch_raw", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto dispatch_id = TRY(args.get<uint64_t>("dispatchId"));
        auto req = TRY(args.get<RawDispatchRequest>("req"));
        auto timeout = TRY(args.opt<uint64_t>("timeoutSecs"));
        return ordered_json(TRY(dispatch_raw(ctx.app, req, dispatch_id, timeout)));
    });
    table.sync("dispatch_cancel", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        cancel(TRY(args.get<uint64_t>("dispatchId")));
        return ordered_json(nullptr);
    });
    table.blocking("dispatch_content_generate", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto dispatch_id = TRY(args.get<uint64_t>("dispatchId"));
        auto req = TRY(args.get<ContentGenRequest>("req"));
        auto sink = std::make_shared<WindowEventSink>(ctx.app);
        return ordered_json(TRY(content_generate_with_sink(req, dispatch_id, sink)));
    });
    table.blocking("local_llm_cli", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto cli = TRY(args.get<std::string>("cli"));
        auto prompt = TRY(args.get<std::string>("prompt"));
        auto cwd = TRY(args.opt<std::string>("cwd"));
        auto images = TRY(args.opt<std::vector<std::string>>("imagesB64"));
        std::optional<json> list;
        if (images) list = json(*images);
        return ordered_json(TRY(local_llm_cli(ctx.app, cli, prompt, cwd, list)));
    });
    table.sync("dispatch_available_clis", [](const Args&, const CallContext&) -> Result<ordered_json> {
        ordered_json out = ordered_json::array();
        for (const auto& status : available_clis()) out.push_back(write_record(status));
        return out;
    });
    table.sync("gemini_api_key_status", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return ordered_json(gemini_api_key().has_value());
    });
    table.sync("gemini_set_api_key", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto key = TRY(args.get<std::string>("apiKey"));
        return ordered_json(TRY(gemini_set_api_key(key)));
    });
    table.sync("gemini_clear_api_key", [](const Args&, const CallContext&) -> Result<ordered_json> {
        gemini_clear_api_key();
        return ordered_json(nullptr);
    });
}

}  // namespace corvane::dispatch
