#pragma once
// The live channel: the HTTP service on this desktop's tailnet address through which the user's
// phones, tablets and other desktops reach it, each with its own bearer token. This header holds
// the parts every route shares: the start parameters, the credentials a request is checked
// against, the roles, the access hooks, the pairing window and the service itself.
#include "core/json.h"
#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::live {

// What this desktop reports as its platform; the same text `host_os` answers.
inline constexpr std::string_view kPlatform = "linux";

// One accepted credential. The owner's has an empty device id and role.
struct TokenEntry {
    std::string device_id;
    std::string role;
    std::string token;
};

// Answers the paired devices' credentials; called anew for every request that carries a token,
// so pairings and revocations apply at once.
using TokenList = std::shared_ptr<const std::vector<TokenEntry>>;
using TokenProvider = std::function<TokenList()>;

class ControlHandler;  // features/live/control.h

struct LiveConfig {
    std::string node_id;
    std::string platform{kPlatform};
    std::vector<std::string> tokens;  // the owner's
    std::string llm_endpoint;
    std::string default_model;
    std::vector<std::string> control_allowlist;
    std::optional<std::string> llm_key;
    std::optional<std::string> upload_dir;
    TokenProvider token_provider;
    // Runs the control operations; without one the control route answers 501.
    std::shared_ptr<ControlHandler> control;
    bool whisper = true;
    bool vision = true;
    bool allow_control = true;
};

// Who an accepted request came from.
struct Caller {
    std::string device_id;
    std::string role;
    std::string ip;  // empty without a peer address
};

struct AccessEvent {
    std::string device_id;
    std::string ip;
    std::string cmd;
    bool ok = false;
};

// ---- bearer check ----

// The token of an Authorization value "bearer <token>" (scheme in any case, the one space at
// byte 6, the rest trimmed); none otherwise.
std::optional<std::string> bearer_token(std::string_view value);
// A header value with a byte outside tab and 0x20..0x7E counts as absent.
bool header_value_allowed(std::string_view value);
// Compares every candidate over its full length without stopping at a match or a difference;
// the last match gives the identity.
std::optional<TokenEntry> match_token(std::string_view presented, const std::vector<TokenEntry>& candidates);
// Byte-wise comparison whose time depends only on the lengths.
bool same_secret(std::string_view a, std::string_view b);

bool role_allows(std::string_view role, std::string_view op);

// ---- access hooks ----

void set_access_recorder(std::function<void(AccessEvent)> recorder);
void set_access_detail(std::function<void(const std::string& device_id, const std::string& ip, const std::string& detail)> hook);
void access_record(AccessEvent event);
void access_detail(const std::string& device_id, const std::string& ip, const std::string& detail);

// ---- randomness ----

// `bytes` bytes from getrandom(2) as lower-case hex; empty when the random source fails.
std::string random_hex(size_t bytes);

// ---- pairing ----

// One pairing window per process. A code lasts ten minutes at most (a photographed code must not
// stay good forever), five wrong codes close the window, an accepted code closes it.
class PairSlot {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr auto kLifetime = std::chrono::minutes(10);
    static constexpr uint32_t kMaxWrong = 5;

    explicit PairSlot(Clock clock = {});
    // Opens a window with `code` (an earlier code stops working).
    void open(std::string code);
    void close();
    // Whether `presented` is the open code; counts a wrong one.
    bool accept(std::string_view presented);
    bool is_open();

private:
    std::mutex mutex_;
    Clock clock_;
    std::optional<std::string> code_;
    std::chrono::steady_clock::time_point opened_{};
    uint32_t attempts_ = 0;
};

PairSlot& pair_slot();
// Opens the process's window with a new code and answers it; empty when the random source failed.
std::string pair_open();
void pair_close();

// The application's way to store a pairing: (device id, token, name, platform) → stored.
using PairRecorder = std::function<bool(const std::string&, const std::string&, const std::string&, const std::string&)>;
void set_pair_recorder(PairRecorder recorder);
bool pair_record(const std::string& device_id, const std::string& token, const std::string& name,
                 const std::string& platform);

// ---- tailnet address ----

// The first line of `output`, trimmed, when it is an IPv4 address inside 100.64.0.0/10.
std::optional<std::string> tailnet_line(std::string_view output);
// Runs each candidate with "ip -4" (10 s each) and answers the first accepted address.
std::optional<std::string> tailnet_ipv4_from(const std::vector<std::string>& candidates);
// The candidates: `tailscale` on the augmented search path, then the usual install places.
std::vector<std::string> tailscale_candidates();
std::optional<std::string> tailnet_ipv4();

// ---- the service ----

// Binds `ip` from `start_port` on (up to `tries` ports), calls `on_bound` with "{ip}:{port}" and
// serves until the process ends. Fails with the bind failure or the serving error.
Result<void> serve_with_fallback(LiveConfig config, const std::string& ip, uint16_t start_port, uint16_t tries,
                                 std::function<void(const std::string&)> on_bound);

}  // namespace corvane::live
