#pragma once
// JSON Schema (draft 2020-12) of the MCP tools' argument types, generated from the catalogue's
// field table. Objects are nlohmann `json`, so every object writes its keys in ascending byte
// order at every depth, which is the order agents receive.
#include "core/json.h"
#include "core/result.h"
#include "features/mcp/catalogue.h"

#include <memory>
#include <string_view>

namespace corvane::mcp {

inline constexpr std::string_view json_schema_draft_2020_12 =
        "https://json-schema.org/draft/2020-12/schema";

// The schema of one type as generated: "$schema", "type" "object", "properties", "required"
// (only when a field is required) and "$defs" (only when a field holds records).
json generate_schema(const ArgType& type);

// The schema of one field on its own, as it appears under "properties".
json property_schema(const ArgField& field);

// The check a schema passes before agents see it: its root must be of type "object". Returns a
// copy without a root "title" or "description", or the reason it cannot be published.
Result<json> publish_schema(const json& generated);

// The published schema of an argument type: the same shared object on every call.
Result<std::shared_ptr<const json>> input_schema_for(const ArgType& type);

// {"properties":{},"type":"object"}: the schema of every tool without arguments, one object for
// the whole process.
std::shared_ptr<const json> empty_object_schema();

}  // namespace corvane::mcp
