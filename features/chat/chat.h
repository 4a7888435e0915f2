#pragma once
// The in-app chat's native side: the commands the chat panel calls, the registry of running
// streams, and the bridge's "suggested_prompt" kind.
//
// Commands (arguments are camelCase JSON; every one answers JSON or an error text):
//
//   llm_chat {presetId, endpoint, model, apiKey?, messages, withTools?}
//       → the turn {content, tool_calls: [{id, name, arguments}], finish_reason, usage}
//         (finish_reason and usage null when the endpoint gave none; usage is
//         {prompt_tokens, completion_tokens, total_tokens}). withTools offers the in-process tools.
//   llm_chat_stream {streamId, presetId, endpoint, model, apiKey?, messages, withTools?}
//       emits "llm:stream" {streamId, event} to the calling window per event, event one of
//         {"type":"delta","text"}, {"type":"tool_call_start","index","id","name"},
//         {"type":"tool_call_delta","index","arguments"}, {"type":"tool_call_end","index"},
//         {"type":"finish","reason"}, {"type":"usage","prompt_tokens","completion_tokens","total_tokens"};
//       → the assembled turn (as llm_chat), or the error text; "cancelled" after llm_chat_cancel.
//   llm_chat_cancel {streamId} → true when a running stream of that id was stopped, else false.
//       A streamId is a text or a number (a number stands for its decimal text).
//   llm_get_tools {} → [{"type":"function","function":{name, description, parameters}}], sorted by name.
//   llm_call_tool {name, arguments?} → the tool result {content, isError}; "unknown tool: {name}".
//   llm_permissions_load {workspaceRoot?} → {workspace_grants: [tool…], global_grants: [tool…]}
//   llm_permissions_grant {workspaceRoot?, tool, scope: "workspace"|"global"} → the permissions after it.
//   llm_chat_history_load {workspaceRoot?} → {version, threads, active_thread_id, updated_at}
//   llm_chat_threads_save {workspaceRoot?, threads, activeThreadId?} → null
//   llm_chat_history_save {workspaceRoot?, history: {threads, active_thread_id?}} → null
//   llm_chat_history_clear {workspaceRoot?} → null
//       A thread is {id, title, messages, created_at, updated_at}: messages are kept as the panel
//       gave them, the times are RFC 3339 texts (now when left out). The history lives in
//       "<root>/.corvane/chat-history.json" ("~/.corvane/chat-history.json" without a root), the
//       grants in "llm-permissions.json" beside it (global grants always in "~/.corvane").
//   sketch_set_current_png {base64} → null
//   sketch_get_current_b64 {} → the PNG in Base64, or null when none is held
//   sketch_clear_current {} → null
//   sketch_save_named {workspaceRoot, name} → "<root>/.corvane/sketches/<name>.png"
//   sketch_save_auto {workspaceRoot} → the same path, under a generated name "sketch-YYYYMMDD-HHMMSS-mmm"
//   capture_studio_set_suggested_prompt {prompt} → null
//   capture_studio_clear_suggested_prompt {} → null
//   capture_studio_transcribe_clip {clipPath, language?, quality?, prompt?} → the text
//   llm_detect_clis {} → [{id, installed, authed}] for claude, codex and gemini
//   vision_available {} → true when an agent CLI is installed
//   vision_read {imagePath, presetId, endpoint, model, apiKey?, engine?, cli?} → the ".scan.md" path;
//       emits "vision-read:progress" {"line"} to the calling window while it runs
//   local_ai_recommendation {} → {runtime, tier, model, install_hint, ram_bytes (null when unknown)}
//
// ChatMessage in arguments: {role: "system"|"user"|"assistant"|"tool", content: text or [part],
// tool_calls?: [{id, name, arguments}], tool_call_id?}; a part is {type: "text", text} or
// {type: "image", source}; a source is {kind: "base64", media_type, data} or {kind: "path", path}.
#include "core/managed_state.h"
#include "features/chat/llm_adapter.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::chat {

// The chat streams that run now, by stream id, each with the handle that stops it.
class LlmStreamRegistry {
public:
    // Replaces an earlier entry of the same id (that stream keeps running, but can no longer be
    // reached by its id).
    void insert(const std::string& stream_id, std::shared_ptr<StreamCancel> cancel);
    // Stops the stream; false when none of that id runs.
    bool cancel(const std::string& stream_id);
    // Forgets the entry, but only when it is still this stream's.
    void remove(const std::string& stream_id, const std::shared_ptr<StreamCancel>& cancel);
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<StreamCancel>> streams_;
};

// Registers the empty registry (the setup step does this once).
void register_neighbour_state(ManagedState& states);

// Answers the bridge's "suggested_prompt" kind with {"prompt": …}.
void install_bridge_kind();

void register_commands(commands::CommandTable& table);

}  // namespace corvane::chat
