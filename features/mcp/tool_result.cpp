#include "features/mcp/tool_result.h"

#include <utility>

namespace corvane::mcp {

ContentItem ContentItem::text_item(std::string text) {
    return ContentItem{Type::Text, std::move(text), {}};
}

ContentItem ContentItem::png_image(std::string base64) {
    return ContentItem{Type::Image, std::move(base64), "image/png"};
}

ToolResult ToolResult::text(std::string text) {
    return ToolResult{{ContentItem::text_item(std::move(text))}, false};
}

ToolResult ToolResult::error_text(std::string text) {
    return ToolResult{{ContentItem::text_item(std::move(text))}, true};
}

ordered_json to_json(const ContentItem& item) {
    ordered_json out = ordered_json::object();
    if (item.type == ContentItem::Type::Text) {
        out["type"] = "text";
        out["text"] = item.text;
    } else {
        out["type"] = "image";
        out["data"] = item.text;
        out["mimeType"] = item.mime_type;
    }
    return out;
}

ordered_json to_json(const ToolResult& result) {
    ordered_json content = ordered_json::array();
    for (const ContentItem& item : result.content) content.push_back(to_json(item));
    ordered_json out = ordered_json::object();
    out["content"] = std::move(content);
    out["isError"] = result.is_error;
    return out;
}

ordered_json to_json(const McpError& error) {
    ordered_json out = ordered_json::object();
    out["code"] = error.code;
    out["message"] = error.message;
    if (error.data) out["data"] = *error.data;
    return out;
}

std::string pretty_json(const json& value) {
    return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string compact_json(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace corvane::mcp
