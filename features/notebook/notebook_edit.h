#pragma once
// Small edits of a parsed notebook document on behalf of agents, and what agents are told about
// it. These work on the document in memory only: reading the file, confining its path and
// writing the changed document back belong to the bridge. A failed edit leaves the document as
// it was, so it is never written half applied.
//
// Pages are found by their `n`, never by position ("no page {}").
#include "core/json.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::notebook_edit {

// The document; a blank file is a new one-page document. Errors: "cannot read: {}",
// "not a notebook: {}".
Result<json> read_json(const std::filesystem::path& path);
json new_document();

// The `pages` list, or "notebook has no pages".
Result<json*> pages_mut(json& document);

// Per page: its number, text boxes, picture count, whether it has ink, stroke count. Keys sorted.
json summarize(const json& document);

// The page's handwriting PNG (Base64), or "page {} has no ink".
Result<std::string> page_png(const json& document, uint64_t page);

struct TextBox {
    std::optional<std::string> id;  // none: a new box
    std::string text;
    std::optional<double> x, y, w, fs;
};

// Writes a text box and answers its id. A new box gets "ai-{page}-{n}" with n the page's item
// count plus one, raised while another item of the page has that id. A given id must exist
// ("no item {} on page {}").
Result<std::string> set_text(json& document, uint64_t page, const TextBox& box);

// Replaces the page's strokes (an empty list removes them) and answers how many there are.
// Errors: "strokes must be a list", "a stroke needs `p`", "a stroke needs at least one point",
// "each point is [x, y] as fractions of the page", "no page {}".
Result<uint64_t> set_strokes(json& document, uint64_t page, const json& strokes);

// Removes every item of the page with that id. Errors: "no page {}", "page {} has no objects",
// "no item {} on page {}".
Result<void> remove_item(json& document, uint64_t page, const std::string& id);

}  // namespace corvane::notebook_edit
