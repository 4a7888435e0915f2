#pragma once
// Conversion of JSON argument values to handler parameter types. The failure texts follow the
// usual JSON reader wording because the front-end shows them inside
// "invalid args `{key}` for command `{name}`: {text}"; the conversions themselves are core's.
#include "core/json_decode.h"
#include "core/json_record.h"

namespace corvane::commands {
using corvane::Decode;
using corvane::describe_json_value;
using corvane::type_error;
}  // namespace corvane::commands
