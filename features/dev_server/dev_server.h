#pragma once
// Live previews of slide decks (Slidev) and document projects (Quarto): the project's own
// development server runs as a child process group in the project folder, its output streams to
// the front-end as "dev-server:log", its local address as "dev-server:ready", its end as
// "dev-server:exit", and a failure before it runs as "dev-server:error". Every event carries
// the front-end's own server id.
#include "core/json.h"
#include "core/json_record.h"
#include "core/managed_state.h"
#include "platform/app_handle.h"
#include "platform/commands/command_table.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::dev_server {

struct DevServerReq {
    std::string profile;  // "slidev" or "quarto"
    std::string dir;      // the project folder
};

// One preview's record while its runner lives.
struct Entry {
    std::atomic<bool> stop{false};
    // The process group to signal on stop: `npm install`'s while it runs, then the server's;
    // 0 while neither runs.
    std::atomic<pid_t> group{0};
};

// Previews by server id, behind one lock held only for single map operations.
struct DevServers {
    std::mutex mutex;
    std::map<uint64_t, std::shared_ptr<Entry>> entries;

    // How long `npm install` may take before it is ended and reported as failed.
    std::chrono::milliseconds install_limit{std::chrono::minutes(10)};

    // Runner threads still going; tests wait for them before their shell goes away.
    bool wait_idle(std::chrono::milliseconds limit);

    std::mutex runners_mutex;
    std::condition_variable runners_done;
    size_t runners = 0;
};

// Removes terminal escape sequences: ESC "[" up to and including the next ASCII letter (or the
// rest of the line), and ESC with the one character after it.
std::string strip_ansi(std::string_view line);

// "http://localhost:{port}", else "http://127.0.0.1:{port}", from the first place the line
// names that host followed by ":" and at least one digit; nothing when neither appears.
std::optional<std::string> find_localhost_url(std::string_view line);

// Sends SIGTERM to the process group now and SIGKILL 600 ms later, from a short-lived thread.
// Does nothing for a group id of 0 or less.
void kill_group(pid_t group);

// Records the preview and starts its runner thread. A preview already recorded under the same
// id is stopped first, so no server is left running without a way to stop it.
void dev_server_start(const std::shared_ptr<DevServers>& servers, const AppHandle& app, uint64_t server_id,
                      DevServerReq req);

// Removes the preview's record, sets its stop flag and ends its process group. An unknown id
// changes nothing.
void dev_server_stop(DevServers& servers, uint64_t server_id);

// Stops every preview, as dev_server_stop does each: the app is quitting.
void dev_server_stop_all(DevServers& servers);

// dev_server_start, dev_server_stop.
void register_commands(commands::CommandTable& table);

// Registers the DevServers registry.
void manage_state(ManagedState& states);

}  // namespace corvane::dev_server

namespace corvane {

// The request as the front-end sends it: an object with the string fields "profile" and "dir".
template <>
struct Record<dev_server::DevServerReq> {
    using T = dev_server::DevServerReq;
    static constexpr std::string_view name = "DevServerReq";
    static constexpr auto fields = std::tuple{field("profile", &T::profile, required), field("dir", &T::dir, required)};
};

}  // namespace corvane
