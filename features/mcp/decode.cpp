/*
 * Decodes the JSON arguments of a tool call against an ArgType, giving one slot per field or the
 * first error met. decode_arguments hands over to decode_record, which picks the named form
 * (object) or the positional form (array); both send each given value through decode_field to
 * decode_kind. Lists and nested records come back into the same functions for their elements.
 * Values are rebuilt on the way, so numbers leave in the JSON number type of their field's kind.
 */
#include "features/mcp/decode.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

namespace corvane::mcp {
namespace {

using Slot = std::optional<json>;

// A text field given 5 yields "invalid type: integer `5`, expected a string".
Failure invalid_type(const json& found, std::string_view expected) {
    return fail("invalid type: {}, expected {}", describe_found(found), expected);
}

// Uint and Uint64 accept the same integers and differ just in this wording. The three open-ended
// list kinds share one phrase, since their elements report their own errors.
std::string_view expectation(FieldKind kind) {
    switch (kind) {
        case FieldKind::Text: return "a string";
        case FieldKind::Double: return "f64";
        case FieldKind::Float: return "f32";
        case FieldKind::Int32: return "i32";
        case FieldKind::Uint32: return "u32";
        case FieldKind::Uint64: return "u64";
        case FieldKind::Uint: return "usize";
        case FieldKind::Boolean: return "a boolean";
        case FieldKind::TextList:
        case FieldKind::DoubleList:
        case FieldKind::RecordList: return "a sequence";
        case FieldKind::FourFloats: return "an array of length 4";
        case FieldKind::AnyJson: return "any value";
    }
    return "?";
}

// Rounds to the nearest float; values past the largest float become infinite rather than
// being converted out of range.
float narrow_to_float(double value) {
    // The largest float is 2^128 - 2^104 and the next step would be 2^128, so the midpoint is
    // 2^128 - 2^103. A tie rounds away from the largest float, hence >= below; a value just under
    // the midpoint still rounds down to it.
    const double overflow = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);  // halfway past FLT_MAX
    if (value >= overflow) return std::numeric_limits<float>::infinity();
    if (value <= -overflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

// Integers pass as well: 3 for a Double field leaves as the float 3.0. Beyond 2^53 such a
// conversion can lose the last digits.
Result<json> decode_number(const json& value, FieldKind kind) {
    if (!value.is_number()) return invalid_type(value, expectation(kind));
    double number = value.get<double>();
    if (kind == FieldKind::Float) return json(float_as_json_number(narrow_to_float(number)));
    return json(number);
}

// Integers only: a number written with a fraction or an exponent is a float, and so is an
// integer too large for 64 bits, so both are the wrong type even when whole.
Result<json> decode_integer(const json& value, FieldKind kind) {
    if (!value.is_number_integer()) return invalid_type(value, expectation(kind));
    // The library counts unsigned values as integers too, and a signed one may still be positive,
    // so the sign is tested on the signed form alone.
    bool is_negative = !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
    if (is_negative) {
        std::int64_t n = value.get<std::int64_t>();
        // Int32 is the one kind with negative values: -5 passes for it, while -3000000000 falls
        // below its minimum and -5 for a Uint32 is out of range.
        if (kind == FieldKind::Int32 && n >= std::numeric_limits<std::int32_t>::min())
            return json(n);
        return fail("invalid value: integer `{}`, expected {}", n, expectation(kind));
    }
    // Not negative at this point, so the conversion to unsigned keeps the value.
    std::uint64_t n = value.get<std::uint64_t>();
    // This limit stands for Uint64 and Uint, which no 64-bit value can exceed. With the narrower
    // ones, 3000000000 fails as Int32 (2147483647) but passes as Uint32 (4294967295).
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    if (kind == FieldKind::Int32) max = std::numeric_limits<std::int32_t>::max();
    if (kind == FieldKind::Uint32) max = std::numeric_limits<std::uint32_t>::max();
    if (n > max) return fail("invalid value: integer `{}`, expected {}", n, expectation(kind));
    // Stored signed like the negative branch, so an Int32 result has one JSON type whatever its
    // sign.
    if (kind == FieldKind::Int32) return json(static_cast<std::int64_t>(n));
    return json(n);
}

// Declared ahead because decode_kind and decode_list call each other.
Result<json> decode_list(const json& value, FieldKind kind, FieldKind element_kind);
Result<json> decode_four_floats(const json& value);

// Has no special case for null: that is handled in decode_field, so a null arriving here is a
// wrong type for every kind except AnyJson, which keeps it.
Result<json> decode_kind(const ArgField& field, const json& value) {
    switch (field.kind) {
        case FieldKind::Text:
            if (!value.is_string()) return invalid_type(value, expectation(field.kind));
            return value;
        case FieldKind::Boolean:
            if (!value.is_boolean()) return invalid_type(value, expectation(field.kind));
            return value;
        case FieldKind::Double:
        case FieldKind::Float: return decode_number(value, field.kind);
        case FieldKind::Int32:
        case FieldKind::Uint32:
        case FieldKind::Uint64:
        case FieldKind::Uint: return decode_integer(value, field.kind);
        case FieldKind::TextList: return decode_list(value, field.kind, FieldKind::Text);
        case FieldKind::DoubleList: return decode_list(value, field.kind, FieldKind::Double);
        case FieldKind::FourFloats: return decode_four_floats(value);
        case FieldKind::AnyJson: return value;
        case FieldKind::RecordList: {
            if (!value.is_array()) return invalid_type(value, expectation(field.kind));
            json out = json::array();
            for (const json& element : value) {
                // An element may itself be an object or a positional array. `field.record` must be
                // set, which build_field ensures for a RecordList.
                ToolArgs record = TRY(decode_record(*field.record, element));
                out.push_back(record.given_members());
            }
            return out;
        }
    }
    return value;
}

// `kind` serves the error text; `element_kind` decides how items are read. Items skip
// decode_field, so ["a", null] fails on the null. A RecordList element kind would not work here,
// as the temporary field has no record type.
Result<json> decode_list(const json& value, FieldKind kind, FieldKind element_kind) {
    if (!value.is_array()) return invalid_type(value, expectation(kind));
    ArgField element;
    element.kind = element_kind;
    json out = json::array();
    for (const json& item : value) out.push_back(TRY(decode_kind(element, item)));
    return out;
}

// Elements are read in order, so a bad element before the fourth is reported before a short
// array; an array longer than four fails once the four are read.
Result<json> decode_four_floats(const json& value) {
    if (!value.is_array()) return invalid_type(value, expectation(FieldKind::FourFloats));
    json out = json::array();
    for (std::size_t i = 0; i < value.size() && i < 4; ++i)
        out.push_back(TRY(decode_number(value[i], FieldKind::Float)));
    // [1, 2] gives "invalid length 2, expected an array of length 4", but [1, "x"] has already
    // failed on the string.
    if (value.size() < 4)
        return fail("invalid length {}, expected {}", value.size(),
                    expectation(FieldKind::FourFloats));
    if (value.size() > 4)
        return fail("invalid length {}, expected fewer elements in array", value.size());
    return out;
}

// An empty slot means no value. It differs from a slot holding JSON null, which a non-optional
// AnyJson field can produce.
Result<Slot> decode_field(const ArgField& field, const json& value) {
    if (field.optional && value.is_null()) return Slot();
    return Slot(TRY(decode_kind(field, value)));
}

// The value a field holds when a call leaves it out: its declared default, or nothing.
Slot value_when_left_out(const ArgField& field) {
    // An optional field left out stays empty even if it publishes a default; a non-optional list
    // that publishes [] receives that list.
    if (field.published_default && !field.optional) return *field.published_default;
    return std::nullopt;
}

// Slots and `seen` share the index of the field in the type. Unknown keys are not an error: they
// are collected in `others` and handed on with the result.
Result<ToolArgs> decode_object(const ArgType& type, const json& object) {
    std::vector<Slot> values(type.fields.size());
    std::vector<bool> seen(type.fields.size(), false);
    json others = json::object();
    // nlohmann objects iterate in ascending byte order of their keys.
    for (const auto& [key, value] : object.items()) {
        auto index = type.index_of(key);
        if (!index) {
            others[key] = value;
            continue;
        }
        values[*index] = TRY(decode_field(type.fields[*index], value));
        seen[*index] = true;
    }
    // Runs after the given values are decoded, so a wrong type is reported before a missing field.
    // Among missing fields, the first in declaration order is named.
    for (std::size_t i = 0; i < type.fields.size(); ++i) {
        if (seen[i]) continue;
        const ArgField& field = type.fields[i];
        if (field.required()) return fail("missing field `{}`", field.name);
        values[i] = value_when_left_out(field);
    }
    return ToolArgs(type, std::move(values), std::move(others));
}

// Element i belongs to field i in declaration order. Unlike the object form, being optional is not
// enough to leave a field off the end: it needs a published default, or the caller must write
// null.
Result<ToolArgs> decode_array(const ArgType& type, const json& array) {
    std::size_t count = type.fields.size();
    std::vector<Slot> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        const ArgField& field = type.fields[i];
        if (i < array.size()) {
            values[i] = TRY(decode_field(field, array[i]));
        } else if (field.published_default) {
            values[i] = value_when_left_out(field);
        } else {
            // The number is the index of the first field left without a value. With three fields
            // and no defaults, an array of two gives "invalid length 2, expected struct ... with 3
            // elements".
            return fail("invalid length {}, expected struct {} with {} element{}", i, type.name,
                        count, count == 1 ? "" : "s");
        }
    }
    if (array.size() > count)
        return fail("invalid length {}, expected fewer elements in array", array.size());
    return ToolArgs(type, std::move(values));
}

std::string quote_like_debug(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so bytes from 0x80 up do not compare as below 0x20 and UTF-8 text passes through
    // unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    // Keeps a whole float distinct from an integer in messages: 3 becomes 3.0, while 0.5 and
    // exponent forms stay as they are. Infinity and NaN get no suffix.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

// Scalars are shown with their value, arrays and objects by their shape alone, which keeps large
// arguments out of the message. Signed and unsigned integers are read through their own type so
// that the full range prints correctly.
std::string describe_found(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case json::value_t::string: return "string " + quote_like_debug(value.get<std::string>());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "unexpected value";
    }
}

// The entry for nested records as well as for whole argument sets, so both accept the same two
// forms.
Result<ToolArgs> decode_record(const ArgType& type, const json& value) {
    if (value.is_object()) return decode_object(type, value);
    if (value.is_array()) return decode_array(type, value);
    return invalid_type(value, "struct " + type.name);
}

Result<ToolArgs> decode_arguments(const ArgType& type, const json* arguments) {
    // No arguments count as an empty object: defaults apply and a required field is reported as
    // missing. A JSON null is different; it reaches decode_record and fails as a wrong type.
    if (!arguments) return decode_object(type, json::object());
    return decode_record(type, *arguments);
}

Result<ToolArgs> decode_arguments(const ArgType& type, const std::optional<json>& arguments) {
    return decode_arguments(type, arguments ? &*arguments : nullptr);
}

}  // namespace corvane::mcp
