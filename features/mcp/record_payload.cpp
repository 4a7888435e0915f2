#include "features/mcp/record_payload.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::mcp {
namespace {

double widened(const json& number) { return static_cast<double>(static_cast<float>(number.get<double>())); }

const ArgField* field_of(const ToolArgs& args, std::string_view name) {
    const ArgType* type = args.type();
    if (!type) return nullptr;
    auto index = type->index_of(name);
    return index ? &type->fields[*index] : nullptr;
}

Result<std::vector<bridge::VoiceSegment>> segments_of(const ToolArgs& args, std::string_view name) {
    auto records = args.records(name);
    if (!records) return fail("not a list of segments");
    std::vector<bridge::VoiceSegment> segments;
    for (const ToolArgs& record : *records) {
        auto start = record.f32("start_sec");
        auto end = record.f32("end_sec");
        auto text = record.text("text");
        if (!start || !end || !text) return fail("a segment without start_sec, end_sec or text");
        segments.push_back({*start, *end, std::move(*text), record.text("speaker")});
    }
    return segments;
}

Result<void> set_member(bridge::BridgeRequest& request, const bridge::FieldSpec& spec, const ToolArgs& args,
                        std::string_view name, const ArgField& field, const json& value) {
    using bridge::FieldType;
    json sent = sent_value(field, value);
    switch (spec.type) {
        case FieldType::String:
            if (sent.is_string()) return request.set(spec.key, sent.get<std::string>());
            break;
        case FieldType::U64:
        case FieldType::U32:
            if (sent.is_number_unsigned()) return request.set(spec.key, sent.get<std::uint64_t>());
            if (sent.is_number_integer() && sent.get<std::int64_t>() >= 0)
                return request.set(spec.key, static_cast<std::uint64_t>(sent.get<std::int64_t>()));
            break;
        case FieldType::F64:
            if (sent.is_number()) return request.set(spec.key, sent.get<double>());
            break;
        case FieldType::Bool:
            if (sent.is_boolean()) return request.set(spec.key, sent.get<bool>());
            break;
        case FieldType::Json:
            return request.set(spec.key, std::move(sent));
        case FieldType::StringList:
            if (sent.is_array()) {
                std::vector<std::string> texts;
                for (const json& element : sent) {
                    if (!element.is_string()) return fail("not a list of strings");
                    texts.push_back(element.get<std::string>());
                }
                return request.set(spec.key, std::move(texts));
            }
            break;
        case FieldType::Segments: {
            auto segments = TRY(segments_of(args, name));
            return request.set(spec.key, std::move(segments));
        }
        case FieldType::Link:
            break;  // endpoints are built by the bodies that send them
    }
    return fail("the value does not fit");
}

}  // namespace

json sent_value(const ArgField& field, const json& value) {
    if (field.kind == FieldKind::Float && value.is_number()) return widened(value);
    if (field.kind == FieldKind::FourFloats && value.is_array()) {
        json out = json::array();
        for (const json& element : value) out.push_back(element.is_number() ? json(widened(element)) : element);
        return out;
    }
    return value;
}

json record_payload(const ToolArgs& args) {
    json out = json::object();
    const ArgType* type = args.type();
    if (!type) return out;
    for (const ArgField& field : type->fields) {
        const json* value = args.value(field.name);
        out[field.name] = value ? sent_value(field, *value) : json(nullptr);
    }
    return out;
}

void fill_nulls(json& payload, std::span<const MemberDefault> defaults) {
    for (const auto& [member, value] : defaults) {
        auto it = payload.find(member);
        if (it == payload.end() || it->is_null()) payload[std::string(member)] = value;
    }
}

Result<bridge::BridgeRequest> request_from_args(bridge::RequestKind kind, const ToolArgs& args,
                                                std::span<const MemberRename> renames) {
    bridge::BridgeRequest request(kind);
    for (const bridge::FieldSpec& spec : bridge::fields_of(kind)) {
        std::string_view name = spec.key;
        for (const MemberRename& rename : renames)
            if (rename.member == spec.key) name = rename.argument;
        const json* value = args.value(name);
        const ArgField* field = field_of(args, name);
        if (!value || !field) continue;
        auto set = set_member(request, spec, args, name, *field, *value);
        if (!set)
            return fail("{}: field `{}` cannot take the argument `{}`: {}", bridge::kind_name(kind), spec.key, name,
                        set.error());
    }
    return request;
}

}  // namespace corvane::mcp
