/*
 * Reads notebook documents and edits them in memory: summaries, a page's ink picture, text boxes,
 * strokes and the removal of items. read_json produces the document that the other functions take,
 * and they find a page by its `n` value, not by its position in the list. The editing functions
 * check their input and the page before changing anything, so an error leaves the document as it
 * was. Nothing here writes to disk; keeping an edit is up to the caller.
 */
#include "features/notebook/notebook_edit.h"

#include "core/json_strict.h"
#include "core/text.h"
#include "features/workspace/create.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

namespace corvane::notebook_edit {
namespace {

// Gives nothing for a missing, negative or fractional `n`, so such a page can't be found by
// number.
std::optional<uint64_t> page_number(const json& page) {
    if (!page.is_object()) return std::nullopt;
    auto it = page.find("n");
    if (it == page.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    // The JSON library stores parsed non-negative integers as unsigned, but one built in code from
    // an int is signed, as in new_document; both forms have to match.
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    return std::nullopt;
}

// The first page whose `n` is the number asked for.
Result<json*> find_page(json& document, uint64_t page) {
    if (document.is_object()) {
        auto pages = document.find("pages");
        if (pages != document.end() && pages->is_array())
            for (json& candidate : *pages)
                if (page_number(candidate) == page) return &candidate;
    }
    return fail("no page {}", page);
}

Result<const json*> find_page(const json& document, uint64_t page) {
    // Casting const away lets both overloads share one search. The search modifies nothing, and
    // the result is made const again before it is returned.
    auto found = TRY(find_page(const_cast<json&>(document), page));
    return static_cast<const json*>(found);
}

bool has_id(const json& item, const std::string& id) {
    if (!item.is_object()) return false;
    auto it = item.find("id");
    return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

std::string string_or_empty(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing key and an explicit null look the same in the result.
json copied_or_null(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? json(nullptr) : *it;
}

bool is_text_box(const json& item) {
    if (!item.is_object()) return false;
    auto kind = item.find("kind");
    return kind != item.end() && kind->is_string() && kind->get_ref<const std::string&>() == "text";
}

Result<std::string> read_text(const std::filesystem::path& path) {
    auto error_text = [](int error) { return std::error_code(error, std::generic_category()).message(); };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot read: {}", error_text(errno));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            int error = errno;
            ::close(fd);
            return fail("cannot read: {}", error_text(error));
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(bytes)) return fail("cannot read: stream did not contain valid UTF-8");
    return bytes;
}

}  // namespace

json new_document() {
    // The single page has a number but no items, picture or strokes; set_text and set_strokes add
    // their lists when needed.
    return json{{"v", 1}, {"kind", "htmlnote"}, {"pages", json::array({json{{"n", 1}}})}};
}

Result<json> read_json(const std::filesystem::path& path) {
    auto text = TRY(read_text(path));
    // An empty or whitespace-only file counts as a fresh notebook instead of a parse error. The
    // file itself isn't changed.
    if (workspace::trim_unicode_whitespace(text).empty()) return new_document();
    auto document = parse_strict(text);
    if (!document) return fail("not a notebook: {}", without_exception_tag(document.error()));
    return std::move(*document);
}

// The pointer refers to the list inside `document`, so changes made through it change the
// document.
Result<json*> pages_mut(json& document) {
    if (document.is_object()) {
        auto pages = document.find("pages");
        if (pages != document.end() && pages->is_array()) return &*pages;
    }
    return fail("notebook has no pages");
}

// Never reports an error: a document without a usable pages list gives an empty one, and a missing
// or non-text paper becomes "ruled".
json summarize(const json& document) {
    json summary = json::object();
    summary["title"] = document.is_object() ? copied_or_null(document, "title") : json(nullptr);
    json paper = document.is_object() ? copied_or_null(document, "paper") : json(nullptr);
    summary["paper"] = paper.is_string() ? paper : json("ruled");
    json pages = json::array();
    if (document.is_object()) {
        auto list = document.find("pages");
        if (list != document.end() && list->is_array()) {
            for (const json& page : *list) {
                // Even a page that isn't an object gets an entry, so the summary has as many pages
                // as the document. A page without a valid number shows as 0.
                json entry = {{"n", page_number(page).value_or(0)}, {"texts", json::array()}, {"images", 0},
                              {"hasInk", false}, {"strokes", 0}};
                if (page.is_object()) {
                    uint64_t images = 0;
                    auto items = page.find("items");
                    if (items != page.end() && items->is_array()) {
                        for (const json& item : *items) {
                            // Whatever isn't a text box counts as an image, whatever its kind.
                            if (!is_text_box(item)) {
                                ++images;
                                continue;
                            }
                            entry["texts"].push_back(json{{"id", string_or_empty(item, "id")},
                                                          {"text", string_or_empty(item, "text")},
                                                          {"x", copied_or_null(item, "x")},
                                                          {"y", copied_or_null(item, "y")},
                                                          {"w", copied_or_null(item, "w")},
                                                          {"fs", copied_or_null(item, "fs")}});
                        }
                    }
                    entry["images"] = images;
                    // This looks at the stored picture only, while "strokes" counts deskInk, so a
                    // page can report strokes and still have hasInk false.
                    entry["hasInk"] = !string_or_empty(page, "png").empty();
                    auto ink = page.find("deskInk");
                    entry["strokes"] = ink != page.end() && ink->is_array() ? ink->size() : 0;
                }
                pages.push_back(std::move(entry));
            }
        }
    }
    summary["pages"] = std::move(pages);
    return summary;
}

Result<std::string> page_png(const json& document, uint64_t page) {
    const json* found = TRY(find_page(document, page));
    std::string png = string_or_empty(*found, "png");
    if (png.empty()) return fail("page {} has no ink", page);
    return png;
}

// With an id it updates that box, without one it adds a new box; either way it returns the box's
// id.
Result<std::string> set_text(json& document, uint64_t page, const TextBox& box) {
    json* found = TRY(find_page(document, page));
    auto items = found->find("items");
    const bool has_items = items != found->end() && items->is_array();

    if (box.id) {
        if (has_items)
            for (json& item : *items) {
                if (!has_id(item, *box.id)) continue;
                // The text is always replaced, but position, width and font size change only when
                // given. The first item with the id is updated, whatever its kind.
                item["text"] = box.text;
                if (box.x) item["x"] = *box.x;
                if (box.y) item["y"] = *box.y;
                if (box.w) item["w"] = *box.w;
                if (box.fs) item["fs"] = *box.fs;
                return *box.id;
            }
        // A given id never creates a box.
        return fail("no item {} on page {}", *box.id, page);
    }

    // An `items` value that isn't a list is replaced here, so the push below has an array to work
    // on.
    if (!has_items) (*found)["items"] = json::array();
    json& list = (*found)["items"];
    // The count alone can name a surviving box after a removal; skip past every id in use.
    uint64_t n = list.size() + 1;
    std::string id;
    // After ai-1-2 is removed from three boxes, the count is 2 and the search starts at 3; ai-1-3
    // is still in use, so the new box becomes ai-1-4.
    for (;; ++n) {
        id = fmt::format("ai-{}-{}", page, n);
        bool taken = false;
        for (const json& item : list) taken = taken || has_id(item, id);
        if (!taken) break;
    }
    // Positions and sizes are fractions of the page. The height isn't taken from the caller and
    // always starts at 0.06.
    list.push_back(json{{"id", id},
                        {"kind", "text"},
                        {"text", box.text},
                        {"x", box.x.value_or(0.1)},
                        {"y", box.y.value_or(0.1)},
                        {"w", box.w.value_or(0.6)},
                        {"h", 0.06},
                        {"fs", box.fs.value_or(0.032)}});
    return id;
}

// Replaces the page's whole stroke list and returns the new number of strokes. All strokes are
// checked before the page is looked up, so one bad point rejects the entire list.
Result<uint64_t> set_strokes(json& document, uint64_t page, const json& strokes) {
    if (!strokes.is_array()) return fail("strokes must be a list");
    for (const json& stroke : strokes) {
        const json* points = nullptr;
        if (stroke.is_object())
            if (auto it = stroke.find("p"); it != stroke.end()) points = &*it;
        if (!points || !points->is_array()) return fail("a stroke needs `p`");
        if (points->empty()) return fail("a stroke needs at least one point");
        for (const json& point : *points) {
            // The array and size tests come first because the indexing after them relies on two
            // elements. Infinite or NaN values are refused, since JSON has no way to write them.
            bool good = point.is_array() && point.size() == 2 && point[0].is_number() && point[1].is_number() &&
                        std::isfinite(point[0].get<double>()) && std::isfinite(point[1].get<double>());
            if (!good) return fail("each point is [x, y] as fractions of the page");
        }
    }
    json* found = TRY(find_page(document, page));
    // An empty list removes the key, leaving the page as if it had never been drawn on.
    if (strokes.empty()) found->erase("deskInk");
    else (*found)["deskInk"] = strokes;
    return static_cast<uint64_t>(strokes.size());
}

Result<void> remove_item(json& document, uint64_t page, const std::string& id) {
    json* found = TRY(find_page(document, page));
    auto items = found->find("items");
    if (items == found->end() || !items->is_array()) return fail("page {} has no objects", page);
    bool any = false;
    // Looks for the id before anything is moved, because the loop below empties the old items as
    // it goes and couldn't be undone on an error.
    for (const json& item : *items) any = any || has_id(item, id);
    if (!any) return fail("no item {} on page {}", id, page);
    // Rebuilding the list drops every item with this id, duplicates included, and keeps the others
    // in order.
    json kept = json::array();
    for (json& item : *items)
        if (!has_id(item, id)) kept.push_back(std::move(item));
    *items = std::move(kept);
    return ok();
}

}  // namespace corvane::notebook_edit
