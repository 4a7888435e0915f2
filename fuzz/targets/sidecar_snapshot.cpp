// Reading a workspace-state snapshot another machine (or the relay) handed us: any bytes at all.
// Nothing read may name a path outside ".corvane" or inside a folder below it, nor a name that
// does not travel; and what was read, written back with our own writer, reads back the same.
#include "core/text.h"
#include "features/relay/relay.h"
#include "fuzz/fuzz_target.h"

#include <filesystem>

using namespace corvane;

CORVANE_FUZZ_TARGET(sidecar_snapshot) {
    auto entries = relay::unpack(fuzz::as_text(data, size));
    if (!entries) return 0;
    const std::filesystem::path folder = "ws/.corvane";
    for (const auto& entry : *entries) {
        FUZZ_CHECK(relay::plain_file_name(entry.name));
        FUZZ_CHECK(relay::sidecar_carries(entry.name));
        FUZZ_CHECK(is_valid_utf8(entry.name));
        // One component directly in the folder, however the name is spelled.
        const auto placed = (folder / entry.name).lexically_normal();
        FUZZ_CHECK(placed.parent_path() == folder);
        FUZZ_CHECK(placed.filename() == entry.name);
    }
    auto again = relay::pack(*entries);
    if (!again) return 0;  // a time stamp beyond the header's field
    auto reread = relay::unpack(*again);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(reread->size() == entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
        FUZZ_CHECK((*reread)[i].name == (*entries)[i].name);
        FUZZ_CHECK((*reread)[i].bytes == (*entries)[i].bytes);
        FUZZ_CHECK((*reread)[i].mtime == (*entries)[i].mtime);
    }
    return 0;
}
