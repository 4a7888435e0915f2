#include "features/live/routes.h"

#include "core/fs_write.h"
#include "core/json_record.h"
#include "core/json_strict.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "core/text.h"
#include "features/chat/llm_adapter.h"
#include "features/live/control.h"
#include "features/live/http_router.h"
#include "features/live_client/live_client.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace corvane::live {

namespace fs = std::filesystem;
using web::Head;
using web::Reply;

// ---- flood gate ----

bool RateGate::allow(const std::string& key, uint64_t now) {
    std::lock_guard lock(mutex_);
    auto& window = windows_[key];
    if (now >= window.start + window_seconds_ || now < window.start) window = {now, 0};
    if (window.count >= limit_) return false;
    ++window.count;
    // Forget callers whose window ended long ago, so the table cannot grow without bound.
    if (windows_.size() > 4096)
        std::erase_if(windows_, [&](const auto& entry) { return now >= entry.second.start + window_seconds_; });
    return true;
}

bool RateGate::exhausted(const std::string& key, uint64_t now) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(key);
    if (it == windows_.end()) return false;
    if (now >= it->second.start + window_seconds_ || now < it->second.start) return false;
    return it->second.count >= limit_;
}

namespace {

uint64_t now_seconds() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Reply json_reply(int status, const json& body) {
    return Reply{status, "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace), {}};
}

Reply error_reply(int status, const std::string& message) { return json_reply(status, json{{"error", message}}); }

Reply text_reply(int status, std::string text) { return Reply{status, "text/plain; charset=utf-8", std::move(text), {}}; }

bool is_json_content_type(const Head& head) {
    auto value = head.header("Content-Type");
    if (!value) return false;
    std::string_view media = trim_blanks(std::string_view(*value).substr(0, value->find(';')));
    if (media.size() != 16) return false;
    static constexpr std::string_view expected = "application/json";
    for (size_t i = 0; i < media.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(media[i])) != expected[i]) return false;
    return true;
}

const std::string& body_text(const web::Exchange& exchange) {
    static const std::string empty;
    auto* memory = dynamic_cast<const web::MemorySink*>(exchange.body.get());
    return memory ? memory->data : empty;
}

// A JSON request body: 415 without a JSON content type, 400 for text that is not JSON (a key
// given twice included), 422 for JSON of the wrong shape.
web::OrReply<json> json_body(const Head& head, std::string_view body) {
    if (!is_json_content_type(head))
        return tl::unexpected(text_reply(415, "Expected request with `Content-Type: application/json`"));
    auto parsed = parse_strict(body);
    if (!parsed) return tl::unexpected(text_reply(400, fmt::format("Failed to parse the request body as JSON: {}", parsed.error())));
    return std::move(*parsed);
}

}  // namespace
}  // namespace corvane::live

namespace corvane {
template <>
struct Record<live::ControlRequest> {
    using T = live::ControlRequest;
    static constexpr std::string_view name = "ControlRequest";
    static constexpr auto fields = std::tuple{field("cmd", &T::cmd, required), field("args", &T::args)};
};

template <>
struct Record<live::QueryRequest> {
    using T = live::QueryRequest;
    static constexpr std::string_view name = "QueryRequest";
    static constexpr auto fields = std::tuple{field("prompt", &T::prompt, required), field("model", &T::model)};
};
}  // namespace corvane

namespace corvane::live {

namespace {

// ---- the bearer check ----

struct GuardState {
    std::vector<TokenEntry> owners;
    TokenProvider token_provider;
};

struct Guard {
    std::shared_ptr<const GuardState> state;
    std::shared_ptr<RateGate> refusals;

    std::optional<Reply> operator()(Head& head) const {
        std::optional<std::string> token;
        if (auto value = head.header("Authorization"); value && header_value_allowed(*value)) token = bearer_token(*value);
        std::optional<TokenEntry> matched;
        if (token) {
            // The owners first, then the paired devices: every one is compared, the last match wins.
            matched = match_token(*token, state->owners);
            if (state->token_provider)
                if (auto devices = state->token_provider())
                    if (auto device = match_token(*token, *devices)) matched = std::move(device);
        }
        if (!matched) {
            // Past the per-address allowance a refusal is answered at once and leaves no line in
            // the access log, so a flood cannot keep rewriting it.
            if (!refusals->allow(head.peer_ip, now_seconds())) return Reply{429, "", "", {}};
            access_record({"", head.peer_ip, head.path, false});
            return Reply{401, "", "", {}};
        }
        access_record({matched->device_id, head.peer_ip, head.path, true});
        head.context = std::make_shared<Caller>(Caller{matched->device_id, matched->role, head.peer_ip});
        return std::nullopt;
    }
};

// ---- health ----

// The configuration never changes while the service runs, so neither does the answer.
Reply health_reply(const LiveConfig& state) {
    return json_reply(200, json{{"nodeId", state.node_id},
                                {"platform", state.platform},
                                {"v", 1},
                                {"vision", state.vision},
                                {"whisper", state.whisper}});
}

// ---- query ----

void query(const LiveConfig& state, web::Exchange exchange, std::shared_ptr<web::Responder> responder) {
    auto request = read_query_request(exchange.head, body_text(exchange));
    if (!request) return responder->reply(std::move(request.error()));

    const web::Headers headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    auto single = [&](const std::string& message) {
        responder->reply(Reply{200, "text/event-stream", error_event(message), {{"Cache-Control", "no-cache"}}});
    };
    if (trim_white_space(state.llm_endpoint).empty()) return single("no LLM configured");

    chat::AdapterConfig config;
    config.endpoint = state.llm_endpoint;
    config.model = request->model && !trim_white_space(*request->model).empty() ? *request->model : state.default_model;
    if (state.llm_key && !state.llm_key->empty()) config.api_key = *state.llm_key;
    auto adapter = chat::OpenAICompatibleAdapter::create(config);
    if (!adapter) return single(adapter.error().display());

    auto cancel = std::make_shared<chat::StreamCancel>();
    auto receiver = adapter->chat_stream({chat::ChatMessage::user(request->prompt)}, {}, cancel);
    if (!receiver) return single(receiver.error().display());

    auto stream = responder->stream(200, headers, ":\n\n");
    // The caller going away ends the upstream request at once.
    stream->on_close([cancel] { cancel->cancel(); });
    for (;;) {
        auto item = receiver->recv();
        if (!item) {
            if (!cancel->cancelled()) stream->send(done_event());
            break;
        }
        if (auto* error = std::get_if<chat::AdapterError>(&*item)) {
            stream->send(error_event(error->display()));
            break;
        }
        const auto& event = std::get<chat::StreamEvent>(*item);
        const bool sent = event.type == chat::StreamEvent::Type::delta ? stream->send(data_event(event.text))
                                                                       : stream->send(":skip\n\n");
        if (!sent) break;
    }
    stream->finish();
}

// ---- pairing ----

void pair(web::Exchange exchange, std::shared_ptr<web::Responder> responder) {
    auto request = read_pair_request(exchange.head, body_text(exchange));
    if (!request) return responder->reply(std::move(request.error()));
    if (!pair_slot().accept(request->code))
        return responder->reply(json_reply(401, json{{"error", "pairing code not accepted"}, {"ok", false}}));
    std::string device_id = random_hex(16);
    std::string token = random_hex(32);
    if (device_id.empty() || token.empty())
        return responder->reply(json_reply(500, json{{"error", "could not generate credentials"}, {"ok", false}}));
    if (!pair_record(device_id, token, request->name, request->platform))
        return responder->reply(json_reply(500, json{{"error", "could not record the pairing"}, {"ok", false}}));
    responder->reply(json_reply(200, json{{"deviceId", device_id},
                                          {"name", request->name},
                                          {"ok", true},
                                          {"platform", request->platform},
                                          {"token", token}}));
}

// ---- upload ----

// The upload arrives in a private sibling file that takes the stored name only once it is whole,
// so a failed or cut-off upload leaves nothing half-written behind.
class UploadSink : public web::BodySink {
public:
    explicit UploadSink(fs::path target) : target_(std::move(target)) {}
    ~UploadSink() override { abandon(); }

    // The file is made with the first body byte, so an empty body (a chunked one, whose length
    // the head cannot tell) is refused as empty before the folder is touched.
    Result<void> write(std::string_view bytes) override {
        if (bytes.empty()) return ok();
        if (fd_ < 0) {
            // Owner-only before the file appears; a failure (a missing folder) shows in the open.
            ::chmod(target_.parent_path().c_str(), 0700);
            temp_ = target_;
            temp_ += fmt::format(".{}.part", random_hex(6));
            fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd_ < 0) {
                temp_.clear();
                return fail("write audio: {}", std::strerror(errno));
            }
        }
        if (auto ec = write_all(fd_, bytes)) return fail("write audio: {}", ec.message());
        return ok();
    }
    Result<void> commit() {
        int fd = std::exchange(fd_, -1);
        if (fd < 0) return fail("write audio: nothing was written");
        if (::close(fd) != 0) return fail("write audio: {}", std::strerror(errno));
        if (::rename(temp_.c_str(), target_.c_str()) != 0) {
            int err = errno;
            ::unlink(temp_.c_str());
            return fail("write audio: {}", std::strerror(err));
        }
        committed_ = true;
        return ok();
    }
    void abandon() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
        if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
        committed_ = true;
    }

private:
    fs::path target_;
    fs::path temp_;  // empty until the file is made
    int fd_ = -1;
    bool committed_ = false;
};

web::OrReply<std::unique_ptr<web::BodySink>> open_upload(const LiveConfig& state, Head& head) {
    auto plan = plan_upload(state, head);
    if (!plan) return tl::unexpected(std::move(plan.error()));
    return std::unique_ptr<web::BodySink>(std::make_unique<UploadSink>(stored_path(*plan)));
}

void upload(const LiveConfig& state, web::Exchange exchange, std::shared_ptr<web::Responder> responder) {
    auto plan = plan_upload(state, exchange.head);
    if (!plan) return responder->reply(std::move(plan.error()));
    auto* sink = dynamic_cast<UploadSink*>(exchange.body.get());
    if (exchange.body_error) return responder->reply(error_reply(500, *exchange.body_error));
    if (exchange.body_bytes == 0 || !sink) return responder->reply(error_reply(400, "empty upload body"));
    if (auto committed = sink->commit(); !committed) return responder->reply(error_reply(500, committed.error()));

    const fs::path stored = stored_path(*plan);
    const json& meta = plan->meta;
    auto text = [&](const char* key) {
        auto it = meta.find(key);
        return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto flag = [&](const char* key) {
        auto it = meta.find(key);
        return it != meta.end() && it->is_boolean() && it->get<bool>();
    };
    json job = {
        {"diarize", flag("diarize")},
        {"hub", state.node_id},
        {"kind", "corvane-job"},
        {"memo", flag("memo")},
        {"op", plan->op},
        {"prompt", text("prompt")},
        {"replyTo", {{"addr", text("replyAddr")}, {"id", text("replyId")}}},
        {"requester", text("replyId")},
        {"requesterAudio", text("audioPath")},
        {"sourceFile", to_utf8_lossy(stored.string())},
        {"status", "pending"},
        {"stem", plan->stem},
        {"targetWorkspace", text("targetWorkspace")},
        {"v", 1},
    };
    auto job_path = live_client::phone_job_path(plan->folder, plan->stem);
    auto written = write_file_atomic(*job_path, job.dump(2, ' ', false, json::error_handler_t::replace), 0600);
    if (!written) return responder->reply(error_reply(500, fmt::format("write job: {}", written.error())));
    std::fputs(fmt::format("[live] upload stem={} op={} bytes={}\n", plan->stem, plan->op, exchange.body_bytes).c_str(), stdout);
    std::fflush(stdout);
    responder->reply(json_reply(200, json{{"ok", true}, {"stem", plan->stem}}));
}

}  // namespace

web::OrReply<PairRequest> read_pair_request(const Head& head, std::string_view body) {
    auto parsed = json_body(head, body);
    if (!parsed) return tl::unexpected(std::move(parsed.error()));
    if (!parsed->is_object()) return tl::unexpected(text_reply(422, "Failed to deserialize the JSON body: expected an object"));
    auto text_member = [&](const char* key) {
        auto it = parsed->find(key);
        return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return PairRequest{text_member("code"), text_member("name"), text_member("platform")};
}

web::OrReply<QueryRequest> read_query_request(const Head& head, std::string_view body) {
    auto parsed = json_body(head, body);
    if (!parsed) return tl::unexpected(std::move(parsed.error()));
    auto request = read_record<QueryRequest>(*parsed);
    if (!request) return tl::unexpected(text_reply(422, fmt::format("Failed to deserialize the JSON body: {}", request.error())));
    return std::move(*request);
}

web::OrReply<UploadPlan> plan_upload(const LiveConfig& state, const Head& head) {
    if (!state.upload_dir) return tl::unexpected(error_reply(501, "upload not accepted (no upload_dir)"));
    auto undecodable = [] { return tl::unexpected(error_reply(400, "missing or undecodable x-corvane-meta")); };
    auto header = head.header("x-corvane-meta");
    if (!header || !header_value_allowed(*header)) return undecodable();
    auto decoded = base64_decode(*header);
    if (!decoded) return undecodable();
    auto meta = parse_strict(*decoded);
    if (!meta) return undecodable();
    UploadPlan plan;
    plan.folder = *state.upload_dir;
    auto text = [&](const char* key) {
        if (!meta->is_object()) return std::string();
        auto it = meta->find(key);
        return it != meta->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    plan.stem = text("stem");
    if (!meta->is_object() || !live_client::phone_job_path(plan.folder, plan.stem))
        return tl::unexpected(error_reply(400, "invalid or missing stem"));
    plan.op = text("op");
    if (plan.op.empty()) plan.op = "recording";
    plan.ext = text("ext");
    if (plan.ext.empty() || plan.ext.find_first_of("/\\.") != std::string::npos) plan.ext = "m4a";
    plan.meta = std::move(*meta);
    return plan;
}

web::OrReply<ControlRequest> read_control_request(const Head& head, std::string_view body) {
    if (!is_json_content_type(head))
        return tl::unexpected(text_reply(415, "Expected request with `Content-Type: application/json`"));
    // Key order is kept so that a member given twice is reported by the record reader, as the
    // missing "cmd" is; a repeat inside "args" is the op's business.
    auto document = parse_document(body);
    if (!document)
        return tl::unexpected(text_reply(400, fmt::format("Failed to parse the request body as JSON: {}", document.error())));
    auto request = read_record<ControlRequest>(document->root(), ReadContext{&*document});
    if (!request) return tl::unexpected(text_reply(422, fmt::format("Failed to deserialize the JSON body: {}", request.error())));
    return std::move(*request);
}

Reply answer_control(const LiveConfig& config, const Caller* caller, ControlRequest request) {
    const std::string& op = request.cmd;
    if (caller) {
        access_detail(caller->device_id, caller->ip, op);
        if (!role_allows(caller->role, op)) {
            access_record({caller->device_id, caller->ip, "refused:" + op, false});
            return json_reply(403, json{{"error", fmt::format("a '{}' may not ask for '{}'", caller->role, op)}, {"ok", false}});
        }
    }
    if (!config.control) return error_reply(501, "control not implemented");
    const bool side_effect = config.control->is_side_effectful(op);
    if (side_effect && !config.allow_control &&
        std::find(config.control_allowlist.begin(), config.control_allowlist.end(), op) == config.control_allowlist.end())
        return error_reply(403, "control disabled (side-effectful; set allow_control)");
    std::fputs(fmt::format("[live] control cmd={} side_effect={}\n", op, side_effect).c_str(), stdout);
    std::fflush(stdout);
    const Caller context = caller ? *caller : Caller{};
    auto result = config.control->execute(op, std::move(request.args), context);
    if (!result) return json_reply(422, json{{"error", result.error()}, {"ok", false}});
    return json_reply(200, json{{"ok", true}, {"result", std::move(*result)}});
}

fs::path stored_path(const UploadPlan& plan) { return plan.folder / fmt::format(".{}.{}", plan.stem, plan.ext); }

std::string data_event(std::string_view text) {
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t end = text.find_first_of("\r\n", start);
        out += "data: ";
        out += text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        out += '\n';
        if (end == std::string_view::npos) break;
        start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    out += '\n';
    return out;
}

std::string done_event() { return "event: done\ndata: {}\n\n"; }

std::string error_event(const std::string& message) {
    return "event: error\ndata: " + json{{"error", message}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
}

std::vector<web::Route> router(std::shared_ptr<const LiveConfig> state, RouterLimits limits) {
    auto refusals = std::make_shared<RateGate>(limits.refusals_per_minute, 60);
    auto attempts = std::make_shared<RateGate>(limits.pair_attempts_per_minute, 60);
    auto guard_state = std::make_shared<GuardState>();
    for (const auto& owner : state->tokens) guard_state->owners.push_back({"", "", owner});
    guard_state->token_provider = state->token_provider;
    Guard guard{guard_state, refusals};
    std::vector<web::Route> routes;

    web::Route health_route{"GET", "/live/health", 0, guard, {}, {}, false};
    health_route.handle = [answer = health_reply(*state)](web::Exchange, std::shared_ptr<web::Responder> responder) {
        responder->reply(answer);
    };
    routes.push_back(std::move(health_route));

    web::Route query_route{"POST", "/live/query", kQueryLimit, guard, {}, {}, true};
    query_route.handle = [state](web::Exchange exchange, std::shared_ptr<web::Responder> responder) {
        query(*state, std::move(exchange), responder);
    };
    routes.push_back(std::move(query_route));

    // Most ops wait for files or programs and run on the blocking pool. A small body naming an op
    // the handler answers at once is served on the connection's own thread: for those the hop to
    // the pool and back costs more than the op.
    web::Route control_route{"POST", "/live/control", kControlLimit, guard, {}, {}, false};
    control_route.handle = [state](web::Exchange exchange, std::shared_ptr<web::Responder> responder) {
        auto answer = [state, responder](web::Exchange& held_exchange, std::optional<ControlRequest> read) {
            // Off the connection's thread nobody else would answer a handler that throws.
            try {
                if (!read) {
                    auto request = read_control_request(held_exchange.head, body_text(held_exchange));
                    if (!request) return responder->reply(std::move(request.error()));
                    read = std::move(*request);
                }
                auto* caller = static_cast<const Caller*>(held_exchange.head.context.get());
                responder->reply(answer_control(*state, caller, std::move(*read)));
            } catch (const std::exception& e) {
                diag("live", "request handler failed: {}", e.what());
                responder->reply(Reply{500, "text/plain; charset=utf-8", "internal error", {}});
            }
        };
        if (exchange.body_bytes <= kInlineControlBody && state->control) {
            auto request = read_control_request(exchange.head, body_text(exchange));
            if (!request) return responder->reply(std::move(request.error()));
            if (state->control->answers_at_once(request->cmd)) return answer(exchange, std::move(*request));
            auto held = std::make_shared<web::Exchange>(std::move(exchange));
            auto parsed = std::make_shared<ControlRequest>(std::move(*request));
            return runtime().spawn_blocking([answer, held, parsed] { answer(*held, std::move(*parsed)); });
        }
        auto held = std::make_shared<web::Exchange>(std::move(exchange));
        runtime().spawn_blocking([answer, held] { answer(*held, std::nullopt); });
    };
    routes.push_back(std::move(control_route));

    web::Route upload_route{"POST", "/live/upload", kUploadLimit, guard, {}, {}, true};
    upload_route.open_body = [state](Head& head) { return open_upload(*state, head); };
    upload_route.handle = [state](web::Exchange exchange, std::shared_ptr<web::Responder> responder) {
        upload(*state, std::move(exchange), responder);
    };
    routes.push_back(std::move(upload_route));

    web::Route pair_route{"POST", "/live/pair", kPairLimit, {}, {}, {}, true};
    // The open route: attempts per address are limited on top of the five-wrong-codes rule.
    pair_route.admit = [attempts](Head& head) -> std::optional<Reply> {
        if (!attempts->allow(head.peer_ip, now_seconds())) return Reply{429, "", "", {}};
        return std::nullopt;
    };
    pair_route.handle = [](web::Exchange exchange, std::shared_ptr<web::Responder> responder) {
        pair(std::move(exchange), responder);
    };
    routes.push_back(std::move(pair_route));
    return routes;
}

Result<void> serve_with_fallback(LiveConfig config, const std::string& ip, uint16_t start_port, uint16_t tries,
                                 std::function<void(const std::string&)> on_bound) {
    return serve_with_fallback(std::move(config), ip, start_port, tries, std::move(on_bound), RouterLimits{});
}

Result<void> serve_with_fallback(LiveConfig config, const std::string& ip, uint16_t start_port, uint16_t tries,
                                 std::function<void(const std::string&)> on_bound, RouterLimits limits,
                                 std::function<void(std::shared_ptr<web::Server>)> on_server) {
    if (ip == "0.0.0.0") return fail("refusing to bind live server to 0.0.0.0");
    auto state = std::make_shared<const LiveConfig>(std::move(config));
    auto routes = router(state, limits);
    std::shared_ptr<web::Server> server;
    std::string last_error;
    const unsigned attempts = std::max<unsigned>(tries, 1);
    for (unsigned i = 0; i < attempts && !server; ++i) {
        const uint16_t port = static_cast<uint16_t>(std::min<unsigned>(start_port + i, 65535));
        auto bound = web::Server::bind(ip, port, routes);
        if (bound) server = std::move(*bound);
        else last_error = bound.error();
    }
    if (!server) return fail("failed to bind live server (tried {} port(s) from {}): {}", tries, start_port, last_error);
    if (on_server) on_server(server);
    if (on_bound) on_bound(fmt::format("{}:{}", ip, server->port()));
    auto served = server->run();
    if (!served) return fail("live server error: {}", served.error());
    return ok();
}

}  // namespace corvane::live
