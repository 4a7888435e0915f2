#pragma once
// Unicode letter case and white space for searches that must agree with what people type:
// "Straße" found by "STRASSE" is not asked for, but "İstanbul" found by "i̇stanbul" and
// "ÉCOLE" by "école" are. Full case mapping, root locale, so the result can be longer than the
// input ("İ" lowers to two code points).
#include <string>
#include <string_view>

namespace corvane::text_case {

// Unicode lower case (full mapping). Bytes that are not UTF-8 become U+FFFD first.
std::string to_lower(std::string_view utf8);

// `text` without Unicode white space (the White_Space property) at either end; an invalid byte
// counts as text.
std::string_view trim(std::string_view utf8);
std::string_view trim_start(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);

}  // namespace corvane::text_case
