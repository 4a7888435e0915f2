// Front-end requests answered under a request id: the paint surface's size, the captures, and
// the inspection, annotation, terminal and dialog tools.
#include "features/mcp/forwarded_parts.h"

#include "features/mcp/forwarding.h"
#include "features/mcp/record_payload.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace corvane::mcp::forwarded {
namespace {

std::string_view request_command_kind(std::string_view tool) { return tool.substr(std::string_view("corvane_").size()); }

using Defaults = std::vector<MemberDefault>;

json payload_with(const ToolArgs& args, const Defaults& defaults) {
    json payload = record_payload(args);
    fill_nulls(payload, defaults);
    return payload;
}

// --- Captures ---------------------------------------------------------------------------------

struct Capture {
    std::string_view tool;
    std::uint64_t timeout_ms;
    Defaults defaults;
};

const std::vector<Capture>& captures() {
    static const std::vector<Capture> table = {
        {"corvane_capture_viewport", 15000, {{"pane", "active"}, {"full_page", false}}},
        {"corvane_capture_selector", 15000, {{"pane", "active"}, {"nth", 0}, {"padding", 0}}},
        {"corvane_capture_text_match", 15000,
         {{"pane", "active"}, {"match_mode", "contains"}, {"nth", 0}, {"padding", 0}}},
        {"corvane_capture_active_element", 15000, {{"padding", 0}}},
        {"corvane_capture_video_frame_region", 15000, {}},
        {"corvane_capture_pdf_region", 20000, {}},
        {"corvane_capture_rect", 15000, {{"pane", "active"}, {"coordinate_space", "viewport"}}},
    };
    return table;
}

// A capture's "base64" that is not a PNG an agent's client would accept reads as no picture; a
// data-URL prefix is dropped.
ClientOutcome with_checked_image(ClientOutcome outcome) {
    if (!outcome || !outcome->ok || !outcome->data || !outcome->data->is_object()) return outcome;
    json& data = *outcome->data;
    auto it = data.find("base64");
    if (it == data.end() || !it->is_string()) return outcome;
    *it = png_base64(&*it).value_or("");
    return outcome;
}

ToolResult capture(const Capture& spec, const ToolArgs& args, const BridgeSend& send) {
    // The id names the tool, so a capture's answer is told apart from any other request's.
    auto request = front_end_request(request_command_kind(spec.tool), payload_with(args, spec.defaults), spec.timeout_ms,
                                     spec.tool);
    return forward_capture_response(with_checked_image(send(request)));
}

// --- Requests answered as JSON ----------------------------------------------------------------

enum class Form {
    Forwarded,  // refusal: "{kind} bridge error: …"
    Record,     // refusal: "error: …"
};

struct Inspection {
    std::string_view tool;
    std::uint64_t timeout_ms;
    Form form;
    Defaults defaults;
    std::string_view wait_argument = {};  // the agent's own wait, when it may give one
};

const std::vector<Inspection>& inspections() {
    static const std::vector<Inspection> table = {
        {"corvane_audio_waveform_get", 15000, Form::Forwarded, {}},
        {"corvane_pdf_text_spans", 15000, Form::Forwarded, {}},
        {"corvane_view_state_snapshot", 5000, Form::Forwarded, {}},
        {"corvane_annotation_remove", 5000, Form::Forwarded, {}},
        {"corvane_annotation_list", 5000, Form::Forwarded, {}},
        {"corvane_terminal_buffer_get", 5000, Form::Forwarded, {}},
        {"corvane_terminal_process_tree", 5000, Form::Forwarded, {}},
        {"corvane_select_element", 8000, Form::Forwarded, {{"pane", "active"}, {"nth", 0}}},
        {"corvane_select_text_range", 8000, Form::Forwarded,
         {{"pane", "active"}, {"match_mode", "contains"}, {"nth", 0}}},
        {"corvane_computed_style_get", 8000, Form::Forwarded, {{"pane", "active"}, {"nth", 0}}},
        {"corvane_visual_overlap_check", 10000, Form::Forwarded, {{"pane", "active"}, {"limit", 100}}},
        {"corvane_search_workspace", 10000, Form::Record, {}},
        {"corvane_find_in_active", 5000, Form::Record, {}},
        {"corvane_request_user_input", 60000, Form::Record, {}, "timeout_ms"},
        {"corvane_confirm", 30000, Form::Record, {}, "timeout_ms"},
        {"corvane_wait_for_user_action", 60000, Form::Record, {}, "timeout_ms"},
        {"corvane_paint_dimensions", 3000, Form::Record, {}},
    };
    return table;
}

// The record form: the answer as compact JSON ("null" without data), "error: …" on a refusal.
ToolResult record_result(const ClientOutcome& outcome) {
    if (!outcome) return ToolResult::error_text(outcome.error().message());
    if (!outcome->ok) return ToolResult::error_text("error: " + outcome->error.value_or("(no message)"));
    return ToolResult::text(compact_json(outcome->data ? *outcome->data : json(nullptr)));
}

ToolResult inspect(const Inspection& spec, const json& payload, const ToolArgs& args, const BridgeSend& send) {
    std::string_view kind = request_command_kind(spec.tool);
    if (spec.form == Form::Forwarded) return forward_json_cmd_rpc(kind, payload, spec.timeout_ms, send);
    std::uint64_t wait = spec.timeout_ms;
    if (!spec.wait_argument.empty()) wait = args.unsigned_integer(spec.wait_argument).value_or(wait);
    return record_result(send(front_end_request(kind, payload, wait)));
}

// The layout map unwraps the front-end's own {"error":…} answer.
ToolResult layout_map(const ToolArgs& args, const BridgeSend& send) {
    static const Defaults defaults = {{"pane", "active"}, {"limit", 200}};
    json payload = payload_with(args, defaults);
    ClientOutcome outcome = send(front_end_request("layout_map", std::move(payload), 10000, "corvane_layout_map"));
    if (!outcome) return ToolResult::error_text(outcome.error().message());
    if (!outcome->ok)
        return ToolResult::error_text("layout_map bridge error: " + outcome->error.value_or("(no message)"));
    const json* data = outcome->data ? &*outcome->data : nullptr;
    if (const json* error = member(data, "error"); error && error->is_string())
        return ToolResult::error_text("layout_map failed: " + error->get<std::string>());
    return ToolResult::text(compact_json(data ? *data : json(nullptr)));
}

// A snapshot given whole, or (as the description offers) its members at the top level.
ToolResult view_state_restore(const ToolArgs& args, const BridgeSend& send) {
    const json* snapshot = args.value("snapshot");
    json payload = snapshot ? *snapshot : args.other_members();
    return forward_json_cmd_rpc("view_state_restore", std::move(payload), 15000, send);
}

// Placeholders of the front-end: the notice is shown, nothing is kept, and the agent is told so.
ToolResult unless_sent_and_kept(std::string_view tool, ToolResult sent) {
    if (sent.is_error) return sent;
    return not_stored_result(tool);
}

ToolResult pdf_comment_add(const ToolArgs& args, const BridgeSend& send) {
    return unless_sent_and_kept("corvane_pdf_comment_add",
                                forward_json_cmd_rpc("pdf_comment_add", record_payload(args), 8000, send));
}

ToolResult annotation_add(const ToolArgs& args, const BridgeSend& send) {
    ToolResult sent = forward_json_cmd_rpc("annotation_add", record_payload(args), 8000, send);
    if (args.text("kind") == "pdf-highlight") return unless_sent_and_kept("corvane_annotation_add", std::move(sent));
    return sent;
}

}  // namespace

void add_front_end_requests(ToolBodies& bodies, const BridgeSend& send) {
    for (const Capture& spec : captures())
        bodies.set(spec.tool, [&spec, send](const ToolArgs& args) { return capture(spec, args, send); });
    for (const Inspection& spec : inspections()) {
        bodies.set(spec.tool, [&spec, send](const ToolArgs& args) {
            return inspect(spec, payload_with(args, spec.defaults), args, send);
        });
    }
    bodies.set("corvane_layout_map", [send](const ToolArgs& args) { return layout_map(args, send); });
    bodies.set("corvane_view_state_restore", [send](const ToolArgs& args) { return view_state_restore(args, send); });
    bodies.set("corvane_pdf_comment_add", [send](const ToolArgs& args) { return pdf_comment_add(args, send); });
    bodies.set("corvane_annotation_add", [send](const ToolArgs& args) { return annotation_add(args, send); });
}

}  // namespace corvane::mcp::forwarded
