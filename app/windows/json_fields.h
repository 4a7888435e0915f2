#pragma once
// Reading the window module's records from JSON the way their readers report problems:
// "missing field `path`", "invalid type: string \"x\", expected u32", "duplicate field `name`".
#include "core/json.h"
#include "core/result.h"
#include "platform/commands/decode.h"

#include <optional>
#include <string_view>

namespace corvane::app::windows {

// Parses `text`, refusing an object that names a key twice (the plain parser would keep the
// last one silently).
Result<json> parse_json_strict(std::string_view text);

// The members of one JSON object; keys the record does not know are ignored.
class Fields {
public:
    // Fails with "invalid type: …, expected {what}" unless `value` is an object.
    static Result<Fields> of(const json& value, std::string_view what) {
        if (!value.is_object()) return commands::type_error(value, what);
        return Fields(value);
    }

    template <class T>
    Result<T> get(std::string_view key) const {
        auto it = object_.find(key);
        if (it == object_.end()) return fail("missing field `{}`", key);
        return commands::Decode<T>::from(*it);
    }

    // Absent and null both read as none.
    template <class T>
    Result<std::optional<T>> opt(std::string_view key) const {
        auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) return std::optional<T>();
        return std::optional<T>(TRY(commands::Decode<T>::from(*it)));
    }

private:
    explicit Fields(const json& object) : object_(object) {}
    const json& object_;
};

}  // namespace corvane::app::windows
