#include "app/menus/install.h"

#include "app/menus/app_menu.h"
#include "app/menus/window_menu.h"

namespace corvane::app::menus {

void install_hooks(Hooks& hooks) {
    hooks.install_app_menu = [](const AppHandle& app) -> Result<void> {
        install_app_menu(app);
        return ok();
    };
    hooks.refresh_window_menu_items = refresh_window_menu_items;
    hooks.on_menu_event = handle_menu_event;
}

}  // namespace corvane::app::menus
