// What decides a live request before any body byte is read: its head as the service's parser
// reads it, then the route, the bearer check and the body limit. The input is the bytes a peer
// sends; the answer must follow from the head alone, and only a guarded route records an access.
#include "features/live/http_router.h"
#include "features/live/live.h"
#include "features/live/routes.h"
#include "fuzz/fuzz_target.h"

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

using namespace corvane;
using namespace corvane::live;

namespace {

const std::string kOwner(64, 'a');
const std::vector<TokenEntry> kDevices = {{"phone1", "", std::string(64, 'b')}, {"node1", "node", std::string(64, 'c')},
                                          {"late1", "viewer", std::string(64, 'b')}};
const std::map<std::string, uint64_t> kGuarded = {
    {"/live/health", 0}, {"/live/query", kQueryLimit}, {"/live/control", kControlLimit}, {"/live/upload", kUploadLimit}};
const std::map<std::string, std::string> kMethods = {{"/live/health", "GET"},  {"/live/query", "POST"},
                                                     {"/live/control", "POST"}, {"/live/upload", "POST"},
                                                     {"/live/pair", "POST"}};

std::vector<AccessEvent>& events() {
    static std::vector<AccessEvent> seen;
    return seen;
}

const std::vector<web::Route>& routes() {
    static const std::vector<web::Route> table = [] {
        set_access_recorder([](AccessEvent event) { events().push_back(std::move(event)); });
        auto config = std::make_shared<LiveConfig>();
        config->node_id = "fuzz";
        config->tokens = {kOwner};
        config->token_provider = [] { return std::make_shared<const std::vector<TokenEntry>>(kDevices); };
        // No flood limits here: every input must reach the bearer check.
        const uint32_t unlimited = std::numeric_limits<uint32_t>::max();
        return router(config, RouterLimits{unlimited, unlimited});
    }();
    return table;
}

// The identity the bearer check must find, worked out without it: the last candidate whose
// token is the presented one.
std::optional<TokenEntry> expected_caller(const web::Head& head) {
    auto value = head.header("Authorization");
    if (!value || !header_value_allowed(*value)) return std::nullopt;
    auto token = bearer_token(*value);
    if (!token) return std::nullopt;
    std::optional<TokenEntry> found;
    if (*token == kOwner) found = TokenEntry{"", "", kOwner};
    for (const auto& device : kDevices)
        if (device.token == *token) found = device;
    return found;
}

}  // namespace

CORVANE_FUZZ_TARGET(live_request_head) {
    const auto& table = routes();
    bool has_body = false;
    auto head = web::parse_head(fuzz::as_text(data, size), "100.64.0.2", &has_body);
    if (!head) return 0;
    FUZZ_CHECK(head->path.find('?') == std::string::npos && !head->path.empty());
    events().clear();
    auto decision = web::decide(table, *head, has_body);
    FUZZ_CHECK((decision.route == nullptr) == decision.refusal.has_value());

    auto method = kMethods.find(head->path);
    if (method == kMethods.end() || method->second != head->method) {
        // The server's own refusal, before any check, and never an access.
        FUZZ_CHECK(decision.refusal && decision.refusal->status == (method == kMethods.end() ? 404 : 405));
        FUZZ_CHECK(decision.reusable == !has_body);
        FUZZ_CHECK(events().empty());
        return 0;
    }
    auto guarded = kGuarded.find(head->path);
    if (guarded == kGuarded.end()) {
        // The open pairing route: no bearer check, no access, 16 KiB at most.
        FUZZ_CHECK(events().empty());
        if (head->content_length && *head->content_length > kPairLimit) FUZZ_CHECK(decision.refusal && decision.refusal->status == 413);
        else FUZZ_CHECK(decision.route && decision.route->path == "/live/pair");
        return 0;
    }

    auto caller = expected_caller(*head);
    FUZZ_CHECK(events().size() == 1);
    const AccessEvent& event = events().front();
    FUZZ_CHECK(event.ok == caller.has_value() && event.cmd == head->path && event.ip == "100.64.0.2");
    FUZZ_CHECK(event.device_id == (caller ? caller->device_id : ""));
    if (!caller) {
        // Refused without a word, whatever the body would have been.
        FUZZ_CHECK(decision.refusal && decision.refusal->status == 401 && decision.refusal->body.empty());
        FUZZ_CHECK(!decision.reusable);
        return 0;
    }
    if (head->content_length && *head->content_length > guarded->second) {
        FUZZ_CHECK(decision.refusal && decision.refusal->status == 413 && !decision.reusable);
        return 0;
    }
    FUZZ_CHECK(decision.route && decision.route->path == head->path && decision.route->body_limit == guarded->second);
    auto* attached = static_cast<const Caller*>(head->context.get());
    FUZZ_CHECK(attached && attached->device_id == caller->device_id && attached->role == caller->role);
    return 0;
}
