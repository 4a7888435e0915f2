#include "features/live/passthrough.h"

#include "core/fs_write.h"
#include "core/json_record.h"
#include "core/paths.h"
#include "core/text.h"
#include "features/browser/control.h"
#include "features/browser/session.h"
#include "features/chat/chat_store.h"
#include "features/live/commands.h"
#include "features/live/desktop_control.h"
#include "features/live/fs_guard.h"
#include "features/presence/presence.h"
#include "features/print_export/print_export.h"
#include "platform/commands/command_table.h"

#include <fmt/format.h>

#include <future>
#include <map>
#include <mutex>

namespace corvane::live {

namespace fs = std::filesystem;

namespace passthrough {

namespace {

std::mutex hooks_mutex;
std::shared_ptr<const commands::CommandTable>& table_slot() {
    static std::shared_ptr<const commands::CommandTable> slot;
    return slot;
}
std::function<void(bool)>& tray_slot() {
    static std::function<void(bool)> slot;
    return slot;
}

const json* member(const json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

}  // namespace

void set_command_table(std::shared_ptr<const commands::CommandTable> table) {
    std::lock_guard lock(hooks_mutex);
    table_slot() = std::move(table);
}

void set_tray_busy_hook(std::function<void(bool)> hook) {
    std::lock_guard lock(hooks_mutex);
    tray_slot() = std::move(hook);
}

const std::vector<std::string_view>& allowlist() {
    static const std::vector<std::string_view> names = {
        "ink_push",          "annot_erase",          "scroll_push",           "settings_open",
        "account_get",       "active_doc_get",       "pad_handoff_get",       "archive_list",
        "read_file_head",    "ql_thumbnail_data_url", "notebook_cover",       "recording_detail",
        "recordings_action_items", "workspace_memo_get", "workspace_memo_set", "workspace_memo_archive",
        "workspace_meta_read", "workspace_map_list",  "print_render_pdf",      "meeting_transcribe",
        "transcript_place_beside", "capture_studio_transcribe_clip", "notes_workspace_all_scan",
        "llm_permissions_load", "llm_permissions_grant", "llm_chat_history_load", "llm_chat_threads_save",
        "browser_bookmarks_list", "browser_bookmark_add", "browser_bookmark_remove", "browser_relay_frame",
        "browser_relay_input",
    };
    return names;
}

}  // namespace passthrough

namespace {

using namespace passthrough;

// One invoke request: the desktop it acts on and the command's own arguments.
class Invoke {
public:
    Invoke(const DesktopControl& desktop, AppHandle app, std::string name, json args)
        : desktop_(desktop), app_(app), name_(std::move(name)), args_(std::move(args)) {}

    Result<json> run();

private:
    Result<std::string> readable(std::string_view key) const {
        auto path = desktop_.fs_guard(text(args_, key));
        if (!path) return fail(path.error());
        return to_utf8_lossy(path->native());
    }

    Result<std::string> writable(std::string_view key) const {
        auto path = desktop_.fs_guard(text(args_, key));
        if (!path) return fail(path.error());
        if (fs_guard::inside_git_folder(*path)) return fail("{}", fs_guard::kGitRefusal);
        // The first workspace of the list that holds the path decides, nested ones included.
        const auto root = owning_root(*path, desktop_.served_workspaces());
        if (!root) return fail("{}", kNoWorkspaceText);
        if (!DesktopControl::is_write_enabled(*root)) return fail("{}", kReadOnlyText);
        return to_utf8_lossy(path->native());
    }

    void emit(std::string_view event, const json& payload) const {
        if (!app_.shell) return;
        try {
            app_.emit(event, payload);
        } catch (...) {
            // A window that cannot take the event changes nothing for the device.
        }
    }

    // Runs the desktop's command `command` with arguments built here and waits for its answer.
    Result<json> call(std::string_view command, json args) const;

    Result<json> print_render_pdf();
    Result<json> meeting_transcribe();
    Result<json> browser_relay_input();

    const DesktopControl& desktop_;
    AppHandle app_;
    std::string name_;
    json args_;
};

Result<json> Invoke::call(std::string_view command, json args) const {
    std::shared_ptr<const commands::CommandTable> table;
    {
        std::lock_guard lock(hooks_mutex);
        table = table_slot();
    }
    const commands::Command* found = table ? table->find(command) : nullptr;
    if (!found) return fail("{}: not available in this build", name_);
    const commands::Args bound(std::string(command), std::move(args));
    if (const std::string* refusal = bound.refusal()) return fail(*refusal);
    const commands::CallContext context{"main", app_};
    try {
        if (found->sync) {
            auto answer = found->sync(bound, context);
            if (!answer) return fail(answer.error());
            return json(std::move(*answer));
        }
        auto promise = std::make_shared<std::promise<Result<ordered_json>>>();
        auto once = std::make_shared<std::once_flag>();
        auto future = promise->get_future();
        found->async(bound, context, [promise, once](Result<ordered_json> answer) {
            std::call_once(*once, [&] { promise->set_value(std::move(answer)); });
        });
        auto answer = future.get();
        if (!answer) return fail(answer.error());
        return json(std::move(*answer));
    } catch (const std::exception& e) {
        return fail("{}: {}", name_, e.what());
    }
}

Result<json> Invoke::print_render_pdf() {
    auto path = TRY(readable("path"));
    auto bytes = read_file_bytes(path);
    if (!bytes) return fail(bytes.error());
    if (!is_valid_utf8(*bytes)) return fail("read {}: stream did not contain valid UTF-8", path);
    const std::string html = prepare_print_html(std::move(*bytes), fs::path(path));
    // The PDF is written into a folder of its own inside this process's private scratch space:
    // nobody else can read it or plant a file under its name, and two prints never meet.
    auto folder = make_private_scratch_dir();
    if (!folder) return fail(folder.error());
    RemovedFolder removed(*folder);
    const fs::path output = *folder / "corvane_live_print.pdf";
    if (auto exported = print_export::export_pdf_blocking(html, output.string()); !exported) return fail(exported.error());
    auto pdf = read_file_bytes(output);
    if (!pdf) return fail(pdf.error());
    return json{{"base64", base64_encode(*pdf)}, {"size", pdf->size()}};
}

Result<json> Invoke::meeting_transcribe() {
    auto path = TRY(writable("audioPath"));
    const fs::path as_path(path);
    const std::string display = as_path.has_filename() ? to_utf8_lossy(as_path.filename().native()) : std::string();
    std::function<void(bool)> tray;
    {
        std::lock_guard lock(hooks_mutex);
        tray = tray_slot();
    }
    emit("live:working", json{{"name", display}, {"op", "transcribe"}, {"state", "start"}});
    if (tray) tray(true);
    json call_args = {{"audioPath", path}, {"jobId", integer(args_, "jobId", 9000001)}};
    for (const char* key : {"language", "quality", "prompt"})
        if (auto value = optional_text(args_, key)) call_args[key] = *value;
    if (const json* diarize = member(args_, "diarize"); diarize && diarize->is_boolean()) call_args["diarize"] = *diarize;
    auto answer = call("meeting_transcribe", std::move(call_args));
    if (tray) tray(false);
    emit("live:working", json{{"name", display}, {"op", "transcribe"}, {"state", "done"}});
    return answer;
}

Result<json> Invoke::browser_relay_input() {
    const std::string kind = text(args_, "kind");
    static const std::map<std::string, bool, std::less<>> kinds = {
        {"up", true},     {"down", true},     {"move", true},     {"text", true},    {"key", true},
        {"click", true},  {"scroll", true},   {"navigate", true}, {"back", false},   {"forward", false},
        {"reload", false}, {"resize", false}, {"start", false},
    };
    auto found = kinds.find(kind);
    if (found == kinds.end()) return fail("unknown browser input kind: {}", kind);
    // The person's hand on the device counts as the person's hand on the desktop: an agent that
    // was driving the browser stops, also when the input itself then fails.
    if (found->second) browser::arbiter().human_take(app_);
    const double x = number(args_, "x", 0);
    const double y = number(args_, "y", 0);
    const auto size = [&](const char* key, uint64_t fallback) { return integer(args_, key, fallback) & 0xffffffffull; };
    Result<json> done = json(nullptr);
    if (kind == "down" || kind == "up" || kind == "move")
        done = call("agent_browser_mouse", json{{"kind", kind}, {"x", x}, {"y", y}});
    else if (kind == "click")
        done = call("agent_browser_click", json{{"x", x}, {"y", y}});
    else if (kind == "scroll")
        done = call("agent_browser_scroll", json{{"dx", number(args_, "dx", 0)}, {"dy", number(args_, "dy", 0)},
                                                 {"modifiers", 0}, {"x", x}, {"y", y}});
    else if (kind == "key")
        done = call("agent_browser_key", json{{"key", text(args_, "key")}});
    else if (kind == "text")
        done = call("agent_browser_type", json{{"text", text(args_, "text")}});
    else if (kind == "navigate")
        done = call("agent_browser_navigate", json{{"url", text(args_, "url")}});
    else if (kind == "back" || kind == "forward" || kind == "reload")
        done = call("agent_browser_" + kind, json::object());
    else if (kind == "resize")
        done = call("agent_browser_resize", json{{"height", size("height", 900)}, {"width", size("width", 1280)}});
    else {
        std::string url = text(args_, "url");
        if (url.empty()) url = "about:blank";
        done = call("agent_browser_start", json{{"height", size("height", 900)}, {"key", browser::current_active_key()},
                                                {"url", url}, {"width", size("width", 1280)}});
    }
    if (!done) return fail(done.error());
    return json{{"ok", true}};
}

Result<json> Invoke::run() {
    const std::string& n = name_;
    if (n == "ink_push") {
        auto path = TRY(writable("path"));
        json payload = {{"blob", text(args_, "blob")}, {"page", signed_integer(args_, "page", 1)}, {"path", path},
                        {"png", text(args_, "png")}, {"strokes", text(args_, "strokes")}};
        emit("corvane:live-ink", payload);
        return json(true);
    }
    if (n == "annot_erase") {
        auto path = TRY(writable("path"));
        const json* removed = member(args_, "removed");
        emit("corvane:live-annot", json{{"added", text(args_, "added")}, {"path", path},
                                        {"removed", removed ? *removed : json(nullptr)}});
        return json(true);
    }
    if (n == "scroll_push") {
        emit("corvane:live-scroll", json{{"ratio", std::clamp(number(args_, "ratio", 0), 0.0, 1.0)}});
        return json(true);
    }
    if (n == "settings_open") {
        emit("settings:open", json::object());
        return json(true);
    }
    if (n == "account_get") return json(write_record(account_get()));
    if (n == "active_doc_get") return call("active_doc_get", json::object());
    if (n == "pad_handoff_get") return json(write_record(presence::pad_handoff::pad_handoff_get()));
    if (n == "archive_list") return call("archive_list", json{{"path", TRY(readable("path"))}});
    if (n == "read_file_head") {
        const uint64_t bytes = std::min(integer(args_, "bytes", 4096), kFileHeadLimit);
        return call("read_file_head", json{{"bytes", bytes}, {"path", TRY(readable("path"))}});
    }
    if (n == "ql_thumbnail_data_url") {
        const uint64_t size = integer(args_, "size", 256) & 0xffffffffull;
        return call("ql_thumbnail_data_url", json{{"path", TRY(readable("path"))}, {"size", size}});
    }
    if (n == "notebook_cover") {
        auto path = TRY(readable("path"));
        auto cover = call("notebook_cover", json{{"path", path}});
        return cover ? std::move(*cover) : json(nullptr);
    }
    if (n == "recording_detail") return call("recording_detail", json{{"m4aPath", TRY(readable("m4aPath"))}});
    if (n == "recordings_action_items")
        return call("recordings_action_items", json{{"workspacePath", TRY(readable("workspacePath"))}});
    if (n == "workspace_memo_get") return call(n, json{{"workspaceRoot", TRY(readable("workspaceRoot"))}});
    if (n == "workspace_memo_set") {
        auto root = TRY(writable("workspaceRoot"));
        return call(n, json{{"text", text(args_, "text")}, {"workspaceRoot", root}});
    }
    if (n == "workspace_memo_archive") return call(n, json{{"workspaceRoot", TRY(writable("workspaceRoot"))}});
    if (n == "workspace_meta_read") return call(n, json{{"workspaceRoot", TRY(readable("workspaceRoot"))}});
    if (n == "workspace_map_list") return call(n, json{{"workspacePath", TRY(readable("workspacePath"))}});
    if (n == "print_render_pdf") return print_render_pdf();
    if (n == "meeting_transcribe") return meeting_transcribe();
    if (n == "transcript_place_beside") {
        auto audio = TRY(readable("audioPath"));
        auto doc = TRY(writable("docPath"));
        auto placed = TRY(call(n, json{{"audioPath", audio}, {"docPath", doc}}));
        emit("transcript:placed", json{{"name", placed.value("name", json(nullptr))}, {"path", placed.value("path", json(nullptr))}});
        return placed;
    }
    if (n == "capture_studio_transcribe_clip") {
        json call_args = {{"clipPath", TRY(writable("audioPath"))}};
        for (const char* key : {"language", "quality", "prompt"})
            if (auto value = optional_text(args_, key)) call_args[key] = *value;
        return call(n, std::move(call_args));
    }
    if (n == "notes_workspace_all_scan") return call(n, json{{"workspaceRoot", TRY(readable("workspaceRoot"))}});
    if (n == "llm_permissions_load") return call(n, json{{"workspaceRoot", TRY(readable("workspaceRoot"))}});
    if (n == "llm_permissions_grant") {
        const json* given = member(args_, "scope");
        const json scope = given ? *given : json(nullptr);
        // The scope is judged before any path is looked at.
        if (auto decoded = chat::parse_grant_scope(scope); !decoded) return fail("scope: {}", decoded.error());
        auto root = TRY(writable("workspaceRoot"));
        return call(n, json{{"scope", scope}, {"tool", text(args_, "tool")}, {"workspaceRoot", root}});
    }
    if (n == "llm_chat_history_load") return call(n, json{{"workspaceRoot", TRY(readable("workspaceRoot"))}});
    if (n == "llm_chat_threads_save") {
        const json* given = member(args_, "threads");
        const json threads = given ? *given : json::array();
        if (auto decoded = Decode<std::vector<chat::ChatThread>>::from(threads); !decoded)
            return fail("threads: {}", decoded.error());
        json call_args = {{"threads", threads}};
        if (auto active = optional_text(args_, "activeThreadId")) call_args["activeThreadId"] = *active;
        call_args["workspaceRoot"] = TRY(writable("workspaceRoot"));
        TRY(call(n, std::move(call_args)));
        return json(nullptr);
    }
    if (n == "browser_bookmarks_list") return call(n, json::object());
    if (n == "browser_bookmark_add") {
        TRY(call(n, json{{"title", text(args_, "title")}, {"url", text(args_, "url")}}));
        return json(true);
    }
    if (n == "browser_bookmark_remove") {
        TRY(call(n, json{{"url", text(args_, "url")}}));
        return json(true);
    }
    if (n == "browser_relay_frame") return call("agent_browser_relay_frame", json{{"since", integer(args_, "since", 0)}});
    if (n == "browser_relay_input") return browser_relay_input();
    return fail("passthrough: `{}` is not on the allowlist", n);
}

}  // namespace

Result<json> DesktopControl::passthrough(json args) const {
    const json* given = args.is_object() ? &args : nullptr;
    std::string name;
    json inner;
    if (given) {
        if (auto it = given->find("name"); it != given->end() && it->is_string()) name = it->get<std::string>();
        if (auto it = given->find("args"); it != given->end()) inner = std::move(*it);
    }
    return Invoke(*this, app_, std::move(name), std::move(inner)).run();
}

}  // namespace corvane::live
