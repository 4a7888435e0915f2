/*
 * Answers one bridge request at a time: dispatch picks the target window's label, applies the
 * read-only rule, then chooses the answer by request kind. Simple kinds are read straight from
 * BridgeState under that label, while forwarded commands and chat posts are emitted as events to
 * the front-end. The remaining kinds go to a table of handlers filled through set_kind_handler and
 * shared under one mutex. A kind with neither a case nor a handler gets an error answer.
 */
#include "features/bridge/dispatch.h"

#include "core/fs_write.h"
#include "core/text.h"
#include "core/time.h"
#include "features/bridge/endpoints.h"
#include "features/bridge/state.h"

#include <array>
#include <mutex>

namespace corvane::bridge {
namespace {

using Label = std::optional<std::string>;

// Guards the handler table. handlers() does not lock by itself, so callers hold this for as long
// as they use the reference.
std::mutex g_handlers_mutex;
// The table is built on first use, so a handler can be registered even during static
// initialisation. The kind's number is the index and is not range-checked: each kind must stay
// below request_kind_count.
std::array<KindHandler, request_kind_count>& handlers() {
    static std::array<KindHandler, request_kind_count> table;
    return table;
}

// Returns a copy, so the lock is released before the handler runs: a slow handler holds up nobody,
// and a handler may register another without deadlock.
KindHandler handler_for(RequestKind kind) {
    std::lock_guard lock(g_handlers_mutex);
    return handlers()[static_cast<std::size_t>(kind)];
}

// Keeps the key in the answer with an explicit null when there is no value.
template <class T>
json or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

BridgeResponse workspace_info(BridgeState& state, const Label& label) {
    return BridgeResponse::ok_with(json{{"active_file", or_null(state.active_file.lookup(label))},
                                        {"app_version", bridge_app_version},
                                        {"launch_cwd", or_null(state.launch_cwd.lookup(label))},
                                        {"workspace_root", or_null(state.workspace_root.lookup(label))}});
}

// The file is read from disk on each request, so the answer holds what is saved there now. No
// active file, a failed read and text that is not UTF-8 each give their own error.
BridgeResponse active_file(BridgeState& state, const Label& label) {
    auto path = state.active_file.lookup(label);
    if (!path) return BridgeResponse::err("no active file (open a tab in Corvane Pro to surface it here)");
    auto contents = read_file_bytes(*path);
    if (!contents) {
        // read_file_bytes says "read {path}: {reason}" already.
        return BridgeResponse::err(contents.error());
    }
    // The contents travel inside a JSON string, which can only carry valid Unicode text.
    if (!is_valid_utf8(*contents))
        return BridgeResponse::err(fmt::format("read {}: stream did not contain valid UTF-8", *path));
    return BridgeResponse::ok_with(json{{"contents", std::move(*contents)}, {"path", *path}});
}

BridgeResponse selected_element(BridgeState& state, const Label& label) {
    auto element = state.selected_element.lookup(label);
    if (!element) return BridgeResponse::err("no element selected in Corvane Pro");
    return BridgeResponse::ok_with(json(write_record(*element)));
}

BridgeResponse region_png(BridgeState& state, const Label& label) {
    auto png = state.region_png.lookup(label);
    if (!png) return BridgeResponse::err("no region captured (use the Capture Region button in Corvane Pro's AI sidebar first)");
    return BridgeResponse::ok_with(json{{"base64", *png}, {"mime_type", "image/png"}});
}

// No stored regions is a normal answer here, count 0 with an empty list, whereas region_png
// reports an error when it has no image.
BridgeResponse region_list(BridgeState& state, const Label& label) {
    auto regions = state.regions.lookup(label).value_or(std::vector<RegionMeta>{});
    json list = json::array();
    for (const auto& region : regions) list.push_back(json(write_record(region)));
    return BridgeResponse::ok_with(json{{"count", regions.size()}, {"regions", std::move(list)}});
}

// The scope flags decide what is disclosed. A part that is switched off looks the same as one that
// is absent (null, false or 0), and scope_active lets the reader tell the two apart. The app
// version and the sidebar selection are not subject to a flag.
BridgeResponse snapshot(BridgeState& state, const Label& label) {
    ScopeFlags scope = state.scope.lookup(label).value_or(ScopeFlags{});
    json out = json::object();
    out["active_file"] = scope.file ? or_null(state.active_file.lookup(label)) : json(nullptr);
    out["app_version"] = bridge_app_version;
    bool region_available = false;
    std::size_t region_count = 0;
    // With the flag off and three regions stored, the answer still says false and 0. The image and
    // the list are separate lookups, so one may be present without the other.
    if (scope.region) {
        region_available = state.region_png.lookup(label).has_value();
        if (auto regions = state.regions.lookup(label)) region_count = regions->size();
    }
    out["region_available"] = region_available;
    out["region_count"] = region_count;
    out["scope_active"] = json(write_record(scope));
    json element = nullptr;
    if (scope.element)
        if (auto found = state.selected_element.lookup(label)) element = json(write_record(*found));
    out["selected_element"] = std::move(element);
    out["selection_html"] = scope.html ? or_null(state.selection_html.lookup(label)) : json(nullptr);
    out["selection_text"] = scope.text ? or_null(state.selection_text.lookup(label)) : json(nullptr);
    out["sidebar_selection"] = state.sidebar_selection.lookup(label).value_or(std::vector<std::string>{});
    out["workspace_root"] = scope.workspace ? or_null(state.workspace_root.lookup(label)) : json(nullptr);
    return BridgeResponse::ok_with(std::move(out));
}

BridgeResponse pane_pair(BridgeState& state, const Label& label) {
    PanePair pair = state.pane_pair.lookup(label).value_or(PanePair{});
    return BridgeResponse::ok_with(json(write_record(pair)));
}

// The front-end's window for a forwarded command, when the app and that window exist.
std::optional<AppHandle> target_window(BridgeState& state, const Label& label) {
    // The label is tested before it is dereferenced, and the app before its shell. Callers must
    // still pass the label to emit, since the handle returned is the whole app's.
    auto app = state.app();
    if (!label || !app || !app->shell || !app->shell->window(*label)) return std::nullopt;
    return app;
}

// Forwarded commands go to the window the request is meant for only: a second window would
// otherwise act on the same command (open the file twice, answer the same question twice).
BridgeResponse cmd(const BridgeRequest& request, BridgeState& state, const Label& label) {
    const std::string& kind = *request.get<std::string>("cmd_kind");
    const json* args = request.get<json>("args");
    auto app = target_window(state, label);
    if (!app) return BridgeResponse::err("no target window for cmd dispatch");
    app->emit("corvane:cmd", json{{"args", args ? *args : json(nullptr)}, {"kind", kind}}, *label);
    // "queued" says only that the event was emitted; nothing here waits for the window to act on
    // it.
    return BridgeResponse::ok_with(json{{"kind", kind}, {"queued", true}});
}

// Emits the command, then blocks the calling thread until a reply with the same request_id arrives
// or the wait runs out. The id goes out with the event so that the answer can be matched to this
// request.
BridgeResponse cmd_rpc(const BridgeRequest& request, BridgeState& state, const Label& label) {
    const std::string& kind = *request.get<std::string>("cmd_kind");
    const std::string& request_id = *request.get<std::string>("request_id");
    const json* args = request.get<json>("args");
    const auto* timeout_ms = request.get<std::uint64_t>("timeout_ms");
    auto app = target_window(state, label);
    if (!app) return BridgeResponse::err("no target window for cmd-rpc dispatch");
    app->emit("corvane:cmd-rpc",
              json{{"args", args ? *args : json(nullptr)}, {"kind", kind}, {"request_id", request_id}}, *label);
    // Saturate: a day is longer than any front-end answer is worth waiting for.
    constexpr std::uint64_t longest = 24ull * 3600 * 1000;
    // No timeout_ms gives 60000 ms; two days, 172800000, is cut to 86400000. The client caps the
    // same way and adds 5 s, so by default it waits 65 s and can still receive the "rpc timeout"
    // answer.
    auto wait = std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms ? *timeout_ms : 60000, longest));
    if (auto reply = state.replies.take(request_id, wait)) return BridgeResponse::ok_with(std::move(*reply));
    return BridgeResponse::err("rpc timeout");
}

BridgeResponse chat_panel_post(const BridgeRequest& request, BridgeState& state) {
    std::string role = std::string(trim_blanks(*request.get<std::string>("role")));
    // Lowers ASCII letters only, independent of the locale: "Assistant" is accepted as
    // "assistant".
    for (auto& c : role)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (role != "user" && role != "assistant" && role != "note")
        return BridgeResponse::err("role must be 'user', 'assistant', or 'note'");
    std::string content = std::string(trim_blanks(*request.get<std::string>("content")));
    if (content.empty()) return BridgeResponse::err("content cannot be empty");
    // Counts bytes after trimming, not characters: 16384 passes and 16385 is refused, and accented
    // letters or emoji use up the limit faster.
    if (content.size() > 16384) return BridgeResponse::err("content exceeds 16KB cap — split into multiple posts");
    auto app = state.app();
    if (!app || !app->shell) return BridgeResponse::err("frontend not ready to receive chatpanel events");
    // Taken before content is moved into the event, after which its size could no longer be relied
    // on.
    auto len = content.size();
    // A clock set before 1970 gives 0 instead of a negative time.
    std::int64_t ts = std::max<std::int64_t>(0, unix_millis_now());
    app->emit("corvane:chatpanel-incoming",
              json{{"content", std::move(content)}, {"origin", "terminal-cli"}, {"role", role}, {"ts", ts}});
    return BridgeResponse::ok_with(json{{"len", len}, {"queued", true}, {"role", role}});
}

}  // namespace

// Replaces whatever was set for this kind. Kinds that dispatch answers in its own switch never
// reach the table, so a handler for one of them has no effect.
void set_kind_handler(RequestKind kind, KindHandler handler) {
    std::lock_guard lock(g_handlers_mutex);
    handlers()[static_cast<std::size_t>(kind)] = std::move(handler);
}

BridgeResponse dispatch(const BridgeRequest& request, BridgeState& state, DispatchOptions options) {
    // Resolved once, so all lookups within a request use the same label even if the target changes
    // meanwhile.
    Label label = resolve_target_label(state);
    // Comes before the switch, so a refused request emits no event and runs no handler. The
    // client's request() makes the same check, but a caller using send_one_request does not pass
    // through it.
    if (options.read_only && changes_workspace(request)) return BridgeResponse::err(std::string(read_only_refusal));

    switch (request.kind()) {
        case RequestKind::Ping:
            return BridgeResponse::ok_with("pong");
        case RequestKind::WorkspaceInfo:
            return workspace_info(state, label);
        case RequestKind::ActiveFile:
            return active_file(state, label);
        case RequestKind::SelectionText:
            // No selection gives an empty string here, while snapshot reports it as null.
            return BridgeResponse::ok_with(json{{"text", state.selection_text.lookup(label).value_or("")}});
        case RequestKind::SelectionHtml:
            return BridgeResponse::ok_with(json{{"html", state.selection_html.lookup(label).value_or("")}});
        case RequestKind::SelectedElement:
            return selected_element(state, label);
        case RequestKind::RegionPng:
            return region_png(state, label);
        case RequestKind::RegionList:
            return region_list(state, label);
        case RequestKind::Snapshot:
            return snapshot(state, label);
        case RequestKind::PanePair:
            return pane_pair(state, label);
        case RequestKind::SidebarSelection:
            return BridgeResponse::ok_with(
                json{{"paths", state.sidebar_selection.lookup(label).value_or(std::vector<std::string>{})}});
        case RequestKind::Cmd:
            return cmd(request, state, label);
        case RequestKind::CmdRpc:
            return cmd_rpc(request, state, label);
        case RequestKind::ChatPanelPost:
            return chat_panel_post(request, state);
        default:
            break;
    }
    // A kind that was never registered yields an empty handler, which tests false and falls
    // through to the error below.
    if (auto handler = handler_for(request.kind())) return handler(request, state, label);
    return BridgeResponse::err(fmt::format("{}: not available in this build", request.name()));
}

}  // namespace corvane::bridge
