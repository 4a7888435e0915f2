#pragma once
// The update service's plugin commands, as the main page's update notice calls them:
//   plugin:updater|check {timeout?: ms} → null when nothing newer is published, else
//       {rid, currentVersion, version, date, body, rawJson}
//   plugin:updater|download {rid} → null; the package is downloaded and its signature checked
//   plugin:updater|install {rid} → null; the downloaded package replaces the app's files
//   plugin:updater|download_and_install {rid} → null; both, then the app restarts itself 600 ms
//       after the install succeeded
// While a package downloads, the calling window gets "updater:download" events:
//   {event: "Started", data: {contentLength}} (null when the server did not say),
//   {event: "Progress", data: {chunkLength}}, {event: "Finished"}.
// A call for an update that is not the last one checked fails ("no such update: {rid}").
#include "platform/app_handle.h"
#include "platform/commands/command_table.h"

#include <filesystem>

namespace corvane::app {

void register_updater_commands(commands::CommandTable& table);

// Starts the app again from `app_dir`'s executable with this process's arguments and ends this
// one, through the same exit checks as any other exit (`restart_as`).
Result<void> restart_application(const AppHandle& app, const std::filesystem::path& app_dir);

}  // namespace corvane::app
