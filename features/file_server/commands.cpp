// Starting and stopping the file servers, and the commands that reach them.
#include "core/fs_write.h"
#include "core/paths.h"
#include "core/text.h"
#include "features/file_server/file_server.h"
#include "features/file_server/http_server.h"
#include "features/files/stat_timeout.h"

#include <sys/stat.h>

#include <chrono>
#include <system_error>

namespace corvane::file_server {

using namespace std::chrono_literals;

FileServers::~FileServers() {
    for (auto& [port, handle] : servers) handle.server->stop();
}

Result<uint16_t> start_server(FileServers& registry, const std::string& path) {
    // A folder on a hung network volume must not freeze the command thread.
    const auto status = files::stat_with_timeout(path, 3s);
    if (!status) return fail("Workspace path did not respond within 3 s (likely a stuck network mount): {}", path);
    if (!S_ISDIR(status->st_mode)) return fail("Path is not a directory: {}", path);

    auto server = TRY(HttpServer::bind_loopback());
    const uint16_t port = server->port();

    // The thread keeps its own reference, so the server lives until its loop ends, whatever
    // happens to the registry entry. The root stays as given and is resolved per request.
    std::thread thread;
    try {
        thread = std::thread([server, root = std::filesystem::path(path)] { server->serve(root); });
    } catch (const std::system_error& e) {
        return fail("Failed to start server: {}", e.what());
    }
    const auto thread_id = thread.get_id();
    thread.detach();

    ServerHandle replaced;
    {
        std::lock_guard lock(registry.mutex);
        auto& slot = registry.servers[port];
        replaced = std::move(slot);
        slot = ServerHandle{std::move(server), thread_id};
    }
    return port;
}

void stop_server(FileServers& registry, uint16_t port) {
    ServerHandle handle;
    {
        std::lock_guard lock(registry.mutex);
        auto it = registry.servers.find(port);
        if (it == registry.servers.end()) return;
        handle = std::move(it->second);
        registry.servers.erase(it);
    }
    handle.server->stop();
}

Result<std::string> write_temp_html(std::string_view content) {
    // A private folder of this process rather than the shared /tmp, where another user could
    // plant a link under the fixed name.
    auto dir = private_scratch_dir();
    if (!dir) return fail("Failed to write temp file: {}", dir.error());
    const auto path = *dir / "corvane_print.html";
    auto written = write_file_atomic(path, content, 0600);
    if (!written) return fail("Failed to write temp file: {}", written.error());
    return to_utf8_lossy(path.native());
}

void register_commands(commands::CommandTable& table) {
    using commands::Args;
    using commands::CallContext;

    table.sync("start_server", [](const Args& args, const CallContext& ctx) -> Result<json> {
        auto path = TRY(args.get<std::string>("path"));
        return json(TRY(start_server(ctx.state<FileServers>(), path)));
    });
    table.sync("stop_server", [](const Args& args, const CallContext& ctx) -> Result<json> {
        auto port = TRY(args.get<uint16_t>("port"));
        stop_server(ctx.state<FileServers>(), port);
        return json(nullptr);
    });
    table.sync("write_temp_html", [](const Args& args, const CallContext&) -> Result<json> {
        auto content = TRY(args.get<std::string>("content"));
        return json(TRY(write_temp_html(content)));
    });
}

void manage_state(ManagedState& states) { states.manage(std::make_shared<FileServers>()); }

}  // namespace corvane::file_server
