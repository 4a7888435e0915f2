/*
 * Keeps a video's edit recipe in a JSON file whose place follows from the video's path alone.
 * Loading and saving both go through recipe_path, so they agree on the file. Loading turns every
 * failed step into an empty result, while saving names the step that failed.
 */
#include "features/video/recipe.h"

#include "features/video/records.h"

#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/text.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace corvane::video {

namespace fs = std::filesystem;

Result<EditRecipe> read_edit_recipe(const json& value) { return read_record<EditRecipe>(value); }

std::optional<fs::path> recipe_path(const fs::path& video) {
    // The root and a path ending in a slash have no file name to build the recipe's name from.
    if (video.empty() || video == video.root_path() || !video.has_filename()) return std::nullopt;
    // Only the last extension goes: /v/clip.final.mp4 gives /v/.corvane/edits/clip.final.json.
    std::string stem = video.stem().native();
    if (!is_valid_utf8(stem)) return std::nullopt;
    return video.parent_path() / ".corvane" / "edits" / (stem + ".json");
}

Result<std::string> recipe_file_text(const EditRecipe& recipe) {
    try {
        // The strict handler throws on text that is not UTF-8, and the catch turns that into a
        // failure rather than saving altered text.
        return dump_record(recipe, 2, json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return fail("serialize: {}", e.what());
    }
}

std::string recipe_compact_text(const EditRecipe& recipe) { return dump_record(recipe, -1); }

std::optional<EditRecipe> recipe_load(const fs::path& video) {
    auto path = recipe_path(video);
    if (!path) return std::nullopt;
    auto bytes = read_file_bytes(*path);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    auto parsed = parse_strict(*bytes);
    if (!parsed) return std::nullopt;
    auto recipe = read_edit_recipe(*parsed);
    if (!recipe) return std::nullopt;
    return std::move(*recipe);
}

Result<void> recipe_save(const fs::path& video, const EditRecipe& recipe) {
    auto path = recipe_path(video);
    if (!path) return fail("bad source path");
    std::error_code ec;
    if (!path->parent_path().empty()) {
        fs::create_directories(path->parent_path(), ec);
        if (ec) return fail("mkdir: {}", ec.message());
    }
    // The text is complete before the file is touched, so a recipe that cannot be serialised
    // leaves the previous file as it was.
    auto text = TRY(recipe_file_text(recipe));
    // Written whole through a sibling and a rename, so a crash mid-save never leaves half a
    // recipe for the next load.
    auto written = write_file_atomic(*path, text);
    if (!written) return fail("write: {}", written.error());
    return ok();
}

ordered_json to_json(const EditRecipe& recipe) { return write_record(recipe); }

}  // namespace corvane::video
