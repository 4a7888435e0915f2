/*
 * Binds the front-end's command names to the functions of the knowledge map. A handler reads its
 * arguments by their camelCase keys, calls one map function and turns the answer into ordered
 * JSON. TRY hands the first error back as the command's own, so an argument that cannot be read
 * stops the handler before any work starts. Handlers whose work reports progress also build an
 * event sink from the call's app and lend it to that work.
 */
#include "features/map/commands.h"

#include "features/command_write/command_write.h"
#include "features/map/build.h"
#include "features/map/extract.h"
#include "features/map/infer.h"
#include "features/map/query.h"
#include "features/map/recordings.h"
#include "features/map/scan.h"
#include "features/map/synth.h"
#include "platform/commands/command_table.h"

namespace corvane::map {

using commands::Args;
using commands::CallContext;

namespace {

// `limit`: a non-negative integer, or missing or null for the default.
Result<size_t> limit_of(const Args& args) {
    // A limit of the wrong type is an error here and does not fall back to the default; only a
    // missing or null one does.
    auto limit = TRY(args.opt<uint64_t>("limit"));
    return static_cast<size_t>(limit.value_or(kDefaultQueryLimit));
}

// Writes the rows in the order the query gave them. `out` starts as an array, so no rows give []
// and not null.
template <class Row>
ordered_json rows_json(const std::vector<Row>& rows) {
    ordered_json out = ordered_json::array();
    for (const auto& row : rows) out.push_back(write_record(row));
    return out;
}

}  // namespace

void register_commands(commands::CommandTable& table) {
    table.blocking("workspace_map_scan", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto workspace = TRY(args.get<std::string>("workspacePath"));
        return write_record(TRY(scan_and_upsert(workspace)));
    });

    table.blocking("workspace_map_extract", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto workspace = TRY(args.get<std::string>("workspacePath"));
        auto preset_id = TRY(args.get<std::string>("presetId"));
        auto endpoint = TRY(args.get<std::string>("endpoint"));
        auto model = TRY(args.get<std::string>("model"));
        // Read with `opt`, so a missing key arrives as an empty optional and is passed on as such;
        // this handler does not decide whether the endpoint needs one.
        auto api_key = TRY(args.opt<std::string>("apiKey"));
        // The sink lives on this handler's stack and is passed by reference, so it is valid only
        // until the call below returns.
        command_write::WindowEventSink sink(ctx.app);
        return write_record(TRY(extract_workspace(sink, workspace, preset_id, endpoint, model, api_key)));
    });

    table.blocking("workspace_map_synthesize", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto workspace = TRY(args.get<std::string>("workspacePath"));
        auto preset_id = TRY(args.get<std::string>("presetId"));
        auto endpoint = TRY(args.get<std::string>("endpoint"));
        auto model = TRY(args.get<std::string>("model"));
        auto api_key = TRY(args.opt<std::string>("apiKey"));
        auto extractor = TRY(args.get<std::string>("extractor"));
        // A flag read with `get` has no default here: the front-end has to send it, also when it
        // is false.
        auto two_pass = TRY(args.get<bool>("twoPass"));
        command_write::WindowEventSink sink(ctx.app);
        return write_record(
            TRY(synthesize_command(workspace, preset_id, endpoint, model, api_key, extractor, two_pass, sink)));
    });

    table.blocking("workspace_map_infer_relations", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto workspace = TRY(args.get<std::string>("workspacePath"));
        // The result is converted to JSON directly, without `write_record`, unlike the records the
        // other map commands return.
        return ordered_json(TRY(infer_relations_command(workspace)));
    });

    table.blocking("workspace_map_build", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        // The request is filled field by field, and a failing TRY drops it half-filled, so
        // `build_map` sees only requests whose arguments were all read.
        BuildRequest request;
        request.workspace_path = TRY(args.get<std::string>("workspacePath"));
        request.preset_id = TRY(args.get<std::string>("presetId"));
        request.endpoint = TRY(args.get<std::string>("endpoint"));
        request.model = TRY(args.get<std::string>("model"));
        request.api_key = TRY(args.opt<std::string>("apiKey"));
        request.incremental = TRY(args.get<bool>("incremental"));
        request.extractor = TRY(args.get<std::string>("extractor"));
        request.synthesize = TRY(args.get<bool>("synthesize"));
        request.two_pass = TRY(args.get<bool>("twoPass"));
        command_write::WindowEventSink sink(ctx.app);
        // No request timeout is given, so each chat request keeps the chat client's default.
        return write_record(TRY(build_map(sink, request)));
    });

    table.blocking("workspace_map_list", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto workspace = TRY(args.get<std::string>("workspacePath"));
        return write_record(TRY(map_snapshot(workspace)));
    });

    table.blocking("workspace_map_check_duplicate", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto workspace = TRY(args.get<std::string>("workspacePath"));
        auto query = TRY(args.get<std::string>("query"));
        auto limit = TRY(limit_of(args));
        // The query's rows go out as a bare array, with no object around them to say which limit
        // applied.
        return rows_json(TRY(query_duplicates(workspace, query, limit)));
    });

    table.blocking("workspace_map_get_current_status",
                   [](const Args& args, const CallContext&) -> Result<ordered_json> {
                       auto workspace = TRY(args.get<std::string>("workspacePath"));
                       auto topic = TRY(args.get<std::string>("topic"));
                       auto limit = TRY(limit_of(args));
                       return rows_json(TRY(query_current_status(workspace, topic, limit)));
                   });

    table.blocking("recordings_add_to_map", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto workspace = TRY(args.get<std::string>("workspacePath"));
        auto summary = TRY(args.get<std::string>("summaryPath"));
        TRY(add_recording_to_map(workspace, summary));
        // The command has no data to give back, so success is a JSON null; a failure has already
        // left through TRY above.
        return ordered_json(nullptr);
    });
}

}  // namespace corvane::map
