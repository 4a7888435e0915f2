#include "features/live/live.h"

#include "core/process.h"
#include "core/text.h"
#include "features/tools_probe/tools_probe.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <arpa/inet.h>

namespace corvane::live {

// ---- bearer check ----

bool header_value_allowed(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

std::optional<std::string> bearer_token(std::string_view value) {
    const size_t space = value.find(' ');
    if (space != 6) return std::nullopt;
    static constexpr std::string_view scheme = "bearer";
    for (size_t i = 0; i < 6; ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return std::nullopt;
    }
    std::string token(trim_blanks(value.substr(7)));
    if (token.empty()) return std::nullopt;
    return token;
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    volatile unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference = static_cast<unsigned char>(difference | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return difference == 0;
}

std::optional<TokenEntry> match_token(std::string_view presented, const std::vector<TokenEntry>& candidates) {
    std::optional<TokenEntry> matched;
    for (const auto& candidate : candidates)
        if (same_secret(presented, candidate.token)) matched = candidate;
    return matched;
}

bool role_allows(std::string_view role, std::string_view op) {
    if (role.empty()) return true;
    if (role == "viewer") return op == "status" || op == "fs_list" || op == "fs_read" || op == "fs_workspaces";
    if (role == "node") return op == "status" || op == "register_node" || op == "capture_result" || op == "assistant_result";
    return false;
}

// ---- access hooks ----

namespace {

using Recorder = std::function<void(AccessEvent)>;
using Detail = std::function<void(const std::string&, const std::string&, const std::string&)>;

template <class F>
struct Hook {
    std::mutex mutex;
    std::shared_ptr<F> function;

    void set(F next) {
        auto held = next ? std::make_shared<F>(std::move(next)) : nullptr;
        std::lock_guard lock(mutex);
        function.swap(held);
    }
    std::shared_ptr<F> get() {
        std::lock_guard lock(mutex);
        return function;
    }
};

Hook<Recorder>& recorder_hook() {
    static auto* hook = new Hook<Recorder>();
    return *hook;
}
Hook<Detail>& detail_hook() {
    static auto* hook = new Hook<Detail>();
    return *hook;
}
Hook<PairRecorder>& pair_hook() {
    static auto* hook = new Hook<PairRecorder>();
    return *hook;
}

}  // namespace

void set_access_recorder(Recorder recorder) { recorder_hook().set(std::move(recorder)); }
void set_access_detail(Detail hook) { detail_hook().set(std::move(hook)); }

void access_record(AccessEvent event) {
    if (auto recorder = recorder_hook().get()) (*recorder)(std::move(event));
}

void access_detail(const std::string& device_id, const std::string& ip, const std::string& detail) {
    if (auto hook = detail_hook().get()) (*hook)(device_id, ip, detail);
}

// ---- randomness ----

std::string random_hex(size_t bytes) {
    std::string raw(bytes, '\0');
    size_t got = 0;
    while (got < bytes) {
        ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        got += static_cast<size_t>(n);
    }
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char b : raw) out += fmt::format("{:02x}", b);
    return out;
}

// ---- pairing ----

PairSlot::PairSlot(Clock clock) : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void PairSlot::open(std::string code) {
    std::lock_guard lock(mutex_);
    code_ = std::move(code);
    opened_ = clock_();
    attempts_ = 0;
}

void PairSlot::close() {
    std::lock_guard lock(mutex_);
    code_.reset();
}

bool PairSlot::is_open() {
    std::lock_guard lock(mutex_);
    if (code_ && clock_() - opened_ >= kLifetime) code_.reset();
    return code_.has_value();
}

bool PairSlot::accept(std::string_view presented) {
    std::lock_guard lock(mutex_);
    if (code_ && clock_() - opened_ >= kLifetime) code_.reset();
    if (!code_) return false;
    if (!presented.empty() && same_secret(presented, *code_)) {
        code_.reset();
        return true;
    }
    if (++attempts_ >= kMaxWrong) code_.reset();
    return false;
}

PairSlot& pair_slot() {
    static auto* slot = new PairSlot();
    return *slot;
}

std::string pair_open() {
    std::string code = random_hex(32);
    if (code.empty()) {
        pair_slot().close();
        return code;
    }
    pair_slot().open(code);
    return code;
}

void pair_close() { pair_slot().close(); }

void set_pair_recorder(PairRecorder recorder) { pair_hook().set(std::move(recorder)); }

bool pair_record(const std::string& device_id, const std::string& token, const std::string& name,
                 const std::string& platform) {
    auto recorder = pair_hook().get();
    return recorder && (*recorder)(device_id, token, name, platform);
}

// ---- tailnet address ----

std::optional<std::string> tailnet_line(std::string_view output) {
    std::string_view line = output.substr(0, output.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string text(trim_white_space(line));
    in_addr parsed{};
    if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return std::nullopt;
    const uint32_t host = ntohl(parsed.s_addr);
    const unsigned first = host >> 24, second = (host >> 16) & 0xff;
    if (first != 100 || (second & 0xc0) != 0x40) return std::nullopt;
    char canonical[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &parsed, canonical, sizeof canonical);
    return std::string(canonical);
}

std::optional<std::string> tailnet_ipv4_from(const std::vector<std::string>& candidates) {
    for (const auto& candidate : candidates) {
        ProcessOptions options;
        options.argv = {candidate, "ip", "-4"};
        // The probe blocks the setup step, so a hung program must not hold it.
        options.timeout = std::chrono::seconds(10);
        options.max_output = 64 * 1024;
        auto output = run_process(options);
        if (!output || !output->success() || !is_valid_utf8(output->out)) continue;
        if (auto address = tailnet_line(output->out)) return address;
    }
    return std::nullopt;
}

std::vector<std::string> tailscale_candidates() {
    std::vector<std::string> candidates;
    if (auto found = tools_probe::which("tailscale")) candidates.push_back(*found);
    for (const char* fixed : {"/Applications/Tailscale.app/Contents/MacOS/Tailscale", "/usr/local/bin/tailscale",
                              "/opt/homebrew/bin/tailscale"}) {
        if (std::find(candidates.begin(), candidates.end(), fixed) == candidates.end()) candidates.emplace_back(fixed);
    }
    return candidates;
}

std::optional<std::string> tailnet_ipv4() { return tailnet_ipv4_from(tailscale_candidates()); }

}  // namespace corvane::live
