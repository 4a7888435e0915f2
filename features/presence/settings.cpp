// The presence settings file and the rule that decides whether the user is away.
#include "features/presence/presence.h"

#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/paths.h"
#include "features/phone/phone.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace corvane::presence {

// Keeps the presence settings in a small JSON file under the home folder and compares idle time
// with their threshold. Reading runs from path to bytes to strict parse, and a failure on the way
// gives the defaults. Nothing is cached, so a write counts from the next read on.
std::optional<fs::path> presence_path() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".corvane" / "notify-presence.json";
}

PresenceConfig config_from_text(std::string_view text) {
    PresenceConfig config;
    auto value = parse_strict(text);
    if (!value || !value->is_object()) return config;
    // Each member is checked by itself, so a bad one keeps its default without spoiling the other.
    if (auto it = value->find("enabled"); it != value->end() && it->is_boolean()) config.enabled = it->get<bool>();
    if (auto it = value->find("thresholdSecs"); it != value->end()) {
        auto secs = phone::non_negative_integer(*it);
        // Out of range is dropped here, not clamped as when setting: 5 in the file gives 90, while
        // setting 5 stores 10.
        if (secs && *secs >= kMinThresholdSecs && *secs <= kMaxThresholdSecs) config.threshold_secs = *secs;
    }
    return config;
}

PresenceConfig presence_config() {
    auto path = presence_path();
    if (!path) return {};
    auto text = read_file_bytes(*path);
    if (!text) return {};
    return config_from_text(*text);
}

std::string presence_text(bool enabled, uint64_t threshold_secs) {
    ordered_json out = ordered_json::object();
    out["enabled"] = enabled;
    out["thresholdSecs"] = threshold_secs;
    return out.dump();
}

Result<void> set_presence_notify(bool enabled, std::optional<uint64_t> threshold_secs) {
    auto path = presence_path();
    if (!path) return fail("no home");
    (void)ensure_user_state_dir();  // a failure shows in the write below
    // Must come before the open below: O_TRUNC empties the file, and the stored threshold would
    // then read as 90.
    uint64_t threshold = threshold_secs.value_or(presence_config().threshold_secs);
    threshold = std::clamp(threshold, kMinThresholdSecs, kMaxThresholdSecs);
    const std::string text = presence_text(enabled, threshold);
    // In place, as readers expect; never through a link planted at the name.
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail("{}", std::error_code(errno, std::generic_category()).message());
    auto written = write_all(fd, text);
    ::close(fd);
    // Checked after the close, so a failed write leaks no descriptor.
    if (written) return fail("{}", written.message());
    return ok();
}

bool user_away(const PresenceConfig& config, std::optional<uint64_t> idle_secs) {
    // Unknown idle counts as present; at threshold 90, 89 is present and 90 away.
    return idle_secs && *idle_secs >= config.threshold_secs;
}

}  // namespace corvane::presence
