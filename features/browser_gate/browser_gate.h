#pragma once
// The bridge's side of the agent browser: the 29 browser kinds. Before a kind does its work the
// gate tells the windows that the agent is active in the browser and, for the kinds that act on
// the page, takes the browser lease for the agent from the control arbiter (the person can hold
// the browser; the agent then waits a moment and is told so). Each kind then runs one operation
// of the agent browser and answers a small JSON object.
//
// The operations belong to the agent browser, which fills this table at start-up. Until it does,
// a kind whose operation is missing answers "{kind}: not available in this build".
#include "core/json.h"
#include "core/result.h"
#include "platform/app_handle.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::browser_gate {

struct PageUrl {
    std::string url;
    std::string title;
};

// Each operation blocks the calling (bridge connection) thread until it has finished; its error
// text is answered unchanged.
struct BrowserOperations {
    using Done = Result<void>;
    std::function<Done(const AppHandle&, const std::string& url, std::uint32_t width, std::uint32_t height)> open;
    std::function<Done(const std::string& url)> navigate;
    std::function<Result<PageUrl>()> current_url;
    std::function<Result<std::string>()> screenshot;       // PNG as Base64
    std::function<Result<std::string>()> screenshot_full;  // PNG as Base64
    std::function<Result<std::string>()> read;
    std::function<Done(double x, double y)> click;
    std::function<Done(const std::string& text)> click_text;
    std::function<Done(const std::string& text)> type;
    std::function<Done(const std::string& key)> key;
    std::function<Done(double dx, double dy)> scroll;
    std::function<Done(double x, double y)> hover;
    std::function<Done(double x, double y)> right_click;
    std::function<Done(double x1, double y1, double x2, double y2)> drag;
    std::function<Done()> back;
    std::function<Done()> forward;
    std::function<Done()> reload;
    std::function<Done()> close;
    // "found", or the time-out note.
    std::function<Result<std::string>(std::optional<std::string> selector, std::optional<std::string> text,
                                      std::optional<std::uint64_t> timeout_ms)>
        wait_for;
    std::function<Result<std::string>(const std::string& selector)> extract;  // the matches as JSON text
    std::function<Result<std::string>(const std::string& dir, std::optional<std::string> filename)> save_page;
    std::function<Result<std::string>(const std::string& js)> eval;
    std::function<Result<std::string>(bool accept)> dialog;  // the status text
    std::function<Result<std::uint64_t>(const AppHandle&, const std::string& url)> new_tab;
    std::function<Done(const AppHandle&, std::uint32_t tab_id)> switch_tab;
    std::function<Done(const AppHandle&, std::uint32_t tab_id)> close_tab;
    std::function<Result<json>()> list_tabs;  // the tabs as the browser serialises them
    std::function<Result<std::string>(const AppHandle&, std::optional<std::uint32_t> fps)> record_start;  // the file
    std::function<Result<std::string>(const AppHandle&)> record_stop;  // the finished file

    // The control arbiter: 0 granted, 1 the person stopped the agent's task, 2 the person holds
    // the browser (the arbiter then marks the agent as waiting).
    std::function<int(const AppHandle&, std::string_view task)> ai_acquire;
    std::function<void(const AppHandle&)> ai_release;
};

// Set once at start-up by the agent browser, before the listener serves.
void set_browser_operations(BrowserOperations operations);

// The task label under which a kind holds the lease; empty for the kinds that only look.
std::string_view activity_label(std::string_view kind);

// How long a leased kind keeps asking while the person holds the browser, and how often.
inline constexpr auto lease_patience = std::chrono::milliseconds(3500);
inline constexpr auto lease_retry = std::chrono::milliseconds(150);

// The 29 browser kinds.
void register_kind_handlers();

}  // namespace corvane::browser_gate
