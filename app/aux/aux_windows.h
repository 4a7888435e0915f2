#pragma once
// The single-purpose windows beside the main ones — the floating "aside" question window and the
// detached browser window — the print preview's close, and hand-overs to the desktop: a PDF to
// its default viewer, the product's web sign-in page to the default browser.
#include "core/result.h"
#include "platform/shell/shell.h"

#include <string>
#include <string_view>
#include <vector>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::app::aux {

inline constexpr std::string_view kAsideLabel = "aside";
inline constexpr std::string_view kBrowserLabel = "browser-gate";
inline constexpr std::string_view kPrintLabel = "print-window";

shell::WindowSpec aside_spec();
shell::WindowSpec browser_spec();

// The product web application's address: CORVANE_WEB_APP_URL when set, else the built-in one.
std::string web_app_address();
// That address followed by "?auth=login".
std::string sign_in_address();

// open_aside_window, aside_hide, aside_close, open_browser_window, close_print_window,
// open_print_preview, open_auth_window (all synchronous).
void register_commands(commands::CommandTable& table);

}  // namespace corvane::app::aux
