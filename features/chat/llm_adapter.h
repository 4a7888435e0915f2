#pragma once
// The chat client every feature that asks a language model uses: one OpenAI-compatible endpoint
// (OpenAI, DeepSeek, Mistral, Ollama, Together, Groq, Cerebras or any other server that speaks
// the same wire format), asked for a whole answer or for a stream of server-sent events.
//
//     auto adapter = OpenAICompatibleAdapter::create({Vendor::from_preset_id("openai"), endpoint, key, model});
//     auto turn = adapter->chat({ChatMessage::system("…"), ChatMessage::user("…")});
//     if (!turn) show(turn.error().display());   // "API key rejected (HTTP 401)", …
//
// Both calls block; run them on the blocking pool, never on the window's main thread.
// Keys go only into the Authorization header: no error text or log line carries a key or a
// request body.
#include "core/json.h"

#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::chat {

// ---- configuration ----

struct Vendor {
    enum class Kind { openai, deepseek, mistral, ollama, together, groq, cerebras, other };
    Kind kind = Kind::other;

    // "openai", "deepseek", "mistral", "ollama", "together", "groq" and "cerebras" name their
    // vendor; any other id is the generic one. Never fails.
    static Vendor from_preset_id(std::string_view preset_id);
    std::string_view id() const;  // the preset id, "other" for the generic vendor

    bool operator==(const Vendor&) const = default;
};

struct AdapterConfig {
    Vendor vendor;
    std::string endpoint;                // base address as the caller gave it ("…/v1", a trailing "/" allowed)
    std::optional<std::string> api_key;  // callers pass none for an empty key
    std::string model;
};

// How long a request may take. Plain requests end after `total`; a stream has `first_byte` for
// the connection and the first byte of its answer, then `idle` between two reads, however long
// the whole answer runs.
struct Timeouts {
    std::chrono::milliseconds total{30'000};
    std::chrono::milliseconds first_byte{30'000};
    std::chrono::milliseconds idle{60'000};
};

// ---- messages ----

// Where an attached image comes from: its bytes in Base64 with their media type, or a file that
// is read when the request is built and sent as a data URL.
struct AttachmentSource {
    enum class Kind { base64, path };
    Kind kind = Kind::base64;
    std::string media_type;  // base64 only
    std::string data;        // base64 only
    std::string path;        // path only
};

struct UserContentPart {
    enum class Type { text, image };
    Type type = Type::text;
    std::string text;
    AttachmentSource source;  // image only
};

struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // the model's JSON text, unparsed
};

struct ChatMessage {
    std::string role;  // "system", "user", "assistant" or "tool"
    std::string text;  // the content when it is plain text
    std::optional<std::vector<UserContentPart>> parts;  // the content when it is a list of parts
    std::vector<ToolCall> tool_calls;                  // assistant messages
    std::optional<std::string> tool_call_id;           // tool messages

    static ChatMessage system(std::string text);
    static ChatMessage user(std::string text);
};

// One tool the model may call: its name, what it does, and its arguments' JSON schema.
struct ToolDefinition {
    std::string name;
    std::string description;
    json parameters;
};

// ---- answers ----

struct Usage {
    uint64_t prompt_tokens = 0;
    uint64_t completion_tokens = 0;
    uint64_t total_tokens = 0;
    bool operator==(const Usage&) const = default;
};

struct AssistantTurn {
    std::string content;  // possibly empty
    std::vector<ToolCall> tool_calls;
    std::optional<std::string> finish_reason;
    std::optional<Usage> usage;
};

class AdapterError {
public:
    enum class Kind { auth, rate_limit, server, network, timeout, invalid_response };

    static AdapterError auth(int status) { return {Kind::auth, status, 0, {}}; }
    static AdapterError rate_limit() { return {Kind::rate_limit, 429, 0, {}}; }
    static AdapterError server(int status) { return {Kind::server, status, 0, {}}; }
    static AdapterError network(std::string text) { return {Kind::network, 0, 0, std::move(text)}; }
    static AdapterError timeout(uint64_t seconds) { return {Kind::timeout, 0, seconds, {}}; }
    static AdapterError invalid_response(std::string text) { return {Kind::invalid_response, 0, 0, std::move(text)}; }

    Kind kind() const { return kind_; }
    // "API key rejected (HTTP {})", "rate limit (HTTP 429)", "server error (HTTP {})",
    // "network: {}", "timeout after {}s", "invalid response: {}".
    std::string display() const;

private:
    AdapterError(Kind kind, int status, uint64_t seconds, std::string text)
        : kind_(kind), status_(status), seconds_(seconds), text_(std::move(text)) {}
    Kind kind_;
    int status_;
    uint64_t seconds_;
    std::string text_;
};

template <class T>
using AdapterResult = tl::expected<T, AdapterError>;

// One piece of a streamed answer.
struct StreamEvent {
    enum class Type { delta, tool_call_start, tool_call_delta, tool_call_end, finish, usage };
    Type type = Type::delta;
    std::string text;       // delta: the text; tool_call_delta: an arguments fragment; finish: the reason
    size_t index = 0;       // tool_call_*: which call of the answer
    std::string id;         // tool_call_start
    std::string name;       // tool_call_start
    Usage usage;            // usage

    // {"type":"delta","text"}, {"type":"tool_call_start","index","id","name"},
    // {"type":"tool_call_delta","index","arguments"}, {"type":"tool_call_end","index"},
    // {"type":"finish","reason"}, {"type":"usage","prompt_tokens","completion_tokens","total_tokens"}.
    ordered_json to_json() const;
};

using StreamItem = std::variant<StreamEvent, AdapterError>;

// Ends a running stream from any thread, at once: the transfer is aborted and the receiver
// reads the end. Safe to call after the stream finished, and more than once.
class StreamCancel {
public:
    void cancel();
    bool cancelled() const { return cancelled_.load(); }
    // Called once on cancel (at once when already cancelled); replaces an earlier callback.
    void on_cancel(std::function<void()> wake);

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::function<void()> wake_;
};

struct StreamChannel;

// The receiving end of a stream: a bounded channel (64 items) that the transfer fills and
// closes once the answer is complete or failed. When the channel is full the transfer waits,
// so no event is ever dropped. Dropping the receiver stops the transfer.
class StreamReceiver {
public:
    explicit StreamReceiver(std::shared_ptr<StreamChannel> channel);
    StreamReceiver(StreamReceiver&&) noexcept = default;
    StreamReceiver& operator=(StreamReceiver&&) noexcept = default;
    ~StreamReceiver();

    // The next item, or nothing once the channel is closed (or the stream was cancelled).
    std::optional<StreamItem> recv();

private:
    std::shared_ptr<StreamChannel> channel_;
};

inline constexpr size_t stream_capacity = 64;

// Turns the bytes of an event stream into items: every "data: {chunk}" line gives the events of
// its chunk, "data: [DONE]" ends the stream, other lines (comments, "event:", blank) are skipped.
// A chunk that is not JSON gives an invalid-response error and ends the stream.
class StreamDecoder {
public:
    std::vector<StreamItem> feed(std::string_view bytes);
    // The transfer ended: the calls still open are ended; a stream that neither said [DONE] nor
    // gave a finish reason was cut off ("invalid response: stream ended before it was complete").
    std::vector<StreamItem> finish();
    bool done() const { return done_; }

private:
    void decode_line(std::string_view line, std::vector<StreamItem>& out);
    void end_open_calls(std::vector<StreamItem>& out);
    std::string pending_;
    std::vector<size_t> open_calls_;  // indexes started and not yet ended, in start order
    bool finished_ = false;           // a finish reason arrived
    bool done_ = false;               // [DONE] or an error
};

// The events a whole completion stands for, in stream order: the text as one delta, each tool
// call (start, its arguments as one fragment, end), the finish reason, the usage.
std::vector<StreamEvent> events_of(const AssistantTurn& turn);

// Folds a stream's events into the turn they describe.
class TurnAssembler {
public:
    void add(const StreamEvent& event);
    AssistantTurn turn() const { return turn_; }

private:
    AssistantTurn turn_;
    std::vector<size_t> slots_;  // tool call index → position in turn_.tool_calls
};

class OpenAICompatibleAdapter {
public:
    // Fails with the network kind when the HTTP client cannot be set up.
    static AdapterResult<OpenAICompatibleAdapter> create(AdapterConfig config, Timeouts timeouts = {});

    // One non-streaming request: POST {endpoint}/chat/completions with the model, the messages,
    // "stream": false and the tools (left out when there are none).
    AdapterResult<AssistantTurn> chat(const std::vector<ChatMessage>& messages,
                                      const std::vector<ToolDefinition>& tools = {}) const;

    // One streaming request. Answers once the endpoint accepted it (status 2xx), with the
    // receiver of its events; a refused connection, a failing status or a time-out before that
    // is the error. `cancel`, when given, ends the request from another thread, also while it
    // is still connecting (the error is then a network error "cancelled").
    AdapterResult<StreamReceiver> chat_stream(const std::vector<ChatMessage>& messages,
                                              const std::vector<ToolDefinition>& tools = {},
                                              std::shared_ptr<StreamCancel> cancel = nullptr) const;

    const AdapterConfig& config() const { return config_; }
    // "{endpoint without its trailing '/'}/chat/completions".
    std::string completions_url() const;

private:
    OpenAICompatibleAdapter(AdapterConfig config, Timeouts timeouts)
        : config_(std::move(config)), timeouts_(timeouts) {}
    AdapterConfig config_;
    Timeouts timeouts_;
};

// The request body as sent, for `stream` true or false. An image part with a path source is read
// here; an unreadable file fails with "attachment {path}: {reason}".
tl::expected<json, std::string> request_body(const AdapterConfig& config, const std::vector<ChatMessage>& messages,
                                             const std::vector<ToolDefinition>& tools, bool stream);

// Reads a completion (the body of a plain answer) into a turn; "invalid response: …" otherwise.
AdapterResult<AssistantTurn> parse_completion(std::string_view body);

// The error a failing HTTP status stands for (401/403 auth, 429 rate limit, 5xx server, else
// invalid response "HTTP {status}").
AdapterError status_error(long status);

// A path source read into a Base64 one (a Base64 source comes back as it is). Fails with
// "attachment {path}: {reason}".
tl::expected<AttachmentSource, std::string> load_attachment(const AttachmentSource& source);

// Media types of the image files a path source may name, by extension; nothing for others.
std::optional<std::string> image_media_type(std::string_view path);

}  // namespace corvane::chat
