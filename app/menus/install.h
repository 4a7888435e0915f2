#pragma once
// Puts the menus into the start-up hooks: the setup step builds and installs the app menu, fills
// the Window menu, and hands every chosen item to the menu-event handler.
#include "app/hooks.h"

namespace corvane::app::menus {

void install_hooks(Hooks& hooks);

}  // namespace corvane::app::menus
