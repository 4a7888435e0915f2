#include "core/json_decode.h"

namespace corvane {

std::string describe_json_value(const json& value) {
    switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case json::value_t::number_float: {
        double d = value.get<double>();
        std::string text = json(d).dump();
        if (text.find_first_of(".eE") == std::string::npos && text.find_first_of("0123456789") != std::string::npos)
            text += ".0";
        return fmt::format("floating point `{}`", text);
    }
    case json::value_t::string: return fmt::format("string {}", json(value.get<std::string>()).dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
    }
    return "unknown value";
}

}  // namespace corvane
