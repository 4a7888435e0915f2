#include "features/dev_server/dev_server.h"

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace corvane::dev_server {

namespace {

using namespace std::chrono_literals;

constexpr size_t kReadBuffer = 8192;
constexpr size_t kMaxLine = 1 << 20;  // a line longer than this is passed on in pieces

void emit(const AppHandle& app, std::string_view name, const json& payload) {
    if (!app.shell) return;
    try {
        app.emit(name, payload);
    } catch (...) {
        // A failed emission changes nothing for the server itself.
    }
}

void emit_log(const AppHandle& app, uint64_t id, std::string line) {
    emit(app, "dev-server:log", {{"serverId", id}, {"line", std::move(line)}});
}

void emit_error(const AppHandle& app, uint64_t id, std::string message) {
    emit(app, "dev-server:error", {{"serverId", id}, {"message", std::move(message)}});
}

// Removes the record only while it is still this runner's: a preview restarted under the same
// id has a new record that must stay stoppable.
void remove_entry(DevServers& servers, uint64_t id, const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(servers.mutex);
    auto it = servers.entries.find(id);
    if (it != servers.entries.end() && it->second == entry) servers.entries.erase(it);
}

// run_process words a start failure "spawn {program}: {reason}"; the events carry the reason.
std::string start_failure_reason(const std::string& error, const std::string& program) {
    std::string prefix = "spawn " + program + ": ";
    return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
}

bool status_readable(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

enum class Install { done, failed };

// Runs `npm install` in its own process group, recorded in the entry so that a stop ends it,
// with its output read and dropped, for at most the registry's install limit.
Install install_dependencies(DevServers& servers, Entry& entry, const std::string& dir) {
    ProcessOptions options;
    options.argv = {"npm", "install"};
    options.cwd = dir;
    options.ends_with_us = true;
    auto child = ChildProcess::spawn(options, false, true, true);
    if (!child) return Install::failed;
    entry.group = child->pid();
    if (entry.stop) kill_group(child->pid());

    const auto deadline = std::chrono::steady_clock::now() + servers.install_limit;
    int streams[2] = {child->stdout_fd(), child->stderr_fd()};
    for (;;) {
        if (auto status = child->try_wait()) {
            entry.group = 0;
            return *status == 0 ? Install::done : Install::failed;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            diag("dev-server", "npm install in {} took too long; ending it", dir);
            child->kill_group(SIGKILL);
            child->wait();
            entry.group = 0;
            return Install::failed;
        }
        std::vector<pollfd> fds;
        for (int fd : streams)
            if (fd >= 0) fds.push_back({fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 100);
        for (auto& p : fds) {
            if (!p.revents) continue;
            char buffer[kReadBuffer];
            ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                for (int& fd : streams)
                    if (fd == p.fd) fd = -1;  // drained; the child still owns the descriptor
        }
    }
}

// Reads one pipe to its end, line by line; "\r\n" counts as "\n".
void read_lines(int fd, const std::function<void(std::string_view)>& on_line) {
    std::string pending;
    char buffer[kReadBuffer];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string_view line(pending.data() + start, end - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            on_line(line);
        }
        pending.erase(0, start);
        if (pending.size() > kMaxLine) {
            on_line(pending);
            pending.clear();
        }
    }
    if (!pending.empty()) on_line(pending);
}

std::optional<std::vector<std::string>> server_command(const std::string& profile) {
    if (profile == "slidev") return std::vector<std::string>{"npx", "slidev"};
    if (profile == "quarto") return std::vector<std::string>{"quarto", "preview", "index.qmd", "--no-execute", "--no-browser"};
    return std::nullopt;
}

void serve(DevServers& servers, const std::shared_ptr<Entry>& entry, const AppHandle& app, uint64_t id,
           const DevServerReq& req) {
    auto finish = [&] { remove_entry(servers, id, entry); };

    if (!is_folder(req.dir)) {
        emit_error(app, id, "output folder no longer exists");
        return finish();
    }

    if (req.profile == "slidev") {
        const std::filesystem::path modules = std::filesystem::path(req.dir) / "node_modules";
        if (!status_readable(modules) || !status_readable(modules / "@iconify-json")) {
            emit_log(app, id, "Installing dependencies (npm install)\u2026 this can take a minute.");
            Install outcome = install_dependencies(servers, *entry, req.dir);
            if (entry->stop) return finish();
            if (outcome == Install::failed) {
                emit_error(app, id, "npm install failed \u2014 is Node installed?");
                return finish();
            }
            emit_log(app, id, "Dependencies installed.");
        }
    }

    if (entry->stop) return finish();

    auto argv = server_command(req.profile);
    if (!argv) {
        emit_error(app, id, "unsupported profile: " + req.profile);
        return finish();
    }
    ProcessOptions options;
    options.argv = *argv;
    options.cwd = req.dir;
    options.env = {{"CORVANE_PRO_DEV_SERVER", "1"}};
    // A preview is the person's while the app runs; it never outlives the app.
    options.ends_with_us = true;
    auto child = ChildProcess::spawn(options, false, true, true);
    if (!child) {
        emit_error(app, id, "could not start the dev server: " + start_failure_reason(child.error(), options.argv[0]));
        return finish();
    }

    entry->group = child->pid();
    if (entry->stop) {
        kill_group(child->pid());
        child->wait();
        entry->group = 0;
        return finish();
    }

    std::atomic<bool> ready{false};
    auto on_line = [&](std::string_view raw) {
        std::string line = strip_ansi(to_utf8_lossy(raw));
        // Only the first reader to find an address announces it.
        std::optional<std::string> url;
        if (!ready.load()) url = find_localhost_url(line);
        emit_log(app, id, line);
        if (url && !ready.exchange(true)) emit(app, "dev-server:ready", {{"serverId", id}, {"url", *url}});
    };
    std::thread readers[2];
    try {
        readers[0] = std::thread([&] { read_lines(child->stdout_fd(), on_line); });
        readers[1] = std::thread([&] { read_lines(child->stderr_fd(), on_line); });
    } catch (const std::system_error& e) {
        // Nobody would drain the pipes: end the server rather than let it block on them.
        diag("dev-server", "could not start output readers: {}", e.what());
        child->kill_group(SIGKILL);
    }
    child->wait();
    for (auto& reader : readers)
        if (reader.joinable()) reader.join();
    entry->group = 0;
    emit(app, "dev-server:exit", {{"serverId", id}});
    finish();
}

void send_to_group(pid_t group, int sig) {
    if (::kill(-group, sig) != 0 && errno != ESRCH) diag("dev-server", "signal {} to group {}: {}", sig, group, std::strerror(errno));
}

}  // namespace

std::string strip_ansi(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size();) {
        if (line[i] != '\x1b') {
            out += line[i++];
            continue;
        }
        ++i;  // the ESC
        if (i >= line.size()) break;
        if (line[i] == '[') {
            ++i;
            while (i < line.size() && !((line[i] >= 'A' && line[i] <= 'Z') || (line[i] >= 'a' && line[i] <= 'z'))) ++i;
            if (i < line.size()) ++i;  // the final letter
            continue;
        }
        // Any other character after ESC goes with it, all of its bytes.
        ++i;
        while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
    }
    return out;
}

std::optional<std::string> find_localhost_url(std::string_view line) {
    for (std::string_view host : {"localhost", "127.0.0.1"}) {
        const std::string prefix = fmt::format("http://{}:", host);
        auto at = line.find(prefix);
        if (at == std::string_view::npos) continue;
        size_t start = at + prefix.size(), end = start;
        while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
        if (end > start) return fmt::format("http://{}:{}", host, line.substr(start, end - start));
    }
    return std::nullopt;
}

void kill_group(pid_t group) {
    if (group <= 0) return;
    send_to_group(group, SIGTERM);
    try {
        std::thread([group] {
            std::this_thread::sleep_for(600ms);
            ::kill(-group, SIGKILL);  // a group that is already gone is fine
        }).detach();
    } catch (const std::system_error&) {
        send_to_group(group, SIGKILL);
    }
}

bool DevServers::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(runners_mutex);
    return runners_done.wait_for(lock, limit, [&] { return runners == 0; });
}

void dev_server_start(const std::shared_ptr<DevServers>& servers, const AppHandle& app, uint64_t server_id,
                      DevServerReq req) {
    auto entry = std::make_shared<Entry>();
    std::shared_ptr<Entry> replaced;
    {
        std::lock_guard lock(servers->mutex);
        auto& slot = servers->entries[server_id];
        replaced = std::exchange(slot, entry);
    }
    if (replaced) {
        replaced->stop = true;
        kill_group(replaced->group);
    }

    {
        std::lock_guard lock(servers->runners_mutex);
        ++servers->runners;
    }
    auto runner_ended = [servers] {
        std::lock_guard lock(servers->runners_mutex);
        --servers->runners;
        servers->runners_done.notify_all();
    };
    try {
        std::thread([servers, entry, app, server_id, req = std::move(req), runner_ended] {
            serve(*servers, entry, app, server_id, req);
            runner_ended();
        }).detach();
    } catch (const std::system_error& e) {
        remove_entry(*servers, server_id, entry);
        emit_error(app, server_id, fmt::format("could not start the dev server: {}", e.what()));
        runner_ended();
    }
}

void dev_server_stop(DevServers& servers, uint64_t server_id) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(servers.mutex);
        auto it = servers.entries.find(server_id);
        if (it == servers.entries.end()) return;
        entry = std::move(it->second);
        servers.entries.erase(it);
    }
    entry->stop = true;
    kill_group(entry->group);
}

void dev_server_stop_all(DevServers& servers) {
    std::map<uint64_t, std::shared_ptr<Entry>> entries;
    {
        std::lock_guard lock(servers.mutex);
        entries.swap(servers.entries);
    }
    for (auto& [id, entry] : entries) {
        entry->stop = true;
        kill_group(entry->group);
    }
}

void register_commands(commands::CommandTable& table) {
    table.sync("dev_server_start", [](const commands::Args& args, const commands::CallContext& ctx) -> Result<ordered_json> {
        auto id = TRY(args.get<uint64_t>("serverId"));
        auto req = TRY(args.get<DevServerReq>("req"));
        ctx.state<DevServers>();  // a missing registry is an assembly mistake, reported there
        dev_server_start(ctx.app.states->find<DevServers>(), ctx.app, id, std::move(req));
        return nullptr;
    });
    table.sync("dev_server_stop", [](const commands::Args& args, const commands::CallContext& ctx) -> Result<ordered_json> {
        auto id = TRY(args.get<uint64_t>("serverId"));
        dev_server_stop(ctx.state<DevServers>(), id);
        return nullptr;
    });
}

void manage_state(ManagedState& states) { states.manage(std::make_shared<DevServers>()); }

}  // namespace corvane::dev_server
