#pragma once
// Splitting the output of a program or the text of a small file into its lines.
#include <string_view>
#include <vector>

namespace corvane {

// The lines of `text` split at "\n", each without one "\r" before it. Text that ends in "\n" has
// an empty last line, and empty text is one empty line.
std::vector<std::string_view> text_lines(std::string_view text);

}  // namespace corvane
