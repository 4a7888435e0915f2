/*
 * Starts the service that lets other devices reach this desktop, and registers the commands that
 * manage it. Start-up runs in a fixed order: the owner token, the tailnet address, the hooks, then
 * a detached thread that serves. That thread publishes the bound address through live_client,
 * where the live_addr command finds it. The other functions answer from the paired-device records,
 * the access log, a flag file per workspace and one account slot guarded by a mutex.
 */
#include "features/live/commands.h"
#include "features/live/client_commands.h"
#include "features/live/desktop_control.h"

#include "core/fs_write.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/runtime.h"
#include "core/text.h"
#include "features/access_log/access_log.h"
#include "features/live/devices.h"
#include "features/live/live.h"
#include "features/live_client/live_client.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace corvane::live {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDisabled = "[live] no token (no HOME / CSPRNG) \u2014 live channel disabled";
constexpr std::string_view kSkipped = "[live] no tailnet IP \u2014 live channel skipped (Drive path still active)";

std::mutex account_mutex;
// The slot is allocated once and never freed, so no destructor runs on it at exit while another
// thread may still be reading. Callers hold account_mutex for as long as they use the reference.
std::optional<Account>& account_slot() {
    static auto* slot = new std::optional<Account>();
    return *slot;
}

uint64_t unix_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

std::string name_of_device(const std::string& device_id) {
    if (device_id.empty()) return {};
    for (const auto& device : paired_devices())
        if (device.device_id == device_id) return device.name;
    return {};
}

}  // namespace

std::optional<std::string> ensure_owner_token(const fs::path& token_file) {
    if (auto text = read_file_bytes(token_file)) {
        std::string token(trim_blanks(*text));
        if (!token.empty()) return token;
    }
    std::string token = random_hex(32);
    if (token.empty()) return std::nullopt;
    // The token is a secret from its first byte on disk: a private sibling renamed into place.
    std::error_code ec;
    fs::create_directories(token_file.parent_path(), ec);
    // A failed write does not fail the call: the token serves this run, and a later start that
    // still finds no usable file draws another, which makes copies of the old one useless.
    if (!ec) (void)write_file_atomic(token_file, token, 0600);
    return token;
}

std::string node_id() {
    // HOSTNAME keeps its surrounding blanks, while the program's output below loses them: "mac\n"
    // becomes "mac".
    if (const char* value = std::getenv("HOSTNAME"); value && !trim_white_space(value).empty()) return value;
    ProcessOptions options;
    options.argv = {"hostname"};
    // A hung program must not hold the setup step.
    options.timeout = std::chrono::seconds(10);
    options.max_output = 64 * 1024;
    // Output from a run that timed out is dropped even when some text arrived, since the name
    // could be cut short.
    if (auto output = run_process(options); output && !output->timed_out && is_valid_utf8(output->out)) {
        std::string name(trim_white_space(output->out));
        if (!name.empty()) return name;
    }
    return "corvane-desktop";
}

std::optional<std::string> tailscale_ipv4() {
    std::vector<std::string> candidates = {"tailscale"};
    for (const auto& fixed : tailscale_candidates())
        if (fixed.starts_with("/Applications") || fixed.starts_with("/usr/local") || fixed.starts_with("/opt/homebrew"))
            candidates.push_back(fixed);
    return tailnet_ipv4_from(candidates);
}

void start_live_server(const AppHandle& app) {
    auto home = home_dir();
    if (!home) return stderr_line(kDisabled);
    // Comes before the address lookup, so a machine without a tailnet address still gets its token
    // file.
    auto token = ensure_owner_token(*home / ".corvane" / "live.token");
    if (!token) return stderr_line(kDisabled);
    auto ip = tailnet_ipv4();
    if (!ip) return stderr_line(kSkipped);

    // The hooks go in before the thread starts, so the first request already finds the recorders
    // in place.
    set_access_recorder([](AccessEvent event) {
        access_log::record_request(event.device_id, event.ip, event.cmd, event.ok);
    });
    set_access_detail([](const std::string& device_id, const std::string& address, const std::string& detail) {
        if (!detail.empty()) access_log::note_control(device_id, address, detail);
    });
    set_pair_recorder([app](const std::string& device_id, const std::string& device_token, const std::string& name,
                            const std::string& platform) {
        // The token comes before the id here, the reverse of the hook's parameters. Both are
        // strings, so swapping them would compile and store the token as the id.
        PairedDevice device{device_token, device_id, name, platform, unix_seconds(), "", {}};
        // The record is saved first: a failed save answers false and the front-end hears of no
        // device. The event leaves the token out.
        if (!save_paired_device(device)) return false;
        app.emit("corvane:live-device-paired", json{{"deviceId", device_id}, {"name", name}, {"platform", platform}});
        return true;
    });
    access_log::set_device_names(name_of_device);

    LiveConfig config;
    config.node_id = node_id();
    config.tokens = {*token};
    // The owner token is fixed at start, while paired credentials come through a callback that
    // looks them up whenever it is called.
    config.token_provider = [] { return paired_credentials(); };
    config.control = std::make_shared<DesktopControl>(app);
    // The service runs for the life of the process on a thread of its own (its connections on
    // the service's own threads), so it never holds a worker of the shared runtime.
    std::thread([config = std::move(config), address = *ip]() mutable {
        auto served = serve_with_fallback(std::move(config), address, 8788, 8, [](const std::string& bound) {
            stderr_line(fmt::format("[live] serving on {} (control=on)", bound));
            live_client::set_live_addr(bound);
        });
        if (!served) {
            stderr_line(fmt::format("[live] server exited: {}", served.error()));
            live_client::set_live_addr(std::nullopt);
        }
    }).detach();
}

void account_set(bool signed_in, std::optional<std::string> name) {
    std::lock_guard lock(account_mutex);
    account_slot() = Account{signed_in, name.value_or(""), unix_millis()};
}

Account account_get() {
    std::lock_guard lock(account_mutex);
    // Before the first account_set this is signed out, with no name and time 0. The copy is made
    // while the lock is held.
    return account_slot().value_or(Account{});
}

json paired_devices_overview() {
    // Read once, so all rows come from one snapshot. A device without an entry gets an empty
    // lastIp and a lastSeen of 0.
    const auto seen = access_log::last_seen();
    json devices = json::array();
    for (const auto& device : paired_devices()) {
        auto found = seen.find(device.device_id);
        devices.push_back(json{{"deviceId", device.device_id},
                               {"lastIp", found != seen.end() ? found->second.ip : ""},
                               {"lastSeen", found != seen.end() ? found->second.time : 0},
                               {"name", device.name},
                               {"pairedAt", device.created_at},
                               {"platform", device.platform},
                               {"role", device.role}});
    }
    json unpaired = json::array();
    for (const auto& caller : access_log::unpaired_callers()) unpaired.push_back(json::parse(dump_record(caller)));
    json refusals = json::array();
    for (auto& refusal : access_log::recent_refusals(20)) refusals.push_back(std::move(refusal));
    return json{{"devices", std::move(devices)}, {"refusals", std::move(refusals)}, {"unpaired", std::move(unpaired)}};
}

bool writable_get(const fs::path& workspace) {
    std::error_code ec;
    // Only the presence of a regular file counts, not its content. A missing folder or a failed
    // lookup reads as false.
    return fs::is_regular_file(workspace_state_dir(workspace) / "live-writable", ec);
}

Result<bool> writable_set(const fs::path& workspace, bool enabled) {
    const fs::path dir = workspace_state_dir(workspace);
    const fs::path flag = dir / "live-writable";
    std::error_code ec;
    if (!enabled) {
        fs::remove(flag, ec);
        // The answer is what the disk shows afterwards, not what was asked for: when the removal
        // fails, the flag is still there and this is true.
        return writable_get(workspace);
    }
    fs::create_directories(dir, ec);
    if (ec) return fail("mkdir failed: {}", ec.message());
    if (auto written = write_file_atomic(flag, "", 0644); !written) {
        // The writer's text names the step and the path; the system's reason is its last part.
        const std::string& text = written.error();
        // Takes the text after the last ": ", so "rename /w/flag: Permission denied" is reported
        // as "write failed: Permission denied". Text without that separator goes out whole.
        const size_t colon = text.rfind(": ");
        return fail("write failed: {}", colon == std::string::npos ? text : text.substr(colon + 2));
    }
    return writable_get(workspace);
}

void register_commands(commands::CommandTable& table) {
    using commands::Args;
    using commands::CallContext;
    table.sync("live_token", [](const Args&, const CallContext&) -> Result<ordered_json> {
        auto token = live_client::current_token();
        return token ? ordered_json(*token) : ordered_json(nullptr);
    });
    // Null until the service has bound an address, and again after it exits with an error.
    table.sync("live_addr", [](const Args&, const CallContext&) -> Result<ordered_json> {
        auto addr = live_client::live_addr();
        return addr ? ordered_json(*addr) : ordered_json(nullptr);
    });
    // Registered as blocking because the lookup may run outside programs. The up field says only
    // that an address was found.
    table.blocking("tailscale_status", [](const Args&, const CallContext&) -> Result<ordered_json> {
        auto ip = tailscale_ipv4();
        return ordered_json{{"ip", ip ? ordered_json(*ip) : ordered_json(nullptr)}, {"up", ip.has_value()}};
    });
    table.sync("live_pair_open", [](const Args&, const CallContext&) -> Result<ordered_json> {
        std::string code = pair_open();
        if (code.empty()) return fail("could not generate a pairing code");
        return ordered_json(code);
    });
    table.sync("live_pair_close", [](const Args&, const CallContext&) -> Result<ordered_json> {
        pair_close();
        return ordered_json(nullptr);
    });
    table.sync("live_paired_devices", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return ordered_json(paired_devices_overview());
    });
    table.sync("live_revoke_device", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto id = TRY(args.get<std::string>("deviceId"));
        return ordered_json(revoke_paired_device(id));
    });
    // The device gets the role "node". This answer hands out the token, which
    // paired_devices_overview leaves out, so the caller has to keep it.
    table.sync("live_issue_device_token", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto name = TRY(args.get<std::string>("name"));
        auto platform = TRY(args.get<std::string>("platform"));
        auto issued = issue_device(name, platform, "node");
        if (!issued) return fail("could not write the device record");
        return ordered_json{{"deviceId", issued->first}, {"token", issued->second}};
    });
    table.sync("live_writable_get", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto workspace = TRY(args.get<std::string>("wsPath"));
        return ordered_json(writable_get(workspace));
    });
    table.sync("live_writable_set", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto workspace = TRY(args.get<std::string>("wsPath"));
        auto enabled = TRY(args.get<bool>("enabled"));
        return ordered_json(TRY(writable_set(workspace, enabled)));
    });
    table.sync("account_set", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto signed_in = TRY(args.get<bool>("signedIn"));
        auto name = TRY(args.opt<std::string>("name"));
        account_set(signed_in, std::move(name));
        return ordered_json(nullptr);
    });
    // Adds the commands for reaching other machines to the same table, so one call registers both
    // sides.
    register_client_commands(table);
}

}  // namespace corvane::live
