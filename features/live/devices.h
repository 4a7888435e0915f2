#pragma once
// The paired-device store: one small JSON file per credential in ~/.corvane/devices, read anew by
// every request that carries a token, so a pairing or a revocation applies at once.
#include "core/json_record.h"
#include "features/live/live.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::live {

struct PairedDevice {
    std::string token;
    std::string device_id;
    std::string name;
    std::string platform;
    uint64_t created_at = 0;
    std::string role;  // empty: a phone or tablet; "node": another desktop
    std::map<std::string, std::string> node_tokens;
};

// ~/.corvane/devices; none without a home directory.
std::optional<std::filesystem::path> devices_dir();

// A device id names its file, so only ASCII letters and digits are taken.
bool valid_device_id(std::string_view id);

// Every readable device in `dir`, in listing order. A file that cannot be read, has a key twice,
// lacks "token" or "device_id", or has an empty token is left out.
std::vector<PairedDevice> read_devices(const std::filesystem::path& dir);
std::vector<PairedDevice> paired_devices();
// The same list shared (it changes only when a file of the folder changes), and the credentials
// the bearer check compares with.
std::shared_ptr<const std::vector<PairedDevice>> read_device_list(const std::filesystem::path& dir);
std::shared_ptr<const std::vector<TokenEntry>> device_credentials(const std::filesystem::path& dir);
std::shared_ptr<const std::vector<TokenEntry>> paired_credentials();

// Writes "{id}.json" (pretty, two-space indent, fields in order, no final line feed), created
// with mode 0600 from the start. False for an invalid id or a failed write.
bool save_device(const std::filesystem::path& dir, const PairedDevice& device);
bool save_paired_device(const PairedDevice& device);

// Deletes "{id}.json"; false for an invalid id or when there was no such file.
bool revoke_device(const std::filesystem::path& dir, std::string_view device_id);
bool revoke_paired_device(std::string_view device_id);

// A new credential (32-hex id, 64-hex token) stored with the trimmed texts; none on failure.
std::optional<std::pair<std::string, std::string>> issue_device(std::string_view name, std::string_view platform,
                                                                std::string_view role);

uint64_t unix_seconds();

}  // namespace corvane::live

namespace corvane {
template <>
struct Record<live::PairedDevice> {
    using T = live::PairedDevice;
    static constexpr std::string_view name = "PairedDevice";
    static constexpr auto fields = std::tuple{
        field("token", &T::token, required),   field("device_id", &T::device_id, required),
        field("name", &T::name),               field("platform", &T::platform),
        field("created_at", &T::created_at),   field("role", &T::role),
        field("node_tokens", &T::node_tokens),
    };
};
}  // namespace corvane
