#pragma once
// The fixed rules of the page operations: address normalisation, the named keys, the saved
// page's file name and the scripts sent into pages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::browser {

// Trimmed; "" → "about:blank"; "://", "about:" or "data:" unchanged; else "https://" in front.
std::string normalize_url(std::string_view text);

struct NamedKey {
    std::string_view name;  // sent as both key and code
    int virtual_key;
};
// One of the thirteen names, compared exactly.
std::optional<NamedKey> named_key(std::string_view name);
inline constexpr std::string_view unknown_key_hint =
    "use Enter, Tab, Escape, Backspace, Delete, ArrowUp, ArrowDown, ArrowLeft, ArrowRight, PageUp, PageDown, Home, End";

// The file name a saved page gets from the request's name or the page title.
std::string save_page_name(std::string_view raw);
// The HTML with "<!DOCTYPE html>\n" in front unless it begins with a doctype.
std::string with_doctype(std::string html);

// A JSON string literal of the text, for splicing into a page script.
std::string js_literal(std::string_view text);

// Scripts.
std::string agent_script(std::string_view js);  // the agent's script with the AI-timer guard
extern const std::string_view stop_ai_timers_script;
extern const std::string_view enter_submit_script;
std::string click_text_script(std::string_view text);
std::string extract_script(std::string_view selector);
std::string selector_probe(std::string_view selector);
std::string text_probe(std::string_view text);
std::string scroll_script(double dx, double dy);
inline constexpr int read_limit = 20000;

}  // namespace corvane::browser
