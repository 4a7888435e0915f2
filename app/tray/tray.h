#pragma once
// The tray icon and its card. The icon carries a small menu ("Open Corvane", Quit) and opens the
// card — a small always-on-top page with the recording controls — when clicked; it doubles as
// an activity indicator (see activity.h). The card's page talks back through four commands.
//
// On Linux the icon is an AppIndicator, which reports no clicks of its own: the shell turns a
// menu item (and a middle click) into the "left" event below.
#include "app/tray/placement.h"
#include "core/result.h"
#include "platform/app_handle.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::commands {
class CommandTable;
}
namespace corvane::app {
struct Hooks;
}

namespace corvane::app::tray {

inline constexpr std::string_view kTrayId = "corvane_menubar";
inline constexpr std::string_view kShowItemId = "tray_show";
// The menu's Quit entry: the shell runs the application's own exit request for it.
inline constexpr std::string_view kQuitItemId = "quit";
inline constexpr std::string_view kCardLabel = "tray-popover";
inline constexpr std::string_view kCardPage = "tray-popover.html";

// The tray's texts in the menu language.
struct TrayLabels {
    std::string show;
    std::string tooltip;
    std::string quit;
};
// From the menu's label table ("tray_show", "tray_tooltip", "quit_corvane") in `lang`.
TrayLabels tray_labels(std::string_view lang);

// Where the card goes, kept for the life of the process (one per application handle).
struct TrayState {
    std::mutex mutex;
    std::optional<PointF> anchor;     // where the tray was last clicked; never cleared
    std::atomic<bool> card_moved{false};  // set once the user drags the card; never reset
};
TrayState& tray_state(const AppHandle& app);

// The icon's record: id, tooltip, the menu (show, separator, Quit), no title, the idle picture.
shell::TrayModel build_tray_model(const TrayLabels& labels);
// Puts the icon up. Called once by the setup step.
Result<void> install_tray(const AppHandle& app, const TrayLabels& labels);

// Something happened at the icon: "left" (a left click released: remember where, toggle the
// card), another button (ignored), or the id of a menu item (only "tray_show" is ours: it brings
// a main window forward).
void handle_tray_event(const AppHandle& app, const std::string& event);

// Shows the card on the main loop; returns at once.
void show_popover(const AppHandle& app);
// Hides a visible card, else shows it; on the main loop.
void toggle_popover(const AppHandle& app);
// Main loop only: creates the card on first use (hidden until placed), else shows it again and
// tells the page ("corvane:tray-shown").
void show_popover_main(const AppHandle& app);
// Moves the card under the tray; a card the user dragged stays where it is.
void position_popover(const AppHandle& app, std::string_view label);

// Appends "[tray] {message}" to the debug log; errors are ignored.
void trace(std::string_view message);

// tray_request_record, tray_popover_hide, tray_card_moved, voice_state_publish.
void register_commands(commands::CommandTable& table);

// Fills the setup step's tray hooks: the icon's installation (in the start-up menu language) and
// its click and menu events.
void install_hooks(Hooks& hooks);

}  // namespace corvane::app::tray
