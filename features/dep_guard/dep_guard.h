#pragma once
// One shared way to say "an outside program this feature needs is not installed": a report the
// front-end turns into an install notice ("corvane:dependency-missing"), and the same report as
// the error text the feature answers to whoever asked for the work (a command of the front-end,
// or an agent over the bridge).
#include "core/json_record.h"
#include "platform/app_handle.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::dep_guard {

struct DependencyMissing {
    std::string dep_id;       // the outside tool's identifier, e.g. "ffmpeg"
    std::string dep_label;    // its display name, e.g. "FFmpeg"
    std::string purpose;      // what the user was doing when it was needed (shown to the user)
    std::string install_via;  // the command that installs it
    bool brew_present = false;
};

// An executable regular file of this name in a folder of PATH, the way a shell finds it.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// Whether a "brew" is on PATH now (Homebrew exists on Linux too, though rarely).
bool brew_present();

// "DEPENDENCY_MISSING:" followed by the report as compact JSON.
std::string to_rpc_error(const DependencyMissing& report);

// Sends "corvane:dependency-missing" with the report to every window; nothing without a shell.
void emit_missing(const AppHandle& app, const DependencyMissing& report);

}  // namespace corvane::dep_guard

namespace corvane {
template <>
struct Record<dep_guard::DependencyMissing> {
    using T = dep_guard::DependencyMissing;
    static constexpr std::string_view name = "DependencyMissing";
    static constexpr auto fields = std::tuple{
        field("dep_id", &T::dep_id, required),           field("dep_label", &T::dep_label, required),
        field("purpose", &T::purpose, required),         field("install_via", &T::install_via, required),
        field("brew_present", &T::brew_present, required),
    };
};
}  // namespace corvane
