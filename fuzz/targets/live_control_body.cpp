// A control request's body as the route reads it, then the gates it meets. The input's first
// byte picks the Content-Type and the caller's role; the rest is the body.
#include "core/json_strict.h"
#include "features/live/control.h"
#include "features/live/live.h"
#include "fuzz/fuzz_target.h"

#include <atomic>
#include <cstdio>

using namespace corvane;
using namespace corvane::live;

namespace {

struct ContentType {
    const char* value;  // none: no header
    bool json;
};
constexpr ContentType kTypes[] = {
    {"application/json", true}, {"Application/JSON; charset=utf-8", true}, {nullptr, false}, {"text/plain", false},
};
const char* const kRoles[] = {"", "viewer", "node", "admin"};

// Side-effectful unless the name starts with "read"; counts its runs.
class CountingHandler : public ControlHandler {
public:
    bool is_side_effectful(std::string_view op) const override { return !op.starts_with("read"); }
    Result<json> execute(const std::string& op, json, const Caller&) override {
        runs.fetch_add(1);
        if (op == "broken") return fail("it broke");
        return json(op);
    }
    std::atomic<int> runs{0};
};

}  // namespace

CORVANE_FUZZ_TARGET(live_control_body) {
    // The route writes one line per op run to standard output; millions of them only slow the run.
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    if (size == 0) return 0;
    const ContentType& type = kTypes[data[0] % std::size(kTypes)];
    const char* role = kRoles[(data[0] >> 2) % std::size(kRoles)];
    const bool allow_control = (data[0] & 0x10) != 0;
    const std::string_view body = fuzz::as_text(data + 1, size - 1);
    web::Head head;
    head.method = "POST";
    head.path = head.target = "/live/control";
    if (type.value) head.headers = {{"Content-Type", type.value}};

    auto request = read_control_request(head, body);
    if (!type.json) {
        FUZZ_CHECK(!request && request.error().status == 415);
        return 0;
    }
    auto parsed = parse_strict(body);
    if (!request) {
        const int status = request.error().status;
        FUZZ_CHECK(status == 400 || status == 422);
        FUZZ_CHECK(!request.error().body.empty());
        // Text that is one JSON object with a string "cmd" given once is never refused.
        if (status == 400) FUZZ_CHECK(!parsed);
        return 0;
    }
    // An accepted body is one JSON object whose "cmd" is a string. Unknown members given twice
    // are skipped, not refused, so the document is looked at with a reader that allows them.
    const json document = json::parse(body, nullptr, false);
    if (!document.is_discarded()) {
        FUZZ_CHECK(document.is_object());
        auto cmd = document.find("cmd");
        FUZZ_CHECK(cmd != document.end() && cmd->is_string() && cmd->get<std::string>() == request->cmd);
        if (document.find("args") == document.end()) FUZZ_CHECK(request->args.is_null());
    }

    auto handler = std::make_shared<CountingHandler>();
    LiveConfig config;
    config.node_id = "desk";
    config.control = handler;
    config.allow_control = allow_control;
    const std::string op = request->cmd;
    Caller caller;
    caller.device_id = "dev";
    caller.ip = "100.64.0.2";
    caller.role = role;
    const web::Reply reply = answer_control(config, &caller, std::move(*request));
    const bool allowed = role_allows(role, op);
    const bool side_effect = handler->is_side_effectful(op);
    // The gates in their order: the role, then the side-effect switch, then the op itself.
    if (!allowed) {
        FUZZ_CHECK(reply.status == 403 && handler->runs.load() == 0);
    } else if (side_effect && !allow_control) {
        FUZZ_CHECK(reply.status == 403 && handler->runs.load() == 0);
    } else {
        FUZZ_CHECK(handler->runs.load() == 1);
        FUZZ_CHECK(reply.status == (op == "broken" ? 422 : 200));
    }
    auto envelope = parse_strict(reply.body);
    FUZZ_CHECK(envelope && envelope->is_object());
    return 0;
}
