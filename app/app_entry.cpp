// The one symbol the application module exports for the executable (see app_module.h).
#include "app/app_module.h"
#include "app/startup.h"

#include <type_traits>

extern "C" __attribute__((visibility("default"))) int corvane_run_app(int argc, char** argv) {
    static_assert(std::is_same_v<decltype(&corvane_run_app), corvane::app::AppEntry>);
    return corvane::app::run(argc, argv);
}
