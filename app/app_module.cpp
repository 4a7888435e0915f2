#include "app/app_module.h"

#include "platform/module_loader.h"

#include <cstdio>

namespace corvane::app {

int run_app_module(int argc, char** argv) {
    auto entry = load_module_entry(kAppModuleName, kAppEntrySymbol);
    if (!entry) {
        std::fprintf(stderr, "corvane: the application could not be loaded: %s\n", entry.error().c_str());
        return 1;
    }
    return reinterpret_cast<AppEntry>(*entry)(argc, argv);
}

}  // namespace corvane::app
