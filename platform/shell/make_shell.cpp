#include "platform/shell/headless_shell.h"
#include "platform/shell/gtk_shell.h"

#include <cstdlib>
#include <string>

namespace corvane::shell {

namespace {
// Set by the build when the GTK backend is compiled in.
#ifdef CORVANE_HAVE_GTK
constexpr bool kHaveGtk = true;
#else
constexpr bool kHaveGtk = false;
#endif

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}
}  // namespace

Result<std::unique_ptr<Shell>> make_shell(ShellOptions options) {
    const char* chosen = std::getenv("CORVANE_SHELL");
    std::string backend = chosen && *chosen ? chosen : "";
    if (backend.empty()) backend = kHaveGtk && (env_set("DISPLAY") || env_set("WAYLAND_DISPLAY")) ? "gtk" : "headless";

    if (backend == "headless") {
        const char* driver = std::getenv("CORVANE_DRIVER");
        HeadlessShell::Options headless;
        headless.stdio_driver = !(driver && std::string(driver) == "off");
        return std::unique_ptr<Shell>(std::make_unique<HeadlessShell>(headless));
    }
    if (backend == "gtk") {
#ifdef CORVANE_HAVE_GTK
        const char* driver = std::getenv("CORVANE_DRIVER");
        return make_gtk_shell(std::move(options), driver && std::string(driver) == "stdio");
#else
        return fail("the GTK window shell is not available in this build; set CORVANE_SHELL=headless");
#endif
    }
    return fail("unknown window shell `{}` (expected headless or gtk)", backend);
}

}  // namespace corvane::shell
