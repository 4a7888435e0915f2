#pragma once
// Trimming Unicode white space (the White_Space property: also no-break and ideographic spaces),
// for anchors and headings that people type or paste.
#include <string_view>

namespace corvane::text_trim {

// `utf8` without Unicode white space at either end; a byte that is not UTF-8 counts as text.
std::string_view trim(std::string_view utf8);
std::string_view trim_start(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);

}  // namespace corvane::text_trim
