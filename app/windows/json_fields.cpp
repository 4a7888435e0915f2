#include "app/windows/json_fields.h"

#include <set>
#include <string>
#include <vector>

namespace corvane::app::windows {

Result<json> parse_json_strict(std::string_view text) {
    // One set of seen keys per object being read, innermost last.
    std::vector<std::set<std::string>> open;
    std::optional<std::string> duplicate;
    auto watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: open.emplace_back(); break;
            case json::parse_event_t::object_end: open.pop_back(); break;
            case json::parse_event_t::key:
                if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second && !duplicate)
                    duplicate = parsed.get<std::string>();
                break;
            default: break;
        }
        return true;
    };
    json value;
    try {
        value = json::parse(text.begin(), text.end(), watch);
    } catch (const json::exception& e) {
        return fail("{}", e.what());
    }
    if (duplicate) return fail("duplicate field `{}`", *duplicate);
    return value;
}

}  // namespace corvane::app::windows
