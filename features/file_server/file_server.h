#pragma once
// Loopback HTTP servers that hand a workspace folder's files to the viewer: documents and the
// stylesheets, scripts, images, fonts and media they refer to. Each server gets a port chosen by
// the system and one serving thread; the registry finds it again by port to stop it.
#include "core/managed_state.h"
#include "core/result.h"
#include "platform/commands/command_table.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::file_server {

class HttpServer;  // the listening socket and its connections; defined beside the serving loop

// The origin allowed to read served files from scripts: the app's own pages. Other web pages on
// this machine must not be able to fetch workspace files.
inline constexpr std::string_view kAllowedOrigin = "corvane://localhost";

struct ServerHandle {
    std::shared_ptr<HttpServer> server;  // the serving thread holds a second reference
    std::thread::id thread;              // the serving thread runs detached and is never joined
};

// Running servers by port, behind a lock of their own.
struct FileServers {
    std::mutex mutex;
    std::map<uint16_t, ServerHandle> servers;

    FileServers() = default;
    FileServers(const FileServers&) = delete;
    FileServers& operator=(const FileServers&) = delete;
    ~FileServers();  // asks every server still recorded to stop, without waiting
};

// "Content-Type" by the file name's extension (ASCII lower-cased); "application/octet-stream"
// for anything not in the list.
std::string_view mime_for_path(const std::filesystem::path& path);

// The request target as path text: the query dropped, %XX decoded ("+" stays), then read as
// UTF-8 with U+FFFD for invalid sequences.
std::string decode_request_target(std::string_view target);

// Where a request target leads under `root`: the file to send (status 200), or the status to
// answer instead: 403 outside the root, 404 not found, 500 when the root itself is gone.
// Symbolic links are followed before the confinement test.
struct Resolution {
    int status = 404;
    std::filesystem::path file;  // resolved, set when status is 200
};
Resolution resolve_request(const std::filesystem::path& root, std::string_view target);

// Probes `path` (3 s limit), binds 127.0.0.1 on a free port, starts the serving thread and
// records the server. Returns the port.
Result<uint16_t> start_server(FileServers& servers, const std::string& path);

// Removes the port's server and wakes its thread to end; an unknown port changes nothing.
void stop_server(FileServers& servers, uint16_t port);

// Writes `content` to "corvane_print.html" in this process's private scratch folder and returns
// the file's path.
Result<std::string> write_temp_html(std::string_view content);

// start_server, stop_server, write_temp_html.
void register_commands(commands::CommandTable& table);

// Registers the FileServers registry.
void manage_state(ManagedState& states);

}  // namespace corvane::file_server
