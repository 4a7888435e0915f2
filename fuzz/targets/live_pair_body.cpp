// A pairing request's body as the open route reads it, and the code it presents held against an
// open window. The input's first byte picks the Content-Type sent with it; the rest is the body.
#include "core/json_strict.h"
#include "features/live/live.h"
#include "features/live/routes.h"
#include "fuzz/fuzz_target.h"

using namespace corvane;
using namespace corvane::live;

namespace {

struct ContentType {
    const char* value;  // none: no header
    bool json;
};
constexpr ContentType kTypes[] = {
    {"application/json", true}, {"Application/JSON; charset=utf-8", true}, {" application/json ;x", true},
    {nullptr, false},           {"text/plain", false},                      {"application/jsonx", false},
    {"application/json5", false}, {"", false},
};

std::string member(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

CORVANE_FUZZ_TARGET(live_pair_body) {
    if (size == 0) return 0;
    const ContentType& type = kTypes[data[0] % std::size(kTypes)];
    const std::string_view body = fuzz::as_text(data + 1, size - 1);
    web::Head head;
    head.method = "POST";
    head.path = head.target = "/live/pair";
    if (type.value) head.headers = {{"Content-Type", type.value}};

    auto request = read_pair_request(head, body);
    if (!type.json) {
        FUZZ_CHECK(!request && request.error().status == 415);
        return 0;
    }
    auto parsed = parse_strict(body);
    if (!parsed) {
        FUZZ_CHECK(!request && request.error().status == 400 && !request.error().body.empty());
        return 0;
    }
    if (!parsed->is_object()) {
        FUZZ_CHECK(!request && request.error().status == 422);
        return 0;
    }
    FUZZ_CHECK(request.has_value());
    // Strings as sent, not trimmed; anything else counts as empty.
    FUZZ_CHECK(request->code == member(*parsed, "code"));
    FUZZ_CHECK(request->name == member(*parsed, "name") && request->platform == member(*parsed, "platform"));

    // The code opens a window only when it is exactly the open one, and only once.
    static const std::string kCode(64, 'e');
    PairSlot slot([] { return std::chrono::steady_clock::time_point{}; });
    slot.open(kCode);
    const bool accepted = slot.accept(request->code);
    FUZZ_CHECK(accepted == (request->code == kCode));
    FUZZ_CHECK(slot.is_open() == !accepted);
    if (accepted) FUZZ_CHECK(!slot.accept(request->code));
    return 0;
}
