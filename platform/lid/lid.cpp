#include "platform/lid/lid.h"

#include "core/fs_write.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace corvane::lid {

namespace {

constexpr size_t kMaxDisplays = 16;

struct Display {
    bool builtin = false;
    bool active = false;
};

std::string first_word_after(const std::string& text, std::string_view key) {
    auto at = text.find(key);
    if (at == std::string::npos) return {};
    at = text.find_first_not_of(" \t", at + key.size());
    if (at == std::string::npos) return {};
    return text.substr(at, text.find_first_of(" \t\r\n", at) - at);
}

std::string trimmed_file(const fs::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return {};
    std::string text = *bytes;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// true: some lid reports "closed"; false: lids exist and all are open; none: no lid is known.
std::optional<bool> lid_closed(const fs::path& root) {
    std::error_code ec;
    std::optional<bool> closed;
    for (fs::directory_iterator it(root / "proc/acpi/button/lid", ec), end; !ec && it != end; it.increment(ec)) {
        auto bytes = read_file_bytes(it->path() / "state");
        if (!bytes) continue;
        std::string state = first_word_after(*bytes, "state:");
        if (state == "closed") return true;
        if (state == "open") closed = false;
    }
    return closed;
}

// Connectors with a display attached ("status" is "connected"), at most 16; none when the
// connector list cannot be read at all.
std::optional<std::vector<Display>> online_displays(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root / "sys/class/drm", ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Connectors are "card{N}-{type}-{index}"; "card{N}" alone is the device.
        if (name.starts_with("card") && name.find('-') != std::string::npos) names.push_back(name);
    }
    if (ec) return std::nullopt;
    std::sort(names.begin(), names.end());

    std::vector<Display> displays;
    for (const auto& name : names) {
        fs::path dir = root / "sys/class/drm" / name;
        if (trimmed_file(dir / "status") != "connected") continue;
        std::string type = name.substr(name.find('-') + 1);
        Display d;
        d.builtin = type.starts_with("eDP") || type.starts_with("LVDS") || type.starts_with("DSI");
        // A connected output the kernel has switched off shows nothing.
        std::string enabled = trimmed_file(dir / "enabled");
        d.active = enabled.empty() || enabled == "enabled";
        displays.push_back(d);
        if (displays.size() == kMaxDisplays) break;
    }
    return displays;
}

}  // namespace

bool is_clamshell_at(const fs::path& root) {
    if (auto closed = lid_closed(root)) {
        if (!*closed) return false;
        auto displays = online_displays(root);
        if (!displays) return true;
        return std::any_of(displays->begin(), displays->end(), [](const Display& d) { return d.active && !d.builtin; });
    }
    // No lid switch: decide from the displays alone — a built-in panel that is dark while an
    // external display is lit.
    auto displays = online_displays(root);
    if (!displays) return false;
    bool builtin_present = false, builtin_active = false, external_active = false;
    for (const auto& d : *displays) {
        builtin_present |= d.builtin;
        builtin_active |= d.builtin && d.active;
        external_active |= !d.builtin && d.active;
    }
    return builtin_present && !builtin_active && external_active;
}

bool is_clamshell() { return is_clamshell_at("/"); }

}  // namespace corvane::lid
