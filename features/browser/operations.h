#pragma once
// The page operations of the agent browser: what agents do through the bridge's browser kinds
// and the panel's shared commands. Each one works on the current page of the active key's
// session while holding that session's slot lock (settle waits come after the lock is let go).
#include "core/json.h"
#include "core/result.h"
#include "features/browser/session.h"
#include "platform/app_handle.h"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::browser {

inline constexpr std::string_view no_session_agent = "no active browser session (call browser_open first)";
inline constexpr std::string_view no_session = "no active browser session";

struct PageTitle {
    std::string url;
    std::string title;
};

// Evaluates the script (returnByValue, awaitPromise, a time-out of its own) and decodes it.
Result<std::string> eval_text(const Page& page, const std::string& script);
Result<std::int64_t> eval_integer(const Page& page, const std::string& script);

Result<void> mcp_open(const AppHandle& app, const std::string& url, std::uint32_t width, std::uint32_t height);
Result<void> mcp_close();
Result<void> mcp_navigate(const std::string& url);
Result<PageTitle> mcp_current_url();
Result<void> agent_browser_back();
Result<void> agent_browser_forward();
Result<void> agent_browser_reload();

Result<std::string> mcp_eval(const std::string& js);
Result<std::string> mcp_wait_for(std::optional<std::string> selector, std::optional<std::string> text,
                                 std::optional<std::uint64_t> timeout_ms);
Result<std::string> mcp_dialog(bool accept);
std::int64_t mcp_stop_ai_timers();

Result<std::string> mcp_read();
Result<std::string> mcp_extract(const std::string& selector);
Result<std::string> mcp_save_page(const std::string& dir, std::optional<std::string> filename);
Result<std::string> mcp_screenshot();
Result<std::string> mcp_screenshot_full();
Result<std::string> agent_browser_selection();
Result<void> agent_browser_select_all();

Result<void> mcp_click(double x, double y);
Result<void> mcp_click_text(const std::string& text);
Result<void> mcp_right_click(double x, double y);
Result<void> mcp_hover(double x, double y);
Result<void> mcp_drag(double x1, double y1, double x2, double y2);
Result<void> mcp_scroll(double dx, double dy);

Result<void> mcp_type(const std::string& text);
// Unknown names fail with "unknown key: {} (use Enter, …)"; never asks the person's check.
Result<void> mcp_key(const std::string& key);
// The panel's key: does nothing while an AI lease runs; unknown names do nothing.
Result<void> agent_browser_key(const std::string& key);

// The whole-page capture is cut at this height.
inline constexpr double max_capture_height = 16384;

}  // namespace corvane::browser
