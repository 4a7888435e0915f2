#include "features/browser/input.h"

#include "core/json_strict.h"
#include "features/browser/control.h"
#include "features/browser/navigation.h"
#include "features/browser/page_scripts.h"
#include "features/browser/trace.h"

#include <cmath>

namespace corvane::browser {
namespace {

// Coordinates reach the browser as JSON numbers, which cannot carry these.
Result<void> check_point(std::initializer_list<double> values, std::string_view build_text) {
    for (double v : values)
        if (!std::isfinite(v)) return fail("{}: coordinates must be finite numbers", build_text);
    return ok();
}

Result<void> dispatch_mouse(const Page& page, json event, std::string_view dispatch_text) {
    auto sent = page.call("Input.dispatchMouseEvent", std::move(event));
    if (!sent) return step_failure(dispatch_text, sent.error());
    return ok();
}

// The value of an evaluation that answers a JSON text, parsed; nothing otherwise.
std::optional<json> evaluate_json_text(const Page& page, const std::string& script) {
    auto value = panel_evaluate(page, script);
    if (!value || !value->is_string()) return std::nullopt;
    auto parsed = parse_strict(value->get<std::string>());
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

std::optional<MouseKind> mouse_kind(std::string_view kind) {
    if (kind == "down") return MouseKind{{{"mousePressed", 1, 1}}, "build mouse", "dispatch mouse"};
    if (kind == "up") return MouseKind{{{"mouseReleased", 0, 1}}, "build mouse", "dispatch mouse"};
    if (kind == "move") return MouseKind{{{"mouseMoved", 1, std::nullopt}}, "build mouse", "dispatch mouse"};
    if (kind == "dblclick")
        return MouseKind{{{"mousePressed", std::nullopt, 2}, {"mouseReleased", std::nullopt, 2}}, "build dbl", "dispatch dbl"};
    return std::nullopt;
}

Result<void> click_on(const Page& page, double x, double y) {
    json hit = evaluate_json_text(page, element_at_point_script(x, y)).value_or(json(nullptr));
    auto clicked = [&]() -> Result<void> {
        TRY(check_point({x, y}, "build mouse event"));
        for (const char* type : {"mousePressed", "mouseReleased"})
            TRY(dispatch_mouse(page, {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}},
                               "dispatch mouse"));
        return ok();
    }();
    // The demonstration keeps the click even when the browser refused it.
    trace("click", json{{"x", x}, {"y", y}, {"hit", std::move(hit)}});
    return clicked;
}

Result<void> mouse_on(const Page& page, const MouseKind& kind, double x, double y) {
    TRY(check_point({x, y}, kind.build_text));
    for (const auto& step : kind.steps) {
        json event = {{"type", step.type}, {"x", x}, {"y", y}, {"button", "left"}};
        if (step.buttons) event["buttons"] = *step.buttons;
        if (step.click_count) event["clickCount"] = *step.click_count;
        TRY(dispatch_mouse(page, std::move(event), kind.dispatch_text));
    }
    return ok();
}

Result<std::string> move_on(const Page& page, double x, double y) {
    TRY(check_point({x, y}, "build move"));
    (void)page.call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
    auto cursor = panel_evaluate(page, cursor_script(x, y));
    if (cursor && cursor->is_string()) return cursor->get<std::string>();
    return std::string("default");
}

Result<void> wheel_on(const Page& page, double x, double y, double dx, double dy, std::int64_t modifiers) {
    TRY(check_point({x, y, dx, dy}, "build wheel event"));
    json event = {{"type", "mouseWheel"}, {"x", x}, {"y", y}, {"modifiers", modifiers}, {"deltaX", dx}, {"deltaY", dy}};
    return dispatch_mouse(page, std::move(event), "dispatch wheel");
}

Result<void> type_on(const Page& page, const std::string& text) {
    json field = evaluate_json_text(page, std::string(active_element_script)).value_or(json::object());
    auto inserted = page.call("Input.insertText", {{"text", text}});
    if (!inserted) return step_failure("insert text", inserted.error());
    trace_typed(field, text);
    return ok();
}

Result<void> ime_replace_on(const Page& page, std::uint32_t back, const std::string& text) {
    for (std::uint32_t i = 0; i < back; ++i)
        for (const char* type : {"keyDown", "keyUp"}) {
            json event = {{"type", type}, {"key", "Backspace"}, {"code", "Backspace"}, {"windowsVirtualKeyCode", 8}};
            auto sent = page.call("Input.dispatchKeyEvent", std::move(event));
            if (!sent) return step_failure("dispatch backspace", sent.error());
        }
    if (!text.empty()) {
        auto inserted = page.call("Input.insertText", {{"text", text}});
        if (!inserted) return step_failure("insert text", inserted.error());
    }
    return ok();
}

Result<void> agent_browser_click(double x, double y) {
    return with_active_page([&](const Page& page) { return click_on(page, x, y); });
}

Result<void> agent_browser_mouse(const std::string& kind, double x, double y) {
    if (!arbiter().human_may_act()) return ok();
    return with_active_page([&](const Page& page) -> Result<void> {
        auto found = mouse_kind(kind);
        if (!found) return ok();
        return mouse_on(page, *found, x, y);
    });
}

Result<std::string> agent_browser_move(double x, double y) {
    if (!arbiter().human_may_act()) return std::string();
    return with_active_page([&](const Page& page) { return move_on(page, x, y); });
}

Result<void> agent_browser_scroll(double x, double y, double dx, double dy, std::int64_t modifiers) {
    if (!arbiter().human_may_act()) return ok();
    return with_active_page([&](const Page& page) { return wheel_on(page, x, y, dx, dy, modifiers); });
}

Result<void> agent_browser_type(const std::string& text) {
    if (!arbiter().human_may_act()) return ok();
    return with_active_page([&](const Page& page) { return type_on(page, text); });
}

Result<void> agent_browser_ime_replace(std::uint32_t back, const std::string& text) {
    return with_active_page([&](const Page& page) { return ime_replace_on(page, back, text); });
}

}  // namespace corvane::browser
