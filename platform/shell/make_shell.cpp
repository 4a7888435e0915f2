#include "platform/shell/headless_shell.h"
#include "platform/shell/gtk_shell.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace corvane::shell {

namespace {
bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}
}  // namespace

Result<std::unique_ptr<Shell>> make_gtk_shell(ShellOptions options, bool stdio_driver) {
    // Only the module beside our own executable is loaded: never one found through the
    // library search path, which the environment can point anywhere.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("the GTK window shell could not be loaded: {}", ec.message());
    auto module = exe.parent_path() / kGtkModuleName;
    // Kept loaded for the life of the process: the shell's code lives in it.
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return fail("the GTK window shell could not be loaded: {}; set CORVANE_SHELL=headless",
                    why ? why : module.string());
    }
    auto factory = reinterpret_cast<GtkShellFactory>(dlsym(handle, kGtkFactorySymbol));
    if (!factory) return fail("the GTK window shell could not be loaded: {} has no entry point", module.string());
    return factory(std::move(options), stdio_driver);
}

Result<std::unique_ptr<Shell>> make_shell(ShellOptions options) {
    const char* chosen = std::getenv("CORVANE_SHELL");
    std::string backend = chosen && *chosen ? chosen : "";
    if (backend.empty()) backend = (env_set("DISPLAY") || env_set("WAYLAND_DISPLAY")) ? "gtk" : "headless";

    if (backend == "headless") {
        const char* driver = std::getenv("CORVANE_DRIVER");
        HeadlessShell::Options headless;
        headless.stdio_driver = !(driver && std::string(driver) == "off");
        return std::unique_ptr<Shell>(std::make_unique<HeadlessShell>(headless));
    }
    if (backend == "gtk") {
        const char* driver = std::getenv("CORVANE_DRIVER");
        return make_gtk_shell(std::move(options), driver && std::string(driver) == "stdio");
    }
    return fail("unknown window shell `{}` (expected headless or gtk)", backend);
}

}  // namespace corvane::shell
