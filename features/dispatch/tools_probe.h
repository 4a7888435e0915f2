#pragma once
// Finding outside programs that live where the launch-time search path does not look: the
// process PATH extended once at start-up from the user's login shell, and lookups over a longer
// search path that leave the environment alone.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::dispatch {

// The login-shell probe and the import check get this long; then their process group is
// killed and the caller goes on without them.
inline constexpr std::chrono::seconds probe_timeout{5};

// Extends the process PATH with what "$SHELL -ilc 'echo $PATH'" prints and the usual Homebrew
// and /usr/local folders. Start-up only, before any other thread exists.
void augment_path();

// The fixed tool folders, /etc/paths.d, the user's Python folders, then PATH, joined with ":".
std::string augmented_path_for_lookup();

// The absolute path of a program on that search path, with fallbacks for two desktop apps.
std::optional<std::string> which(std::string_view program);

// A Python interpreter that can import `modules` ("sherpa_onnx, numpy"), preferring the
// managed environment ~/.corvane/venvs/<env>.
std::optional<std::string> py_module_python(std::string_view env, std::string_view modules);

}  // namespace corvane::dispatch
