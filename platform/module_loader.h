#pragma once
// Loads the program's own shared modules ("libcorvane-app.so", "libcorvane-gtk.so"), which sit
// beside the executable. Only that folder is tried, never the library search path, which the
// environment can point anywhere. A module stays loaded for the life of the process.
#include "core/result.h"

#include <string_view>

namespace corvane {

// The entry point `symbol` of the module `file_name` next to /proc/self/exe.
Result<void*> load_module_entry(std::string_view file_name, const char* symbol);

}  // namespace corvane
