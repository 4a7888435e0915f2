#pragma once
// JSON conventions: `json` objects keep keys in ascending byte order (generic values); records
// written from declared structures use `ordered_json` so their members keep declared order.
#include <nlohmann/json.hpp>

namespace corvane {
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
}  // namespace corvane
