#include "platform/shell/headless_shell.h"
#include "platform/shell/gtk_shell.h"
#include "platform/module_loader.h"

#include <cstdlib>
#include <string>

namespace corvane::shell {

namespace {
bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}
}  // namespace

Result<std::unique_ptr<Shell>> make_gtk_shell(ShellOptions options, bool stdio_driver) {
    auto entry = load_module_entry(kGtkModuleName, kGtkFactorySymbol);
    if (!entry) return fail("the GTK window shell could not be loaded: {}; set CORVANE_SHELL=headless", entry.error());
    return reinterpret_cast<GtkShellFactory>(*entry)(std::move(options), stdio_driver);
}

Result<std::unique_ptr<Shell>> make_shell(ShellOptions options) {
    const char* chosen = std::getenv("CORVANE_SHELL");
    std::string backend = chosen && *chosen ? chosen : "";
    if (backend.empty()) backend = (env_set("DISPLAY") || env_set("WAYLAND_DISPLAY")) ? "gtk" : "headless";

    if (backend == "headless") {
        const char* driver = std::getenv("CORVANE_DRIVER");
        HeadlessShell::Options headless;
        headless.stdio_driver = !(driver && std::string(driver) == "off");
        headless.window_icon = std::move(options.window_icon);
        return std::unique_ptr<Shell>(std::make_unique<HeadlessShell>(headless));
    }
    if (backend == "gtk") {
        const char* driver = std::getenv("CORVANE_DRIVER");
        return make_gtk_shell(std::move(options), driver && std::string(driver) == "stdio");
    }
    return fail("unknown window shell `{}` (expected headless or gtk)", backend);
}

}  // namespace corvane::shell
