#pragma once
// Decoding the "arguments" of a tool call into the tool's argument type. The error texts are
// the ones agents read after "failed to deserialize parameters: ", for example
// "missing field `prompt`" or "invalid type: integer `5`, expected a string".
#include "core/json.h"
#include "core/result.h"
#include "features/mcp/catalogue.h"
#include "features/mcp/tool_args.h"

#include <string>

namespace corvane::mcp {

// Absent arguments count as an empty object. An object is read by field name: members are
// visited in ascending key order and the first bad value ends decoding, then the first missing
// required field (in declaration order) is reported; unknown members are skipped unread. An
// array is read by position. Any other value is refused as not a record.
Result<ToolArgs> decode_arguments(const ArgType& type, const json* arguments);
Result<ToolArgs> decode_arguments(const ArgType& type, const std::optional<json>& arguments);

// One value of a record type (an object, or an array by position); used for nested records.
Result<ToolArgs> decode_record(const ArgType& type, const json& value);

// How the messages name a JSON value: "null", "boolean `true`", "integer `-1`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_found(const json& value);

}  // namespace corvane::mcp
