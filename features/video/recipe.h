#pragma once
// Edit recipes: the card list of a non-destructive edit of one video, kept in
// <folder>/.corvane/edits/<stem>.json beside the video (videos that differ only in extension
// share it), read back when the video opens again and rendered by the compose job.
#include "core/json.h"
#include "core/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::video {

struct EditCard {
    std::string id;    // the front-end's, not interpreted
    std::string kind;  // any text; the render plan knows "trim", "cut", "caption", …
    bool enabled = true;
    json params;  // kept as received (objects with sorted keys), null when absent
};

struct EditRecipe {
    std::string source;  // the video path as the caller stored it
    std::vector<EditCard> cards;
};

Result<EditRecipe> read_edit_recipe(const json& value);

// <folder>/.corvane/edits/<stem>.json; none for a path without a parent at all or with a stem
// that is not UTF-8. A bare file name gives a path relative to the working folder.
std::optional<std::filesystem::path> recipe_path(const std::filesystem::path& video);

// The file's form: two-space indentation, "source" then "cards", per card "id", "kind",
// "enabled", "params", no trailing newline. The same recipe gives the same bytes.
Result<std::string> recipe_file_text(const EditRecipe& recipe);
// The compact form the render cache key is computed over.
std::string recipe_compact_text(const EditRecipe& recipe);

// Null for no recipe file, an unreadable file or a text that is not a recipe; never an error.
std::optional<EditRecipe> recipe_load(const std::filesystem::path& video);
// "bad source path", "mkdir: {}", "serialize: {}", "write: {}".
Result<void> recipe_save(const std::filesystem::path& video, const EditRecipe& recipe);

ordered_json to_json(const EditRecipe& recipe);

}  // namespace corvane::video
