#include "app/command_registry.h"

#include "app/lifecycle.h"
#include "features/bridge/state.h"

namespace corvane::app {

std::shared_ptr<commands::CommandTable> build_command_table() {
    auto table = std::make_shared<commands::CommandTable>();
    register_lifecycle_commands(*table);
    bridge::register_commands(*table);
    return table;
}

}  // namespace corvane::app
