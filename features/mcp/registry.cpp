#include "features/mcp/registry.h"

#include "features/mcp/decode.h"
#include "features/mcp/schema.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <utility>

namespace corvane::mcp {
namespace {

constexpr std::string_view kDecodePrefix = "failed to deserialize parameters";

std::mutex& installed_mutex() {
    static std::mutex mutex;
    return mutex;
}

ToolBodies& installed_table() {
    static ToolBodies bodies;
    return bodies;
}

ToolHandler make_handler(const ToolSpec& spec, ToolBody body, RateLimiter& limiter) {
    return [&spec, body = std::move(body), &limiter](const std::optional<json>& arguments) -> ToolCallOutcome {
        ToolArgs args;
        if (spec.args) {
            // Decoding comes first: a call refused here takes no rate-limit token and sends
            // nothing anywhere.
            auto decoded = decode_arguments(*spec.args, arguments);
            if (!decoded)
                return tl::unexpected(McpError{invalid_params_code,
                                               fmt::format("{}: {}", kDecodePrefix, decoded.error()),
                                               std::nullopt});
            args = std::move(*decoded);
        }
        if (spec.rate_limited) {
            auto allowed = limiter.check(spec.name);
            if (!allowed) return ToolResult::text(allowed.error());
        }
        if (!body) return not_available_result(spec.name);
        try {
            return body(args);
        } catch (const std::exception& e) {
            // A body is not supposed to throw; if one does, the agent still gets an answer.
            return ToolResult::error_text(fmt::format("{}: {}", spec.name, e.what()));
        }
    };
}

// An invalid-params error that carries a decoding failure reaches the agent as an error result
// it can read; every other error stays a JSON-RPC error.
ToolCallOutcome shape_answer(ToolCallOutcome outcome) {
    if (outcome) return outcome;
    const McpError& error = outcome.error();
    if (error.code == invalid_params_code && error.message.size() > kDecodePrefix.size() &&
        error.message.starts_with(kDecodePrefix))
        return ToolResult::error_text(error.message);
    return outcome;
}

}  // namespace

void ToolBodies::set(std::string_view tool, ToolBody body) {
    bodies_.insert_or_assign(std::string(tool), std::move(body));
}

const ToolBody* ToolBodies::find(std::string_view tool) const {
    auto it = bodies_.find(tool);
    return it == bodies_.end() ? nullptr : &it->second;
}

std::vector<std::string> ToolBodies::names() const {
    std::vector<std::string> out;
    for (const auto& [name, body] : bodies_) out.push_back(name);
    return out;
}

void install_tool_body(std::string_view tool, ToolBody body) {
    std::lock_guard lock(installed_mutex());
    installed_table().set(tool, std::move(body));
}

ToolBodies installed_tool_bodies() {
    std::lock_guard lock(installed_mutex());
    return installed_table();
}

ordered_json descriptor(const ToolEntry& entry) {
    ordered_json out = ordered_json::object();
    out["name"] = entry.spec->name;
    out["description"] = entry.spec->description;
    out["inputSchema"] = entry.input_schema ? ordered_json(*entry.input_schema)
                                            : ordered_json::object();
    return out;
}

void Registry::insert(ToolEntry entry) {
    std::string_view name = entry.spec->name;
    tools_.insert_or_assign(name, std::move(entry));
}

bool Registry::remove(std::string_view name) {
    auto it = tools_.find(name);
    if (it == tools_.end()) return false;
    tools_.erase(it);
    return true;
}

const ToolEntry* Registry::find(std::string_view name) const {
    auto it = tools_.find(name);
    return it == tools_.end() ? nullptr : &it->second;
}

std::vector<const ToolEntry*> Registry::list() const {
    // std::string_view compares with char_traits<char>, i.e. as unsigned bytes, shorter first
    // when one name is a prefix of the other.
    std::vector<const ToolEntry*> out;
    out.reserve(tools_.size());
    for (const auto& [name, entry] : tools_) out.push_back(&entry);
    return out;
}

ordered_json Registry::list_json() const {
    ordered_json out = ordered_json::array();
    for (const ToolEntry* entry : list()) out.push_back(descriptor(*entry));
    return out;
}

ToolCallOutcome Registry::call(std::string_view name, const std::optional<json>& arguments,
                               bool task_requested) const {
    const ToolEntry* entry = find(name);
    if (!entry) return tl::unexpected(McpError{invalid_params_code, "tool not found", std::nullopt});
    if (task_requested)
        return tl::unexpected(McpError{invalid_params_code,
                                       "Tool does not support task-based invocation", std::nullopt});
    return shape_answer(entry->handler(arguments));
}

Result<Registry> build_registry(const Catalogue& catalogue, const ToolBodies& bodies,
                                RateLimiter& limiter) {
    for (const std::string& name : bodies.names())
        if (!catalogue.tool(name)) return fail("a body was given for `{}`, which is not a tool", name);

    Registry registry;
    for (const ToolSpec& spec : catalogue.tools()) {
        std::shared_ptr<const json> schema = empty_object_schema();
        if (spec.args) {
            auto published = input_schema_for(*spec.args);
            if (!published)
                return fail("Invalid input schema for `corvane::mcp::{}`: {}", spec.args->name,
                            published.error());
            schema = *published;
        }
        const ToolBody* body = bodies.find(spec.name);
        registry.insert(ToolEntry{&spec, std::move(schema),
                                  make_handler(spec, body ? *body : ToolBody(), limiter)});
    }
    return registry;
}

Result<Registry> build_registry() {
    const Result<Catalogue>& catalogue = embedded_catalogue();
    if (!catalogue) return fail(catalogue.error());
    return build_registry(*catalogue, installed_tool_bodies(), capture_rate_limiter());
}

ToolResult not_available_result(std::string_view tool) {
    return ToolResult::error_text(fmt::format("{}: not available in this build", tool));
}

}  // namespace corvane::mcp
