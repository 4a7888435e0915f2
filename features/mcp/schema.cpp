/*
 * Turns the field tables of argument types into JSON Schema and checks a schema before it is
 * published. generate_schema walks the fields through record_schema, which takes each field's own
 * schema from property_schema and collects the record types it meets in one `defs` object shared
 * by the whole recursion. That object is attached at the root, where the "#/$defs/" references
 * point. Generating and publishing are separate steps, and input_schema_for performs neither.
 */
#include "features/mcp/schema.h"

#include <fmt/format.h>

#include <string>

namespace corvane::mcp {
namespace {

json kind_schema(const ArgField& field) {
    switch (field.kind) {
        case FieldKind::Text: return {{"type", "string"}};
        case FieldKind::Double: return {{"format", "double"}, {"type", "number"}};
        case FieldKind::Float: return {{"format", "float"}, {"type", "number"}};
        case FieldKind::Int32: return {{"format", "int32"}, {"type", "integer"}};
        case FieldKind::Uint32: return {{"format", "uint32"}, {"minimum", 0}, {"type", "integer"}};
        case FieldKind::Uint64: return {{"format", "uint64"}, {"minimum", 0}, {"type", "integer"}};
        case FieldKind::Uint: return {{"format", "uint"}, {"minimum", 0}, {"type", "integer"}};
        case FieldKind::Boolean: return {{"type", "boolean"}};
        case FieldKind::TextList:
            return {{"items", {{"type", "string"}}}, {"type", "array"}};
        case FieldKind::DoubleList:
            return {{"items", {{"format", "double"}, {"type", "number"}}}, {"type", "array"}};
        case FieldKind::FourFloats:
            return {{"items", {{"format", "float"}, {"type", "number"}}},
                    {"maxItems", 4},
                    {"minItems", 4},
                    {"type", "array"}};
        // In JSON Schema `true` accepts any value. It is not an object, so property_schema has to
        // replace it before it can add a keyword.
        case FieldKind::AnyJson: return json(true);
        case FieldKind::RecordList: {
            std::string name = field.record ? field.record->name : std::string();
            return {{"items", {{"$ref", "#/$defs/" + name}}}, {"type", "array"}};
        }
    }
    return json(true);
}

json record_schema(const ArgType& type, json& defs);

void add_definitions(const ArgField& field, json& defs) {
    if (field.kind != FieldKind::RecordList || !field.record) return;
    // Definitions are keyed by name, so a record used by several fields is described once. The
    // same test ends the recursion when a record holds a list of itself, since its placeholder is
    // already there.
    if (defs.contains(field.record->name)) return;
    defs[field.record->name] = json::object();  // placeholder first: a record may refer to itself
    defs[field.record->name] = record_schema(*field.record, defs);
}

// "properties" and "required" come into being with their first entry, so a type without fields
// gives just {"type":"object"}.
json record_schema(const ArgType& type, json& defs) {
    json schema = {{"type", "object"}};
    for (const ArgField& field : type.fields) {
        add_definitions(field, defs);
        schema["properties"][field.name] = property_schema(field);
        if (field.required()) schema["required"].push_back(field.name);
    }
    return schema;
}

}  // namespace

json property_schema(const ArgField& field) {
    json schema = kind_schema(field);
    // An optional uint32 gets ["integer","null"] and keeps its "minimum", which JSON Schema
    // applies to numbers only, so null still passes. A boolean schema accepts null already.
    if (field.optional && schema.is_object()) {
        // A single type name becomes [name, "null"]; null is never a separate keyword.
        schema["type"] = json::array({schema["type"], "null"});
    }
    if (!field.description.empty() || field.published_default) {
        // An empty object accepts the same values as `true` but can hold a description and a
        // default.
        if (schema.is_boolean()) schema = json::object();
        if (!field.description.empty()) schema["description"] = field.description;
        if (field.published_default) schema["default"] = *field.published_default;
    }
    return schema;
}

json generate_schema(const ArgType& type) {
    json defs = json::object();
    json schema = record_schema(type, defs);
    schema["$schema"] = std::string(json_schema_draft_2020_12);
    if (!defs.empty()) schema["$defs"] = std::move(defs);
    return schema;
}

Result<json> publish_schema(const json& generated) {
    if (!generated.is_object() || !generated.contains("type")) {
        return fail(
                "Schema is missing 'type' field. The MCP protocol requires {} to have root type "
                "'object'.",
                "inputSchema");
    }
    // The test above must come first: operator[] on a const json needs the key to exist.
    const json& type = generated["type"];
    if (type.is_string() && type.get<std::string>() != "object") {
        return fail("The MCP protocol requires tool {} to have root type 'object', but found '{}'.",
                    "inputSchema", type.get<std::string>());
    }
    // Catches a list such as ["object","null"], which is refused even though it names "object".
    if (!type.is_string()) {
        return fail("Schema 'type' field has unexpected format: {}. Expected \"object\".",
                    type.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    json published = generated;
    // Works on the copy and at the root only; descriptions of single properties stay.
    published.erase("title");
    published.erase("description");
    return published;
}

Result<std::shared_ptr<const json>> input_schema_for(const ArgType& type) {
    // Hands out the pointer stored in the type, so callers share one schema that they cannot
    // change through it.
    return type.published_schema;
}

std::shared_ptr<const json> empty_object_schema() {
    static const std::shared_ptr<const json> schema = std::make_shared<const json>(
            json{{"properties", json::object()}, {"type", "object"}});
    return schema;
}

}  // namespace corvane::mcp
