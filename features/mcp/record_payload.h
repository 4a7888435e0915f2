#pragma once
// Decoded arguments written back out, the two ways the forwarding bodies send them on.
//
// To the web front-end, as one JSON object: every field of the tool's argument type under its
// name, the ones the agent left out as null, keys in ascending order, so the front-end can read
// any field by name and tell "not given" from a value.
//
//     json payload = record_payload(args);                        // {"id":null} for close_tab {}
//     fill_nulls(payload, defaults);  // the body's own, e.g. {{"pane", "active"}, {"nth", 0}}
//
// To the app, as a bridge request: each field the request kind declares takes the argument of the
// same name (or of the name a rename gives), typed as the kind wants it.
//
// A 32-bit float field carries the float's own value widened to 64 bits (3.3 goes out as
// 3.299999952316284): that is the number the tool decoded and will act on.
#include "core/json.h"
#include "core/result.h"
#include "features/bridge/request.h"
#include "features/mcp/tool_args.h"

#include <span>
#include <string_view>
#include <utility>

namespace corvane::mcp {

// Every field of the argument type, the ones not given as null; {} for a tool without arguments.
json record_payload(const ToolArgs& args);

// A field's decoded value as it is sent: floats widened, everything else as decoded.
json sent_value(const ArgField& field, const json& value);

// A member and the value a body puts in its place when the agent left it out.
using MemberDefault = std::pair<std::string_view, json>;

// Sets each listed member of `payload` that is missing or null to its default.
void fill_nulls(json& payload, std::span<const MemberDefault> defaults);

// An argument sent under another member name than its own.
struct MemberRename {
    std::string_view member;    // the request's field
    std::string_view argument;  // the argument it takes
};

// A request of `kind` whose fields take the arguments of the same names (or as `renames` says);
// a field without an argument keeps the kind's own default, or stays absent (sent as null).
// Fails when an argument cannot be held by its field's type, naming both.
Result<bridge::BridgeRequest> request_from_args(bridge::RequestKind kind, const ToolArgs& args,
                                                std::span<const MemberRename> renames = {});

}  // namespace corvane::mcp
