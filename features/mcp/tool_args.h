#pragma once
// The decoded arguments of one tool call: one slot per field of the tool's argument type, each
// holding a value already checked against the field's kind, or nothing. A tool body reads its
// arguments through the typed accessors and never sees the raw "arguments" of the call.
#include "core/json.h"
#include "features/mcp/catalogue.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::mcp {

class ToolArgs {
public:
    ToolArgs() = default;  // the arguments of a tool that takes none
    ToolArgs(const ArgType& type, std::vector<std::optional<json>> values, json other_members = json::object());

    const ArgType* type() const { return type_; }

    // The field's value, or nullptr when it was not given (absent, or null for an optional
    // field) or the type has no such field. A required any-JSON field given null holds null.
    const json* value(std::string_view field) const;
    bool has(std::string_view field) const { return value(field) != nullptr; }

    // Typed reads. Each returns nothing when the field was not given or is of another kind.
    std::optional<std::string> text(std::string_view field) const;
    std::optional<double> number(std::string_view field) const;  // double and float fields
    std::optional<float> f32(std::string_view field) const;       // float fields
    std::optional<std::int32_t> i32(std::string_view field) const;
    std::optional<std::uint64_t> unsigned_integer(std::string_view field) const;  // uint32/64, uint
    std::optional<bool> boolean(std::string_view field) const;
    std::optional<std::vector<std::string>> texts(std::string_view field) const;
    std::optional<std::vector<double>> numbers(std::string_view field) const;
    std::optional<std::array<float, 4>> four_floats(std::string_view field) const;
    std::optional<std::vector<ToolArgs>> records(std::string_view field) const;

    // Every field, the ones not given as null: keys in ascending order, and in declaration
    // order for records written as declared structures.
    json to_json() const;
    ordered_json to_ordered_json() const;
    // Only the fields given, keys in ascending order (how nested records are kept and sent).
    json given_members() const;
    // The members of the call's arguments object that name no field, as given (an empty object
    // for arguments given by position). A tool whose description invites free-form members reads
    // them here.
    const json& other_members() const { return others_; }

private:
    const json* slot(std::string_view field, FieldKind a, FieldKind b) const;
    const ArgType* type_ = nullptr;
    std::vector<std::optional<json>> values_;
    json others_ = json::object();
};

// The JSON number that stands for a 32-bit float: the shortest decimal that reads back as that
// float, held as a double. Written out it prints as that decimal ("0.1", not
// "0.10000000149011612"), and narrowed again it gives the same float.
double float_as_json_number(float value);

}  // namespace corvane::mcp
