// A query's body as the live service's query route reads it, and the route's answer on a node
// without a language model. The input's first byte picks the Content-Type and whether the
// endpoint is empty or blank; the rest is the body. Without a JSON type the answer is 415; 400
// exactly for text that is not one JSON value (a key given twice included); 422 for JSON that is
// not an object with a string "prompt" and a "model" that is a string, null or absent; otherwise
// the prompt and model are the ones sent, unchanged, and the answer is the one error event.
#include "core/json_strict.h"
#include "features/live/http_router.h"
#include "features/live/live.h"
#include "features/live/routes.h"
#include "fuzz/fuzz_target.h"

#include <map>
#include <memory>

using namespace corvane;
using namespace corvane::live;

namespace {

struct ContentType {
    const char* value;  // none: no header
    bool json;
};
constexpr ContentType kTypes[] = {
    {"application/json", true}, {"APPLICATION/json;charset=utf-8", true}, {nullptr, false}, {"text/plain", false},
};
const char* const kEndpoints[] = {"", " \t\n", "\u3000"};

// Takes the one answer a handler gives.
class Answer : public web::Responder {
public:
    void reply(web::Reply reply) override {
        FUZZ_CHECK(!given);
        given = std::move(reply);
    }
    std::shared_ptr<web::Stream> stream(int, web::Headers, std::string) override {
        // Without an endpoint nothing streams.
        FUZZ_CHECK(false);
        return nullptr;
    }
    std::optional<web::Reply> given;
};

const web::Route& query_route(const char* endpoint) {
    static std::map<std::string, std::vector<web::Route>> tables;
    auto& table = tables[endpoint];
    if (table.empty()) {
        auto config = std::make_shared<LiveConfig>();
        config->node_id = "fuzz";
        config->llm_endpoint = endpoint;
        config->default_model = "m";
        table = router(config);
    }
    for (const auto& route : table)
        if (route.path == "/live/query") return route;
    FUZZ_CHECK(false);
    return table.front();
}

// The shape a query must have, stated without the record reader.
bool is_query(const json& value) {
    if (!value.is_object()) return false;
    auto prompt = value.find("prompt");
    if (prompt == value.end() || !prompt->is_string()) return false;
    auto model = value.find("model");
    return model == value.end() || model->is_null() || model->is_string();
}

}  // namespace

CORVANE_FUZZ_TARGET(live_query_body) {
    if (size == 0) return 0;
    const ContentType& type = kTypes[data[0] % std::size(kTypes)];
    const char* endpoint = kEndpoints[(data[0] >> 2) % std::size(kEndpoints)];
    const std::string body(fuzz::as_text(data + 1, size - 1));
    web::Head head;
    head.method = "POST";
    head.path = head.target = "/live/query";
    if (type.value) head.headers = {{"Content-Type", type.value}};

    auto request = read_query_request(head, body);
    auto parsed = parse_strict(body);
    if (!type.json) {
        FUZZ_CHECK(!request && request.error().status == 415);
    } else if (!parsed) {
        FUZZ_CHECK(!request && request.error().status == 400 && !request.error().body.empty());
    } else if (!is_query(*parsed)) {
        FUZZ_CHECK(!request && request.error().status == 422 && !request.error().body.empty());
    } else {
        FUZZ_CHECK(request.has_value());
        FUZZ_CHECK(request->prompt == parsed->at("prompt").get<std::string>());
        auto model = parsed->find("model");
        if (model == parsed->end() || model->is_null()) FUZZ_CHECK(!request->model);
        else FUZZ_CHECK(request->model && *request->model == model->get<std::string>());
    }

    // The route answers what the reader decided: its refusal, or on this node the one event.
    web::Exchange exchange;
    exchange.head = head;
    auto sink = std::make_unique<web::MemorySink>();
    sink->data = body;
    exchange.body = std::move(sink);
    exchange.body_bytes = body.size();
    auto answer = std::make_shared<Answer>();
    query_route(endpoint).handle(std::move(exchange), answer);
    FUZZ_CHECK(answer->given.has_value());
    const web::Reply& reply = *answer->given;
    if (!request) {
        FUZZ_CHECK(reply.status == request.error().status && reply.body == request.error().body &&
                   reply.content_type == request.error().content_type);
        return 0;
    }
    FUZZ_CHECK(reply.status == 200 && reply.content_type == "text/event-stream");
    FUZZ_CHECK(reply.body == error_event("no LLM configured") &&
               reply.body == "event: error\ndata: {\"error\":\"no LLM configured\"}\n\n");
    FUZZ_CHECK(reply.headers == web::Headers({{"Cache-Control", "no-cache"}}));
    return 0;
}
