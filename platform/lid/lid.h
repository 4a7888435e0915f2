#pragma once
// Clamshell mode: the laptop's lid is closed while an external display is in use. On Linux the
// lid state comes from the ACPI button ("/proc/acpi/button/lid/*/state") and the displays from
// the kernel's DRM connectors ("/sys/class/drm/card*-*/status" and "enabled"); eDP, LVDS and
// DSI connectors are the built-in panel.
#include <filesystem>

namespace corvane::lid {

// Reads the files below `root` ("/" on a real system), so tests can give a tree of their own.
bool is_clamshell_at(const std::filesystem::path& root);

bool is_clamshell();

}  // namespace corvane::lid
