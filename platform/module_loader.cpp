#include "platform/module_loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>

namespace corvane {

Result<void*> load_module_entry(std::string_view file_name, const char* symbol) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot find the program's own folder: {}", ec.message());
    const auto path = exe.parent_path() / std::string(file_name);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return fail("{}", why ? why : path.string() + ": cannot be loaded");
    }
    dlerror();
    void* entry = dlsym(handle, symbol);
    if (!entry) return fail("{} has no entry point {}", path.string(), symbol);
    return entry;
}

}  // namespace corvane
