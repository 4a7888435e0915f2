#pragma once
// What a tool call answers: a tool result (content items and the error mark), or an MCP error
// (a JSON-RPC error object). Plain records with writers for the protocol's JSON.
#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::mcp {

struct ContentItem {
    enum class Type { Text, Image };
    Type type = Type::Text;
    std::string text;       // Text: the text. Image: the Base64 data, as the app sent it
    std::string mime_type;  // Image only: "image/png"

    static ContentItem text_item(std::string text);
    static ContentItem png_image(std::string base64);

    bool operator==(const ContentItem&) const = default;
};

struct ToolResult {
    std::vector<ContentItem> content;
    bool is_error = false;  // true only for arguments that failed to decode

    static ToolResult text(std::string text);        // one text item, not an error
    static ToolResult error_text(std::string text);  // one text item, marked as an error

    bool operator==(const ToolResult&) const = default;
};

// A JSON-RPC error answered instead of a result.
struct McpError {
    int code = 0;
    std::string message;
    std::optional<json> data;

    bool operator==(const McpError&) const = default;
};

inline constexpr int invalid_params_code = -32602;

// {"type":"text","text":…} or {"type":"image","data":…,"mimeType":"image/png"}.
ordered_json to_json(const ContentItem& item);
// {"content":[…],"isError":…}; no "structuredContent", no "_meta".
ordered_json to_json(const ToolResult& result);
// {"code":…,"message":…} and "data" when there is some.
ordered_json to_json(const McpError& error);

// The two renderings tool results use for JSON data. Keys come out in ascending byte order
// (the values are `json`); invalid UTF-8 in strings is replaced rather than failing.
std::string pretty_json(const json& value);   // two-space indent, "key": value, [] and {}
std::string compact_json(const json& value);  // no whitespace between tokens

}  // namespace corvane::mcp
