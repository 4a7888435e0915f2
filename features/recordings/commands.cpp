#include "features/recordings/commands.h"

#include "features/command_write/command_write.h"
#include "features/recordings/action_items.h"
#include "features/recordings/import_move.h"
#include "features/recordings/library.h"
#include "features/recordings/place.h"
#include "features/recordings/route.h"
#include "features/recordings/scan.h"
#include "features/voice_arms/voice_arms.h"
#include "platform/commands/command_table.h"

namespace corvane::recordings {

using commands::Answer;
using commands::Args;
using commands::CallContext;

namespace {

std::atomic<bool> voice_scan_running{false};
std::atomic<bool> list_running{false};

template <class Row>
ordered_json rows_json(const std::vector<Row>& rows) {
    ordered_json out = ordered_json::array();
    for (const auto& row : rows) out.push_back(write_record(row));
    return out;
}

// The transcript through its own writer, so segment seconds keep their shortest single-precision
// form as the memo commands answer them.
ordered_json detail_json(const RecordingDetail& detail) {
    ordered_json out = ordered_json::object();
    if (detail.transcript) out["transcript"] = voice::transcript_json(*detail.transcript);
    if (detail.minutes_md) out["minutes_md"] = *detail.minutes_md;
    if (detail.summary_md) out["summary_md"] = *detail.summary_md;
    if (detail.digest_json) out["digest_json"] = *detail.digest_json;
    return out;
}

Result<std::optional<unsigned>> depth_of(const Args& args) {
    auto depth = TRY(args.opt<std::uint32_t>("maxDepth"));
    if (!depth) return std::optional<unsigned>();
    return std::optional<unsigned>(*depth);
}

void register_scans(commands::CommandTable& table) {
    table.sync("voice_list_for_dir", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto dir = TRY(args.get<std::string>("dirPath"));
        auto groups = TRY(voice_list_for_dir(dir));
        ordered_json out = ordered_json::object();
        for (const auto& [label, memos] : groups) out[label] = rows_json(memos);
        return out;
    });
    table.sync("voice_search", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto root = TRY(args.get<std::string>("workspaceRoot"));
        auto query = TRY(args.get<std::string>("query"));
        auto limit = TRY(args.opt<std::uint64_t>("limit"));
        return rows_json(TRY(voice_search(root, query, limit)));
    });
    table.async("voice_workspace_all_scan", [](const Args& args, const CallContext&, Answer answer) {
        auto root = args.get<std::string>("workspaceRoot");
        auto depth = depth_of(args);
        if (!root) return answer(fail(root.error()));
        if (!depth) return answer(fail(depth.error()));
        scan_once(
            voice_scan_running,
            [root = *root, depth = *depth]() -> Result<ordered_json> {
                return rows_json(TRY(voice_workspace_all(root, depth)));
            },
            std::move(answer));
    });
    table.async("notes_workspace_all_scan", [](const Args& args, const CallContext&, Answer answer) {
        auto root = args.get<std::string>("workspaceRoot");
        auto depth = depth_of(args);
        if (!root) return answer(fail(root.error()));
        if (!depth) return answer(fail(depth.error()));
        scan_once(
            notes_scan_flag(),
            [root = *root, depth = *depth]() -> Result<ordered_json> {
                return rows_json(TRY(notes_workspace_all(root, depth)));
            },
            std::move(answer));
    });
}

void register_library(commands::CommandTable& table) {
    table.async("recordings_list", [](const Args& args, const CallContext&, Answer answer) {
        auto root = args.get<std::string>("workspacePath");
        if (!root) return answer(fail(root.error()));
        scan_once(
            list_running,
            [root = *root]() -> Result<ordered_json> { return rows_json(TRY(recordings_list_sync(root))); },
            std::move(answer));
    });
    table.sync("recordings_manifest_read", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto root = TRY(args.get<std::string>("workspacePath"));
        return ordered_json(TRY(recordings_manifest_read(root)));
    });
    table.sync("recording_detail", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto path = TRY(args.get<std::string>("m4aPath"));
        return detail_json(TRY(recording_detail(path)));
    });
    table.sync("recording_delete", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto path = TRY(args.get<std::string>("m4aPath"));
        auto derived = TRY(args.get<bool>("includeDerived"));
        TRY(recording_delete(path, derived));
        return ordered_json(nullptr);
    });
    table.sync("recordings_action_items", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto root = TRY(args.get<std::string>("workspacePath"));
        return rows_json(TRY(recordings_action_items(root)));
    });
    table.sync("action_item_set_done", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto path = TRY(args.get<std::string>("summaryPath"));
        auto line = TRY(args.get<std::uint64_t>("line"));
        auto done = TRY(args.get<bool>("done"));
        TRY(action_item_set_done(path, line, done));
        return ordered_json(nullptr);
    });
}

void register_import_and_move(commands::CommandTable& table) {
    table.blocking("recordings_import", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto workspace = TRY(args.get<std::string>("workspacePath"));
        auto source = TRY(args.get<std::string>("sourcePath"));
        command_write::WindowEventSink sink(ctx.app);
        auto path = TRY(recordings_import_sync(workspace, source, [&sink](double frac) {
            ordered_json payload = ordered_json::object();
            payload["frac"] = frac;
            sink.emit(kImportProgressEvent, payload);
        }));
        return ordered_json(path);
    });
    table.blocking("scan_import", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto workspace = TRY(args.get<std::string>("workspacePath"));
        auto source = TRY(args.get<std::string>("sourcePath"));
        return ordered_json(TRY(scan_import_sync(workspace, source)));
    });
    table.blocking("recording_move", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto path = TRY(args.get<std::string>("m4aPath"));
        auto target = TRY(args.get<std::string>("targetWorkspace"));
        return ordered_json(TRY(recording_move_blocking(path, target)));
    });
    table.blocking("transcript_place_beside", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto audio = TRY(args.get<std::string>("audioPath"));
        auto doc = TRY(args.get<std::string>("docPath"));
        return write_record(TRY(place_beside(audio, doc)));
    });
    table.blocking("recording_route_suggest", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        RouteRequest request;
        request.transcript_path = TRY(args.get<std::string>("transcriptPath"));
        request.workspaces = TRY(args.get<std::vector<std::string>>("workspaces"));
        request.preset_id = TRY(args.get<std::string>("presetId"));
        request.endpoint = TRY(args.get<std::string>("endpoint"));
        request.model = TRY(args.get<std::string>("model"));
        request.api_key = TRY(args.opt<std::string>("apiKey"));
        return write_record(TRY(route_suggest_core(request)));
    });
}

}  // namespace

std::atomic<bool>& notes_scan_flag() {
    static std::atomic<bool> running{false};
    return running;
}

void register_commands(commands::CommandTable& table) {
    register_scans(table);
    register_library(table);
    register_import_and_move(table);
}

void add_voice_scan_operations(voice_arms::VoiceOperations& operations) {
    operations.list_for_dir =
        [](const std::string& dir) -> Result<std::map<std::string, std::vector<voice_arms::MemoInfo>>> {
        auto groups = TRY(voice_list_for_dir(dir));
        std::map<std::string, std::vector<voice_arms::MemoInfo>> out;
        for (const auto& [label, memos] : groups)
            for (const auto& memo : memos)
                out[label].push_back({memo.path, memo.filename, static_cast<std::int64_t>(memo.created_at_ms),
                                      memo.size_bytes});
        return out;
    };
    operations.workspace_all = [](const std::string& root) -> Result<std::vector<json>> {
        auto entries = TRY(voice_workspace_all(root));
        std::vector<json> out;
        for (const auto& entry : entries) out.push_back(json(write_record(entry)));
        return out;
    };
    operations.search = [](const std::string& root, const std::string& query,
                           std::optional<std::uint64_t> limit) -> Result<std::vector<json>> {
        auto hits = TRY(voice_search(root, query, limit));
        std::vector<json> out;
        for (const auto& hit : hits) out.push_back(json(write_record(hit)));
        return out;
    };
}

}  // namespace corvane::recordings
