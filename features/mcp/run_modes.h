#pragma once
// The one-shot command-line modes that prompt hooks and shells start: "--snapshot" prints what the
// user is looking at in the running app for an agent's prompt, "--run" pastes a command line into
// the app's active terminal. Also the "corvane-run" wrapper script that the GUI keeps current.
#include "features/mcp/bridge_link.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::mcp {


// The arguments that may name a mode: everything up to and including the first "--run". The
// words after "--run" belong to the command being pasted, so a command such as
// `grep -- --snapshot` cannot start another mode.
std::span<const std::string> mode_arguments(std::span<const std::string> args);

// True when one whole argument of mode_arguments(args) is the flag, byte for byte.
bool is_mcp_server_mode(std::span<const std::string> args);
bool is_mcp_config_mode(std::span<const std::string> args);
bool is_snapshot_mode(std::span<const std::string> args);
bool is_run_mode(std::span<const std::string> args);

// The first `max` characters (code points) of `text` followed by "…(truncated)", or the text
// itself when it has no more than `max`.
std::string truncate(std::string_view text, std::size_t max);

// The Markdown context for an agent's prompt from the app's snapshot answer; empty when the app
// could not be reached, refused, or reported nothing.
std::string snapshot_context(const ClientOutcome& outcome);

// The event name after the first "--hook-event", else "UserPromptSubmit".
std::string hook_event_name(std::span<const std::string> args);

// {"hookSpecificOutput":{"additionalContext":…,"hookEventName":…}} and a line feed.
std::string hook_output_line(std::string_view context, std::string_view event);

// Asks the app for its snapshot and prints the hook output; always 0, so a prompt is never held
// up by a missing app.
int run_snapshot(std::span<const std::string> args);

inline constexpr std::string_view run_usage =
    "usage: corvane --run <command>\n"
    "Pastes <command> into the active terminal pane of the\n"
    "running Corvane Pro. You still press Enter to execute.\n"
    "Example: corvane --run \"ls -la\"\n";

// The command line of "--run": the words after the first "--run" joined by blanks; nothing when
// there are none.
std::optional<std::string> run_command_line(std::span<const std::string> args);

struct RunReport {
    int status = 1;
    std::string out;  // for standard output
    std::string err;  // for standard error
};
RunReport run_report(const ClientOutcome& outcome);

// Pastes the command line through the bridge; 0 when the app took it, 1 otherwise.
int run_run_cli(std::span<const std::string> args);

// The wrapper's six lines for an executable path; the path is quoted for the shell so that no
// character in it can be read as shell syntax.
std::string run_wrapper_content(const std::filesystem::path& executable);

// Writes (or keeps, when unchanged) "~/.corvane/bin/corvane-run", mode 0755, pointing at
// `executable` (this process's own executable when not given). Nothing when it could not be made;
// the reason went to standard error.
std::optional<std::filesystem::path> ensure_run_wrapper(
    std::optional<std::filesystem::path> executable = std::nullopt);

// POSIX shell single quoting: the text between single quotes, each ' written as '\''.
std::string shell_single_quote(std::string_view text);

}  // namespace corvane::mcp
