// The chat panel's commands (their arguments and answers are listed in chat.h).
#include "features/bridge/dispatch.h"
#include "features/chat/capture_studio.h"
#include "features/chat/chat.h"
#include "features/chat/chat_store.h"
#include "features/chat/local_ai.h"
#include "features/chat/vision_read.h"
#include "features/dispatch/dispatch.h"
#include "features/mcp/server.h"
#include "features/sketch_state/sketch_state.h"

#include "core/text.h"
#include "core/time.h"
#include "platform/commands/command_table.h"

#include <fmt/format.h>

namespace corvane::chat {

namespace {

// ---- messages as the panel sends them ----

struct WireSource {
    std::string kind;
    std::optional<std::string> media_type;
    std::optional<std::string> data;
    std::optional<std::string> path;
};

struct WirePart {
    std::string type;
    std::optional<std::string> text;
    std::optional<WireSource> source;
};

struct WireToolCall {
    std::string id;
    std::string name;
    json arguments;  // the model's text, or an object that is sent as its JSON text
};

struct WireMessage {
    std::string role;
    json content;
    std::vector<WireToolCall> tool_calls;
    std::optional<std::string> tool_call_id;
};

}  // namespace
}  // namespace corvane::chat

namespace corvane {
template <>
struct Record<chat::WireSource> {
    using T = chat::WireSource;
    static constexpr std::string_view name = "AttachmentSource";
    static constexpr auto fields = std::tuple{
        field("kind", &T::kind, required),
        field("media_type", &T::media_type),
        field("data", &T::data),
        field("path", &T::path),
    };
};
template <>
struct Record<chat::WirePart> {
    using T = chat::WirePart;
    static constexpr std::string_view name = "UserContentPart";
    static constexpr auto fields = std::tuple{
        field("type", &T::type, required),
        field("text", &T::text),
        field("source", &T::source),
    };
};
template <>
struct Record<chat::WireToolCall> {
    using T = chat::WireToolCall;
    static constexpr std::string_view name = "ToolCall";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, required),
        field("name", &T::name, required),
        field("arguments", &T::arguments),
    };
};
template <>
struct Record<chat::WireMessage> {
    using T = chat::WireMessage;
    static constexpr std::string_view name = "ChatMessage";
    static constexpr auto fields = std::tuple{
        field("role", &T::role, required),
        field("content", &T::content),
        field("tool_calls", &T::tool_calls, null_as_default),
        field("tool_call_id", &T::tool_call_id),
    };
};
template <>
struct Record<chat::ToolCall> {
    using T = chat::ToolCall;
    static constexpr std::string_view name = "ToolCall";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, required),
        field("name", &T::name, required),
        field("arguments", &T::arguments, required),
    };
};
template <>
struct Record<chat::Usage> {
    using T = chat::Usage;
    static constexpr std::string_view name = "Usage";
    static constexpr auto fields = std::tuple{
        field("prompt_tokens", &T::prompt_tokens),
        field("completion_tokens", &T::completion_tokens),
        field("total_tokens", &T::total_tokens),
    };
};
template <>
struct Record<chat::AssistantTurn> {
    using T = chat::AssistantTurn;
    static constexpr std::string_view name = "AssistantTurn";
    static constexpr auto fields = std::tuple{
        field("content", &T::content),
        field("tool_calls", &T::tool_calls),
        field("finish_reason", &T::finish_reason, null_if_absent),
        field("usage", &T::usage, null_if_absent),
    };
};
}  // namespace corvane

namespace corvane::chat {

using commands::Args;
using commands::CallContext;

namespace {

Result<std::vector<ChatMessage>> to_messages(const std::vector<WireMessage>& wire) {
    std::vector<ChatMessage> out;
    for (size_t i = 0; i < wire.size(); ++i) {
        const WireMessage& m = wire[i];
        if (m.role != "system" && m.role != "user" && m.role != "assistant" && m.role != "tool")
            return fail("messages[{}]: unknown role `{}`", i, m.role);
        ChatMessage message;
        message.role = m.role;
        message.tool_call_id = m.tool_call_id;
        if (m.content.is_string()) {
            message.text = m.content.get<std::string>();
        } else if (m.content.is_array()) {
            std::vector<UserContentPart> parts;
            for (const json& value : m.content) {
                auto part = read_record<WirePart>(value);
                if (!part) return fail("messages[{}].content: {}", i, part.error());
                if (part->type == "text") {
                    parts.push_back({UserContentPart::Type::text, part->text.value_or(""), {}});
                    continue;
                }
                if (part->type != "image" || !part->source)
                    return fail("messages[{}].content: a part is {{type: \"text\", text}} or {{type: \"image\", source}}", i);
                const WireSource& s = *part->source;
                AttachmentSource source;
                if (s.kind == "base64" && s.media_type && s.data) {
                    source = {AttachmentSource::Kind::base64, *s.media_type, *s.data, ""};
                } else if (s.kind == "path" && s.path) {
                    // Read here, so a missing file is named as such and never sent as a request.
                    auto loaded = load_attachment({AttachmentSource::Kind::path, "", "", *s.path});
                    if (!loaded) return fail(loaded.error());
                    source = std::move(*loaded);
                } else {
                    return fail("messages[{}].content: a source is {{kind: \"base64\", media_type, data}} or "
                                "{{kind: \"path\", path}}",
                                i);
                }
                parts.push_back({UserContentPart::Type::image, "", std::move(source)});
            }
            message.parts = std::move(parts);
        } else if (!m.content.is_null()) {
            return fail("messages[{}].content: expected a text or a list of parts", i);
        }
        for (const WireToolCall& call : m.tool_calls)
            message.tool_calls.push_back(
                {call.id, call.name, call.arguments.is_string() ? call.arguments.get<std::string>()
                                     : call.arguments.is_null() ? std::string("{}")
                                                                : call.arguments.dump()});
        out.push_back(std::move(message));
    }
    return out;
}

// The endpoint settings every chat command takes.
Result<AdapterConfig> config_from(const Args& args) {
    AdapterConfig config;
    config.vendor = Vendor::from_preset_id(TRY(args.get<std::string>("presetId")));
    config.endpoint = TRY(args.get<std::string>("endpoint"));
    config.model = TRY(args.get<std::string>("model"));
    config.api_key = TRY(args.opt<std::string>("apiKey"));
    if (config.api_key && config.api_key->empty()) config.api_key.reset();
    return config;
}

Result<mcp::CorvaneMcpServer> full_server() { return mcp::CorvaneMcpServer::create(mcp::McpScope::Full); }

// The tools the chat may call, as the model is told about them.
Result<std::vector<ToolDefinition>> chat_tools() {
    auto server = TRY(full_server());
    std::vector<ToolDefinition> out;
    for (const mcp::ToolEntry* entry : server.registry().list()) {
        if (!entry->spec->in_process) continue;
        out.push_back({std::string(entry->name()), entry->spec->description,
                       entry->input_schema ? json(*entry->input_schema) : json{{"type", "object"}}});
    }
    return out;
}

struct ChatCall {
    AdapterConfig config;
    std::vector<ChatMessage> messages;
    std::vector<ToolDefinition> tools;
};

Result<ChatCall> chat_call_from(const Args& args) {
    ChatCall call;
    call.config = TRY(config_from(args));
    call.messages = TRY(to_messages(TRY(args.get<std::vector<WireMessage>>("messages"))));
    if (TRY(args.opt<bool>("withTools")).value_or(false)) call.tools = TRY(chat_tools());
    return call;
}

// A stream id as the panel gives it: a text, or a number standing for its decimal text.
Result<std::string> stream_id_from(const Args& args) {
    json value = TRY(args.value("streamId"));
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return value.dump();
    return fail("invalid args `streamId` for command `{}`: invalid type: {}, expected a string or an integer",
                args.command(), describe_json_value(value));
}

Result<ordered_json> run_stream(const Args& args, const CallContext& ctx) {
    std::string stream_id = TRY(stream_id_from(args));
    ChatCall call = TRY(chat_call_from(args));
    auto adapter = OpenAICompatibleAdapter::create(call.config);
    if (!adapter) return fail(adapter.error().display());

    auto& registry = ctx.state<LlmStreamRegistry>();
    auto cancel = std::make_shared<StreamCancel>();
    registry.insert(stream_id, cancel);
    struct Unregister {
        LlmStreamRegistry& registry;
        const std::string& id;
        const std::shared_ptr<StreamCancel>& cancel;
        ~Unregister() { registry.remove(id, cancel); }
    } unregister{registry, stream_id, cancel};

    auto receiver = adapter->chat_stream(call.messages, call.tools, cancel);
    if (cancel->cancelled()) return fail("cancelled");
    if (!receiver) return fail(receiver.error().display());
    TurnAssembler turn;
    while (auto item = receiver->recv()) {
        if (auto* error = std::get_if<AdapterError>(&*item)) return fail(error->display());
        const StreamEvent& event = std::get<StreamEvent>(*item);
        turn.add(event);
        ordered_json payload;
        payload["streamId"] = stream_id;
        payload["event"] = event.to_json();
        ctx.app.emit("llm:stream", json(payload), ctx.window);
    }
    if (cancel->cancelled()) return fail("cancelled");
    return write_record(turn.turn());
}

Result<std::optional<std::string>> workspace_root(const Args& args) {
    auto root = TRY(args.opt<std::string>("workspaceRoot"));
    if (root && root->empty()) root.reset();
    return root;
}

Result<ordered_json> permissions_json(const std::optional<std::string>& root) {
    return write_record(TRY(permissions::load(root)));
}

// "sketch-20261218-014502-123": unique enough for a person saving by hand, and within the name rule.
std::string auto_sketch_name() {
    auto now = std::chrono::system_clock::now();
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return fmt::format("sketch-{}-{:03}", format_local_time(now, "%Y%m%d-%H%M%S"), millis);
}

Result<ordered_json> null_answer(Result<void> done) {
    if (!done) return fail(done.error());
    return ordered_json(nullptr);
}

}  // namespace

// ---------------------------------------------------------------- the stream registry

void LlmStreamRegistry::insert(const std::string& stream_id, std::shared_ptr<StreamCancel> cancel) {
    std::lock_guard lock(mutex_);
    streams_[stream_id] = std::move(cancel);
}

bool LlmStreamRegistry::cancel(const std::string& stream_id) {
    std::shared_ptr<StreamCancel> found;
    {
        std::lock_guard lock(mutex_);
        auto it = streams_.find(stream_id);
        if (it == streams_.end()) return false;
        found = it->second;
    }
    found->cancel();
    return true;
}

void LlmStreamRegistry::remove(const std::string& stream_id, const std::shared_ptr<StreamCancel>& cancel) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(stream_id);
    if (it != streams_.end() && it->second == cancel) streams_.erase(it);
}

size_t LlmStreamRegistry::size() const {
    std::lock_guard lock(mutex_);
    return streams_.size();
}

void register_neighbour_state(ManagedState& states) { states.manage(std::make_shared<LlmStreamRegistry>()); }

void install_bridge_kind() {
    bridge::set_kind_handler(bridge::RequestKind::SuggestedPrompt,
                             [](const bridge::BridgeRequest&, bridge::BridgeState&, const std::optional<std::string>&) {
                                 std::string prompt = capture_studio_state::get_suggested_prompt().value_or("");
                                 return bridge::BridgeResponse::ok_with(json{{"prompt", prompt}});
                             });
}

// ---------------------------------------------------------------- commands

void register_commands(commands::CommandTable& table) {
    // ---- chat ----
    table.blocking("llm_chat", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        ChatCall call = TRY(chat_call_from(args));
        auto adapter = OpenAICompatibleAdapter::create(call.config);
        if (!adapter) return fail(adapter.error().display());
        auto turn = adapter->chat(call.messages, call.tools);
        if (!turn) return fail(turn.error().display());
        return write_record(*turn);
    });
    table.blocking("llm_chat_stream", run_stream);
    table.async("llm_chat_cancel", [](const Args& args, const CallContext& ctx, commands::Answer answer) {
        auto id = stream_id_from(args);
        if (!id) return answer(fail(id.error()));
        answer(ordered_json(ctx.state<LlmStreamRegistry>().cancel(*id)));
    });

    // ---- in-process tools: never on the window's main thread, since a tool may wait for it ----
    table.blocking("llm_get_tools", [](const Args&, const CallContext&) -> Result<ordered_json> {
        ordered_json out = ordered_json::array();
        for (const ToolDefinition& tool : TRY(chat_tools())) {
            ordered_json function;
            function["name"] = tool.name;
            function["description"] = tool.description;
            function["parameters"] = tool.parameters;
            out.push_back(ordered_json{{"type", "function"}, {"function", std::move(function)}});
        }
        return out;
    });
    table.blocking("llm_call_tool", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto name = TRY(args.get<std::string>("name"));
        auto arguments = TRY(args.opt<json>("arguments")).value_or(json::object());
        auto server = TRY(full_server());
        auto outcome = server.dispatch_local(name, std::move(arguments));
        if (!outcome) return fail(outcome.error().message);
        return mcp::to_json(*outcome);
    });

    // ---- permissions and history ----
    table.blocking("llm_permissions_load", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        return permissions_json(TRY(workspace_root(args)));
    });
    table.blocking("llm_permissions_grant", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto root = TRY(workspace_root(args));
        auto tool = TRY(args.get<std::string>("tool"));
        auto scope = parse_grant_scope(TRY(args.value("scope")));
        if (!scope) return fail("scope: {}", scope.error());
        TRY(permissions::grant(root, tool, *scope));
        return permissions_json(root);
    });
    table.blocking("llm_chat_history_load", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        return write_record(TRY(chat_history::load(TRY(workspace_root(args)))));
    });
    table.blocking("llm_chat_threads_save", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto root = TRY(workspace_root(args));
        auto threads = Decode<std::vector<ChatThread>>::from(TRY(args.value("threads")));
        if (!threads) return fail("threads: {}", threads.error());
        auto active = TRY(args.opt<std::string>("activeThreadId"));
        return null_answer(chat_history::save_threads(root, std::move(*threads), std::move(active)));
    });
    table.blocking("llm_chat_history_save", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto root = TRY(workspace_root(args));
        auto history = TRY(args.get<ChatHistoryFile>("history"));
        return null_answer(
            chat_history::save_threads(root, std::move(history.threads), std::move(history.active_thread_id)));
    });
    table.blocking("llm_chat_history_clear", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        return null_answer(chat_history::clear(TRY(workspace_root(args))));
    });

    // ---- sketch ----
    table.async("sketch_set_current_png", [](const Args& args, const CallContext&, commands::Answer answer) {
        auto text = args.get<std::string>("base64");
        if (!text) return answer(fail(text.error()));
        auto png = base64_decode(*text);
        if (!png) return answer(fail("sketch_set_current_png: {}", png.error()));
        sketch_state::set_current_png(std::move(*png));
        answer(ordered_json(nullptr));
    });
    table.async("sketch_get_current_b64", [](const Args&, const CallContext&, commands::Answer answer) {
        auto png = sketch_state::get_current_png();
        answer(png ? ordered_json(base64_encode(*png)) : ordered_json(nullptr));
    });
    table.async("sketch_clear_current", [](const Args&, const CallContext&, commands::Answer answer) {
        sketch_state::clear_current_png();
        answer(ordered_json(nullptr));
    });
    table.blocking("sketch_save_named", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto root = TRY(args.folder("workspaceRoot"));
        auto name = TRY(args.get<std::string>("name"));
        return ordered_json(TRY(sketch_state::save_to_workspace(root, name)));
    });
    table.blocking("sketch_save_auto", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto root = TRY(args.folder("workspaceRoot"));
        return ordered_json(TRY(sketch_state::save_to_workspace(root, auto_sketch_name())));
    });

    // ---- capture studio ----
    table.async("capture_studio_set_suggested_prompt", [](const Args& args, const CallContext&, commands::Answer answer) {
        auto prompt = args.get<std::string>("prompt");
        if (!prompt) return answer(fail(prompt.error()));
        capture_studio_state::set_suggested_prompt(std::move(*prompt));
        answer(ordered_json(nullptr));
    });
    table.async("capture_studio_clear_suggested_prompt", [](const Args&, const CallContext&, commands::Answer answer) {
        capture_studio_state::clear_suggested_prompt();
        answer(ordered_json(nullptr));
    });
    table.blocking("capture_studio_transcribe_clip", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto clip = TRY(args.get<std::string>("clipPath"));
        auto language = TRY(args.opt<std::string>("language"));
        auto quality = TRY(args.opt<std::string>("quality"));
        auto prompt = TRY(args.opt<std::string>("prompt"));
        return ordered_json(TRY(transcribe_clip(clip, language, quality, prompt)));
    });

    // ---- agent CLIs, image reading, local models ----
    table.blocking("llm_detect_clis", [](const Args&, const CallContext&) -> Result<ordered_json> {
        ordered_json out = ordered_json::array();
        for (const auto& status : dispatch::available_clis()) out.push_back(write_record(status));
        return out;
    });
    table.sync("vision_available", [](const Args&, const CallContext&) -> Result<ordered_json> {
        for (const auto& status : dispatch::available_clis())
            if (status.installed) return ordered_json(true);
        return ordered_json(false);
    });
    table.blocking("vision_read", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        VisionRequest request;
        request.image_path = TRY(args.get<std::string>("imagePath"));
        request.preset_id = TRY(args.get<std::string>("presetId"));
        request.endpoint = TRY(args.get<std::string>("endpoint"));
        request.model = TRY(args.get<std::string>("model"));
        request.api_key = TRY(args.opt<std::string>("apiKey"));
        request.engine = TRY(args.opt<std::string>("engine"));
        request.cli = TRY(args.opt<std::string>("cli"));
        AppHandle app = ctx.app;
        std::string window = ctx.window;
        auto progress = [app, window](const std::string& line) {
            app.emit("vision-read:progress", json{{"line", line}}, window);
        };
        return ordered_json(TRY(vision_read_core(request, progress)));
    });
    table.blocking("local_ai_recommendation", [](const Args&, const CallContext&) -> Result<ordered_json> {
        auto ram = local_ai::detect_ram_bytes();
        local_ai::Recommendation advice = local_ai::recommend();
        ordered_json out;
        out["runtime"] = advice.runtime;
        out["tier"] = advice.tier;
        out["model"] = advice.model;
        out["install_hint"] = advice.install_hint();
        out["ram_bytes"] = ram ? ordered_json(*ram) : ordered_json(nullptr);
        return out;
    });
}

}  // namespace corvane::chat
