#include "features/voice_arms/voice_arms.h"

#include "core/text.h"
#include "features/bridge/dispatch.h"
#include "features/bridge/state.h"
#include "features/confine/confine.h"

#include <mutex>

namespace corvane::voice_arms {
namespace {

namespace fs = std::filesystem;
using bridge::BridgeRequest;
using bridge::BridgeResponse;
using bridge::BridgeState;
using bridge::RequestKind;
using Label = std::optional<std::string>;

std::mutex g_operations_mutex;
VoiceOperations& operations_slot() {
    static VoiceOperations operations;
    return operations;
}

VoiceOperations operations() {
    std::lock_guard lock(g_operations_mutex);
    return operations_slot();
}

BridgeResponse not_available(const BridgeRequest& request) {
    return BridgeResponse::err(fmt::format("{}: not available in this build", request.name()));
}

template <class T>
const T* field(const BridgeRequest& request, std::string_view key) {
    return request.get<T>(key);
}

std::optional<std::string> optional_text(const BridgeRequest& request, std::string_view key) {
    const auto* value = request.get<std::string>(key);
    return value ? std::optional(*value) : std::nullopt;
}

BridgeResponse record_start(const BridgeRequest& request, BridgeState& state, const Label&) {
    auto app = state.app();
    if (!app || !app->shell) return BridgeResponse::err("app handle not available");
    auto file_path = optional_text(request, "file_path");
    auto label = optional_text(request, "label");
    app->emit("corvane:voice-record-start",
              json{{"file_path", file_path ? json(*file_path) : json(nullptr)}, {"label", label ? json(*label) : json(nullptr)}});
    return BridgeResponse::ok_with(json{{"queued", true}});
}

BridgeResponse record_stop(const BridgeRequest&, BridgeState& state, const Label&) {
    auto app = state.app();
    if (!app || !app->shell) return BridgeResponse::err("app handle not available");
    app->emit("corvane:voice-record-stop", json::object());
    return BridgeResponse::ok_with(json{{"queued", true}});
}

BridgeResponse voice_list(const BridgeRequest& request, BridgeState& state, const Label& label) {
    auto ops = operations();
    if (!ops.list_for_dir) return not_available(request);
    fs::path file;
    if (const auto* given = field<std::string>(request, "file_path")) {
        auto resolved = confine::confine_path(state, *given);
        if (!resolved) return BridgeResponse::err(std::move(resolved.error()));
        file = std::move(*resolved);
    } else if (auto active = state.active_file.lookup(label)) {
        file = *active;
    } else {
        return BridgeResponse::err("no active file and no file_path given");
    }
    if (file.empty() || file == file.root_path()) return BridgeResponse::err("file has no parent dir");
    std::string stem = file.filename().stem().native();
    if (!is_valid_utf8(stem)) stem.clear();
    auto by_label = ops.list_for_dir(confine::path_text(file.parent_path()));
    if (!by_label) return BridgeResponse::err(std::move(by_label.error()));
    json memos = json::array();
    if (auto found = by_label->find(stem); found != by_label->end())
        for (const auto& memo : found->second)
            memos.push_back(json{{"created_at_ms", memo.created_at_ms},
                                 {"filename", memo.filename},
                                 {"path", memo.path},
                                 {"size_bytes", memo.size_bytes}});
    std::size_t count = memos.size();
    return BridgeResponse::ok_with(json{{"count", count}, {"file_stem", stem}, {"memos", std::move(memos)}});
}

// The memo path an operation gets: resolved and inside the workspace.
Result<std::string> memo_path(BridgeState& state, const BridgeRequest& request) {
    fs::path resolved = TRY(confine::confine_path(state, *request.get<std::string>("path")));
    return confine::path_text(resolved);
}

BridgeResponse voice_get(const BridgeRequest& request, BridgeState& state, const Label&) {
    auto ops = operations();
    if (!ops.read_bytes) return not_available(request);
    auto path = memo_path(state, request);
    if (!path) return BridgeResponse::err(std::move(path.error()));
    auto bytes = ops.read_bytes(*path);
    if (!bytes) return BridgeResponse::err(std::move(bytes.error()));
    const std::string& given = *request.get<std::string>("path");
    return BridgeResponse::ok_with(json{{"base64", base64_encode(*bytes)},
                                        {"mime_type", memo_mime_type(*path)},
                                        {"path", given},
                                        {"size_bytes", bytes->size()}});
}

BridgeResponse transcript_get(const BridgeRequest& request, BridgeState& state, const Label&) {
    auto ops = operations();
    if (!ops.transcript_get) return not_available(request);
    auto path = memo_path(state, request);
    if (!path) return BridgeResponse::err(std::move(path.error()));
    auto transcript = ops.transcript_get(*path);
    if (!transcript) return BridgeResponse::err(std::move(transcript.error()));
    if (!*transcript) return BridgeResponse::ok_with(json{{"transcript", nullptr}});
    return BridgeResponse::ok_with(std::move(**transcript));
}

BridgeResponse transcript_set(const BridgeRequest& request, BridgeState& state, const Label&) {
    auto ops = operations();
    if (!ops.transcript_set) return not_available(request);
    auto path = memo_path(state, request);
    if (!path) return BridgeResponse::err(std::move(path.error()));
    std::optional<std::vector<bridge::VoiceSegment>> segments;
    if (const auto* given = request.get<std::vector<bridge::VoiceSegment>>("segments")) segments = *given;
    auto saved = ops.transcript_set(*path, *request.get<std::string>("text"), optional_text(request, "language"),
                                    optional_text(request, "provider"), std::move(segments));
    if (!saved) return BridgeResponse::err(std::move(saved.error()));
    return BridgeResponse::ok_with(json{{"path", *request.get<std::string>("path")}, {"saved", true}});
}

BridgeResponse voice_delete(const BridgeRequest& request, BridgeState& state, const Label&) {
    auto ops = operations();
    if (!ops.delete_memo) return not_available(request);
    auto path = memo_path(state, request);
    if (!path) return BridgeResponse::err(std::move(path.error()));
    if (auto deleted = ops.delete_memo(*path); !deleted) return BridgeResponse::err(std::move(deleted.error()));
    return BridgeResponse::ok_with(json{{"deleted", true}, {"path", *request.get<std::string>("path")}});
}

BridgeResponse voice_rename(const BridgeRequest& request, BridgeState& state, const Label&) {
    auto ops = operations();
    if (!ops.rename) return not_available(request);
    auto path = memo_path(state, request);
    if (!path) return BridgeResponse::err(std::move(path.error()));
    auto renamed = ops.rename(*path, *request.get<std::string>("new_label"));
    if (!renamed) return BridgeResponse::err(std::move(renamed.error()));
    return BridgeResponse::ok_with(json{{"new_path", std::move(*renamed)}});
}

BridgeResponse workspace_all(const BridgeRequest& request, BridgeState& state, const Label&) {
    auto ops = operations();
    if (!ops.workspace_all) return not_available(request);
    std::string root;
    if (const auto* given = request.get<std::string>("workspace_root")) {
        auto resolved = confine::confine_path(state, *given);
        if (!resolved) return BridgeResponse::err(std::move(resolved.error()));
        root = *given;
    } else if (auto effective = bridge::effective_workspace_root(state)) {
        root = *effective;
    } else {
        return BridgeResponse::err("no workspace root (open a folder first or pass `workspace_root`)");
    }
    auto entries = ops.workspace_all(root);
    if (!entries) return BridgeResponse::err(std::move(entries.error()));
    std::size_t total = 0;
    json list = json::array();
    for (auto& entry : *entries) {
        if (auto memos = entry.find("memos"); memos != entry.end() && memos->is_array()) total += memos->size();
        list.push_back(std::move(entry));
    }
    return BridgeResponse::ok_with(json{{"entries", std::move(list)}, {"total_memos", total}, {"workspace_root", root}});
}

BridgeResponse voice_search(const BridgeRequest& request, BridgeState& state, const Label&) {
    auto ops = operations();
    if (!ops.search) return not_available(request);
    auto root = bridge::effective_workspace_root(state);
    if (!root) return BridgeResponse::err("no workspace root");
    std::optional<std::uint64_t> limit;
    if (const auto* given = request.get<std::uint64_t>("limit")) limit = *given;
    auto hits = ops.search(*root, *request.get<std::string>("query"), limit);
    if (!hits) return BridgeResponse::err(std::move(hits.error()));
    std::size_t count = hits->size();
    return BridgeResponse::ok_with(json{{"count", count}, {"hits", json(std::move(*hits))}});
}

}  // namespace

void set_voice_operations(VoiceOperations ops) {
    std::lock_guard lock(g_operations_mutex);
    operations_slot() = std::move(ops);
}

std::string memo_mime_type(std::string_view path) {
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    std::string ext;
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash + 1)) ext = path.substr(dot + 1);
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == "mp3") return "audio/mpeg";
    if (ext == "wav") return "audio/wav";
    return "audio/mp4";
}

void register_kind_handlers() {
    bridge::set_kind_handler(RequestKind::VoiceRecordStart, record_start);
    bridge::set_kind_handler(RequestKind::VoiceRecordStop, record_stop);
    bridge::set_kind_handler(RequestKind::VoiceList, voice_list);
    bridge::set_kind_handler(RequestKind::VoiceGet, voice_get);
    bridge::set_kind_handler(RequestKind::VoiceTranscriptGet, transcript_get);
    bridge::set_kind_handler(RequestKind::VoiceTranscriptSet, transcript_set);
    bridge::set_kind_handler(RequestKind::VoiceDelete, voice_delete);
    bridge::set_kind_handler(RequestKind::VoiceRename, voice_rename);
    bridge::set_kind_handler(RequestKind::VoiceWorkspaceAll, workspace_all);
    bridge::set_kind_handler(RequestKind::VoiceSearch, voice_search);
}

}  // namespace corvane::voice_arms
