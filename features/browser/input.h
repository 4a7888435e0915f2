#pragma once
// The browser panel's pointer and keyboard commands: what the person does on the screencast
// reaches the page as real input through the DevTools Input domain. The person's hover, drag,
// wheel, typing and keys wait while an AI task holds a fresh lease (they do nothing then); the
// click and the input-method replacement always act. Clicks and typed values are traced.
#include "core/json.h"
#include "core/result.h"
#include "features/browser/session.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::browser {

// One Input.dispatchMouseEvent of a pointer step; every event carries the left button.
struct MouseStep {
    std::string_view type;
    std::optional<int> buttons;
    std::optional<int> click_count;
};
struct MouseKind {
    std::vector<MouseStep> steps;
    std::string_view build_text;
    std::string_view dispatch_text;
};
// "down", "up", "move" and "dblclick", compared exactly; anything else is nothing.
std::optional<MouseKind> mouse_kind(std::string_view kind);

// What each command does once it holds the page.
Result<void> click_on(const Page& page, double x, double y);  // traces "click" whatever the click gave
Result<void> mouse_on(const Page& page, const MouseKind& kind, double x, double y);
Result<std::string> move_on(const Page& page, double x, double y);
Result<void> wheel_on(const Page& page, double x, double y, double dx, double dy, std::int64_t modifiers);
Result<void> type_on(const Page& page, const std::string& text);  // traces "type" when inserted
Result<void> ime_replace_on(const Page& page, std::uint32_t back, const std::string& text);

Result<void> agent_browser_click(double x, double y);
Result<void> agent_browser_mouse(const std::string& kind, double x, double y);
Result<std::string> agent_browser_move(double x, double y);
Result<void> agent_browser_scroll(double x, double y, double dx, double dy, std::int64_t modifiers);
Result<void> agent_browser_type(const std::string& text);
Result<void> agent_browser_ime_replace(std::uint32_t back, const std::string& text);
// agent_browser_key lives with the agents' key operation (operations.h).

}  // namespace corvane::browser
