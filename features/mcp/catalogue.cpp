/*
 * Turns catalogue rows into linked, checked types and tools, and looks them up by name. JSON text
 * takes one extra step: read_rows reshapes it into the same row form that the embedded catalogue
 * already has, so both sources pass the same checks in build_catalogue. Types are built before
 * tools, and a type's fields before its schema, because the later items point at or are derived
 * from the earlier ones. The first failure ends the build with an error, except a schema that
 * cannot be published, which is recorded in its type instead.
 */
#include "features/mcp/catalogue.h"

#include "features/mcp/schema.h"

#include <array>
#include <deque>
#include <set>
#include <utility>

namespace corvane::mcp {
namespace {

// Read in both directions, by kind_name and kind_from_name. The length equals the number of
// FieldKind values, so a new kind needs a row here and a larger size; without a row, kind_name
// answers "?" and the data cannot name the kind.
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

// A published default must be a value the decoder would accept for the field, or null.
Result<void> check_default(const ArgField& field, std::string_view where) {
    // The caller must have set the default; it is dereferenced without a check.
    const json& value = *field.published_default;
    if (value.is_null()) {
        if (!field.optional) return fail("catalogue: {}: a null default needs \"optional\"", where);
        return ok();
    }
    // FourFloats does not count as a list here, because the decoder refuses an empty array for it.
    bool list = field.kind == FieldKind::TextList || field.kind == FieldKind::DoubleList ||
                field.kind == FieldKind::RecordList;
    // For a text_list, [] passes while ["a"] is refused; for a uint32, even 0 is refused.
    if (!list || !value.is_array() || !value.empty())
        return fail("catalogue: {}: only null or an empty list may be published as default", where);
    return ok();
}

// Checks one row and copies its texts, so the field keeps no pointer into the row. `catalogue`
// holds the types finished so far, and a record_list can refer to those alone.
Result<ArgField> build_field(const CatalogueFieldRow& row, const Catalogue& catalogue, const std::string& type_name) {
    ArgField field;
    if (!row.name) return fail("catalogue: a field of {} needs a string \"name\"", type_name);
    field.name = row.name;
    std::string where = type_name + "." + field.name;
    if (!row.kind) return fail("catalogue: {} needs a string \"kind\"", where);
    auto parsed_kind = kind_from_name(row.kind);
    if (!parsed_kind) return fail("catalogue: {}: unknown kind \"{}\"", where, row.kind);
    field.kind = *parsed_kind;
    field.optional = row.optional;
    if (row.default_json) {
        // Exceptions are switched off, so bad JSON comes back as a discarded value and becomes an
        // ordinary error.
        json value = json::parse(row.default_json, nullptr, false);
        if (value.is_discarded()) return fail("catalogue: {}: the default is not JSON", where);
        field.published_default = std::move(value);
    }
    if (row.description) field.description = row.description;
    if (field.published_default) TRY(check_default(field, where));
    if (field.kind == FieldKind::RecordList) {
        if (!row.of) return fail("catalogue: {} needs a string \"of\"", where);
        field.record = catalogue.type(row.of);
        // A type joins the catalogue after its last field is built, so a reference to itself or to
        // a later type fails here too. Record types therefore cannot form a cycle, and decoding
        // nested records ends at a fixed depth.
        if (!field.record) return fail("catalogue: {}: record type \"{}\" is not defined before it", where, row.of);
    } else if (row.of) {
        return fail("catalogue: {}: \"of\" belongs to record_list fields only", where);
    }
    return field;
}

// JSON data turned into rows that point into it (and into `texts` for the defaults); only the
// shape is checked here, the meaning by build_catalogue.
struct JsonRows {
    std::vector<CatalogueTypeRow> types;
    // Each inner vector backs the `fields` pointer of one type row, so it must stay unchanged once
    // that row is made.
    std::deque<std::vector<CatalogueFieldRow>> fields;
    std::vector<CatalogueToolRow> tools;
    // A deque keeps its strings in place as it grows. In a vector, a short string would move
    // together with its characters and leave default_json dangling.
    std::deque<std::string> texts;
};

// A missing member and one of the wrong type both give null; where the text is mandatory,
// build_catalogue reports either as a missing string. The pointer is valid while `object` lives
// unchanged.
const char* text_or_null(const json& object, std::string_view key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ref<const std::string&>().c_str() : nullptr;
}

// An absent flag is false, but a null or a number is an error.
Result<bool> flag_member(const json& object, std::string_view key, std::string_view where) {
    auto it = object.find(key);
    if (it == object.end()) return false;
    if (!it->is_boolean()) return fail("catalogue: {}: \"{}\" must be true or false", where, key);
    return it->get<bool>();
}

// The rows borrow texts from `data`, so it must outlive them. Names may still be null afterwards;
// "?" takes their place in messages.
Result<void> read_rows(const json& data, JsonRows& rows) {
    if (!data.is_object()) return fail("catalogue: not a JSON object");
    auto types = data.find("types");
    auto tools = data.find("tools");
    if (types == data.end() || !types->is_array() || tools == data.end() || !tools->is_array())
        return fail("catalogue: needs the arrays \"types\" and \"tools\"");
    for (const json& type_data : *types) {
        if (!type_data.is_object()) return fail("catalogue: a type is not an object");
        const char* name = text_or_null(type_data, "name");
        std::string type_name = name ? name : "?";
        auto fields = type_data.find("fields");
        if (fields == type_data.end() || !fields->is_array())
            return fail("catalogue: type {} needs an array \"fields\"", type_name);
        auto& field_rows = rows.fields.emplace_back();
        for (const json& field_data : *fields) {
            if (!field_data.is_object()) return fail("catalogue: a field of {} is not an object", type_name);
            const char* field_name = text_or_null(field_data, "name");
            std::string where = type_name + "." + (field_name ? field_name : "?");
            CatalogueFieldRow row{field_name, text_or_null(field_data, "kind"), false, nullptr, nullptr,
                                  text_or_null(field_data, "of")};
            row.optional = TRY(flag_member(field_data, "optional", where));
            // The default goes back to JSON text because rows carry it in that form. A default of
            // null becomes the text "null", which keeps it apart from a null pointer, meaning no
            // default.
            if (auto it = field_data.find("default"); it != field_data.end())
                row.default_json = rows.texts.emplace_back(it->dump()).c_str();
            if (auto it = field_data.find("description"); it != field_data.end()) {
                // Checked here because a null description is legal in a row, so a wrong type would
                // otherwise be dropped silently.
                if (!it->is_string()) return fail("catalogue: {}: \"description\" must be a string", where);
                row.description = it->get_ref<const std::string&>().c_str();
            }
            field_rows.push_back(row);
        }
        // Taken after the last push_back, since a growing vector would move its rows and
        // invalidate data().
        rows.types.push_back({name, field_rows.data(), field_rows.size()});
    }
    for (const json& tool_data : *tools) {
        if (!tool_data.is_object()) return fail("catalogue: a tool is not an object");
        const char* name = text_or_null(tool_data, "name");
        std::string where = name ? name : "?";
        CatalogueToolRow row{name, text_or_null(tool_data, "description"), nullptr, false, false};
        if (auto args = tool_data.find("arguments"); args != tool_data.end() && !args->is_null()) {
            // A null pointer in the row means a tool without arguments, so a wrong type must be
            // refused here, not turned into null.
            if (!args->is_string())
                return fail("catalogue: {}: \"arguments\" must be a type name or null", where);
            row.arguments = args->get_ref<const std::string&>().c_str();
        }
        row.rate_limited = TRY(flag_member(tool_data, "rate_limited", where));
        row.in_process = TRY(flag_member(tool_data, "in_process", where));
        rows.tools.push_back(row);
    }
    return ok();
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

// The result points into the tool vector and is valid as long as the catalogue is not replaced or
// destroyed.
const ToolSpec* Catalogue::tool(std::string_view name) const {
    for (const ToolSpec& spec : tools_)
        if (spec.name == name) return &spec;
    return nullptr;
}

// Types live on the heap behind unique_ptr, so this pointer survives growth of the vector and a
// move of the catalogue. Fields and tools rely on that for their links.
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

Result<Catalogue> build_catalogue(const CatalogueRows& rows) {
    Catalogue catalogue;
    for (const CatalogueTypeRow& type_row : rows.types) {
        if (!type_row.name) return fail("catalogue: a type needs a string \"name\"");
        auto type = std::make_unique<ArgType>();
        type->name = type_row.name;
        // Looked up before the new type is added, so a match means an earlier row used the same
        // name.
        if (catalogue.type(type->name)) return fail("catalogue: type {} defined twice", type->name);
        std::set<std::string, std::less<>> seen;
        type->fields.reserve(type_row.field_count);
        for (std::size_t i = 0; i < type_row.field_count; ++i) {
            ArgField field = TRY(build_field(type_row.fields[i], catalogue, type->name));
            if (!seen.insert(field.name).second)
                return fail("catalogue: {}.{} declared twice", type->name, field.name);
            type->fields.push_back(std::move(field));
        }
        // Needs the complete field list. A failure is stored in the type and does not stop the
        // build, so the rest of the catalogue stays usable.
        type->published_schema = publish_schema(generate_schema(*type)).map([](json schema) {
            return std::make_shared<const json>(std::move(schema));
        });
        catalogue.types_.push_back(std::move(type));
    }

    catalogue.tools_.reserve(rows.tools.size());
    for (const CatalogueToolRow& row : rows.tools) {
        if (!row.name) return fail("catalogue: a tool needs a string \"name\"");
        ToolSpec spec;
        // The size before the push plus one: the first tool gets 1, the second 2.
        spec.position = catalogue.tools_.size() + 1;
        spec.name = row.name;
        if (catalogue.tool(spec.name)) return fail("catalogue: tool {} listed twice", spec.name);
        if (!row.description) return fail("catalogue: {} needs a string \"description\"", spec.name);
        spec.description = row.description;
        if (row.arguments) {
            spec.args = catalogue.type(row.arguments);
            if (!spec.args) return fail("catalogue: {}: unknown argument type {}", spec.name, row.arguments);
        }
        spec.rate_limited = row.rate_limited;
        spec.in_process = row.in_process;
        catalogue.tools_.push_back(std::move(spec));
    }
    return catalogue;
}

Result<Catalogue> parse_catalogue(std::string_view json_text) {
    json data = json::parse(json_text, nullptr, false);
    if (data.is_discarded()) return fail("catalogue: not a JSON object");
    JsonRows rows;
    TRY(read_rows(data, rows));
    // `rows` and `data` may go away on return, because build_catalogue copies the texts it keeps.
    return build_catalogue(CatalogueRows{rows.types, rows.tools});
}

// Built once, on the first call; a failure is kept as well, so later calls return the same error.
const Result<Catalogue>& embedded_catalogue() {
    static const Result<Catalogue> catalogue = build_catalogue(embedded_catalogue_rows());
    return catalogue;
}

}  // namespace corvane::mcp
