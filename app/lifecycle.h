#pragma once
// The application's own run events: exit requests, files opened from the system, window events,
// and the small commands that go with them.
#include "platform/app_handle.h"
#include "platform/commands/command_table.h"
#include "platform/shell/shell.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace corvane::app {

// Set by the user ("quit anyway") through allow_app_exit; never reset.
extern std::atomic<bool> EXIT_ALLOWED;
// While set, the window layout of the session is not autosaved.
extern std::atomic<bool> SESSION_AUTOSAVE_SUSPENDED;

// Queues a path for the front-end and tells every window with "corvane:open-path".
void queue_open_path(const AppHandle& app, std::string path);
std::vector<std::string> take_pending_open_paths();

// A URL the system asked us to open, as a local path: it needs a path and either no host or
// "localhost"; segments are percent-decoded. Anything else is not a local file.
std::optional<std::string> url_to_local_path(const std::string& url);

// Refused while meeting transcription jobs run, unless the user allowed it; an admitted exit
// suspends layout autosave and ends what must not outlive the app.
bool handle_exit_request(const AppHandle& app);
// Starts `argv` (the app again) in place of this process, through the same exit checks as any
// other exit, and ends this one. Fails with the app still running when those checks held it
// ("the application is still busy") or the new process could not start.
Result<void> restart_as(const AppHandle& app, const std::vector<std::string>& argv);
void handle_open_urls(const AppHandle& app, const std::vector<std::string>& urls);
void handle_window_event(const AppHandle& app, const shell::WindowEvent& event);

void register_lifecycle_commands(commands::CommandTable& table);

}  // namespace corvane::app
