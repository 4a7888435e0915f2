#pragma once
// The scripts the browser panel's commands evaluate in the page: the page map taken after each
// navigation, the description of the element under a point and of the focused field, and the
// cursor under a point. Numbers go into scripts in their shortest decimal form.
#include <string>
#include <string_view>

namespace corvane::browser {

// The shortest decimal text that reads back as the same number, without exponent and without a
// fractional part when the number is whole: 1 → "1", 1.1 → "1.1", 1e-7 → "0.0000001".
std::string number_text(double value);

// Returns, as a JSON text, {url, title, inputs, controls, results}: the visible fields (at most
// 25), buttons and links with text (at most 40) and up to three repeating result lists with
// the fields of a sample row, so a recorded demonstration knows what each page offered.
extern const std::string_view page_map_script;

// The element under (x, y) as a JSON text {sel, text, kind, ac}, or "" when there is none.
std::string element_at_point_script(double x, double y);

// The focused element as a JSON text {sel, kind, ac, label, and its name and id when it has
// them}, or "{}" when nothing has the focus.
extern const std::string_view active_element_script;

// The CSS cursor of the element under (x, y), or "default".
std::string cursor_script(double x, double y);

// Runs at the start of every document of every tab (and once in the document a tab shows when
// it is attached). It gives the document the agents' timer registry from its start, as a
// property the page's own listing of the window's keys does not show, so that an agent's
// script leaves no new global for the page to find. Running it again changes nothing.
extern const std::string_view page_setup_script;

}  // namespace corvane::browser
