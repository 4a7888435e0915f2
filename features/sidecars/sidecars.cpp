/*
 * Reads, writes and deletes the sidecar documents and retires their legacy files. The reads and
 * write_sidecar get their target from sidecar_new_path; reads go through read_with_fallback, which
 * prefers the sidecar and moves a legacy file into place once its text is in memory. Writes first
 * ask is_empty_document whether to delete or to store, and pass stored text through stored_form.
 * The disk is the only state, so what one call leaves there decides what the next read finds.
 */
#include "features/sidecars/sidecars.h"

#include "core/fs_write.h"
#include "core/json.h"
#include "core/json_strict.h"
#include "core/text.h"
#include "features/sidecars/placement.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::sidecars {

namespace fs = std::filesystem;

namespace {

struct DocumentPlace {
    fs::path folder;
    std::string name;
};

// The document's folder and file name. A trailing separator is ignored, as path libraries do
// when they split a path into its parts.
std::optional<DocumentPlace> place_of(const fs::path& document) {
    std::string text = document.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // With the slash removed, "/v/a.mp4/" splits into "/v" and "a.mp4"; left in place, filename()
    // would be empty.
    fs::path path(text);
    std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    fs::path folder = path.parent_path();
    // A bare "a.mp4" has no folder part and is refused here rather than resolved against the
    // current folder.
    if (folder.empty()) return std::nullopt;
    return DocumentPlace{std::move(folder), std::move(name)};
}

// The whole file as text; the error is the reason alone.
Result<std::string> read_text(const fs::path& path) {
    // O_CLOEXEC keeps the descriptor from leaking into programs started while the file is open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("{}", std::strerror(errno));
    std::string out;
    // The error is held until the descriptor is closed, so a failed read does not leak it.
    auto error = read_to_end(fd, out);
    ::close(fd);
    if (error) return fail("{}", error.message());
    // The answer travels as a JSON string, which cannot hold arbitrary bytes.
    if (!is_valid_utf8(out)) return fail("stream did not contain valid UTF-8");
    return out;
}

// A file that is not there is no error for fs::remove, and real failures are dropped, so callers
// need not check first.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

Result<std::string> read_with_fallback(const fs::path& document, Kind kind, const fs::path& legacy) {
    auto sidecar = sidecar_new_path(document, kind);
    // A document with no possible sidecar reads as empty text instead of failing, and the legacy
    // file is not looked at.
    if (!sidecar) return std::string();
    if (detail::is_file(*sidecar)) {
        auto text = read_text(*sidecar);
        // A sidecar that exists but cannot be read is an error. Falling back to the legacy file
        // here would pass off older data as current.
        if (!text) return fail("read {}: {}", kind_name(kind), text.error());
        return std::move(*text);
    }
    if (!detail::is_file(legacy)) return std::string();
    auto text = read_text(legacy);
    if (!text) return fail("read legacy {}: {}", kind_name(kind), text.error());
    // The text is read before the move, because afterwards the legacy path may be gone. A failed
    // move does not fail the read.
    migrate_legacy_sidecar(legacy, *sidecar);
    return std::move(*text);
}

bool is_empty_value(const json& value) { return value.is_array() && value.empty(); }

// The text as JSON, none when it is not JSON or is nested too deep to re-print: printing
// recurses once per level, and the page may hand over any text.
std::optional<json> document_value(std::string_view text) {
    auto document = parse_document(text, JsonLimits{}, false);
    if (!document) return std::nullopt;
    return std::move(document->root());
}

}  // namespace

std::string_view kind_name(Kind kind) {
    // These words are folder names on disk, so changing one hides the sidecars stored under it. A
    // new Kind needs its own case: with the empty name its files would land directly in
    // ".corvane".
    switch (kind) {
    case Kind::bookmarks: return "bookmarks";
    case Kind::clips: return "clips";
    case Kind::annotations: return "annotations";
    case Kind::segments: return "segments";
    case Kind::chapters: return "chapters";
    }
    return "";
}

std::optional<fs::path> sidecar_new_path(const fs::path& document, Kind kind) {
    auto place = place_of(document);
    if (!place) return std::nullopt;
    // Composed and decomposed spellings of one name lead to the same sidecar. The extension stays
    // in the name, so "/v/a.mp4" gives "/v/.corvane/clips/a.mp4.json" and does not collide with
    // "/v/a.mkv".
    auto name = detail::to_nfc(place->name);
    if (!name) return std::nullopt;
    return place->folder / ".corvane" / std::string(kind_name(kind)) / fmt::format("{}.json", *name);
}

fs::path legacy_stem_path(const fs::path& document, std::string_view suffix) {
    const std::string& text = document.native();
    // "/v/a.mp4" with ".clips.json" gives "/v/a.clips.json". A path with no dot at all keeps its
    // full text before the suffix.
    auto dot = text.rfind('.');
    std::string stem = dot == std::string::npos ? text : text.substr(0, dot);
    return fs::path(stem + std::string(suffix));
}

fs::path legacy_annotations_path(const fs::path& pdf) { return fs::path(pdf.native() + ".annotations.json"); }

bool is_empty_document(std::string_view text) {
    auto parsed = document_value(text);
    if (!parsed) return false;
    const json& value = *parsed;
    if (value.is_array()) return value.empty();
    if (!value.is_object()) return false;
    for (const auto& [key, member] : value.items()) {
        // {"version":1,"items":[]} is empty, while {"version":1,"items":{}} is not: among
        // containers, only an empty array counts as nothing.
        if (key == "version" || member.is_null() || is_empty_value(member)) continue;
        return false;
    }
    return true;
}

std::string stored_form(std::string_view text) {
    auto value = document_value(text);
    if (!value) return std::string(text);
    try {
        return value->dump(2);
    } catch (const json::exception&) {
        // dump throws on strings that are not valid UTF-8; the text is then stored as it came, so
        // the write still goes ahead.
        return std::string(text);
    }
}

Result<std::string> read_sidecar_stem(const fs::path& document, Kind kind, std::string_view legacy_suffix) {
    return read_with_fallback(document, kind, legacy_stem_path(document, legacy_suffix));
}

Result<std::string> read_pdf_annotations(const fs::path& pdf) {
    return read_with_fallback(pdf, Kind::annotations, legacy_annotations_path(pdf));
}

Result<void> write_sidecar(const fs::path& document, Kind kind, const fs::path& legacy, std::string_view text) {
    auto sidecar = sidecar_new_path(document, kind);
    if (!sidecar) return fail("no parent dir");
    const fs::path folder = sidecar->parent_path();
    // Two levels up from the kind folder: "/v/.corvane/clips" gives "/v", the folder the sidecar
    // must stay inside.
    const fs::path document_folder = folder.parent_path().parent_path();

    if (is_empty_document(text)) {
        // Deleting through a ".corvane" link that leads elsewhere would remove someone else's file.
        if (detail::resolves_inside(folder, document_folder)) remove_quietly(*sidecar);
        // The legacy file has to go too, or the next read would fall back to it and bring the
        // emptied document back.
        remove_quietly(legacy);
        return ok();
    }

    if (auto made = detail::make_folder_inside(folder, document_folder); !made)
        return fail("create dir: {}", made.error());
    auto written = write_file_atomic(*sidecar, stored_form(text));
    if (!written) {
        // Needs the same path that write_file_atomic was given, since the message is matched
        // against it.
        auto failure = detail::split_atomic_write_error(written.error(), *sidecar);
        return fail("{}: {}", failure.at_rename ? "atomic rename" : "write tmp", failure.reason);
    }
    // Only now is the data safe in its new place.
    remove_quietly(legacy);
    return ok();
}

// The move replaces whatever is at "sidecar", so call this only when no sidecar exists, as
// read_with_fallback checks.
void migrate_legacy_sidecar(const fs::path& legacy, const fs::path& sidecar) {
    const fs::path folder = sidecar.parent_path();
    // When the folder cannot be made or leads elsewhere, the legacy file stays where it is and
    // remains readable there.
    if (!detail::make_folder_inside(folder, folder.parent_path().parent_path())) return;
    detail::move_file(legacy, sidecar);
}

}  // namespace corvane::sidecars
