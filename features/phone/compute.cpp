// Where a capture is computed: another desktop from the roster (by a job file whose hub it is)
// or a live node (by an upload over the live channel). Both only choose and hand over.
#include "features/phone/phone.h"

#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/text.h"
#include "core/time.h"

#include <algorithm>
#include <mutex>

namespace corvane::phone {

namespace {

std::mutex offload_mutex;
OffloadServices& offload_services() {
    static auto* services = new OffloadServices();
    return *services;
}

bool bool_member(const json& value, const char* key) {
    if (!value.is_object()) return false;
    auto it = value.find(key);
    return it != value.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::optional<std::string> choose_roster_target(const std::vector<json>& entries, const std::string& own_id,
                                                bool need_vision, int64_t now_ms) {
    const uint64_t now = now_ms < 0 ? 0 : static_cast<uint64_t>(now_ms);
    std::optional<std::string> pick;
    bool pick_gpu = false;
    for (const auto& entry : entries) {
        if (!entry.is_object()) continue;
        auto id = entry.find("id");
        if (id == entry.end() || !id->is_string() || *id == own_id) continue;
        if (!bool_member(entry, "designated") || !bool_member(entry, need_vision ? "vision" : "whisper")) continue;
        auto seen_it = entry.find("lastSeen");
        const uint64_t seen = seen_it != entry.end() ? non_negative_integer(*seen_it).value_or(0) : 0;
        const uint64_t age = now > seen ? now - seen : 0;
        if (age > static_cast<uint64_t>(kLiveOtherMs)) continue;
        const bool gpu = bool_member(entry, "gpu");
        if (!pick || (!pick_gpu && gpu)) {
            pick = id->get<std::string>();
            pick_gpu = gpu;
        }
    }
    return pick;
}

std::optional<std::string> resolve_compute_target(const fs::path& inbox, const std::string& mode, bool need_vision) {
    if (mode == "local") return std::nullopt;
    const int64_t now = std::max<int64_t>(0, unix_millis_now());
    return choose_roster_target(read_devices_at(inbox, now), system_device_name().first, need_vision, now);
}

std::string upload_description(const OffloadRequest& request, const std::string& reply_addr,
                               const std::string& reply_id) {
    std::string ext = "m4a";
    const std::string name = fs::path(request.audio_path).filename().string();
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot + 1 < name.size() && is_valid_utf8(name.substr(dot + 1)))
        ext = name.substr(dot + 1);
    json meta{
        {"audioPath", request.audio_path},
        {"diarize", request.diarize},
        {"ext", ext},
        {"memo", request.memo},
        {"op", request.op.empty() ? std::string("recording") : request.op},
        {"prompt", request.prompt ? json(*request.prompt) : json(nullptr)},
        {"replyAddr", reply_addr},
        {"replyId", reply_id},
        {"stem", request.stem},
        {"targetWorkspace", request.target_workspace},
    };
    return meta.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<void> interpret_upload_reply(long status, std::string_view body) {
    const bool success = status >= 200 && status < 300;
    auto parsed = parse_strict(body);
    if (!parsed) {
        if (success) return ok();
        return fail("HTTP {}", status);
    }
    if (success) return ok();
    if (parsed->is_object()) {
        auto it = parsed->find("error");
        if (it != parsed->end() && it->is_string() && !it->get<std::string>().empty())
            return fail("{}", it->get<std::string>());
    }
    return fail("HTTP {}", status);
}

void set_offload_services(OffloadServices services) {
    std::lock_guard lock(offload_mutex);
    offload_services() = std::move(services);
}

Result<bool> phone_try_live_offload(const OffloadRequest& request) {
    OffloadServices services;
    {
        std::lock_guard lock(offload_mutex);
        services = offload_services();
    }
    if (!services.live_addr) services.live_addr = own_live_addr;
    return phone_try_live_offload(request, services);
}

Result<bool> phone_try_live_offload(const OffloadRequest& request, const OffloadServices& services) {
    if (request.mode == "local") return false;
    auto reply_addr = services.live_addr ? services.live_addr() : std::nullopt;
    if (!reply_addr || reply_addr->empty()) return false;
    const std::string own = system_device_name().first;
    if (!services.pick_node) return false;
    auto target = services.pick_node(request.inbox, request.op == "scan");
    if (!target || target->id == own || target->live_addr.empty()) return false;
    // This desktop's own channel token is full control of it: it never goes to an address that
    // came from the shared folder. Only a credential the chosen node issued to us is sent.
    auto credential = services.credential ? services.credential(*target) : std::nullopt;
    if (!credential || credential->empty() || !services.upload) return false;
    auto bytes = read_file_bytes(request.audio_path);
    if (!bytes) {
        std::string reason = bytes.error();
        const std::string prefix = "read " + request.audio_path + ": ";
        if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
        return fail("read audio {}: {}", request.audio_path, reason);
    }
    TRY(services.upload(*target, *credential, std::move(*bytes), upload_description(request, *reply_addr, own)));
    return true;
}

}  // namespace corvane::phone
