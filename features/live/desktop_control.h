#pragma once
// The desktop's control handler: the op table that paired devices reach through "/live/control",
// with the guarded file operations. It holds the application handle and the few functions the
// application installs (the tray's activity flags live above the features).
#include "features/live/control.h"
#include "platform/app_handle.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::live {

inline constexpr uint64_t kRemoteReadLimit = 64ull << 20;
inline constexpr uint64_t kRemoteWriteLimit = 32ull << 20;
inline constexpr std::string_view kReadOnlyText =
    "this workspace is read-only over live (owner has not enabled iPad writes)";

// SHA-256 as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

struct DesktopHooks {
    // "activity": true starts the recording indicator (and the tray's spin), false clears both
    // flags. Unset: nothing is shown.
    std::function<void(bool)> activity;
    // The served workspaces; unset: the paths of the recent-workspaces list, read anew each call.
    std::function<std::vector<std::string>()> served;
};

// The application's activity indicator for "activity", installed once at start-up.
void set_activity_hook(std::function<void(bool)> hook);

class DesktopControl final : public ControlHandler {
public:
    DesktopControl(AppHandle app, DesktopHooks hooks = {});

    bool is_side_effectful(std::string_view op) const override;
    bool answers_at_once(std::string_view op) const override;
    Result<json> execute(const std::string& op, json args, const Caller& caller) override;

    std::vector<std::string> served_workspaces() const;
    // resolve_readable against the served workspaces.
    Result<std::filesystem::path> fs_guard(const std::string& path) const;
    // The write target (canonical folder joined with the file name) and the canonical root that
    // holds it.
    Result<std::pair<std::filesystem::path, std::filesystem::path>> fs_write_guard(const std::string& path) const;
    static bool is_write_enabled(const std::filesystem::path& root);
    static Result<void> ensure_dir_allowed(const std::filesystem::path& target, const std::filesystem::path& root);
    static void backup_before_live_write(const std::filesystem::path& target);
    static std::optional<std::string> file_sha(const std::filesystem::path& path);

private:
    Result<json> fs_read(const json& args) const;
    Result<json> fs_write(const json& args) const;
    Result<json> fs_ensure_dir(const json& args) const;
    Result<json> write_permission_ask(const json& args) const;
    Result<json> undo_redo(const json& args, bool undo) const;
    Result<json> register_node(const json& args, const Caller& caller) const;
    Result<json> machines(const Caller& caller) const;
    Result<json> command(const json& args) const;
    Result<json> llm_cli(const json& args) const;
    Result<json> push_token_register(const json& args) const;
    Result<json> recordings(const json& args) const;
    // "invoke": one of the allowlisted desktop commands by name.
    Result<json> passthrough(json args) const;

    AppHandle app_;
    DesktopHooks hooks_;
};

// The backup copy's folder for `target`: ~/.corvane-backup/{first 8 hex of SHA-256 of the parent}.
std::optional<std::filesystem::path> backup_folder_for(const std::filesystem::path& target);

}  // namespace corvane::live
