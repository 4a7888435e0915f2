#pragma once
// How a coding agent's finished turn in one of our terminals reaches the windows: the hook
// script Claude Code runs on "Stop" appends {token, ts, transcript} to ~/.corvane/cli-done.jsonl,
// and the done watcher turns each new line into "corvane:cli-done" with the session id and the
// agent's last answer.
#include "core/result.h"
#include "features/terminal/terminal.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::terminal {

std::string_view cli_done_script();

// <home>/.corvane (HOME, else USERPROFILE).
std::optional<std::filesystem::path> corvane_dir();

// Writes ~/.corvane/hooks/cli-done.sh (0755) and adds one Stop group running it to
// ~/.claude/settings.json unless a hook command there already mentions "cli-done.sh". The
// settings file is rewritten atomically, mode kept, with a backup; a file that is not a JSON
// object, or whose "hooks" or "Stop" has another shape, is left as it was.
Result<void> install_claude_stop_hook();

// The assistant's text blocks after the transcript's last "user" line, joined by blank lines.
std::optional<std::string> last_assistant_text(const std::filesystem::path& transcript);

// Reads the complete lines appended to the done file since the last call.
class DoneFileReader {
public:
    explicit DoneFileReader(std::filesystem::path path);
    // Treats what the file holds now as handled.
    void skip_existing();
    // The new complete lines (each without its line feed; a half-written last line waits for
    // the next call). A truncated or replaced file is read again from its beginning.
    std::vector<std::string> poll();

private:
    std::filesystem::path path_;
    uint64_t offset_ = 0;
    std::optional<std::pair<dev_t, ino_t>> identity_;
};

// The payload for one done-file line, or nothing when the line is not for a live session.
std::optional<json> cli_done_payload(std::string_view line);

// Starts the watcher thread (polling once a second); nothing without a home folder.
void start_cli_done_watch(EmitFn emit, std::chrono::milliseconds interval = std::chrono::seconds(1));

}  // namespace corvane::terminal
