// The viewer's sidecar documents (a video's bookmarks and clip range, a PDF's annotations): text
// the page hands over to be stored, and files on disk that sync tools and people edit. The text
// is stored re-printed when it is JSON and as it is otherwise, an empty document removes the
// file, and what was stored reads back as stored. Document paths are any bytes a folder holds.
#include "core/text.h"
#include "features/sidecars/sidecars.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/scratch.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

using namespace corvane;
namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
    static const fs::path folder = fuzz::scratch_folder("sidecars");
    return folder;
}

}  // namespace

CORVANE_FUZZ_TARGET(sidecars) {
    std::string_view text = fuzz::as_text(data, size);

    const std::string stored = sidecars::stored_form(text);
    const bool empty = sidecars::is_empty_document(text);
    // Storing is a fixed point: what is stored stores as itself and is as empty as the text was.
    FUZZ_CHECK(sidecars::stored_form(stored) == stored);
    FUZZ_CHECK(sidecars::is_empty_document(stored) == empty);

    // The input as a document's path: a sidecar, when there is one, sits in the document's own
    // folder under ".corvane/<kind>/", named after the document.
    for (auto kind : {sidecars::Kind::bookmarks, sidecars::Kind::annotations}) {
        if (auto path = sidecars::sidecar_new_path(fs::path(std::string(text)), kind)) {
            FUZZ_CHECK(path->parent_path().filename().native() == std::string(sidecars::kind_name(kind)));
            FUZZ_CHECK(path->parent_path().parent_path().filename().native() == ".corvane");
            const std::string name = path->filename().native();
            FUZZ_CHECK(name.size() > 5 && name.substr(name.size() - 5) == ".json");
            FUZZ_CHECK(name.find('/') == std::string::npos);
        }
    }

    // Written and read back through the files, with a legacy file in the way.
    const fs::path document = scratch() / "clip.mp4";
    const fs::path legacy = sidecars::legacy_stem_path(document, ".bookmarks.json");
    std::error_code ec;
    fs::remove_all(scratch() / ".corvane", ec);
    auto written = sidecars::write_sidecar(document, sidecars::Kind::bookmarks, legacy, text);
    FUZZ_CHECK(written.has_value());
    auto read = sidecars::read_sidecar_stem(document, sidecars::Kind::bookmarks, ".bookmarks.json");
    if (empty) {
        FUZZ_CHECK(read.has_value() && read->empty());
    } else if (is_valid_utf8(stored)) {
        FUZZ_CHECK(read.has_value() && *read == stored);
    } else {
        FUZZ_CHECK(!read.has_value());
    }
    return 0;
}
