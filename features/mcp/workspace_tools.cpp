#include "features/mcp/workspace_tools.h"

#include "features/mcp/forwarding.h"
#include "features/workspace/create.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::mcp {
namespace {

using bridge::BridgeRequest;
using bridge::RequestKind;

// The walks the agent cannot widen: the tree is for a quick look, the file list carries its own
// filters and says when it was cut short.
constexpr std::uint64_t kWalkDepth = 4;
constexpr std::uint64_t kTreeEntries = 400;
constexpr std::uint64_t kFileListEntries = 2000;

constexpr std::string_view kNoRegion = "No region captured yet.";
constexpr std::string_view kNoRegions = "No regions captured yet.";
constexpr std::string_view kRegionSummary =
    "{} region(s) currently captured, ordered by their on-screen number. Each image below is preceded by a label "
    "line `Region N — <source document>`, so you can tell the user which captured area is which and reference them "
    "by number. In a dual/quad view regions from different documents coexist here.";
constexpr std::string_view kNoPrompt =
    "No suggested prompt yet. Tell the user to open Duvarur Azevod (⌥C), mark / draw / speak an instruction over the "
    "viewer, and send.";

// Every field set here is one the kind declares, with its own value type, so setting cannot fail;
// the request lines the tests compare would show a slip.
template <class T>
void set_tool_field(BridgeRequest& request, std::string_view key, T value) {
    auto set = request.set(key, std::move(value));
    (void)set;
}

BridgeRequest workspace_tree_request(const ToolArgs&) {
    BridgeRequest request(RequestKind::WorkspaceTree);  // "root" stays null: the app's own workspace
    set_tool_field(request, "max_depth", kWalkDepth);
    set_tool_field(request, "max_entries", kTreeEntries);
    return request;
}

// The agent's filters go on exactly as given: the app applies them, case-insensitively.
BridgeRequest workspace_files_request(const ToolArgs& args) {
    BridgeRequest request(RequestKind::WorkspaceFiles);
    set_tool_field(request, "max_depth", kWalkDepth);
    set_tool_field(request, "max_entries", kFileListEntries);
    set_tool_field(request, "kinds", args.texts("kinds").value_or(std::vector<std::string>{}));
    if (auto contains = args.text("path_contains")) set_tool_field(request, "path_contains", std::move(*contains));
    set_tool_field(request, "path_excludes", args.texts("path_excludes").value_or(std::vector<std::string>{}));
    return request;
}

// The two failure cases in the words of a plain forward, marked as failures; nothing when the
// app answered ok.
std::optional<ToolResult> failure_of(const ClientOutcome& outcome) {
    auto failure = bridge_failure_result(as_form_outcome(outcome));
    if (failure) failure->is_error = true;
    return failure;
}

const json* member(const json* object, std::string_view key) {
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

const std::string* string_member(const json* object, std::string_view key) {
    const json* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A non-negative JSON integer, else 0 (negative numbers, fractions and other types alike).
std::uint64_t count_member(const json* object, std::string_view key) {
    const json* value = member(object, key);
    if (!value) return 0;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return 0;
}

const json* data_of(const ClientOutcome& outcome) { return outcome->data ? &*outcome->data : nullptr; }

ToolResult region_current_png(const BridgeSend& send) {
    ClientOutcome outcome = send(BridgeRequest(RequestKind::RegionPng));
    if (auto failure = failure_of(outcome)) return *failure;
    const std::string* base64 = string_member(data_of(outcome), "base64");
    if (!base64 || base64->empty()) return ToolResult::text(std::string(kNoRegion));
    ToolResult result;
    result.content.push_back(ContentItem::png_image(*base64));
    return result;
}

// The count decides only the summary and the empty answer; the labels and images follow the
// list itself, so an app that miscounts still shows every region it sent.
ToolResult region_list(const BridgeSend& send) {
    ClientOutcome outcome = send(BridgeRequest(RequestKind::RegionList));
    if (auto failure = failure_of(outcome)) return *failure;
    const json* data = data_of(outcome);
    std::uint64_t count = count_member(data, "count");
    if (count == 0) return ToolResult::text(std::string(kNoRegions));

    ToolResult result;
    result.content.push_back(ContentItem::text_item(fmt::format(fmt::runtime(kRegionSummary), count)));
    const json* regions = member(data, "regions");
    if (!regions || !regions->is_array()) return result;
    for (const json& region : *regions) {
        std::uint64_t index = count_member(&region, "index");
        const std::string* source = string_member(&region, "source");
        result.content.push_back(ContentItem::text_item(
            source && !source->empty() ? fmt::format("Region {} — {}", index, *source) : fmt::format("Region {}", index)));
        if (const std::string* base64 = string_member(&region, "base64"))
            result.content.push_back(ContentItem::png_image(*base64));
    }
    return result;
}

ToolResult suggested_prompt(const BridgeSend& send) {
    ClientOutcome outcome = send(BridgeRequest(RequestKind::SuggestedPrompt));
    if (auto failure = failure_of(outcome)) return *failure;
    const std::string* prompt = string_member(data_of(outcome), "prompt");
    if (!prompt || workspace::trim_unicode_whitespace(*prompt).empty()) return ToolResult::text(std::string(kNoPrompt));
    return ToolResult::text(*prompt);  // untrimmed: the prompt's own layout is the user's
}

ToolResult sidebar_selection(const BridgeSend& send) {
    ClientOutcome outcome = send(BridgeRequest(RequestKind::SidebarSelection));
    if (!outcome) return ToolResult::error_text(outcome.error().message());
    if (!outcome->ok) return ToolResult::error_text("error: " + outcome->error.value_or("(no message)"));
    const json* data = data_of(outcome);
    return ToolResult::text(compact_json(data ? *data : json(nullptr)));
}

// The plain forwards: one request of the tool's kind, the answer's data as pretty JSON.
struct Forward {
    std::string_view tool;
    BridgeRequest (*request)(const ToolArgs& args);
};

template <RequestKind Kind>
BridgeRequest bare(const ToolArgs&) {
    return BridgeRequest(Kind);  // members the kind declares stay null
}

constexpr Forward kForwards[] = {
    {"corvane_workspace_info", bare<RequestKind::WorkspaceInfo>},
    {"corvane_workspace_tree", workspace_tree_request},
    {"corvane_active_file", bare<RequestKind::ActiveFile>},
    {"corvane_workspace_memo", bare<RequestKind::WorkspaceMemo>},
    {"corvane_selection_text", bare<RequestKind::SelectionText>},
    {"corvane_selection_html", bare<RequestKind::SelectionHtml>},
    {"corvane_element_active", bare<RequestKind::SelectedElement>},
    {"corvane_pane_pair", bare<RequestKind::PanePair>},
    {"corvane_workspace_files", workspace_files_request},
    {"corvane_hyperframes", bare<RequestKind::Hyperframes>},
    {"corvane_workspace_tools", bare<RequestKind::WorkspaceTools>},
};

}  // namespace

ToolBodies workspace_tool_bodies(BridgeSend send) {
    ToolBodies bodies;
    // Answered here, so it works while the app is down: that is what an agent checks it for.
    bodies.set("corvane_ping", [](const ToolArgs&) { return ToolResult::text("pong"); });
    for (const Forward& forward : kForwards) {
        bodies.set(forward.tool, [build = forward.request, send](const ToolArgs& args) {
            return bridge_tool_call(build(args), send);
        });
    }
    bodies.set("corvane_region_current_png", [send](const ToolArgs&) { return region_current_png(send); });
    bodies.set("corvane_region_list", [send](const ToolArgs&) { return region_list(send); });
    bodies.set("corvane_suggested_prompt", [send](const ToolArgs&) { return suggested_prompt(send); });
    bodies.set("corvane_sidebar_selection", [send](const ToolArgs&) { return sidebar_selection(send); });
    return bodies;
}

void add_workspace_tool_bodies(ToolBodies& bodies, BridgeSend send) {
    ToolBodies ours = workspace_tool_bodies(std::move(send));
    for (const std::string& tool : ours.names())
        if (!bodies.find(tool)) bodies.set(tool, *ours.find(tool));
}

}  // namespace corvane::mcp
