#include "features/live/devices.h"

#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/paths.h"
#include "core/text.h"
#include "features/live/live.h"

#include <chrono>

namespace corvane::live {

namespace fs = std::filesystem;

uint64_t unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

std::optional<fs::path> devices_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".corvane" / "devices";
}

bool valid_device_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

std::vector<PairedDevice> read_devices(const fs::path& dir) {
    std::vector<PairedDevice> devices;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto& path = it->path();
        if (path.extension() != ".json") continue;
        auto text = read_file_bytes(path);
        if (!text) continue;
        auto device = parse_record<PairedDevice>(*text);
        if (!device || device->token.empty()) continue;
        devices.push_back(std::move(*device));
    }
    return devices;
}

std::vector<PairedDevice> paired_devices() {
    auto dir = devices_dir();
    if (!dir) return {};
    return read_devices(*dir);
}

bool save_device(const fs::path& dir, const PairedDevice& device) {
    if (!valid_device_id(device.device_id)) return false;
    std::error_code ec;
    // The folder holds bearer tokens: private to the user.
    if (fs::create_directories(dir, ec); ec) return false;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return write_file_atomic(dir / (device.device_id + ".json"), dump_record(device, 2), 0600).has_value();
}

bool save_paired_device(const PairedDevice& device) {
    auto dir = devices_dir();
    if (!dir) return false;
    // The dot-directory itself is created private; an existing one keeps its mode.
    if (!ensure_user_state_dir()) return false;
    return save_device(*dir, device);
}

bool revoke_device(const fs::path& dir, std::string_view device_id) {
    if (!valid_device_id(device_id)) return false;
    std::error_code ec;
    return fs::remove(dir / (std::string(device_id) + ".json"), ec) && !ec;
}

bool revoke_paired_device(std::string_view device_id) {
    auto dir = devices_dir();
    if (!dir) return false;
    return revoke_device(*dir, device_id);
}

std::optional<std::pair<std::string, std::string>> issue_device(std::string_view name, std::string_view platform,
                                                                std::string_view role) {
    PairedDevice device;
    device.device_id = random_hex(16);
    device.token = random_hex(32);
    if (device.device_id.empty() || device.token.empty()) return std::nullopt;
    device.name = std::string(trim_white_space(name));
    device.platform = std::string(trim_white_space(platform));
    device.role = std::string(trim_white_space(role));
    device.created_at = unix_seconds();
    if (!save_paired_device(device)) return std::nullopt;
    return std::make_pair(device.device_id, device.token);
}

}  // namespace corvane::live
