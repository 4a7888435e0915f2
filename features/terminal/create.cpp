// Starting a session: the shell, the mode (direct or a tmux client), the start directory, the
// child's environment, the generated zsh start-up files and tmux's mouse set-up.
#include "features/terminal/terminal.h"
#include "features/terminal/tmux.h"

#include "core/paths.h"
#include "core/pty_process.h"
#include "core/text.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace corvane::terminal {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPromptHook = R"(printf '\033]7;file://%s%s\033\\' "${HOSTNAME:-localhost}" "$PWD";)";

constexpr std::string_view kZshenv =
    "# Corvane terminal wrapper .zshenv (auto-generated, do not edit).\n"
    "{ [[ -f $HOME/.zshenv ]] && source $HOME/.zshenv } 2>/dev/null || true\n";

constexpr std::string_view kZshrc =
    "# Corvane terminal wrapper .zshrc (auto-generated, do not edit).\n"
    "# Escape hatch: set CORVANE_DISABLE_RC=1 to skip everything below.\n"
    "[[ -n \"$CORVANE_DISABLE_RC\" ]] && return\n"
    "\n"
    "# Don't double-load \u2014 guards against the (rare) case where the user's\n"
    "# .zshrc itself sets ZDOTDIR back to our directory and re-sources.\n"
    "[[ -n \"$CORVANE_RC_LOADED\" ]] && return\n"
    "export CORVANE_RC_LOADED=1\n"
    "\n"
    "# Source the user's real config. Errors are silenced so a broken\n"
    "# fragment in any of these files can't take down the shell.\n"
    "{ [[ -f /etc/zprofile ]] && source /etc/zprofile } 2>/dev/null || true\n"
    "{ [[ -f $HOME/.zprofile ]] && source $HOME/.zprofile } 2>/dev/null || true\n"
    "{ [[ -f /etc/zshrc ]] && source /etc/zshrc } 2>/dev/null || true\n"
    "{ [[ -f $HOME/.zshrc ]] && source $HOME/.zshrc } 2>/dev/null || true\n"
    "\n"
    "# zsh-autosuggestions \u2014 try common install paths in order. Loading\n"
    "# silently no-ops if none are present, so the toggle is safe to leave\n"
    "# on for users who haven't installed the plugin yet.\n"
    "for __corvane_suggest_path in \\\n"
    "  \"/opt/homebrew/share/zsh-autosuggestions/zsh-autosuggestions.zsh\" \\\n"
    "  \"/usr/local/share/zsh-autosuggestions/zsh-autosuggestions.zsh\" \\\n"
    "  \"/usr/share/zsh-autosuggestions/zsh-autosuggestions.zsh\" \\\n"
    "  \"$HOME/.zsh/zsh-autosuggestions/zsh-autosuggestions.zsh\" \\\n"
    "  \"$HOME/.oh-my-zsh/plugins/zsh-autosuggestions/zsh-autosuggestions.zsh\" \\\n"
    "  \"$HOME/.oh-my-zsh/custom/plugins/zsh-autosuggestions/zsh-autosuggestions.zsh\"; do\n"
    "  if [[ -r \"$__corvane_suggest_path\" ]]; then\n"
    "    { source \"$__corvane_suggest_path\" } 2>/dev/null || true\n"
    "    break\n"
    "  fi\n"
    "done\n"
    "unset __corvane_suggest_path\n";

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

bool is_existing_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<std::string> find_on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            std::string candidate = fmt::format("{}/{}", dir, program);
            if (::access(candidate.c_str(), X_OK) == 0 && is_existing_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

bool is_directory(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

std::string start_directory(const CreateRequest& request, const CreateContext& context) {
    if (is_directory(request.cwd)) return request.cwd;
    auto deadline = std::chrono::steady_clock::now() + context.root_wait;
    for (;;) {
        if (context.workspace_root)
            if (auto root = context.workspace_root(); root && is_directory(*root)) return *root;
        if (std::chrono::steady_clock::now() >= deadline) {
            if (auto home = home_dir()) return home->string();
            return "/";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The program copy mode pipes a selection to, found once; without one no binding is made, since
// a binding to a missing program breaks copy mode in every session of the user's server.
// Never destroyed: the detached thread that asks for it may still run while the process exits.
std::optional<std::string> clipboard_command() {
    static const auto* found = new std::optional<std::string>([]() -> std::optional<std::string> {
        if (find_on_path("xclip")) return "xclip -selection clipboard -i";
        if (find_on_path("wl-copy")) return "wl-copy";
        if (find_on_path("xsel")) return "xsel -b -i";
        return std::nullopt;
    }());
    return *found;
}

void set_up_mouse(std::string name) {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    (void)run_tmux({"set-option", "-t", "=" + name + ":", "mouse", "on"});
    auto copy = clipboard_command();
    if (!copy) return;
    (void)run_tmux({"bind-key", "-T", "copy-mode", "MouseDragEnd1Pane", "send-keys", "-X", "copy-pipe", *copy});
    (void)run_tmux({"bind-key", "-T", "copy-mode-vi", "MouseDragEnd1Pane", "send-keys", "-X", "copy-pipe", *copy});
    (void)run_tmux({"bind-key", "-T", "copy-mode-vi", "y", "send-keys", "-X", "copy-pipe-and-cancel", *copy});
    (void)run_tmux({"bind-key", "-T", "copy-mode-vi", "Enter", "send-keys", "-X", "copy-pipe-and-cancel", *copy});
}

}  // namespace

std::string_view zshenv_text() { return kZshenv; }
std::string_view zshrc_text() { return kZshrc; }

std::string choose_shell() {
    if (auto shell = env_text("SHELL"); shell && !shell->empty() && is_existing_file(*shell)) return *shell;
    for (auto name : {"zsh", "bash", "sh"})
        if (auto found = find_on_path(name)) return *found;
    return "/bin/sh";
}

std::string workspace_sha8(std::string_view path) {
    std::string nfc = to_nfc(path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(nfc.data(), nfc.size(), digest, &length, EVP_sha256(), nullptr);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

EnvChanges session_env_changes(const std::string& token, std::optional<uint16_t> bridge_port) {
    EnvChanges changes;
    changes.emplace_back("TERM", "xterm-256color");
    if (bridge_port) changes.emplace_back("CORVANE_BRIDGE_PORT", std::to_string(*bridge_port));
    auto prompt = env_text("PROMPT_COMMAND");
    changes.emplace_back("PROMPT_COMMAND", prompt && !prompt->empty() ? fmt::format("{} {}", kPromptHook, *prompt)
                                                                      : std::string(kPromptHook));
    if (!env_text("LANG")) changes.emplace_back("LANG", "en_US.UTF-8");
    // "UTF-8" alone names no locale on glibc; C.UTF-8 always exists.
    if (!env_text("LC_ALL") && !env_text("LC_CTYPE")) changes.emplace_back("LC_CTYPE", "C.UTF-8");
    changes.emplace_back("CORVANE_PRO_PTY", "1");
    changes.emplace_back("CORVANE_SESSION_TOKEN", token);
    return changes;
}

std::optional<std::string> write_zsh_startup_files() {
    auto home = env_text("HOME");
    if (!home) return std::nullopt;
    fs::path dir = fs::path(*home) / ".corvane" / "term-rc";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::nullopt;
    for (auto [name, text] : {std::pair{".zshenv", kZshenv}, std::pair{".zshrc", kZshrc}}) {
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) return std::nullopt;
    }
    return dir.string();
}

std::vector<std::string> tmux_client_args(const std::string& name, const std::string& cwd, uint16_t cols,
                                          uint16_t rows, const std::string& token, const std::string& shell) {
    return {"tmux", "new-session", "-A", "-s", name, "-c", cwd, "-x", std::to_string(cols), "-y",
            std::to_string(rows), "-e", "TERM=xterm-256color", "-e", "CORVANE_PRO_PTY=1", "-e",
            "CORVANE_SESSION_TOKEN=" + token, "--", shell};
}

Result<uint64_t> create_session(const CreateRequest& request, const CreateContext& context) {
    const uint64_t id = next_session_id();
    const std::string shell = choose_shell();

    std::optional<std::string> tmux_name;
    if (request.tmux_session_name && !request.tmux_session_name->empty() && tmux_available()) {
        if (!valid_tmux_session_name(*request.tmux_session_name))
            return fail("invalid tmux session name: {}", *request.tmux_session_name);
        tmux_name = request.tmux_session_name;
    }
    const std::string token = tmux_name ? *tmux_name : std::to_string(id);

    auto pair = open_pty(request.rows, request.cols);
    if (!pair) return fail("openpty failed: {}", pair.error());

    const std::string cwd = start_directory(request, context);
    EnvChanges changes = session_env_changes(token, context.bridge_port);
    auto disable_rc = env_text("CORVANE_DISABLE_RC");
    if (request.inline_suggest && (!disable_rc || disable_rc->empty()) && shell.ends_with("zsh")) {
        if (auto dir = write_zsh_startup_files()) {
            if (auto previous = env_text("ZDOTDIR")) changes.emplace_back("CORVANE_PREV_ZDOTDIR", *previous);
            changes.emplace_back("ZDOTDIR", *dir);
        }
    }

    PtySpawn spawn;
    spawn.cwd = cwd;
    if (tmux_name) {
        spawn.argv = tmux_client_args(*tmux_name, cwd, request.cols, request.rows, token, shell);
        // The client must not talk to an outer tmux, and the marker and token reach the pane
        // through "-e" only: the server copies its first client's environment into every later
        // session, the user's own ones included.
        for (auto& name : {"TMUX", "TMUX_PANE", "CORVANE_PRO_PTY", "CORVANE_SESSION_TOKEN"}) {
            std::erase_if(changes, [&](const auto& change) { return change.first == name; });
            changes.emplace_back(name, std::nullopt);
        }
    } else {
        spawn.argv = {shell};
    }
    spawn.env = environment_with(changes);

    if (tmux_name && request.tmux_mouse) std::thread(set_up_mouse, *tmux_name).detach();

    auto pid = spawn_on_pty(spawn, pair->slave.get());
    if (!pid) return fail("shell spawn failed ({}): {}", shell, pid.error());
    TRY(start_session(id, request.window_label, tmux_name, *pid, pair->master.release(), context.emit,
                       std::chrono::milliseconds(120), context.emit_text));
    pair->slave.reset();
    return id;
}

}  // namespace corvane::terminal
