// Reading and writing the bridge's request and answer lines.
#include "features/bridge/request.h"

#include "core/json_strict.h"
#include "core/json_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace corvane::bridge {
namespace {

// A line is read as a document; when a line is refused, it is read again remembering each
// object's keys in text order, repeats included, so that the first problem in the line is the one
// reported and a repeated member is refused where it repeats. The parser's own errors lose their
// exception tag.
template <class Read>
auto read_line(std::string_view line, Read&& read) -> decltype(read(std::declval<const JsonDocument&>())) {
    auto result = read_document(line, {}, read);
    if (!result) return Failure(std::string(without_exception_tag(result.error())));
    return result;
}

// A float as the reader's messages show it: the shortest digits that read back, in fixed
// notation for moderate magnitudes and with a decimal point always present ("5.0", "1e20").
std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    std::string_view scientific(buffer, end);  // e.g. "-1.234e+33"
    std::string sign;
    if (scientific.front() == '-') {
        sign = "-";
        scientific.remove_prefix(1);
    }
    auto e = scientific.find('e');
    int exponent = 0;
    std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1), scientific.end(), exponent);
    std::string digits;
    for (char c : scientific.substr(0, e))
        if (c != '.') digits += c;
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    std::string text;
    if (point >= length && point <= 16)
        text = digits + std::string(point - length, '0') + ".0";
    else if (point > 0 && point <= 16)
        text = digits.substr(0, point) + "." + digits.substr(point);
    else if (point > -5 && point <= 0)
        text = "0." + std::string(-point, '0') + digits;
    else if (length == 1)
        text = fmt::format("{}e{}", digits, point - 1);
    else
        text = fmt::format("{}.{}e{}", digits.substr(0, 1), digits.substr(1), point - 1);
    return sign + text;
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// How the reader names a value it did not expect.
std::string unexpected(const json& value) {
    switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case json::value_t::string: return "string " + dump(value);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "unit value";
    }
}

Failure type_error(const json& value, std::string_view expected) {
    return fail("invalid type: {}, expected {}", unexpected(value), expected);
}

std::string_view expected_text(FieldType type) {
    switch (type) {
    case FieldType::String: return "a string";
    case FieldType::U64: return "u64";
    case FieldType::U32: return "u32";
    case FieldType::F64: return "f64";
    case FieldType::Bool: return "a boolean";
    case FieldType::Json: return "any valid JSON value";
    case FieldType::StringList: return "a sequence";
    case FieldType::Link: return "struct LinkRef";
    case FieldType::Segments: return "a sequence";
    }
    return "a value";
}

// Visits every key that `known` places (its index in the caller's table, or none), in the order
// of the line; a known key that comes again is refused at its second occurrence.
template <class Known, class Visit>
Result<void> walk_members(const json& object, const JsonDocument& line, Known known, Visit visit) {
    if (!line.keeps_key_order()) {
        // A line read without key order has no repeated key: the object's own order will do.
        for (const auto& [key, value] : object.get_ref<const json::object_t&>())
            if (std::optional<std::size_t> index = known(key)) TRY(visit(key, *index, value));
        return ok();
    }
    std::set<std::string_view> seen;
    for (const auto& entry : line.keys_of(object)) {
        const std::string& key = *entry.key;
        std::optional<std::size_t> index = known(key);
        if (!index) continue;
        if (!seen.insert(key).second) return fail("duplicate field `{}`", key);
        TRY(visit(key, *index, *entry.value));
    }
    return ok();
}

// A line's document belongs to the one reader of that line, and every value in it is read
// once: its strings are moved out rather than copied.
Result<std::string> read_string(const json& value) {
    if (!value.is_string()) return type_error(value, "a string");
    return std::move(const_cast<json&>(value).get_ref<std::string&>());
}

Result<std::optional<std::string>> read_optional_string(const json* value) {
    if (!value || value->is_null()) return std::optional<std::string>();
    return std::optional<std::string>(TRY(read_string(*value)));
}

Result<std::uint64_t> read_unsigned(const json& value, bool u32) {
    std::string_view expected = u32 ? "u32" : "u64";
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (u32 && number > std::numeric_limits<std::uint32_t>::max())
            return fail("invalid value: integer `{}`, expected {}", number, expected);
        return number;
    }
    if (value.is_number_integer())
        return fail("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), expected);
    return type_error(value, expected);
}

// Collects the known members of a small nested record, by their place in `keys`; a missing
// required one is reported in declaration order once the whole object has been seen.
using Members = std::array<const json*, 4>;

Result<Members> read_members(const json& value, const JsonDocument& line, std::string_view expected,
                             std::initializer_list<std::string_view> keys, std::size_t required) {
    if (!value.is_object()) return type_error(value, expected);
    Members found{};
    auto place = [&](std::string_view key) { return std::size_t(std::find(keys.begin(), keys.end(), key) - keys.begin()); };
    auto known = [&](std::string_view key) -> std::optional<std::size_t> {
        auto at = place(key);
        return at < keys.size() ? std::optional(at) : std::nullopt;
    };
    TRY(walk_members(value, line, known, [&](std::string_view, std::size_t at, const json& member) -> Result<void> {
        found[at] = &member;
        return ok();
    }));
    for (std::size_t i = 0; i < required; ++i)
        if (!found[i]) return fail("missing field `{}`", keys.begin()[i]);
    return found;
}

Result<LinkRef> read_link(const json& value, const JsonDocument& line) {
    auto members = TRY(read_members(value, line, "struct LinkRef", {"path", "anchor"}, 1));
    LinkRef link;
    link.path = TRY(read_string(*members[0]));
    link.anchor = TRY(read_optional_string(members[1]));
    return link;
}

// The segment's own record: the sidecar and the commands read segments by the same rules.
Result<VoiceSegment> read_segment(const json& value, const JsonDocument& line) {
    return read_record<VoiceSegment>(value, ReadContext{&line});
}

// A present, non-null value of a field.
Result<FieldValue> read_field(FieldType type, const json& value, const JsonDocument& line) {
    switch (type) {
    case FieldType::String: return FieldValue(TRY(read_string(value)));
    case FieldType::U64: return FieldValue(TRY(read_unsigned(value, false)));
    case FieldType::U32: return FieldValue(TRY(read_unsigned(value, true)));
    case FieldType::F64:
        if (!value.is_number()) return type_error(value, "f64");
        return FieldValue(value.get<double>());
    case FieldType::Bool:
        if (!value.is_boolean()) return type_error(value, "a boolean");
        return FieldValue(value.get<bool>());
    case FieldType::Json: return FieldValue(std::in_place_type<json>, std::move(const_cast<json&>(value)));
    case FieldType::StringList: {
        if (!value.is_array()) return type_error(value, "a sequence");
        std::vector<std::string> items;
        for (const auto& item : value) items.push_back(TRY(read_string(item)));
        return FieldValue(std::move(items));
    }
    case FieldType::Link: return FieldValue(TRY(read_link(value, line)));
    case FieldType::Segments: {
        if (!value.is_array()) return type_error(value, "a sequence");
        std::vector<VoiceSegment> segments;
        for (const auto& item : value) segments.push_back(TRY(read_segment(item, line)));
        return FieldValue(std::move(segments));
    }
    }
    return type_error(value, "a value");
}

std::size_t alternative_of(FieldType type) {
    switch (type) {
    case FieldType::String: return 1;
    case FieldType::U64:
    case FieldType::U32: return 2;
    case FieldType::F64: return 3;
    case FieldType::Bool: return 4;
    case FieldType::Json: return 5;
    case FieldType::StringList: return 6;
    case FieldType::Link: return 7;
    case FieldType::Segments: return 8;
    }
    return 0;
}

FieldValue empty_value(FieldType type) {
    switch (type) {
    case FieldType::String: return std::string();
    case FieldType::U64:
    case FieldType::U32: return std::uint64_t{0};
    case FieldType::F64: return 0.0;
    case FieldType::Bool: return false;
    case FieldType::Json: return FieldValue(std::in_place_type<json>, nullptr);
    case FieldType::StringList: return std::vector<std::string>();
    case FieldType::Link: return LinkRef();
    case FieldType::Segments: return std::vector<VoiceSegment>();
    }
    return {};
}

FieldValue initial_value(const FieldSpec& spec) {
    switch (spec.rule) {
    case FieldRule::Optional: return std::monostate();
    case FieldRule::Required: return empty_value(spec.type);
    case FieldRule::Default:
        if (spec.type == FieldType::U64) return static_cast<std::uint64_t>(spec.default_number);
        if (spec.type == FieldType::F64) return spec.default_number;
        return empty_value(spec.type);  // Json null, empty string list
    }
    return std::monostate();
}

std::string unknown_kind(std::string_view name) {
    std::string expected;
    for (std::size_t i = 0; i < request_kind_count; ++i)
        expected += fmt::format("{}`{}`", i ? ", " : "", kind_name(static_cast<RequestKind>(i)));
    return fmt::format("unknown variant `{}`, expected one of {}", name, expected);
}

// The shortest decimal that reads back as the same float, so 1.1f is written as 1.1; floats
// that do not survive as JSON numbers are written as null.
void write_single(JsonTextWriter& out, float value) { out.number(value); }

void write_value(JsonTextWriter& out, const FieldValue& value) {
    struct Writer {
        JsonTextWriter& out;
        void operator()(std::monostate) const { out.null(); }
        void operator()(const std::string& text) const { out.string(text); }
        void operator()(std::uint64_t number) const { out.number(number); }
        void operator()(double number) const { out.number(number); }
        void operator()(bool flag) const { out.boolean(flag); }
        void operator()(const json& any) const { out.value(any); }
        void operator()(const std::vector<std::string>& items) const {
            out.begin_array();
            for (const auto& item : items) out.string(item);
            out.end_array();
        }
        void operator()(const LinkRef& link) const {
            out.begin_object();
            out.key("path");
            out.string(link.path);
            out.key("anchor");
            if (link.anchor) out.string(*link.anchor);
            else out.null();
            out.end_object();
        }
        void operator()(const std::vector<VoiceSegment>& segments) const {
            out.begin_array();
            for (const auto& segment : segments) {
                out.begin_object();
                out.key("start_sec");
                write_single(out, segment.start_sec);
                out.key("end_sec");
                write_single(out, segment.end_sec);
                out.key("text");
                out.string(segment.text);
                if (segment.speaker) {
                    out.key("speaker");
                    out.string(*segment.speaker);
                }
                out.end_object();
            }
            out.end_array();
        }
    };
    std::visit(Writer{out}, value);
}

std::optional<std::size_t> field_index(RequestKind kind, std::string_view key) {
    auto specs = fields_of(kind);
    for (std::size_t i = 0; i < specs.size(); ++i)
        if (specs[i].key == key) return i;
    return std::nullopt;
}

}  // namespace

BridgeRequest::BridgeRequest(RequestKind kind) : kind_(kind) {
    auto specs = fields_of(kind);
    values_.reserve(specs.size());
    for (const auto& spec : specs) values_.push_back(initial_value(spec));
}

const FieldValue* BridgeRequest::field(std::string_view key) const {
    auto index = field_index(kind_, key);
    return index ? &values_[*index] : nullptr;
}

Result<void> BridgeRequest::assign(std::string_view key, FieldValue value) {
    auto index = field_index(kind_, key);
    if (!index) return fail("{} has no field `{}`", name(), key);
    const FieldSpec& spec = fields_of(kind_)[*index];
    if (value.index() != alternative_of(spec.type))
        return fail("field `{}` of {} takes {}", key, name(), expected_text(spec.type));
    if (spec.type == FieldType::U32 && std::get<std::uint64_t>(value) > std::numeric_limits<std::uint32_t>::max())
        return fail("invalid value: integer `{}`, expected u32", std::get<std::uint64_t>(value));
    values_[*index] = std::move(value);
    return ok();
}

Result<void> BridgeRequest::clear(std::string_view key) {
    auto index = field_index(kind_, key);
    if (!index) return fail("{} has no field `{}`", name(), key);
    if (fields_of(kind_)[*index].rule != FieldRule::Optional)
        return fail("field `{}` of {} cannot be absent", key, name());
    values_[*index] = std::monostate();
    return ok();
}

Result<BridgeRequest> parse_bridge_request(std::string_view line) {
    return read_line(line, [](const JsonDocument& parsed) -> Result<BridgeRequest> {
        const json& root = parsed.root();
        if (!root.is_object()) return type_error(root, "internally tagged enum BridgeRequest");

        // The kind first, wherever it stands: the fields cannot be judged without it.
        std::optional<RequestKind> kind;
        auto read_kind = [&](const json& value) -> Result<void> {
            if (!value.is_string()) return type_error(value, "variant identifier");
            kind = kind_from_name(value.get_ref<const std::string&>());
            if (!kind) return fail(unknown_kind(value.get_ref<const std::string&>()));
            return ok();
        };
        if (!parsed.keeps_key_order()) {
            if (auto it = root.find("kind"); it != root.end()) TRY(read_kind(*it));
        } else {
            auto is_kind = [](std::string_view key) { return key == "kind" ? std::optional<std::size_t>(0) : std::nullopt; };
            TRY(walk_members(root, parsed, is_kind,
                             [&](std::string_view, std::size_t, const json& value) { return read_kind(value); }));
        }
        if (!kind) return fail("missing field `kind`");

        BridgeRequest request(*kind);
        auto specs = fields_of(*kind);
        std::array<bool, max_fields_per_kind> given{};
        auto is_field = [&](std::string_view key) { return field_index(*kind, key); };
        TRY(walk_members(root, parsed, is_field, [&](std::string_view, std::size_t index, const json& value) -> Result<void> {
            const FieldSpec& spec = specs[index];
            given[index] = true;
            if (value.is_null()) {
                if (spec.rule == FieldRule::Optional) return ok();  // already absent
                if (spec.type != FieldType::Json) return type_error(value, expected_text(spec.type));
            }
            // read_field gives the field's own alternative, range-checked: no need to check again.
            request.values_[index] = TRY(read_field(spec.type, value, parsed));
            return ok();
        }));
        for (std::size_t i = 0; i < specs.size(); ++i)
            if (!given[i] && specs[i].rule == FieldRule::Required) return fail("missing field `{}`", specs[i].key);
        return request;
    });
}

ordered_json to_json(const BridgeRequest& request) { return ordered_json::parse(to_json_line(request)); }

std::string to_json_line(const BridgeRequest& request) {
    std::string line;
    JsonTextWriter out(line);
    out.begin_object();
    out.key("kind");
    out.string(request.name());
    auto specs = fields_of(request.kind());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        out.key(specs[i].key);
        write_value(out, request.values()[i]);
    }
    out.end_object();
    return line;
}

BridgeResponse BridgeResponse::ok_with(json value) {
    BridgeResponse response;
    response.ok = true;
    response.data = std::move(value);
    return response;
}

BridgeResponse BridgeResponse::err(std::string text) {
    BridgeResponse response;
    response.error = std::move(text);
    return response;
}

std::string to_json_line(const BridgeResponse& response) {
    std::string line = response.ok ? R"({"ok":true)" : R"({"ok":false)";
    if (response.data) line += R"(,"data":)" + dump(*response.data);
    if (response.error) line += R"(,"error":)" + dump(json(*response.error));
    line += '}';
    return line;
}

namespace {

Result<BridgeResponse> read_response(const JsonDocument& parsed) {
    if (!parsed.root().is_object()) return type_error(parsed.root(), "struct BridgeResponse");
    BridgeResponse response;
    bool has_ok = false;
    auto known = [](std::string_view key) -> std::optional<std::size_t> {
        if (key == "ok" || key == "data" || key == "error") return 0;
        return std::nullopt;
    };
    TRY(walk_members(parsed.root(), parsed, known, [&](std::string_view key, std::size_t, const json& value) -> Result<void> {
        if (key == "ok") {
            if (!value.is_boolean()) return type_error(value, "a boolean");
            response.ok = value.get<bool>();
            has_ok = true;
        } else if (key == "data") {
            if (!value.is_null()) response.data = value;
        } else {
            response.error = TRY(read_optional_string(&value));
        }
        return ok();
    }));
    if (!has_ok) return fail("missing field `ok`");
    return response;
}

}  // namespace

Result<BridgeResponse> parse_bridge_response(std::string_view line) { return read_line(line, read_response); }

}  // namespace corvane::bridge

namespace corvane::bridge {

bool changes_workspace(const BridgeRequest& request) {
    switch (request.kind()) {
        case RequestKind::ApplyEdit:
        case RequestKind::NotebookTextSet:
        case RequestKind::NotebookItemRemove:
        case RequestKind::NotebookStrokesSet:
        case RequestKind::AudioSegmentCreate:
        case RequestKind::VideoChapterCreate:
        case RequestKind::VideoReviewMarkerAdd:
        case RequestKind::VideoSubtitleAlign:
        case RequestKind::VideoClipRange:
        case RequestKind::Link:
        case RequestKind::VoiceTranscriptSet:
        case RequestKind::VoiceDelete:
        case RequestKind::VoiceRename:
        case RequestKind::VoiceRecordStart:
        case RequestKind::VoiceRecordStop:
        case RequestKind::BrowserSavePage:  // it writes a file
            return true;
        case RequestKind::Cmd:
        case RequestKind::CmdRpc: {
            static constexpr std::string_view writing_commands[] = {
                "create_file", "export_active", "sketch_add_shape", "replace_in_active",
                "pdf_highlight_add", "insert_at_selection", "pdf_highlight_clear",
                // These change a document's marks sidecar.
                "annotation_add", "annotation_remove", "pdf_comment_add"};
            const auto* name = request.get<std::string>("cmd_kind");
            if (!name) return false;
            for (auto writing : writing_commands)
                if (*name == writing) return true;
            return false;
        }
        default:
            return false;
    }
}

}  // namespace corvane::bridge
