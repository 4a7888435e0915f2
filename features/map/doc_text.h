#pragma once
// The bounded plain text of a document that the extractor is given: HTML without scripts,
// styles and tags, lines normalised, at most 12,000 characters plus a marker (and, for
// Markdown, the list of its section headings so the model still sees the document's shape).
#include <string>
#include <string_view>

namespace corvane::map {

// `text` is the file's text (UTF-8); `is_html` for ".html" files.
std::string prepare_doc_text(std::string_view text, bool is_html);

// `text` without the blocks of element `tag`: from each "<tag" (ASCII case ignored; any tag that
// begins with the name) through the next "</tag>"; an unclosed block runs to the end.
std::string remove_html_block(std::string_view text, std::string_view tag);

}  // namespace corvane::map
