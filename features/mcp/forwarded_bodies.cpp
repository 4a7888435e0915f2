#include "features/mcp/forwarded_bodies.h"

#include "features/mcp/forwarded_parts.h"
#include "features/mcp/forwarding.h"

#include <fmt/format.h>

#include <utility>

namespace corvane::mcp {
namespace forwarded {

namespace {

bool base64_symbol(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard alphabet, whole quads, padding only at the end. A look at the symbols only: the bytes
// are the front-end's, and decoding a large capture just to pass it on would cost more than the
// check is worth.
bool standard_base64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return false;
    std::size_t padding = 0;
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < text.size() - padding; ++i)
        if (!base64_symbol(text[i])) return false;
    return true;
}

}  // namespace

std::optional<std::string> png_base64(const json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    std::string_view text = value->get_ref<const std::string&>();
    if (text.starts_with("data:")) {
        constexpr std::string_view marker = ";base64,";
        auto at = text.find(marker);
        if (at == std::string_view::npos) return std::nullopt;
        text.remove_prefix(at + marker.size());
    }
    if (!standard_base64(text)) return std::nullopt;
    return std::string(text);
}

const json* member(const json* object, std::string_view key) {
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

ToolResult not_stored_result(std::string_view tool) {
    return ToolResult::error_text(fmt::format("{}: PDF highlights and comments are not stored yet", tool));
}

std::optional<ToolResult> bridge_failure(const ClientOutcome& outcome) {
    auto failure = bridge_failure_result(as_form_outcome(outcome));
    if (failure) failure->is_error = true;
    return failure;
}

}  // namespace forwarded

ToolBodies forwarded_tool_bodies(BridgeSend send) {
    ToolBodies bodies;
    forwarded::add_front_end_commands(bodies, send);
    forwarded::add_front_end_requests(bodies, send);
    forwarded::add_app_kinds(bodies, send);
    forwarded::add_browser_kinds(bodies, send);
    return bodies;
}

void add_forwarded_tool_bodies(ToolBodies& bodies, BridgeSend send) {
    ToolBodies ours = forwarded_tool_bodies(std::move(send));
    for (const std::string& tool : ours.names())
        if (!bodies.find(tool)) bodies.set(tool, *ours.find(tool));
}

}  // namespace corvane::mcp
