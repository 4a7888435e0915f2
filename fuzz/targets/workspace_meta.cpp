// The workspace's own record (".corvane/workspace.json") and the list of recent workspaces
// ("~/.corvane/recent.json"): files that sync tools, other versions and people edit. A record
// read is written so that it reads back as the same record.
#include "core/json_strict.h"
#include "features/recent_workspaces/recent_workspaces.h"
#include "features/workspace/meta.h"
#include "fuzz/fuzz_target.h"

using namespace corvane;

CORVANE_FUZZ_TARGET(workspace_meta) {
    std::string_view text = fuzz::as_text(data, size);

    if (auto meta = workspace::parse_meta_str(text)) {
        std::string written = workspace::serialize_meta(*meta);
        auto again = workspace::parse_meta_str(written);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(workspace::serialize_meta(*again) == written);
    }

    if (auto parsed = parse_strict(text); parsed && parsed->is_array()) {
        auto entries = Decode<std::vector<recent_workspaces::RecentEntry>>::from(*parsed);
        if (entries) {
            json written = json::array();
            for (const auto& entry : *entries) written.push_back(json(write_record(entry)));
            auto again = Decode<std::vector<recent_workspaces::RecentEntry>>::from(written);
            FUZZ_CHECK(again.has_value());
            FUZZ_CHECK(*again == *entries);
        }
    }
    return 0;
}
