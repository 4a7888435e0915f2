#pragma once
// The MCP tool registry: the tools an agent sees in "tools/list" and reaches with "tools/call".
//
// How the MCP server process (and the in-app chat) uses it:
//
//     auto registry = mcp::build_registry();           // Result<Registry>: all 146 tools
//     if (!registry) { report(registry.error()); ... } // only a broken catalogue fails
//     registry->remove("corvane_apply_edit");          // a scope drops what it does not allow
//     ordered_json tools = registry->list_json();      // "tools/list": sorted by name
//     auto answer = registry->call(name, arguments, /*task_requested=*/false);
//     if (answer) reply_result(mcp::to_json(*answer));  // a tool result (maybe isError true)
//     else reply_error(mcp::to_json(answer.error()));   // a JSON-RPC error: code, message
//
// `arguments` is the call's "arguments" member, or nullopt when it is absent (treat an explicit
// null the same way before calling). A call looks the name up (unknown: -32602 "tool not
// found"), decodes the arguments into the tool's argument type (failure: a tool result with
// isError true and "failed to deserialize parameters: ..."), takes a token from the per-tool
// rate limiter where the catalogue marks the tool (a refusal is the tool's text result, and the
// body does not run), then runs the tool's body. Calls may run on many threads at once: the
// registry is only read, and bodies must be safe to run concurrently.
//
// Bodies are plugged in by tool name, without touching the catalogue:
//
//     mcp::install_tool_body("corvane_zoom", [](const mcp::ToolArgs& args) {
//         json payload = {{"level", *args.number("level")}};
//         auto outcome = bridge::request(mcp::front_end_command("zoom", payload))
//                                .map_error([](const bridge::ClientError& e) { return e.message(); });
//         return mcp::front_end_command_result(outcome);
//     });
//
// installed before build_registry() runs (or passed in a ToolBodies table). The route has
// already applied the rate limit, so a body must not check it again. A tool without a body
// answers "{tool}: not available in this build", marked as an error; never a made-up result.
#include "core/json.h"
#include "core/result.h"
#include "features/mcp/catalogue.h"
#include "features/mcp/rate_limiter.h"
#include "features/mcp/tool_args.h"
#include "features/mcp/tool_result.h"

#include <tl/expected.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::mcp {

// A tool call's answer: a tool result, or a JSON-RPC error.
using ToolCallOutcome = tl::expected<ToolResult, McpError>;

// What a tool does, given its decoded arguments (empty for tools without arguments). A body
// reports every failure as the text of its result; it does not throw.
using ToolBody = std::function<ToolResult(const ToolArgs& args)>;

// A tool's route: given the call's "arguments", decodes them and runs the body.
using ToolHandler = std::function<ToolCallOutcome(const std::optional<json>& arguments)>;

class ToolBodies {
public:
    void set(std::string_view tool, ToolBody body);  // replaces an earlier body of the tool
    const ToolBody* find(std::string_view tool) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, ToolBody, std::less<>> bodies_;
};

// The bodies of this process, filled by the modules that implement them.
void install_tool_body(std::string_view tool, ToolBody body);
ToolBodies installed_tool_bodies();  // a copy, taken when a registry is built

struct ToolEntry {
    const ToolSpec* spec = nullptr;  // name, description, argument type (outlives the registry)
    std::shared_ptr<const json> input_schema;
    ToolHandler handler;

    std::string_view name() const { return spec->name; }
};

// The protocol's Tool object: exactly "name", "description" and "inputSchema", in that order.
ordered_json descriptor(const ToolEntry& entry);

class Registry {
public:
    // Adds a tool; an entry under the same name is replaced.
    void insert(ToolEntry entry);
    // Drops a tool from this registry only; false when it was not there.
    bool remove(std::string_view name);
    // Exact, byte-for-byte name match (letter case matters).
    const ToolEntry* find(std::string_view name) const;
    std::size_t size() const { return tools_.size(); }

    // Every tool, sorted by name in ascending byte order.
    std::vector<const ToolEntry*> list() const;
    ordered_json list_json() const;  // the descriptors, in the same order

    // Routes one "tools/call". Unknown names and task-based calls are JSON-RPC errors (-32602);
    // a decoding failure comes back as a tool result with isError true.
    ToolCallOutcome call(std::string_view name, const std::optional<json>& arguments,
                         bool task_requested = false) const;

private:
    std::map<std::string_view, ToolEntry, std::less<>> tools_;
};

// The registry of a catalogue: every tool in registration order, each with its published
// schema and a route to its body in `bodies` (rate-limited through `limiter`). Fails when an
// argument type's schema cannot be published, or a body is given for a tool that does not exist.
Result<Registry> build_registry(const Catalogue& catalogue, const ToolBodies& bodies,
                                RateLimiter& limiter);

// The registry of this program: the embedded catalogue, the installed bodies and the process's
// rate limiter. Building it again reuses the schemas and refers to the descriptions; it copies
// neither.
Result<Registry> build_registry();

// What a tool whose body is not part of this build answers.
ToolResult not_available_result(std::string_view tool);

}  // namespace corvane::mcp
