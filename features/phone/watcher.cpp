// The job watcher: a thread that looks into the inbox folder every few seconds and hands each
// new pending job for this desktop on once. It polls rather than listening for file-system
// events, because a cloud drive mounted through FUSE reports remote changes to no watch.
#include "features/phone/phone.h"

#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/text.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace corvane::phone {

namespace {

std::mutex inflight_mutex;
std::set<std::string>& inflight() {
    static auto* set = new std::set<std::string>();
    return *set;
}

// The running watcher's stop flag; the watcher reads only its own copy.
struct StopFlag {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable wake;
    void set() {
        {
            std::lock_guard lock(mutex);
            stop.store(true);
        }
        wake.notify_all();
    }
    // Sleeps for `interval` or until stopped; true when the watcher should go on.
    bool sleep(std::chrono::milliseconds interval) {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, interval, [&] { return stop.load(); });
        return !stop.load();
    }
};

std::mutex slot_mutex;
std::shared_ptr<StopFlag>& slot() {
    static auto* flag = new std::shared_ptr<StopFlag>();
    return *flag;
}
// The windows that asked for the running watcher (under slot_mutex).
std::set<std::string>& asking_windows() {
    static auto* windows = new std::set<std::string>();
    return *windows;
}

void stop_locked() {
    if (slot()) {
        slot()->set();
        slot().reset();
    }
    asking_windows().clear();
}

std::string string_or(const json& job, const char* key, std::string fallback) {
    auto it = job.find(key);
    return it != job.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

bool wanted(const json& job, const std::string& node_id) {
    if (!job.is_object()) return false;
    auto hub = job.find("hub");
    if (hub == job.end() || !hub->is_string() || hub->get<std::string>() != node_id) return false;
    auto status = job.find("status");
    if (status == job.end() || !status->is_string() || *status != "pending") return false;
    auto stem = job.find("stem");
    if (stem == job.end() || !stem->is_string()) return false;
    const std::string& text = stem->get_ref<const std::string&>();
    return !text.empty() && text.find_first_of("/\\") == std::string::npos;
}

void type_terminal_input(const json& job, const fs::path& inbox, const WatchServices& services) {
    const std::string stem = job["stem"].get<std::string>();
    auto session = job.find("sessionId");
    const auto id_number = session == job.end() ? std::nullopt : non_negative_integer(*session);
    if (!id_number) {
        (void)phone_job_patch(inbox, stem, json{{"status", "error"}, {"error", "no sessionId"}});
        return;
    }
    const uint64_t id = *id_number;
    // Anyone who can write into the shared folder can write a job: only a session this desktop
    // offers in its roster entry may be typed into.
    if (!services.session_published || !services.session_published(id)) {
        (void)phone_job_patch(inbox, stem, json{{"status", "error"}, {"error", "no terminal session"}});
        return;
    }
    std::string bytes = string_or(job, "text", "");
    bytes.push_back('\r');
    Result<void> written = services.type_into ? services.type_into(id, bytes) : fail("no terminal session");
    if (written)
        (void)phone_job_patch(inbox, stem, json{{"status", "done"}, {"commandResult", "delivered to terminal"}});
    else
        (void)phone_job_patch(inbox, stem, json{{"status", "error"}, {"error", written.error()}});
}

}  // namespace

PhoneJobClaim::~PhoneJobClaim() {
    std::lock_guard lock(inflight_mutex);
    inflight().erase(stem_);
}

std::unique_ptr<PhoneJobClaim> claim_stem(const std::string& stem) {
    std::lock_guard lock(inflight_mutex);
    if (!inflight().insert(stem).second) return nullptr;
    return std::make_unique<PhoneJobClaim>(stem);
}

bool is_job_file_name(std::string_view name) {
    return is_valid_utf8(name) && name.size() >= 9 && name.starts_with('.') && name.ends_with(".job.json");
}

json received_payload(const json& job, const fs::path& inbox) {
    return json{
        {"stem", string_or(job, "stem", "")},
        {"op", string_or(job, "op", "recording")},
        {"sourceFile", string_or(job, "sourceFile", "")},
        {"targetWorkspace", string_or(job, "targetWorkspace", "")},
        {"workspaceRoot", string_or(job, "workspaceRoot", "")},
        {"text", string_or(job, "text", "")},
        {"requester", string_or(job, "requester", "")},
        {"inboxPath", inbox.string()},
    };
}

void watch_pass(WatchState& state, const WatchServices& services) {
    std::error_code ec;
    fs::directory_iterator it(state.inbox, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!is_job_file_name(name)) continue;
        auto job = read_json_file(it->path());
        if (!job || !wanted(*job, state.node_id)) continue;
        if (std::find(state.handled.begin(), state.handled.end(), name) != state.handled.end()) continue;
        state.handled.push_back(name);
        if (string_or(*job, "op", "") == "terminal_input")
            type_terminal_input(*job, state.inbox, services);
        else if (services.announce)
            services.announce(received_payload(*job, state.inbox));
    }
}

Result<void> start_watcher(const fs::path& inbox, WatchServices services, std::chrono::milliseconds interval,
                           const std::string& window) {
    auto flag = std::make_shared<StopFlag>();
    {
        std::lock_guard lock(slot_mutex);
        if (slot()) slot()->set();
        slot() = flag;
        asking_windows().insert(window);
    }
    WatchState state{inbox, system_device_name().first, {}};
    try {
        std::thread([flag, state = std::move(state), services = std::move(services), interval]() mutable {
            while (flag->sleep(interval)) watch_pass(state, services);
        }).detach();
    } catch (const std::system_error& error) {
        return fail("{}", error.what());
    }
    return ok();
}

void stop_watcher_for(const std::string& window) {
    std::lock_guard lock(slot_mutex);
    asking_windows().erase(window);
    if (asking_windows().empty()) stop_locked();
}

void stop_watcher() {
    std::lock_guard lock(slot_mutex);
    stop_locked();
}

}  // namespace corvane::phone
