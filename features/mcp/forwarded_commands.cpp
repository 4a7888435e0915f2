// One-way front-end commands: the viewer's controls, its editing commands and the paint surface.
#include "features/mcp/forwarded_parts.h"

#include "features/confine/confine.h"
#include "features/mcp/forwarding.h"
#include "features/mcp/record_payload.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace corvane::mcp::forwarded {
namespace {

namespace fs = std::filesystem;

// The command kind is the tool's name without "corvane_"; the arguments go out whole.
constexpr std::string_view kCommands[] = {
    "corvane_open_file",         "corvane_set_view_mode",       "corvane_set_dual_view",
    "corvane_show_toast",        "corvane_close_tab",           "corvane_focus_tab",
    "corvane_zoom",              "corvane_new_window",          "corvane_jump_to_line",
    "corvane_open_url",          "corvane_scroll_to",           "corvane_highlight_element",
    "corvane_insert_at_selection", "corvane_export_active",     "corvane_print_active",
    "corvane_present_mode_toggle", "corvane_paint_enable",      "corvane_paint_disable",
    "corvane_sketch_add_shape",  "corvane_sketch_set_color",    "corvane_sketch_set_stroke",
    "corvane_sketch_undo",       "corvane_sketch_redo",
};

// Commands whose front-end side only shows a notice and keeps nothing.
constexpr std::string_view kPlaceholders[] = {"corvane_pdf_highlight_add", "corvane_pdf_highlight_clear"};

std::string_view command_kind(std::string_view tool) { return tool.substr(std::string_view("corvane_").size()); }

std::string refusal(const fs::path& path) {
    return confine::PathGuardError{confine::PathGuardError::Kind::Outside, confine::path_text(path), {}}.text();
}

// Where the front-end may create a file for an agent: a relative path is taken inside the app's
// workspace root; a path with ".." is refused outright; and the nearest part of the path that
// exists already (the file itself when it does, so a link in its place counts) must resolve to a
// place under the root. Answers the absolute path to send, or the refusal.
Result<std::string> creatable_path(std::string_view given, const std::optional<std::string>& root) {
    fs::path path(given);
    if (!root) return fail(refusal(path));
    if (path.is_relative()) path = fs::path(*root) / path;
    for (const fs::path& part : path)
        if (part == "..") return fail(refusal(path));

    std::error_code ec;
    auto canonical_root = fs::canonical(fs::path(*root), ec);
    if (ec) return fail(refusal(path));
    fs::path existing = path;
    while (!existing.empty() && fs::symlink_status(existing, ec).type() == fs::file_type::not_found) {
        if (existing == existing.parent_path()) break;
        existing = existing.parent_path();
    }
    auto resolved = confine::resolve_in_workspace(existing.string(), confine::WorkspaceScopes{{canonical_root.string()}, {}});
    if (!resolved) return fail(refusal(path));
    return path.string();
}

ToolResult create_file(const ToolArgs& args, const BridgeSend& send) {
    json payload = record_payload(args);
    std::string given = args.text("path").value_or("");
    // An empty path makes the front-end do nothing, so there is nothing to guard.
    if (!given.empty()) {
        ClientOutcome info = send(bridge::BridgeRequest(bridge::RequestKind::WorkspaceInfo));
        // An app that cannot be reached is reported as such, not as a path outside the workspace.
        if (!info) return ToolResult::error_text(info.error().message());
        auto path = creatable_path(given, workspace_root_from(as_form_outcome(info)));
        if (!path) return ToolResult::error_text(path.error());
        payload["path"] = std::move(*path);
    }
    return forward_cmd("create_file", payload, send);
}

// The description promises one replacement unless the agent asks for all of them.
ToolResult replace_in_active(const ToolArgs& args, const BridgeSend& send) {
    json payload = record_payload(args);
    payload["all"] = args.boolean("all").value_or(false);
    return forward_cmd("replace_in_active", payload, send);
}

// The command still goes out (the front-end shows its notice), but the agent must not report a
// highlight as kept.
ToolResult placeholder(std::string_view tool, const ToolArgs& args, const BridgeSend& send) {
    ToolResult sent = forward_cmd(command_kind(tool), record_payload(args), send);
    if (sent.is_error) return sent;
    return not_stored_result(tool);
}

}  // namespace

void add_front_end_commands(ToolBodies& bodies, const BridgeSend& send) {
    for (std::string_view tool : kCommands) {
        bodies.set(tool, [kind = command_kind(tool), send](const ToolArgs& args) {
            return forward_cmd(kind, record_payload(args), send);
        });
    }
    for (std::string_view tool : kPlaceholders)
        bodies.set(tool, [tool, send](const ToolArgs& args) { return placeholder(tool, args, send); });
    bodies.set("corvane_create_file", [send](const ToolArgs& args) { return create_file(args, send); });
    bodies.set("corvane_replace_in_active", [send](const ToolArgs& args) { return replace_in_active(args, send); });
}

}  // namespace corvane::mcp::forwarded
