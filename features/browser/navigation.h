#pragma once
// The browser panel's navigation and view commands: load an address (and record what the
// loaded page offers), move in the history, reload, size the viewport and zoom. None of them
// asks who holds the browser: the person may always steer where the page goes and how it looks.
#include "core/json.h"
#include "core/result.h"
#include "features/browser/session.h"

#include <cstdint>
#include <string>
#include <utility>

namespace corvane::browser {

inline constexpr std::uint32_t min_view_width = 320;
inline constexpr std::uint32_t min_view_height = 240;
inline constexpr double min_zoom = 0.3;
inline constexpr double max_zoom = 5;

// The panel's navigation has no limit of its own; this only keeps a page that never finishes
// loading from holding the session for ever.
inline constexpr std::chrono::seconds panel_navigation_wait{90};

// Runs `work(page)` on the current page of the active key's session, holding the slot's lock
// throughout; fails with "no active browser session" when the slot is empty.
template <class Work>
auto with_active_page(Work&& work) -> decltype(work(std::declval<const Page&>())) {
    SlotGuard guard(active_session_slot());
    auto session = guard.session();
    if (!session) return fail("no active browser session");
    return work(session->current_page());
}

// Evaluates `script` in the page and answers its value: the browser's error text, or the
// exception's, when it fails. The script runs under a time limit of its own.
Result<json> panel_evaluate(const Page& page, const std::string& script);

// What each command does once it holds the page.
// Loads the (already normalised) address, whatever comes of it, and traces "navigate" and, when
// the page map is an object, "page".
void navigate_and_map(const Page& page, const std::string& url);
Result<void> resize_page(const Page& page, std::uint32_t width, std::uint32_t height);
Result<void> zoom_page(const Page& page, double factor);

double clamp_zoom(double factor);

Result<void> agent_browser_navigate(const std::string& url);
Result<void> agent_browser_resize(std::uint32_t width, std::uint32_t height);
Result<void> agent_browser_zoom(double factor);

}  // namespace corvane::browser
