/*
 * Exercises the client for OpenAI-style chat endpoints, from its separate pieces up to whole
 * requests. The first tests call vendor lookup, error texts, request_body, StreamDecoder and
 * TurnAssembler directly, without a network. The FakeEndpoint tests send real requests through
 * adapter_for to a local server, where the model name selects how the server behaves. Streams are
 * read to their end with drain, and their events are joined again by deltas or a TurnAssembler.
 * The server and its request log are shared by the suite, so a test that counts requests must
 * start from the number already logged.
 */
#include "features/chat/llm_adapter.h"

#include "core/text.h"
#include "tests/support/fake_openai.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <atomic>
#include <set>

#include <sys/socket.h>
#include <netinet/in.h>

#include <thread>

namespace corvane::chat {
namespace {

using corvane::testing::FakeOpenAiServer;

// What the fake server streams for model "m". It must match the server's own text, and its Korean
// part puts multi-byte characters into the stream.
const std::string kStreamText = "Hello, streamed world! 안녕하세요, 스트림입니다.";

// Builds an adapter for one request. Without a key no Authorization header is sent, and a test
// that needs short limits passes its own Timeouts. The check is an EXPECT because gtest's ASSERT
// macros work only in functions that return void.
OpenAICompatibleAdapter adapter_for(const std::string& endpoint, const std::string& model,
                                    std::optional<std::string> key = std::nullopt, Timeouts timeouts = {}) {
    auto adapter = OpenAICompatibleAdapter::create({Vendor::from_preset_id("openai"), endpoint, key, model}, timeouts);
    EXPECT_TRUE(adapter.has_value());
    return std::move(*adapter);
}

// A port on 127.0.0.1 that nobody listens on: bound, then closed again.
int unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves the port at 0, which asks the system to choose a free one. That
    // is why getsockname has to read the chosen port back before the socket is closed.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The socket calls keep the port in network byte order, so it is converted before it goes into
    // a URL.
    return ntohs(addr.sin_port);
}

// Reads a stream to its end: its events and the error it ended with, if any.
struct Drained {
    // In the order in which they were received.
    std::vector<StreamEvent> events;
    std::optional<AdapterError> error;
};
// Takes items until recv gives nothing, which marks the end of the stream. An error does not stop
// the loop, so the last one is kept if several arrive, and the events received before it remain
// available.
Drained drain(StreamReceiver& receiver) {
    Drained out;
    while (auto item = receiver.recv()) {
        if (auto* event = std::get_if<StreamEvent>(&*item))
            out.events.push_back(*event);
        else
            out.error = std::get<AdapterError>(*item);
    }
    return out;
}

// Joins the text of the delta events alone. The type check matters because the same member also
// carries argument fragments and the finish reason in other events, as the TurnAssembler test
// below shows.
std::string deltas(const std::vector<StreamEvent>& events) {
    std::string text;
    for (auto& e : events)
        if (e.type == StreamEvent::Type::delta) text += e.text;
    return text;
}

// One server serves the whole suite: it starts before the first test and is deleted after the
// last. Its request log therefore grows from test to test.
class FakeEndpoint : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new FakeOpenAiServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static FakeOpenAiServer& server() { return *server_; }

    // Gives the newest entry in the server's log. With an empty log it records a failure and
    // returns a null value, since calling back() on an empty vector is undefined.
    json last_request() {
        auto all = server().requests();
        EXPECT_FALSE(all.empty());
        return all.empty() ? json() : all.back();
    }

    static FakeOpenAiServer* server_;
};
// A static member that is not inline needs this one definition outside the class. It stays null
// until SetUpTestSuite runs.
FakeOpenAiServer* FakeEndpoint::server_ = nullptr;

TEST(Vendor, PresetIdsNameTheirVendorAndAnythingElseIsGeneric) {
    // Ids are matched exactly: "openai" has its own kind, while "OpenAI", the empty id and
    // unlisted names such as "lmstudio" all become other.
    const std::pair<std::string_view, Vendor::Kind> cases[] = {
        {"openai", Vendor::Kind::openai},     {"deepseek", Vendor::Kind::deepseek}, {"mistral", Vendor::Kind::mistral},
        {"ollama", Vendor::Kind::ollama},     {"together", Vendor::Kind::together}, {"groq", Vendor::Kind::groq},
        {"cerebras", Vendor::Kind::cerebras}, {"OpenAI", Vendor::Kind::other},      {"", Vendor::Kind::other},
        {"lmstudio", Vendor::Kind::other},
    };
    for (auto [id, kind] : cases) EXPECT_EQ(Vendor::from_preset_id(id).kind, kind) << id;
}

TEST(AdapterErrorText, EachKindHasItsDisplayText) {
    // Auth and server errors carry their status because several statuses share each kind, while
    // the rate limit stands for 429 alone.
    const std::pair<AdapterError, std::string_view> cases[] = {
        {AdapterError::auth(401), "API key rejected (HTTP 401)"},
        {AdapterError::auth(403), "API key rejected (HTTP 403)"},
        {AdapterError::rate_limit(), "rate limit (HTTP 429)"},
        {AdapterError::server(503), "server error (HTTP 503)"},
        {AdapterError::network("connection refused"), "network: connection refused"},
        {AdapterError::timeout(30), "timeout after 30s"},
        {AdapterError::invalid_response("HTTP 404"), "invalid response: HTTP 404"},
    };
    for (auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(StatusError, MapsStatusesToKinds) {
    // 500 and 599 check both ends of the server range. Statuses with no kind of their own,
    // including the redirect 302, become invalid responses that name the status.
    const std::pair<long, std::string_view> cases[] = {
        {401, "API key rejected (HTTP 401)"}, {403, "API key rejected (HTTP 403)"}, {429, "rate limit (HTTP 429)"},
        {500, "server error (HTTP 500)"},     {599, "server error (HTTP 599)"},     {404, "invalid response: HTTP 404"},
        {400, "invalid response: HTTP 400"},  {302, "invalid response: HTTP 302"},
    };
    for (auto [status, text] : cases) EXPECT_EQ(status_error(status).display(), text) << status;
}

TEST(RequestBody, CarriesEveryKindOfMessageInTheWireShape) {
    corvane::testing::TempDir dir;
    // Six bytes form two groups of three, so they encode to the 8 characters iVBORw0K with no
    // padding. The file's upper-case extension must still lead to image/png.
    corvane::testing::write_file(dir / "shot.PNG", std::string("\x89PNG\r\n", 6));
    // A message with parts sends them as an array in place of its plain text. The image given by
    // path is read and encoded while the body is built, whereas the base64 one keeps its data and
    // media type as given.
    ChatMessage user{"user", "", std::vector<UserContentPart>{{UserContentPart::Type::text, "look", {}},
                                                              {UserContentPart::Type::image, "",
                                                               {AttachmentSource::Kind::path, "", "", (dir / "shot.PNG").string()}},
                                                              {UserContentPart::Type::image, "",
                                                               {AttachmentSource::Kind::base64, "image/jpeg", "AAAA", ""}}},
                     {}, std::nullopt};
    // An assistant message that holds only tool calls must send its empty content as null.
    ChatMessage assistant{"assistant", "", std::nullopt, {{"call_1", "corvane_ping", "{}"}}, std::nullopt};
    // The last member ties this result to the call it answers, so it has to equal the id in the
    // assistant message.
    ChatMessage tool{"tool", "pong", std::nullopt, {}, "call_1"};
    AdapterConfig config{Vendor::from_preset_id("groq"), "http://x/v1", std::nullopt, "m"};
    auto body = request_body(config, {ChatMessage::system("be brief"), user, assistant, tool},
                             {{"corvane_ping", "Ping", json{{"type", "object"}}}}, true);
    ASSERT_TRUE(body.has_value()) << body.error();
    json expected = json::parse(R"({
      "model": "m", "stream": true,
      "messages": [
        {"role": "system", "content": "be brief"},
        {"role": "user", "content": [
          {"type": "text", "text": "look"},
          {"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBORw0K"}},
          {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,AAAA"}}]},
        {"role": "assistant", "content": null,
         "tool_calls": [{"id": "call_1", "type": "function", "function": {"name": "corvane_ping", "arguments": "{}"}}]},
        {"role": "tool", "content": "pong", "tool_call_id": "call_1"}],
      "tools": [{"type": "function", "function": {"name": "corvane_ping", "description": "Ping",
                 "parameters": {"type": "object"}}}]
    })");
    EXPECT_EQ(*body, expected);

    ChatMessage missing{"user", "", std::vector<UserContentPart>{{UserContentPart::Type::image, "",
                                                                 {AttachmentSource::Kind::path, "", "", (dir / "gone.png").string()}}},
                        {}, std::nullopt};
    // An attachment that cannot be read fails the whole body, so the model is not sent a message
    // that silently lacks its image. The error must name the path, and the reason after it is left
    // open.
    auto refused = request_body(config, {missing}, {}, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().rfind("attachment " + (dir / "gone.png").string() + ": ", 0), 0u) << refused.error();
}

TEST(StreamDecoder, GivesTheSameEventsHoweverTheBytesAreSplit) {
    // Mixes the forms a stream may take: a comment line, CRLF and plain LF endings, an event
    // field, and data with and without a space after the colon.
    const std::string stream =
        ": keep-alive comment\r\n\r\n"
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\r\n\r\n"
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"안녕\"}}]}\n\n"
        "event: message\n"
        "data:{\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"c\",\"function\":{\"name\":\"t\",\"arguments\":\"{\\\"a\"}}]}}]}\n\n"
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":{\"arguments\":\"\\\":1}\"}}]}}]}\n\n"
        "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3}}\n\n"
        "data: [DONE]\n\n";
    // Six JSON chunks give seven events. The role chunk with empty content gives none, the first
    // tool chunk gives a start and a delta, and the finish reason first closes the open tool call
    // and then gives the finish. The comment and [DONE] add nothing.
    const std::vector<std::string> expected = {
        R"({"type":"delta","text":"안녕"})",
        R"({"type":"tool_call_start","index":1,"id":"c","name":"t"})",
        R"({"type":"tool_call_delta","index":1,"arguments":"{\"a"})",
        R"({"type":"tool_call_delta","index":1,"arguments":"\":1}"})",
        R"({"type":"tool_call_end","index":1})",
        R"({"type":"finish","reason":"tool_calls"})",
        R"({"type":"usage","prompt_tokens":1,"completion_tokens":2,"total_tokens":3})",
    };
    // Steps of 1 cut through every CRLF and through the three-byte Korean characters, so the
    // decoder has to hold incomplete input between calls. The last step feeds the whole stream at
    // once.
    for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, stream.size()}) {
        StreamDecoder decoder;
        std::vector<std::string> seen;
        // A failed ASSERT in here leaves only the lambda, not the test.
        auto take = [&](std::vector<StreamItem> items) {
            for (auto& item : items) {
                ASSERT_TRUE(std::holds_alternative<StreamEvent>(item)) << std::get<AdapterError>(item).display();
                // Comparing the events as JSON text keeps a mismatch readable in the failure
                // output.
                seen.push_back(std::get<StreamEvent>(item).to_json().dump());
            }
        };
        // substr stops at the end of the stream, so the last piece may be shorter than step.
        for (size_t at = 0; at < stream.size(); at += step) take(decoder.feed(std::string_view(stream).substr(at, step)));
        take(decoder.finish());
        EXPECT_EQ(seen, expected) << "fed " << step << " bytes at a time";
        EXPECT_TRUE(decoder.done());
    }
}

TEST(StreamDecoder, BrokenOrCutStreamsEndWithAnInvalidResponse) {
    struct Case {
        std::string stream;
        std::string error;
    };
    // The first stream breaks after a good delta, the second stops with neither a finish reason
    // nor [DONE], and the third carries an error object whose message must reach the caller.
    const Case cases[] = {
        {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: <html>\n\n", "invalid response: a stream chunk is not JSON"},
        {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", "invalid response: stream ended before it was complete"},
        {"data: {\"error\":{\"message\":\"model overloaded\"}}\n\n", "invalid response: model overloaded"},
    };
    for (auto& c : cases) {
        // A decoder keeps state between calls, so each case needs a fresh one.
        StreamDecoder decoder;
        auto items = decoder.feed(c.stream);
        // An error can come from either call: feed sees the bad chunk, but only finish can tell
        // that the stream stopped too early. Joining both results lets one check cover all cases.
        for (auto& item : decoder.finish()) items.push_back(item);
        ASSERT_FALSE(items.empty());
        // Events decoded before the failure are still delivered, so the error is looked for in the
        // last place only.
        ASSERT_TRUE(std::holds_alternative<AdapterError>(items.back())) << c.stream;
        EXPECT_EQ(std::get<AdapterError>(items.back()).display(), c.error);
    }
    // A finish reason without [DONE] is a complete answer.
    StreamDecoder decoder;
    auto items = decoder.feed("data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n");
    // The error for a cut stream would come from finish, so an empty result shows that this stream
    // counted as complete.
    EXPECT_TRUE(decoder.finish().empty());
}

TEST(TurnAssembler, FoldsEventsIntoTheTurn) {
    TurnAssembler turn;
    StreamEvent usage{StreamEvent::Type::usage};
    usage.usage = {1, 2, 3};
    // The fragments of two tool calls are interleaved, and the call with index 2 starts before the
    // one with index 0. Each fragment therefore has to be matched by its index and not by the call
    // that started last.
    for (const StreamEvent& e : std::vector<StreamEvent>{
             {StreamEvent::Type::delta, "Hel"},
             {StreamEvent::Type::tool_call_start, {}, 2, "b", "second"},
             {StreamEvent::Type::tool_call_start, {}, 0, "a", "first"},
             {StreamEvent::Type::delta, "lo"},
             {StreamEvent::Type::tool_call_delta, "{\"x\"", 0},
             {StreamEvent::Type::tool_call_delta, "{}", 2},
             {StreamEvent::Type::tool_call_delta, ":1}", 0},
             {StreamEvent::Type::finish, "tool_calls"},
             usage,
         })
        turn.add(e);
    AssistantTurn t = turn.turn();
    EXPECT_EQ(t.content, "Hello");
    ASSERT_EQ(t.tool_calls.size(), 2u);
    // Calls are kept in the order they started, not by index, so index 2 comes first. For index 0
    // the fragments {"x" and :1} join to {"x":1}.
    EXPECT_EQ(t.tool_calls[0].name, "second");
    EXPECT_EQ(t.tool_calls[0].arguments, "{}");
    EXPECT_EQ(t.tool_calls[1].id, "a");
    EXPECT_EQ(t.tool_calls[1].arguments, "{\"x\":1}");
    EXPECT_EQ(t.finish_reason, "tool_calls");
    EXPECT_EQ(t.usage, (Usage{1, 2, 3}));
}

TEST_F(FakeEndpoint, ChatSendsOneRequestAndReadsTheCompletion) {
    // The base ends in a slash here, and the path checked below must still have a single slash
    // before chat/completions.
    auto turn = adapter_for(server().base("/v1/"), "gpt-fake", "k").chat({ChatMessage::system("s"), ChatMessage::user("안녕")});
    ASSERT_TRUE(turn.has_value()) << turn.error().display();
    EXPECT_EQ(turn->content, "fake answer: 안녕");
    EXPECT_EQ(turn->finish_reason, "stop");
    EXPECT_EQ(turn->usage, (Usage{11, 7, 18}));

    json request = last_request();
    EXPECT_EQ(request["path"], "/v1/chat/completions");
    EXPECT_EQ(request["headers"]["Authorization"], "Bearer k");
    EXPECT_EQ(request["body"]["model"], "gpt-fake");
    EXPECT_EQ(request["body"]["stream"], false);
    // Without tools the key must be absent, not sent as an empty list.
    EXPECT_FALSE(request["body"].contains("tools"));
    EXPECT_EQ(request["body"]["messages"], json::parse(R"([{"role":"system","content":"s"},{"role":"user","content":"안녕"}])"));

    // The header must be left out entirely when there is no key.
    ASSERT_TRUE(adapter_for(server().base(), "m").chat({ChatMessage::user("x")}).has_value());
    EXPECT_FALSE(last_request()["headers"].contains("Authorization"));
}

TEST_F(FakeEndpoint, RequestsOneAfterAnotherShareTheirConnection) {
    // A pass of many completions must not connect anew for each: requests from any adapter to
    // the same endpoint go over the connection the previous one left open.
    size_t before = server().requests().size();
    for (const char* text : {"one", "two", "three"}) {
        auto turn = adapter_for(server().base(), "gpt-fake").chat({ChatMessage::user(text)});
        ASSERT_TRUE(turn.has_value()) << turn.error().display();
    }
    auto all = server().requests();
    // The log still holds the requests of earlier tests, so only the entries from before onwards
    // belong to this one.
    ASSERT_EQ(all.size(), before + 3);
    // The client's port tells connections apart: a reused connection keeps its port, so three
    // requests over one connection leave a single entry in the set.
    std::set<int> ports;
    for (size_t i = before; i < all.size(); ++i) ports.insert(all[i]["peer_port"].get<int>());
    EXPECT_EQ(ports.size(), 1u) << "each request came over a new connection";

    // Requests at the same time still each get a connection of their own.
    std::vector<std::thread> threads;
    // Atomic because the four threads count into it at the same time.
    std::atomic<int> answered{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            if (adapter_for(server().base(), "gpt-fake").chat({ChatMessage::user("together")}).has_value()) ++answered;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), 4);
}

TEST_F(FakeEndpoint, ChatReadsToolCalls) {
    // The model name "tools" makes the server answer with a tool call instead of text.
    auto turn = adapter_for(server().base(), "tools").chat({ChatMessage::user("ping")},
                                                           {{"corvane_ping", "Ping", json{{"type", "object"}}}});
    ASSERT_TRUE(turn.has_value()) << turn.error().display();
    ASSERT_EQ(turn->tool_calls.size(), 1u);
    EXPECT_EQ(turn->tool_calls[0].id, "call_1");
    EXPECT_EQ(turn->tool_calls[0].name, "corvane_ping");
    // The arguments stay the text the server sent, including the space after the colon. They are
    // not parsed and written out again.
    EXPECT_EQ(turn->tool_calls[0].arguments, "{\"note\": \"조각\"}");
    EXPECT_EQ(turn->finish_reason, "tool_calls");
    EXPECT_EQ(last_request()["body"]["tools"][0]["function"]["name"], "corvane_ping");
}

TEST_F(FakeEndpoint, FailingAnswersGiveTheirErrors) {
    // The last two answer with a body that cannot be used: one is not JSON at all, and the other
    // is JSON without choices.
    const std::pair<std::string, std::string> cases[] = {
        {"status-401", "API key rejected (HTTP 401)"},
        {"status-403", "API key rejected (HTTP 403)"},
        {"status-429", "rate limit (HTTP 429)"},
        {"status-500", "server error (HTTP 500)"},
        {"status-503", "server error (HTTP 503)"},
        {"status-404", "invalid response: HTTP 404"},
        {"notjson", "invalid response: the answer is not JSON"},
        {"nochoices", "invalid response: the answer holds no choices"},
    };
    for (auto& [model, text] : cases) {
        auto turn = adapter_for(server().base(), model, "secret-key").chat({ChatMessage::user("x")});
        ASSERT_FALSE(turn.has_value()) << model;
        EXPECT_EQ(turn.error().display(), text) << model;
        // The key goes out with each of these requests, and the error text must not repeat it.
        EXPECT_EQ(turn.error().display().find("secret-key"), std::string::npos);
    }
}

TEST_F(FakeEndpoint, RefusedConnectionIsANetworkErrorAndAStalledOneATimeout) {
    // With no listener on the port the connection is refused at once, so this gives a network
    // error without waiting for a limit.
    std::string refused_endpoint = "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1";
    auto refused = adapter_for(refused_endpoint, "m", "secret-key").chat({ChatMessage::user("x")});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), AdapterError::Kind::network);
    // Only the prefix is compared, because the wording after it can differ between systems.
    EXPECT_EQ(refused.error().display().rfind("network: ", 0), 0u) << refused.error().display();
    EXPECT_EQ(refused.error().display().find("secret-key"), std::string::npos);

    Timeouts quick;
    // A limit of one second keeps the test short, and the error has to name the configured limit.
    quick.total = std::chrono::seconds(1);
    auto stalled = adapter_for(server().base(), "stall", std::nullopt, quick).chat({ChatMessage::user("x")});
    ASSERT_FALSE(stalled.has_value());
    EXPECT_EQ(stalled.error().display(), "timeout after 1s");
}

TEST_F(FakeEndpoint, StreamDeliversDeltasThatMakeUpTheText) {
    auto receiver = adapter_for(server().base(), "m", "k").chat_stream({ChatMessage::user("x")});
    ASSERT_TRUE(receiver.has_value()) << receiver.error().display();
    Drained got = drain(*receiver);
    // The message is evaluated only when the check fails, which is when error holds a value.
    EXPECT_FALSE(got.error) << got.error->display();
    EXPECT_EQ(deltas(got.events), kStreamText);
    // Guards the indexing below: the size is unsigned, so subtracting 2 from a smaller one would
    // wrap round. Three is the least a good stream gives: a delta, the finish and the usage.
    ASSERT_GE(got.events.size(), 3u);
    EXPECT_EQ(got.events[got.events.size() - 2].to_json().dump(), R"({"type":"finish","reason":"stop"})");
    // Usage arrives after the finish event, so a reader that stops at the finish would miss it.
    EXPECT_EQ(got.events.back().usage, (Usage{5, 9, 14}));
    EXPECT_EQ(last_request()["body"]["stream"], true);
    EXPECT_EQ(last_request()["headers"]["Authorization"], "Bearer k");
}

TEST_F(FakeEndpoint, StreamAssemblesAToolCallSentInFragments) {
    auto receiver = adapter_for(server().base(), "tools").chat_stream({ChatMessage::user("x")});
    ASSERT_TRUE(receiver.has_value()) << receiver.error().display();
    Drained got = drain(*receiver);
    ASSERT_FALSE(got.error) << got.error->display();
    TurnAssembler turn;
    std::vector<StreamEvent::Type> kinds;
    for (auto& e : got.events) {
        turn.add(e);
        kinds.push_back(e.type);
    }
    using T = StreamEvent::Type;
    // The arguments come in three fragments, and the call is closed before the finish event. A
    // caller can therefore rely on complete arguments once it sees tool_call_end.
    EXPECT_EQ(kinds, (std::vector<T>{T::tool_call_start, T::tool_call_delta, T::tool_call_delta, T::tool_call_delta,
                                     T::tool_call_end, T::finish, T::usage}));
    ASSERT_EQ(turn.turn().tool_calls.size(), 1u);
    EXPECT_EQ(turn.turn().tool_calls[0].name, "corvane_ping");
    EXPECT_EQ(turn.turn().tool_calls[0].arguments, "{\"note\": \"조각\"}");
}

TEST_F(FakeEndpoint, StreamOfAPlainCompletionIsReadAsOne) {
    // The server ignores the request for a stream and sends one ordinary completion. Its text must
    // still come through as delta events, so callers need no second way to read it.
    auto receiver = adapter_for(server().base(), "json-stream").chat_stream({ChatMessage::user("hi")});
    ASSERT_TRUE(receiver.has_value()) << receiver.error().display();
    Drained got = drain(*receiver);
    ASSERT_FALSE(got.error) << got.error->display();
    EXPECT_EQ(deltas(got.events), "fake answer: hi");
}

TEST_F(FakeEndpoint, StreamRefusedBeforeItStartsAnswersTheError) {
    const std::pair<std::string, std::string> cases[] = {
        {"status-401", "API key rejected (HTTP 401)"},
        {"status-429", "rate limit (HTTP 429)"},
        {"status-503", "server error (HTTP 503)"},
    };
    for (auto& [model, text] : cases) {
        // A failing status is returned by chat_stream itself, so the caller gets no receiver and
        // has nothing to drain. The refused connection below behaves the same way.
        auto receiver = adapter_for(server().base(), model).chat_stream({ChatMessage::user("x")});
        ASSERT_FALSE(receiver.has_value()) << model;
        EXPECT_EQ(receiver.error().display(), text);
    }
    std::string refused_endpoint = "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1";
    auto refused = adapter_for(refused_endpoint, "m").chat_stream({ChatMessage::user("x")});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), AdapterError::Kind::network);
}

TEST_F(FakeEndpoint, StreamTimesOutBeforeTheFirstByteAndBetweenEvents) {
    Timeouts quick;
    // This limit covers the wait before the answer begins, so the timeout comes back from
    // chat_stream and not from the receiver.
    quick.first_byte = std::chrono::seconds(1);
    auto silent = adapter_for(server().base(), "stall", std::nullopt, quick).chat_stream({ChatMessage::user("x")});
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().display(), "timeout after 1s");

    // The endpoint answers at once, and then falls silent after its first event.
    Timeouts idle;
    // This limit covers the gaps between events. The stream has already been handed over by then,
    // so the timeout arrives as an item after the text "first".
    idle.idle = std::chrono::seconds(3);
    auto stalled = adapter_for(server().base(), "stall-after", std::nullopt, idle).chat_stream({ChatMessage::user("x")});
    ASSERT_TRUE(stalled.has_value()) << stalled.error().display();
    Drained got = drain(*stalled);
    EXPECT_EQ(deltas(got.events), "first");
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->display(), "timeout after 3s");
}

TEST_F(FakeEndpoint, StreamIsNotCutByThePlainRequestLimit) {
    // The whole answer takes longer than a plain request may, but events keep coming.
    Timeouts limits;
    // One millisecond is far too short for this answer, so a stream held to it would end in a
    // timeout error. The generous first_byte limit keeps the start of the answer from causing one
    // instead.
    limits.total = std::chrono::milliseconds(1);
    limits.first_byte = std::chrono::seconds(30);
    auto receiver = adapter_for(server().base(), "many", std::nullopt, limits).chat_stream({ChatMessage::user("x")});
    ASSERT_TRUE(receiver.has_value()) << receiver.error().display();
    Drained got = drain(*receiver);
    EXPECT_FALSE(got.error) << got.error->display();
}

TEST_F(FakeEndpoint, AFullChannelMakesTheTransferWaitInsteadOfDroppingEvents) {
    auto receiver = adapter_for(server().base(), "many").chat_stream({ChatMessage::user("x")});
    ASSERT_TRUE(receiver.has_value()) << receiver.error().display();
    auto first = receiver->recv();
    ASSERT_TRUE(first.has_value());
    // The receiver falls behind while the endpoint sends far more than the channel holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Drained rest = drain(*receiver);
    ASSERT_FALSE(rest.error) << rest.error->display();
    // The first event was taken before the pause, so its text has to be put in front of the rest.
    std::string text = std::get<StreamEvent>(*first).text + deltas(rest.events);
    std::string expected;
    // Builds <0><1> and so on up to <299>. The numbering makes a lost, repeated or reordered piece
    // show up in the comparison.
    for (int k = 0; k < 300; ++k) expected += "<" + std::to_string(k) + ">";
    EXPECT_EQ(text, expected);
}

TEST_F(FakeEndpoint, CancelEndsTheStreamAndClosesTheConnection) {
    // Shared between the test and the stream, so that another thread can end the transfer.
    auto cancel = std::make_shared<StreamCancel>();
    auto receiver = adapter_for(server().base(), "slow").chat_stream({ChatMessage::user("x")}, {}, cancel);
    ASSERT_TRUE(receiver.has_value()) << receiver.error().display();
    // Waiting for one event makes sure the stream is under way before it is cancelled.
    ASSERT_TRUE(receiver->recv().has_value());
    // Cancelling from a second thread lets it happen while this one is waiting in recv, which must
    // then return.
    std::thread canceller([&] { cancel->cancel(); });
    // Nothing more arrives once cancelled: the slow stream would otherwise run for two minutes.
    while (receiver->recv()) {
    }
    // A thread that is still joinable when destroyed ends the program, so it is joined before the
    // test goes on.
    canceller.join();
    // The server notices the closed connection in its own time, so the test waits for the log
    // entry. The default value lets entries without that key pass as no match.
    EXPECT_TRUE(server().wait_for([](const json& r) { return r.value("closed", "") == "slow"; }));

    // A cancel before the endpoint answered ends the request too.
    auto early = std::make_shared<StreamCancel>();
    // Cancelled before the request is even made, so the object has to remember it. The stalled
    // model would otherwise hold chat_stream until its limit ran out.
    early->cancel();
    auto refused = adapter_for(server().base(), "stall").chat_stream({ChatMessage::user("x")}, {}, early);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "network: cancelled");
}

TEST_F(FakeEndpoint, DroppingTheReceiverStopsTheTransfer) {
    {
        // The inner block exists to destroy the receiver while the slow stream is still running.
        // No cancel object is passed, so dropping the receiver is the only thing that can stop the
        // transfer early.
        auto receiver = adapter_for(server().base(), "slow").chat_stream({ChatMessage::user("dropped")});
        ASSERT_TRUE(receiver.has_value()) << receiver.error().display();
        ASSERT_TRUE(receiver->recv().has_value());
    }
    // Only this test in the suite uses this prompt, so the slow stream of the cancel test cannot
    // satisfy the wait.
    EXPECT_TRUE(server().wait_for([](const json& r) { return r.value("prompt", "") == "dropped"; }));
}

}  // namespace
}  // namespace corvane::chat
