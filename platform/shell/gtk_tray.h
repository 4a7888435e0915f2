#pragma once
// The tray record shown as an AppIndicator (the freedesktop StatusNotifierItem; an XEmbed tray
// icon where no host for those runs). Such an icon reports no clicks, only menu choices, so the
// menu gets one more entry at its head — labelled with the tray's tooltip — that stands for the
// left click; a middle click on the icon chooses it too.
#include "platform/shell/shell.h"

#include <functional>
#include <optional>
#include <string>

namespace corvane::shell {

struct TrayActions {
    std::function<void(const std::string& event)> on_event;  // "left", or a menu item's id
    std::function<void()> on_quit;                           // the menu's "quit" entry
};

// Main thread only. Shows the record, changing only what differs from the last one; none takes
// the icon down.
void render_tray(const std::optional<TrayModel>& tray, const TrayActions& actions);

}  // namespace corvane::shell
