// The device roster: every desktop describes itself in its own "roster.{id}.json" of the inbox
// folder and rewrites the shared "roster.request.json" with every fresh entry it sees. Identical
// entries serialise to identical bytes and an unchanged list is not rewritten, so desktops that
// see the same files stop rewriting each other's.
#include "features/phone/phone.h"

#include "core/fs_write.h"
#include "core/text.h"
#include "core/time.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace corvane::phone {

namespace {

std::mutex sessions_mutex;
std::map<std::string, json>& window_sessions() {
    static auto* map = new std::map<std::string, json>();
    return *map;
}

std::mutex self_mutex;
std::optional<json>& self_entry() {
    static auto* cell = new std::optional<json>();
    return *cell;
}

std::optional<std::string> roster_string_member(const json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool roster_bool_member(const json& value, const char* key) {
    if (!value.is_object()) return false;
    auto it = value.find(key);
    return it != value.end() && it->is_boolean() && it->get<bool>();
}

// Non-negative integers only; anything else reads as 0.
uint64_t last_seen(const json& entry) {
    if (!entry.is_object()) return 0;
    auto it = entry.find("lastSeen");
    return it != entry.end() ? non_negative_integer(*it).value_or(0) : 0;
}

}  // namespace

std::string device_file_name(std::string_view id) {
    std::string name = "roster.";
    for (size_t i = 0; i < id.size();) {
        auto [c, length] = code_point_at(id, i);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (keep)
            name.push_back(static_cast<char>(c));
        else
            name.push_back('_');
        i += length;
    }
    return name + ".json";
}

json build_entry(const json& device, const json& workspaces, const json& sessions,
                 const std::optional<std::string>& live_addr) {
    const std::string id = roster_string_member(device, "id").value_or("");
    json entry{
        {"designated", roster_bool_member(device, "designated")},
        {"id", id},
        {"lastSeen", last_seen(device)},
        {"name", roster_string_member(device, "name").value_or(id)},
        {"platform", roster_string_member(device, "platform").value_or(std::string(kPlatform))},
        {"sessions", sessions},
        {"vision", roster_bool_member(device, "vision")},
        {"whisper", roster_bool_member(device, "whisper")},
        {"workspaces", workspaces},
    };
    if (live_addr) entry["liveAddr"] = *live_addr;
    return entry;
}

json roster_merged_sessions(const std::string& window, const json& sessions) {
    std::lock_guard lock(sessions_mutex);
    window_sessions()[window] = sessions;
    json merged = json::array();
    std::set<std::string> seen;
    for (const auto& [label, value] : window_sessions()) {
        if (!value.is_array()) continue;
        for (const auto& element : value) {
            std::string key;
            if (element.is_object())
                if (auto it = element.find("id"); it != element.end()) key = it->dump();
            if (seen.insert(key).second) merged.push_back(element);
        }
    }
    return merged;
}

void roster_forget_window(const std::string& window) {
    std::lock_guard lock(sessions_mutex);
    window_sessions().erase(window);
}

std::optional<json> roster_self_read() {
    std::lock_guard lock(self_mutex);
    return self_entry();
}

bool roster_offers_session(uint64_t id) {
    auto entry = roster_self_read();
    if (!entry) return false;
    auto sessions = entry->find("sessions");
    if (sessions == entry->end() || !sessions->is_array()) return false;
    for (const auto& session : *sessions) {
        if (!session.is_object()) continue;
        auto it = session.find("id");
        if (it != session.end() && non_negative_integer(*it) == id) return true;
    }
    return false;
}

Result<void> write_retry(const fs::path& path, std::string_view bytes) {
    Result<void> last = ok();
    for (int wait_ms : {25, 50, 100, 200}) {
        last = write_file_in_place(path, bytes);
        if (last) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    }
    return last;
}

bool is_fresh(const json& entry, int64_t now_ms) {
    const uint64_t seen = last_seen(entry);
    if (seen == 0) return false;
    const uint64_t now = now_ms < 0 ? 0 : static_cast<uint64_t>(now_ms);
    const uint64_t age = now > seen ? now - seen : 0;
    return age <= static_cast<uint64_t>(kRosterFreshMs);
}

std::vector<json> read_devices_at(const fs::path& inbox, int64_t now_ms) {
    std::vector<json> list;
    if (auto shared = read_json_file(inbox / kRosterRequest); shared && shared->is_object()) {
        auto devices = shared->find("devices");
        if (devices != shared->end() && devices->is_array())
            for (const auto& entry : *devices) list.push_back(entry);
    }
    std::error_code ec;
    fs::directory_iterator it(inbox, ec);
    if (ec) return list;
    // The listing's order varies between file systems; sorted, every desktop appends new
    // device files in the same order and the shared list converges.
    std::vector<fs::path> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    auto same_id = [](const json& element, const std::string& id) {
        return roster_string_member(element, "id") == id;
    };
    for (const auto& file : files) {
        const std::string name = to_utf8_lossy(file.filename().string());
        if (name.size() < 7 || !name.starts_with("roster.") || !name.ends_with(".json") || name == kRosterRequest)
            continue;
        auto entry = read_json_file(file);
        if (!entry) continue;
        auto id = roster_string_member(*entry, "id");
        if (!id || name != device_file_name(*id)) continue;
        if (is_fresh(*entry, now_ms)) {
            auto found = std::find_if(list.begin(), list.end(), [&](const json& e) { return same_id(e, *id); });
            if (found != list.end())
                *found = std::move(*entry);
            else
                list.push_back(std::move(*entry));
        } else {
            std::error_code ignored;
            fs::remove(file, ignored);
            std::erase_if(list, [&](const json& e) { return same_id(e, *id); });
        }
    }
    std::erase_if(list, [&](const json& e) { return !is_fresh(e, now_ms); });
    return list;
}

Result<bool> refresh_shared(const fs::path& inbox) {
    const fs::path shared = inbox / kRosterRequest;
    auto list = read_devices_at(inbox, unix_millis_now());
    std::error_code ec;
    if (list.empty() && !fs::exists(shared, ec)) return false;
    const std::string bytes = pretty(json{{"devices", list}, {"kind", "corvane-roster"}, {"v", 1}});
    if (auto current = read_file_bytes(shared); current && *current == bytes) return false;
    TRY(write_retry(shared, bytes));
    return true;
}

Result<void> write_device_entry(const fs::path& inbox, const json& entry) {
    auto id = roster_string_member(entry, "id");
    if (!id || id->empty()) return fail("roster entry needs an id");
    return write_retry(inbox / device_file_name(*id), pretty(entry));
}

Result<bool> phone_roster_publish_sync(const fs::path& inbox, const json& device, const json& workspaces,
                                       const json& sessions) {
    json entry = build_entry(device, workspaces, sessions, own_live_addr());
    {
        std::lock_guard lock(self_mutex);
        self_entry() = entry;
    }
    std::error_code ec;
    auto status = fs::symlink_status(inbox / kRosterRequest, ec);
    if (ec || !fs::exists(status)) return false;
    TRY(write_device_entry(inbox, entry));
    return refresh_shared(inbox);
}

std::optional<std::string> own_live_addr() {
    auto addr = live_client::live_addr();
    if (addr && addr->empty()) return std::nullopt;
    return addr;
}

}  // namespace corvane::phone
