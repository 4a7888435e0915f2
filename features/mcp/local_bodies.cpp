#include "features/mcp/local_bodies.h"

#include "core/text.h"
#include "features/agent_comm/agent_comm.h"
#include "features/mcp/forwarding.h"
#include "features/png_diff/png_diff.h"
#include "features/recent_workspaces/recent_workspaces.h"
#include "features/sketch_state/sketch_state.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace corvane::mcp {
namespace {

constexpr std::string_view kNoSketch =
    "No sketch yet. Tell the user to open paint mode (⌘⇧P) and draw their intent first.";
constexpr std::string_view kSketchNoWorkspace = "no workspace open — sketch_save requires an open Corvane workspace";
constexpr std::string_view kPostNoWorkspace = "no workspace open — agent_message_post needs an active workspace";
constexpr std::string_view kNoWorkspace = "no workspace open";
constexpr std::string_view kKnowledgeNoWorkspace = "no workspace_path provided and no active workspace open";
constexpr float kDefaultThreshold = 0.1f;
constexpr std::uint32_t kDefaultListLimit = 50;
constexpr std::uint32_t kDefaultKnowledgeLimit = 10;

std::string compact(const ordered_json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

ToolResult failure(std::string text) { return ToolResult::error_text(std::move(text)); }

std::uint32_t limit_of(const ToolArgs& args, std::uint32_t fallback) {
    auto limit = args.unsigned_integer("limit");
    return limit ? static_cast<std::uint32_t>(*limit) : fallback;
}

// ------------------------------------------------------------------ PNG comparison

ToolResult capture_diff(const ToolArgs& args) {
    const float threshold = args.f32("threshold").value_or(kDefaultThreshold);
    auto diff = png_diff::diff_pngs(args.text("before_base64").value_or(""), args.text("after_base64").value_or(""),
                                    threshold);
    if (!diff) return failure("capture_diff failed: " + diff.error());
    json summary;
    summary["bbox"] = diff->bbox ? json::array({diff->bbox->x, diff->bbox->y, diff->bbox->w, diff->bbox->h}) : json();
    summary["changed_pixels"] = diff->changed_pixels;
    summary["changed_ratio"] = static_cast<double>(diff->changed_pixels) / static_cast<double>(diff->total_pixels);
    summary["height"] = diff->height;
    summary["threshold"] = static_cast<double>(threshold);  // the single-precision value, widened
    summary["total_pixels"] = diff->total_pixels;
    summary["width"] = diff->width;
    ToolResult result;
    result.content.push_back(ContentItem::png_image(std::move(diff->png_base64)));
    result.content.push_back(ContentItem::text_item(compact_json(summary)));
    return result;
}

// ------------------------------------------------------------------ sketch

ToolResult sketch_current_png(const ToolArgs&) {
    auto png = sketch_state::get_current_png();
    // An empty PNG would be an image item no client accepts.
    if (!png || png->empty()) return ToolResult::text(std::string(kNoSketch));
    ToolResult result;
    result.content.push_back(ContentItem::png_image(base64_encode(*png)));
    return result;
}

ToolResult sketch_clear(const ToolArgs&) {
    sketch_state::clear_current_png();
    return ToolResult::text("cleared");
}

ToolResult sketch_save(const ToolArgs& args, const BridgeSend& send) {
    auto root = resolve_workspace_root(send);
    if (!root) return failure(std::string(kSketchNoWorkspace));
    const std::string name = args.text("name").value_or("");
    auto saved = sketch_state::save_to_workspace(*root, name);
    if (!saved) return failure(saved.error());
    // Written by the JSON writer: a workspace path with a quote or backslash stays valid JSON.
    ordered_json text;
    text["saved"] = *saved;
    text["label"] = name;
    return ToolResult::text(compact(text));
}

// ------------------------------------------------------------------ agent logs

ToolResult post(const ToolArgs& args, const BridgeSend& send, std::string_view tool, std::string_view kind,
                std::string_view no_root) {
    auto root = resolve_workspace_root(send);
    if (!root) return failure(std::string(no_root));
    agent_comm::MessageFields fields;
    fields.kind = std::string(kind);
    fields.body = args.text("body").value_or("");
    fields.from = args.text("from");
    fields.to = args.text("to");
    fields.ref = args.text("ref");
    auto entry = agent_comm::post_message(*root, fields);
    if (!entry) return failure("error: " + entry.error());
    // The audit log's description promises agent-message writes too. The post is made either way.
    json audited = {{"body_len", fields.body.size()}, {"kind", fields.kind}, {"ref", (*entry)["ref"]},
                    {"to", (*entry)["to"]}};
    (void)agent_comm::audit_record(*root, tool, audited);
    return ToolResult::text(compact_json(*entry));
}

ToolResult list_messages(const ToolArgs& args, const BridgeSend& send) {
    auto root = resolve_workspace_root(send);
    if (!root) return failure(std::string(kNoWorkspace));
    agent_comm::ListFilter filter;
    filter.kind = args.text("kind");
    filter.to = args.text("to");
    filter.since_ts = args.unsigned_integer("since_ts");
    auto listed = agent_comm::list_messages(*root, limit_of(args, kDefaultListLimit), filter);
    if (!listed) return failure("error: " + listed.error());
    return ToolResult::text(compact(*listed));
}

ToolResult query_audit_log(const ToolArgs& args, const BridgeSend& send) {
    auto root = resolve_workspace_root(send);
    if (!root) return failure(std::string(kNoWorkspace));
    agent_comm::ListFilter filter;
    filter.tool = args.text("tool");
    filter.since_ts = args.unsigned_integer("since_ts");
    auto listed = agent_comm::query_audit_log(*root, limit_of(args, kDefaultListLimit), filter);
    if (!listed) return failure("error: " + listed.error());
    return ToolResult::text(compact(*listed));
}

ToolResult chatpanel_post(const ToolArgs& args, const BridgeSend& send) {
    bridge::BridgeRequest request(bridge::RequestKind::ChatPanelPost);
    // Both fields are required strings of the kind, so setting them cannot fail.
    (void)request.set("role", args.text("role").value_or(""));
    (void)request.set("content", args.text("content").value_or(""));
    return bridge_tool_call(request, send);
}

// ------------------------------------------------------------------ knowledge

std::optional<std::filesystem::path> canonical_folder(const std::filesystem::path& path) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec || !std::filesystem::is_directory(canonical, ec)) return std::nullopt;
    return canonical;
}

ToolResult knowledge(const ToolArgs& args, const BridgeSend& send, const KnowledgeQuery& query,
                     const char* text_field, const char* rows_member) {
    auto root = knowledge_root(args.text("workspace_path"), send);
    if (!root) return failure(root.error());
    const std::string text = args.text(text_field).value_or("");
    auto rows = query(*root, text, limit_of(args, kDefaultKnowledgeLimit));
    if (!rows) return failure("error: " + rows.error());
    json out;
    out["count"] = rows->size();
    out[rows_member] = json::array();
    for (auto& row : *rows) out[rows_member].push_back(std::move(row));
    out[text_field] = text;
    out["workspace"] = *root;
    return ToolResult::text(pretty_json(out));
}

}  // namespace

Result<std::string> knowledge_root(const std::optional<std::string>& workspace_path, const BridgeSend& send) {
    std::string given = workspace_path ? std::string(trim_blanks(*workspace_path)) : std::string();
    if (given.empty()) {
        auto root = resolve_workspace_root(send);
        if (!root) return fail(std::string(kKnowledgeNoWorkspace));
        return *root;
    }
    std::filesystem::path path(given);
    if (!path.is_absolute()) return fail("workspace_path must be an absolute path: {}", given);
    auto wanted = canonical_folder(path);
    if (!wanted) return fail("workspace_path is not a folder: {}", given);
    // Only the user's own workspaces may be read: the recent list first (it needs no app), then
    // the one the app has open.
    for (const auto& recent : recent_workspaces::recent_workspaces_read()) {
        if (recent.path.rfind("remote-recent:", 0) == 0) continue;
        if (auto known = canonical_folder(recent.path); known && *known == *wanted) return wanted->string();
    }
    if (auto open = resolve_workspace_root(send))
        if (auto known = canonical_folder(*open); known && *known == *wanted) return wanted->string();
    return fail("workspace_path is not an open or recent Corvane workspace: {}", given);
}

std::optional<ToolBody> knowledge_tool_body(std::string_view tool, KnowledgeQuery query, BridgeSend send) {
    const char* text_field = tool == "get_current_status" ? "topic" : "query";
    const char* rows_member = tool == "get_current_status" ? "current" : "matches";
    if (tool != "check_duplicate" && tool != "get_current_status" && tool != "recordings_search") return std::nullopt;
    return ToolBody([send = std::move(send), query = std::move(query), text_field, rows_member](const ToolArgs& args) {
        return knowledge(args, send, query, text_field, rows_member);
    });
}

ToolBodies local_tool_bodies(BridgeSend send, const KnowledgeQueries& knowledge_queries) {
    ToolBodies bodies;
    bodies.set("corvane_capture_diff", capture_diff);
    bodies.set("corvane_sketch_current_png", sketch_current_png);
    bodies.set("corvane_sketch_clear", sketch_clear);
    bodies.set("corvane_sketch_save", [send](const ToolArgs& args) { return sketch_save(args, send); });
    bodies.set("corvane_agent_message_post", [send](const ToolArgs& args) {
        return post(args, send, "corvane_agent_message_post", "message", kPostNoWorkspace);
    });
    bodies.set("corvane_agent_question_ask", [send](const ToolArgs& args) {
        return post(args, send, "corvane_agent_question_ask", "question", kNoWorkspace);
    });
    bodies.set("corvane_agent_answer_post", [send](const ToolArgs& args) {
        return post(args, send, "corvane_agent_answer_post", "answer", kNoWorkspace);
    });
    bodies.set("corvane_agent_message_list", [send](const ToolArgs& args) { return list_messages(args, send); });
    bodies.set("corvane_audit_log_query", [send](const ToolArgs& args) { return query_audit_log(args, send); });
    bodies.set("corvane_chatpanel_post", [send](const ToolArgs& args) { return chatpanel_post(args, send); });
    const std::pair<const char*, const KnowledgeQuery*> knowledge_tools[] = {
        {"check_duplicate", &knowledge_queries.duplicates},
        {"get_current_status", &knowledge_queries.current_status},
        {"recordings_search", &knowledge_queries.recordings},
    };
    for (const auto& [tool, query] : knowledge_tools)
        if (*query)
            if (auto body = knowledge_tool_body(tool, *query, send)) bodies.set(tool, std::move(*body));
    return bodies;
}

void add_local_tool_bodies(ToolBodies& bodies, BridgeSend send, const KnowledgeQueries& knowledge) {
    ToolBodies local = local_tool_bodies(std::move(send), knowledge);
    for (const auto& name : local.names())
        if (!bodies.find(name)) bodies.set(name, *local.find(name));
}

}  // namespace corvane::mcp
