#include "features/mcp/tool_args.h"

#include "features/mcp/decode.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <utility>

namespace corvane::mcp {

ToolArgs::ToolArgs(const ArgType& type, std::vector<std::optional<json>> values, json other_members)
    : type_(&type), values_(std::move(values)), others_(std::move(other_members)) {
    values_.resize(type.fields.size());
}

const json* ToolArgs::value(std::string_view field) const {
    if (!type_) return nullptr;
    auto index = type_->index_of(field);
    if (!index || !values_[*index]) return nullptr;
    return &*values_[*index];
}

const json* ToolArgs::slot(std::string_view field, FieldKind a, FieldKind b) const {
    if (!type_) return nullptr;
    auto index = type_->index_of(field);
    if (!index || !values_[*index]) return nullptr;
    FieldKind kind = type_->fields[*index].kind;
    if (kind != a && kind != b) return nullptr;
    return &*values_[*index];
}

std::optional<std::string> ToolArgs::text(std::string_view field) const {
    const json* v = slot(field, FieldKind::Text, FieldKind::Text);
    if (!v) return std::nullopt;
    return v->get<std::string>();
}

std::optional<double> ToolArgs::number(std::string_view field) const {
    const json* v = slot(field, FieldKind::Double, FieldKind::Float);
    if (!v) return std::nullopt;
    return v->get<double>();
}

std::optional<float> ToolArgs::f32(std::string_view field) const {
    const json* v = slot(field, FieldKind::Float, FieldKind::Float);
    if (!v) return std::nullopt;
    return static_cast<float>(v->get<double>());
}

std::optional<std::int32_t> ToolArgs::i32(std::string_view field) const {
    const json* v = slot(field, FieldKind::Int32, FieldKind::Int32);
    if (!v) return std::nullopt;
    return static_cast<std::int32_t>(v->get<std::int64_t>());
}

std::optional<std::uint64_t> ToolArgs::unsigned_integer(std::string_view field) const {
    const json* v = slot(field, FieldKind::Uint32, FieldKind::Uint64);
    if (!v) v = slot(field, FieldKind::Uint, FieldKind::Uint);
    if (!v) return std::nullopt;
    return v->get<std::uint64_t>();
}

std::optional<bool> ToolArgs::boolean(std::string_view field) const {
    const json* v = slot(field, FieldKind::Boolean, FieldKind::Boolean);
    if (!v) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::vector<std::string>> ToolArgs::texts(std::string_view field) const {
    const json* v = slot(field, FieldKind::TextList, FieldKind::TextList);
    if (!v) return std::nullopt;
    return v->get<std::vector<std::string>>();
}

std::optional<std::vector<double>> ToolArgs::numbers(std::string_view field) const {
    const json* v = slot(field, FieldKind::DoubleList, FieldKind::DoubleList);
    if (!v) return std::nullopt;
    return v->get<std::vector<double>>();
}

std::optional<std::array<float, 4>> ToolArgs::four_floats(std::string_view field) const {
    const json* v = slot(field, FieldKind::FourFloats, FieldKind::FourFloats);
    if (!v) return std::nullopt;
    std::array<float, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<float>((*v)[i].get<double>());
    return out;
}

std::optional<std::vector<ToolArgs>> ToolArgs::records(std::string_view field) const {
    const json* v = slot(field, FieldKind::RecordList, FieldKind::RecordList);
    if (!v) return std::nullopt;
    const ArgField& spec = type_->fields[*type_->index_of(field)];
    std::vector<ToolArgs> out;
    for (const json& element : *v) {
        // Each element was decoded already; reading it again cannot fail.
        auto record = decode_record(*spec.record, element);
        if (record) out.push_back(std::move(*record));
    }
    return out;
}

json ToolArgs::to_json() const {
    json out = json::object();
    if (!type_) return out;
    for (std::size_t i = 0; i < type_->fields.size(); ++i)
        out[type_->fields[i].name] = values_[i] ? *values_[i] : json(nullptr);
    return out;
}

json ToolArgs::given_members() const {
    json out = json::object();
    if (!type_) return out;
    for (std::size_t i = 0; i < type_->fields.size(); ++i)
        if (values_[i]) out[type_->fields[i].name] = *values_[i];
    return out;
}

ordered_json ToolArgs::to_ordered_json() const {
    ordered_json out = ordered_json::object();
    if (!type_) return out;
    for (std::size_t i = 0; i < type_->fields.size(); ++i)
        out[type_->fields[i].name] = values_[i] ? ordered_json(*values_[i]) : ordered_json(nullptr);
    return out;
}

double float_as_json_number(float value) {
    if (!std::isfinite(value)) return static_cast<double>(value);
    // fmt and from_chars ignore the C locale, which a GUI toolkit may have changed.
    std::string shortest = fmt::format("{}", value);
    double out = static_cast<double>(value);
    std::from_chars(shortest.data(), shortest.data() + shortest.size(), out);
    return out;
}

}  // namespace corvane::mcp
