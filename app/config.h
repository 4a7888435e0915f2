#pragma once
// The application's built-in configuration: its identity and the windows the shell creates
// before the setup step.
#include "platform/shell/shell.h"

#include <string>
#include <vector>

namespace corvane::app {

struct AppConfig {
    std::string product_name = "Corvane Pro";
    std::string identifier = "com.velmora.corvane-pro";
    std::vector<shell::WindowSpec> windows;
};

AppConfig make_builtin_config();

// Builds the configuration on a thread of its own with an 8 MiB stack (the embedded tables are
// large) and waits for it. A failure inside ends the process with status 101.
AppConfig create_config_on_large_stack();

}  // namespace corvane::app
