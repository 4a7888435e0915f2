#pragma once
// Keeps the main windows in step with the application as a whole. On Linux the application
// counts as hidden when every main window is minimized, and as shown again as soon as one of
// them is restored: then every main window comes back and, with auto-stack on, they are stacked
// again. With auto-stack on, minimizing one window minimizes them all (hides the application)
// instead of leaving the rest of the stack behind.
#include "platform/app_handle.h"

#include <atomic>

namespace corvane::app::windows {

// True for 400 ms after a minimize was turned into hiding the application; minimizes within
// that time are not turned into another one.
extern std::atomic<bool> MINI_PROPAGATING;

// Watches the window events of the shell; installed once, by the setup step.
void install_app_hide_observers(const AppHandle& app);

// Posts the pass over the main windows to the main thread: showing restores and shows each one
// (then restacks them with auto-stack on); hiding minimizes each one.
void apply_show_hide_to_main(const AppHandle& app, bool show);

// The minimize rule: with auto-stack on, hide the whole application once.
void handle_will_miniaturize(const AppHandle& app);

}  // namespace corvane::app::windows
