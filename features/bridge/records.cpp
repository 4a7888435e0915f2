#include "features/bridge/records.h"

namespace corvane::bridge {

Result<json> read_style_map(const json& value) {
    if (!value.is_object()) return type_error(value, "a map");
    return value;
}

}  // namespace corvane::bridge
