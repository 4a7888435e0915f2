#pragma once
// The live service's five routes over the routing layer, and the pieces of their answers.
#include "features/live/http_router.h"
#include "features/live/live.h"

#include <filesystem>
#include <map>
#include <mutex>

namespace corvane::live {

inline constexpr uint64_t kControlLimit = 64ull << 20;
inline constexpr uint64_t kUploadLimit = 512ull << 20;
// The pairing and query bodies are tiny; without an explicit cap a peer could make the service
// hold as much as it likes.
inline constexpr uint64_t kPairLimit = 16ull << 10;
inline constexpr uint64_t kQueryLimit = 1ull << 20;

// At most `limit` events per key in each window of `window_seconds`.
class RateGate {
public:
    RateGate(uint32_t limit, uint64_t window_seconds) : limit_(limit), window_seconds_(window_seconds) {}
    // Counts one event; false when the key's allowance for the current window is spent.
    bool allow(const std::string& key, uint64_t now);
    bool exhausted(const std::string& key, uint64_t now);

private:
    struct Window {
        uint64_t start = 0;
        uint32_t count = 0;
    };
    std::mutex mutex_;
    uint32_t limit_;
    uint64_t window_seconds_;
    std::map<std::string, Window> windows_;
};

struct RouterLimits {
    uint32_t refusals_per_minute = 30;
    uint32_t pair_attempts_per_minute = 20;
};

// Event-stream pieces: an unnamed event with one data line per line of `text`, the "done" event
// with data {}, and the "error" event with {"error": message}.
std::string data_event(std::string_view text);
std::string done_event();
std::string error_event(const std::string& message);

// What a pairing request asks: each member when it is a string, else empty (never trimmed).
struct PairRequest {
    std::string code;
    std::string name;
    std::string platform;
};

// A pairing request's body: 415 without a JSON content type, 400 for text that is not one JSON
// value (a key given twice included), 422 for JSON that is not an object.
web::OrReply<PairRequest> read_pair_request(const web::Head& head, std::string_view body);

// What a query asks: the prompt, and the model when one is named (null names none).
struct QueryRequest {
    std::string prompt;
    std::optional<std::string> model;
};

// A query's body: 415 without a JSON content type, 400 for text that is not one JSON value (a key
// given twice included), 422 for JSON that is not a query (no string "prompt", a "model" that is
// neither a string nor null).
web::OrReply<QueryRequest> read_query_request(const web::Head& head, std::string_view body);

// What an upload's head describes: where the body goes and what the job says.
struct UploadPlan {
    std::filesystem::path folder;
    std::string stem;
    std::string op;
    std::string ext;
    json meta;  // the decoded "x-corvane-meta", an object
};

// The upload checks that need only the head, in the order their answers are documented: no
// upload folder (501), the "x-corvane-meta" header missing or undecodable (400), the stem (400).
web::OrReply<UploadPlan> plan_upload(const LiveConfig& state, const web::Head& head);
// The stored file ".{stem}.{ext}" in the upload folder.
std::filesystem::path stored_path(const UploadPlan& plan);

std::vector<web::Route> router(std::shared_ptr<const LiveConfig> state, RouterLimits limits = {});

// serve_with_fallback with other limits, handing the bound server to `on_server` (to stop it).
Result<void> serve_with_fallback(LiveConfig config, const std::string& ip, uint16_t start_port, uint16_t tries,
                                 std::function<void(const std::string&)> on_bound, RouterLimits limits,
                                 std::function<void(std::shared_ptr<web::Server>)> on_server = {});

}  // namespace corvane::live
