#include "features/mcp/catalogue.h"

#include "features/mcp/schema.h"

#include <array>
#include <set>
#include <utility>

namespace corvane::mcp {
namespace {

constexpr std::array<std::pair<FieldKind, std::string_view>, 13> kKindNames = {{
        {FieldKind::Text, "text"},
        {FieldKind::Double, "double"},
        {FieldKind::Float, "float"},
        {FieldKind::Int32, "int32"},
        {FieldKind::Uint32, "uint32"},
        {FieldKind::Uint64, "uint64"},
        {FieldKind::Uint, "uint"},
        {FieldKind::Boolean, "boolean"},
        {FieldKind::TextList, "text_list"},
        {FieldKind::DoubleList, "double_list"},
        {FieldKind::FourFloats, "four_floats"},
        {FieldKind::AnyJson, "any"},
        {FieldKind::RecordList, "record_list"},
}};

Result<std::string> string_member(const json& object, std::string_view key, std::string_view where) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return fail("catalogue: {} needs a string \"{}\"", where, key);
    return it->get<std::string>();
}

Result<bool> flag_member(const json& object, std::string_view key, std::string_view where) {
    auto it = object.find(key);
    if (it == object.end()) return false;
    if (!it->is_boolean()) return fail("catalogue: {}: \"{}\" must be true or false", where, key);
    return it->get<bool>();
}

// A published default must be a value the decoder would accept for the field, or null.
Result<void> check_default(const ArgField& field, std::string_view where) {
    const json& value = *field.published_default;
    if (value.is_null()) {
        if (!field.optional) return fail("catalogue: {}: a null default needs \"optional\"", where);
        return ok();
    }
    bool list = field.kind == FieldKind::TextList || field.kind == FieldKind::DoubleList ||
                field.kind == FieldKind::RecordList;
    if (!list || !value.is_array() || !value.empty())
        return fail("catalogue: {}: only null or an empty list may be published as default", where);
    return ok();
}

Result<ArgField> parse_field(const json& data, const Catalogue& catalogue,
                             const std::string& type_name) {
    if (!data.is_object()) return fail("catalogue: a field of {} is not an object", type_name);
    ArgField field;
    field.name = TRY(string_member(data, "name", "a field of " + type_name));
    std::string where = type_name + "." + field.name;
    std::string kind = TRY(string_member(data, "kind", where));
    auto parsed_kind = kind_from_name(kind);
    if (!parsed_kind) return fail("catalogue: {}: unknown kind \"{}\"", where, kind);
    field.kind = *parsed_kind;
    field.optional = TRY(flag_member(data, "optional", where));
    if (auto it = data.find("default"); it != data.end()) field.published_default = *it;
    if (auto it = data.find("description"); it != data.end()) {
        if (!it->is_string()) return fail("catalogue: {}: \"description\" must be a string", where);
        field.description = it->get<std::string>();
    }
    if (field.published_default) TRY(check_default(field, where));
    if (field.kind == FieldKind::RecordList) {
        std::string of = TRY(string_member(data, "of", where));
        field.record = catalogue.type(of);
        if (!field.record)
            return fail("catalogue: {}: record type \"{}\" is not defined before it", where, of);
    } else if (data.contains("of")) {
        return fail("catalogue: {}: \"of\" belongs to record_list fields only", where);
    }
    return field;
}

}  // namespace

std::string_view kind_name(FieldKind kind) {
    for (const auto& [k, name] : kKindNames)
        if (k == kind) return name;
    return "?";
}

std::optional<FieldKind> kind_from_name(std::string_view name) {
    for (const auto& [k, n] : kKindNames)
        if (n == name) return k;
    return std::nullopt;
}

std::optional<std::size_t> ArgType::index_of(std::string_view field) const {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == field) return i;
    return std::nullopt;
}

const ToolSpec* Catalogue::tool(std::string_view name) const {
    for (const ToolSpec& spec : tools_)
        if (spec.name == name) return &spec;
    return nullptr;
}

const ArgType* Catalogue::type(std::string_view name) const {
    for (const auto& type : types_)
        if (type->name == name) return type.get();
    return nullptr;
}

std::vector<const ArgType*> Catalogue::types() const {
    std::vector<const ArgType*> out;
    out.reserve(types_.size());
    for (const auto& type : types_) out.push_back(type.get());
    return out;
}

Result<Catalogue> parse_catalogue(std::string_view json_text) {
    json data = json::parse(json_text, nullptr, false);
    if (data.is_discarded() || !data.is_object()) return fail("catalogue: not a JSON object");
    auto types = data.find("types");
    auto tools = data.find("tools");
    if (types == data.end() || !types->is_array() || tools == data.end() || !tools->is_array())
        return fail("catalogue: needs the arrays \"types\" and \"tools\"");

    Catalogue catalogue;
    for (const json& type_data : *types) {
        if (!type_data.is_object()) return fail("catalogue: a type is not an object");
        auto type = std::make_unique<ArgType>();
        type->name = TRY(string_member(type_data, "name", "a type"));
        if (catalogue.type(type->name)) return fail("catalogue: type {} defined twice", type->name);
        auto fields = type_data.find("fields");
        if (fields == type_data.end() || !fields->is_array())
            return fail("catalogue: type {} needs an array \"fields\"", type->name);
        std::set<std::string, std::less<>> seen;
        for (const json& field_data : *fields) {
            ArgField field = TRY(parse_field(field_data, catalogue, type->name));
            if (!seen.insert(field.name).second)
                return fail("catalogue: {}.{} declared twice", type->name, field.name);
            type->fields.push_back(std::move(field));
        }
        type->published_schema = publish_schema(generate_schema(*type)).map([](json schema) {
            return std::make_shared<const json>(std::move(schema));
        });
        catalogue.types_.push_back(std::move(type));
    }

    for (const json& tool_data : *tools) {
        if (!tool_data.is_object()) return fail("catalogue: a tool is not an object");
        ToolSpec spec;
        spec.position = catalogue.tools_.size() + 1;
        spec.name = TRY(string_member(tool_data, "name", "a tool"));
        if (catalogue.tool(spec.name)) return fail("catalogue: tool {} listed twice", spec.name);
        spec.description = TRY(string_member(tool_data, "description", spec.name));
        auto args = tool_data.find("arguments");
        if (args != tool_data.end() && !args->is_null()) {
            if (!args->is_string())
                return fail("catalogue: {}: \"arguments\" must be a type name or null", spec.name);
            spec.args = catalogue.type(args->get<std::string>());
            if (!spec.args)
                return fail("catalogue: {}: unknown argument type {}", spec.name,
                            args->get<std::string>());
        }
        spec.rate_limited = TRY(flag_member(tool_data, "rate_limited", spec.name));
        spec.in_process = TRY(flag_member(tool_data, "in_process", spec.name));
        catalogue.tools_.push_back(std::move(spec));
    }
    return catalogue;
}

const Result<Catalogue>& embedded_catalogue() {
    static const Result<Catalogue> catalogue = parse_catalogue(embedded_catalogue_json());
    return catalogue;
}

}  // namespace corvane::mcp
