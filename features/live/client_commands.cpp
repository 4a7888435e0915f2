/*
 * Registers front-end commands that turn their arguments into one operation for another machine
 * and hand back its answer. The forwarders share a single body, forward, and differ only in the
 * operation name and the function that builds the arguments. Pairing goes another way: it posts a
 * code, and when the reply holds a token it asks the same machine for its node id and records the
 * credential. No address or token is held here between calls, so both come with every forwarded
 * command.
 */
#include "features/live/client_commands.h"

#include "core/http/http.h"
#include "core/json_strict.h"
#include "core/log.h"
#include "features/live_client/live_client.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

namespace corvane::live {

namespace {

using commands::Args;
using commands::CallContext;

// Asks the other machine who it is, with the token it just issued.
Result<std::string> health_node_id(const std::string& addr, const std::string& token, std::chrono::milliseconds limit) {
    http::Request request;
    request.url = live_client::normalise_live_addr(addr) + "/live/health";
    request.headers = {{"Authorization", "Bearer " + token}};
    request.timeouts.total = limit;
    auto response = http::send(request, http::IntoMemory{1 << 20});
    if (!response) return fail("{}", response.error().text);
    // The status is judged before the body, so an error page is reported by its HTTP code and not
    // as bad JSON.
    if (response->status < 200 || response->status >= 300) return fail("HTTP {}", response->status);
    auto parsed = parse_strict(response->body);
    if (!parsed || !parsed->is_object()) return fail("the health answer is not a JSON object");
    auto id = parsed->find("nodeId");
    if (id == parsed->end() || !id->is_string()) return fail("the health answer names no node");
    return id->get<std::string>();
}

// The other machine issued `token` to this desktop: keep it for the features that reach that
// machine later, never this desktop's own token. A pairing that worked is not undone when this
// fails; the front-end still gets its token, and the line says why the machine is not known.
void remember_paired_machine(const std::string& addr, const std::string& token, std::chrono::milliseconds limit) {
    auto node_id = health_node_id(addr, token, limit);
    if (!node_id) stderr_line(fmt::format("[live] paired with {}, but its health check failed: {}", addr, node_id.error()));
    // Runs after a failed health check too, with an empty node id, so both log lines can appear
    // for one pairing.
    auto recorded = live_client::record_node_credential(addr, node_id.value_or(std::string()), token);
    if (!recorded)
        stderr_line(fmt::format("[live] paired with {}, but its credential was not kept: {}", addr, recorded.error()));
}

// The optional value, or null: absent arguments travel as null, never left out.
template <class T>
json or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

using BuildArgs = Result<json> (*)(const Args&);

// One forwarder: reads "addr" and "token", builds the operation's arguments (every argument
// error comes before anything is sent) and answers the operation's result unchanged.
void forward(commands::CommandTable& table, std::string name, std::string op, BuildArgs build) {
    // The operation name and the builder are captured by value because the handler outlives this
    // call. It is registered as blocking since it waits for another machine.
    table.blocking(std::move(name), [op = std::move(op), build](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto addr = TRY(args.get<std::string>("addr"));
        auto token = TRY(args.get<std::string>("token"));
        auto op_args = TRY(build(args));
        auto result = TRY(live_client::LiveClient(addr, std::move(token)).control(op, op_args));
        return ordered_json(std::move(result));
    });
}

// Gives an empty object, so an operation without arguments still sends an object and not null.
Result<json> no_args(const Args&) { return json::object(); }

Result<json> path_only(const Args& args) { return json{{"path", TRY(args.get<std::string>("path"))}}; }

// The keys change from the front-end's spelling to the operation's: path "a.md" with contentsB64
// "aGk=" and no baseSha becomes base_sha null, contents_b64 "aGk=" and path "a.md". The Base64
// text is passed on undecoded.
Result<json> fs_write_args(const Args& args) {
    auto path = TRY(args.get<std::string>("path"));
    auto contents = TRY(args.get<std::string>("contentsB64"));
    auto base_sha = TRY(args.opt<std::string>("baseSha"));
    return json{{"base_sha", or_null(base_sha)}, {"contents_b64", std::move(contents)}, {"path", std::move(path)}};
}

Result<json> invoke_args(const Args& args) {
    auto name = TRY(args.get<std::string>("name"));
    auto passed = TRY(args.value("args"));
    return json{{"args", std::move(passed)}, {"name", std::move(name)}};
}

Result<json> llm_cli_args(const Args& args) {
    auto cli = TRY(args.get<std::string>("cli"));
    auto prompt = TRY(args.get<std::string>("prompt"));
    auto images = TRY(args.opt<std::vector<std::string>>("imagesB64"));
    return json{{"cli", std::move(cli)}, {"imagesB64", or_null(images)}, {"prompt", std::move(prompt)}};
}

Result<json> activity_args(const Args& args) { return json{{"state", TRY(args.get<std::string>("state"))}}; }

Result<json> recordings_args(const Args& args) {
    return json{{"workspacePath", TRY(args.get<std::string>("workspacePath"))}};
}

}  // namespace

// The limit applies to each request separately. With the default of 10 seconds, a slow pairing
// followed by a slow health check can take close to 20.
Result<json> live_pair_exchange(const PairExchange& pair, std::chrono::milliseconds limit) {
    http::Request request;
    request.method = "POST";
    // The address goes in as typed: one that carries a scheme already reaches no machine.
    request.url = fmt::format("http://{}/live/pair", pair.addr);
    request.headers = {{"Content-Type", "application/json"}};
    // With its default handler dump throws on text that is not valid UTF-8; replace puts U+FFFD
    // there instead. The three values before it only restate the defaults.
    request.body = json{{"code", pair.code}, {"name", pair.name}, {"platform", pair.platform}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
    request.timeouts.total = limit;
    auto response = http::send(request, http::IntoMemory{1 << 20});
    if (!response) return fail("pair request failed: {}", response.error().text);
    // Parsed before the status check because a refusal may carry its reason in the body: a 403
    // with {"error": "expired"} fails with "expired", while a 403 with an HTML page fails with
    // "pairing refused".
    auto parsed = parse_strict(response->body);
    json reply = parsed ? std::move(*parsed) : json::object();
    if (response->status < 200 || response->status >= 300) {
        if (reply.is_object()) {
            auto error = reply.find("error");
            if (error != reply.end() && error->is_string()) return fail("{}", error->get<std::string>());
        }
        return fail("pairing refused");
    }
    if (reply.is_object()) {
        auto token = reply.find("token");
        // An empty or non-string token is not recorded, yet the reply still goes back unchanged.
        if (token != reply.end() && token->is_string() && !token->get_ref<const std::string&>().empty())
            remember_paired_machine(pair.addr, token->get<std::string>(), limit);
    }
    return reply;
}

void register_client_commands(commands::CommandTable& table) {
    // The operation is the command's name without its live_ prefix, except for
    // live_recordings_list, which sends recordings.
    forward(table, "live_status", "status", no_args);
    forward(table, "live_fs_list", "fs_list", path_only);
    forward(table, "live_fs_read", "fs_read", path_only);
    forward(table, "live_fs_write", "fs_write", fs_write_args);
    forward(table, "live_fs_workspaces", "fs_workspaces", no_args);
    forward(table, "live_fs_ensure_dir", "fs_ensure_dir", path_only);
    forward(table, "live_invoke", "invoke", invoke_args);
    forward(table, "live_llm_cli", "llm_cli", llm_cli_args);
    forward(table, "live_activity", "activity", activity_args);
    forward(table, "live_recordings_list", "recordings", recordings_args);

    // Blocking because it may wait for two requests in turn. No limit is passed, so the default
    // applies to both.
    table.blocking("live_pair_exchange", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        PairExchange pair;
        pair.addr = TRY(args.get<std::string>("addr"));
        pair.code = TRY(args.get<std::string>("code"));
        pair.name = TRY(args.get<std::string>("name"));
        pair.platform = TRY(args.get<std::string>("platform"));
        return ordered_json(TRY(live_pair_exchange(pair)));
    });
}

}  // namespace corvane::live
