#include "features/bridge/state.h"

#include "core/fs_write.h"
#include "core/paths.h"
#include "core/text.h"

#include <filesystem>
#include <memory>

namespace corvane::bridge {

void RpcReplies::put(const std::string& request_id, json value) {
    {
        std::lock_guard lock(mutex_);
        replies_[request_id] = std::move(value);
    }
    arrived_.notify_all();
}

std::optional<json> RpcReplies::take(const std::string& request_id, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, timeout, [&] { return replies_.count(request_id) > 0; })) return std::nullopt;
    auto node = replies_.extract(request_id);
    return std::move(node.mapped());
}

bool BridgeState::set_app(AppHandle handle) {
    std::lock_guard lock(app_mutex_);
    if (app_) return false;
    app_ = handle;
    return true;
}

std::optional<AppHandle> BridgeState::app() const {
    std::lock_guard lock(app_mutex_);
    return app_;
}

std::optional<std::string> BridgeState::workspace_for(const std::string& label) const {
    if (auto root = workspace_roots.get(label)) return root;
    return start_dirs.get(label);
}

void BridgeState::forget_window(const std::string& label) {
    start_dirs.erase(label);
    workspace_roots.erase(label);
}

Result<void> set_rpc_response(BridgeState& state, const std::string& request_id, json value) {
    state.replies.put(request_id, std::move(value));
    return ok();
}

std::optional<std::string> read_last_workspace() {
    auto dir = user_state_dir();
    if (!dir) return std::nullopt;
    auto text = read_file_bytes(*dir / "last-workspace");
    if (!text) return std::nullopt;
    std::string path = to_utf8_lossy(*text);
    const char* blanks = " \t\r\n\v\f";
    auto first = path.find_first_not_of(blanks);
    if (first == std::string::npos) return std::nullopt;
    path = path.substr(first, path.find_last_not_of(blanks) - first + 1);
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) return std::nullopt;
    return path;
}

void register_commands(commands::CommandTable& table) {
    table.sync("set_rpc_response", [](const commands::Args& args, const commands::CallContext& ctx) -> Result<json> {
        auto request_id = TRY(args.get<std::string>("requestId"));
        auto value = TRY(args.value("value"));
        TRY(set_rpc_response(ctx.state<BridgeState>(), request_id, std::move(value)));
        return json(nullptr);
    });
}

}  // namespace corvane::bridge
