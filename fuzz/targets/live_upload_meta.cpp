// An upload's "x-corvane-meta" header as the live service decodes it before any body byte is
// read. The input's first byte picks whether an upload folder is configured and whether the rest
// is the header's value as sent or a description that the target encodes first (to reach the
// stem and extension rules); the rest is that text.
#include "core/json_strict.h"
#include "core/text.h"
#include "features/live/routes.h"
#include "features/live_client/live_client.h"
#include "fuzz/fuzz_target.h"

using namespace corvane;
using namespace corvane::live;

namespace {

bool stem_allowed(const json& meta) {
    auto it = meta.find("stem");
    if (it == meta.end() || !it->is_string()) return false;
    const auto& stem = it->get_ref<const std::string&>();
    return !stem.empty() && stem.find_first_of("/\\") == std::string::npos && stem.find("..") == std::string::npos;
}

}  // namespace

CORVANE_FUZZ_TARGET(live_upload_meta) {
    if (size == 0) return 0;
    const std::string_view text = fuzz::as_text(data + 1, size - 1);
    const bool with_folder = (data[0] & 1) != 0;
    const std::string value = (data[0] & 2) ? base64_encode(text) : std::string(text);

    LiveConfig config;
    config.node_id = "fuzz";
    if (with_folder) config.upload_dir = "/srv/inbox";
    web::Head head;
    head.method = "POST";
    head.path = head.target = "/live/upload";
    head.headers = {{"X-Corvane-Meta", value}};
    auto plan = plan_upload(config, head);

    if (!with_folder) {
        FUZZ_CHECK(!plan && plan.error().status == 501);
        FUZZ_CHECK(plan.error().body == R"j({"error":"upload not accepted (no upload_dir)"})j");
        return 0;
    }
    // What the header should give, worked out step by step.
    std::optional<json> meta;
    if (header_value_allowed(value))
        if (auto decoded = base64_decode(value))
            if (auto parsed = parse_strict(*decoded)) meta = std::move(*parsed);
    if (!meta) {
        FUZZ_CHECK(!plan && plan.error().status == 400);
        FUZZ_CHECK(plan.error().body == R"({"error":"missing or undecodable x-corvane-meta"})");
        return 0;
    }
    if (!meta->is_object() || !stem_allowed(*meta)) {
        FUZZ_CHECK(!plan && plan.error().status == 400);
        FUZZ_CHECK(plan.error().body == R"({"error":"invalid or missing stem"})");
        return 0;
    }
    FUZZ_CHECK(plan.has_value());
    FUZZ_CHECK(plan->meta == *meta && plan->stem == meta->at("stem").get<std::string>());
    FUZZ_CHECK(!plan->op.empty() && !plan->ext.empty());
    FUZZ_CHECK(plan->ext.find_first_of("/\\.") == std::string::npos);
    // Both files stay directly in the upload folder, hidden.
    const auto stored = stored_path(*plan);
    FUZZ_CHECK(stored.parent_path() == "/srv/inbox" && stored.filename().string() == "." + plan->stem + "." + plan->ext);
    auto job = live_client::phone_job_path(plan->folder, plan->stem);
    FUZZ_CHECK(job && job->parent_path() == "/srv/inbox" && job->filename().string().front() == '.');
    return 0;
}
