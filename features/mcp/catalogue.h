#pragma once
// The MCP tool catalogue in memory: every tool an agent can call, in registration order, with
// the description it reads and the argument type it takes. The catalogue is data, kept in
// catalogue.json beside this file and compiled into the program; the schema generator, the
// argument decoder and the registry are generic code that reads it.
#include "core/json.h"
#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::mcp {

// What a field holds, and so which schema it publishes and which JSON the decoder accepts.
enum class FieldKind : std::uint8_t {
    Text,        // a string
    Double,      // a 64-bit float; integers are converted
    Float,       // a 32-bit float; any number, rounded to single precision
    Int32,       // an integer from -2^31 to 2^31-1
    Uint32,      // an integer from 0 to 2^32-1
    Uint64,      // an integer from 0 to 2^64-1
    Uint,        // as Uint64, used as a count or index
    Boolean,
    TextList,    // an array of strings
    DoubleList,  // an array of numbers
    FourFloats,  // an array of exactly four numbers, each a 32-bit float
    AnyJson,     // any value, kept as it is
    RecordList,  // an array of records of a named record type
};

// The kind's name as catalogue.json spells it ("text", "uint32", "record_list", ...).
std::string_view kind_name(FieldKind kind);
std::optional<FieldKind> kind_from_name(std::string_view name);

struct ArgType;

struct ArgField {
    std::string name;  // the JSON name; no aliases, compared byte for byte
    FieldKind kind = FieldKind::Text;
    bool optional = false;                  // holds a value or nothing; null means nothing
    std::optional<json> published_default;  // the schema's "default", when it publishes one
    std::string description;                // empty: the schema has no "description"
    const ArgType* record = nullptr;        // the element type of a RecordList

    // Neither optional nor defaulted: a call must give it.
    bool required() const { return !optional && !published_default; }
};

// A record of named fields: an argument type ("...Args"), or a record nested in one.
struct ArgType {
    std::string name;
    std::vector<ArgField> fields;  // declaration order

    std::optional<std::size_t> index_of(std::string_view field) const;

    // The schema agents receive for this type, made once when the catalogue is read and shared
    // by every tool and every registry that uses the type; or why it could not be published.
    Result<std::shared_ptr<const json>> published_schema = fail("schema not generated");
};

struct ToolSpec {
    std::size_t position = 0;  // 1-based registration order
    std::string name;
    std::string description;        // sent to agents verbatim
    const ArgType* args = nullptr;  // nullptr: the tool takes no arguments
    bool rate_limited = false;      // guarded by the per-tool rate limiter
    bool in_process = false;        // also callable from the in-app chat
};

struct CatalogueRows;

class Catalogue {
public:
    Catalogue() = default;
    Catalogue(Catalogue&&) = default;
    Catalogue& operator=(Catalogue&&) = default;
    Catalogue(const Catalogue&) = delete;  // tools point into its own types
    Catalogue& operator=(const Catalogue&) = delete;

    const std::vector<ToolSpec>& tools() const { return tools_; }  // registration order
    const ToolSpec* tool(std::string_view name) const;
    const ArgType* type(std::string_view name) const;
    std::vector<const ArgType*> types() const;  // in the data's order

private:
    friend Result<Catalogue> build_catalogue(const CatalogueRows& rows);
    std::vector<ToolSpec> tools_;
    std::vector<std::unique_ptr<ArgType>> types_;
};

// The catalogue as plain rows, the form the build generates from catalogue.json so that reading
// it costs no JSON parsing. A null text is a member the data left out; a default is JSON text.
struct CatalogueFieldRow {
    const char* name;
    const char* kind;
    bool optional;
    const char* default_json;
    const char* description;
    const char* of;
};
struct CatalogueTypeRow {
    const char* name;
    const CatalogueFieldRow* fields;
    std::size_t field_count;
};
struct CatalogueToolRow {
    const char* name;
    const char* description;
    const char* arguments;
    bool rate_limited;
    bool in_process;
};
struct CatalogueRows {
    std::span<const CatalogueTypeRow> types;
    std::span<const CatalogueToolRow> tools;
};

// Builds the catalogue from rows and generates every type's schema. Fails on data that does not
// hold together, naming the tool, type or field.
Result<Catalogue> build_catalogue(const CatalogueRows& rows);

// The same from catalogue data in the form of catalogue.json.
Result<Catalogue> parse_catalogue(std::string_view json_text);

// The catalogue compiled into this program, read on first use.
const Result<Catalogue>& embedded_catalogue();

// The rows of catalogue.json as compiled in (generated at build time).
CatalogueRows embedded_catalogue_rows();

}  // namespace corvane::mcp
