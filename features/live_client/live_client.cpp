#include "features/live_client/live_client.h"

#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/paths.h"
#include "core/text.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>

namespace corvane::live_client {

namespace fs = std::filesystem;

namespace {

std::mutex sources_mutex;
NodeSources& sources() {
    static auto* s = new NodeSources();
    return *s;
}

constexpr size_t max_answer_bytes = 1 << 20;

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* out = static_cast<std::string*>(user);
    size_t n = size * count;
    if (out->size() + n > max_answer_bytes) return 0;  // aborts the transfer
    out->append(data, n);
    return n;
}

std::string string_member(const json& value, const char* key) {
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_member(const json& value, const char* key) {
    auto it = value.find(key);
    return it != value.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::optional<std::string> current_token() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    auto text = read_file_bytes(*home / ".corvane" / "live.token");
    if (!text) return std::nullopt;
    std::string token(trim_blanks(*text));
    if (token.empty()) return std::nullopt;
    return token;
}

void set_node_sources(NodeSources next) {
    std::lock_guard lock(sources_mutex);
    sources() = std::move(next);
}

std::optional<LiveNode> node_from_json(const json& value) {
    if (!value.is_object()) return std::nullopt;
    LiveNode node;
    node.live_addr = std::string(trim_blanks(string_member(value, "liveAddr")));
    if (node.live_addr.empty()) return std::nullopt;
    node.id = string_member(value, "id");
    node.name = string_member(value, "name");
    node.platform = string_member(value, "platform");
    node.role = string_member(value, "role");
    node.whisper = bool_member(value, "whisper");
    node.vision = bool_member(value, "vision");
    return node;
}

std::vector<LiveNode> discover_nodes(std::string_view inbox, int64_t now) {
    NodeSources from;
    {
        std::lock_guard lock(sources_mutex);
        from = sources();
    }
    std::vector<LiveNode> nodes;
    auto put = [&](LiveNode node) {
        for (auto& existing : nodes) {
            if (existing.id == node.id) {
                existing = std::move(node);
                return;
            }
        }
        nodes.push_back(std::move(node));
    };
    if (from.roster)
        for (auto& node : from.roster()) put(std::move(node));
    if (!inbox.empty()) {
        std::error_code ec;
        std::vector<fs::path> files;
        for (auto it = fs::directory_iterator(fs::path(std::string(inbox)), ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (name.starts_with("live-node-") && name.ends_with(".json")) files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            auto text = read_file_bytes(file);
            if (!text) continue;
            auto value = parse_strict(*text);
            if (!value) continue;
            if (auto node = node_from_json(*value)) put(std::move(*node));
        }
    }
    if (from.registered)
        for (auto& node : from.registered(now)) put(std::move(node));
    return nodes;
}

LiveClient::LiveClient(std::string_view live_addr, std::string token) : token_(std::move(token)) {
    std::string base(trim_blanks(live_addr));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.find("://") == std::string::npos) base = "http://" + base;
    base_ = std::move(base);
}

Result<json> LiveClient::control(std::string_view cmd, const json& args) const {
    static std::once_flag curl_init;
    std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) return fail("live control request failed: {}", "could not start the HTTP client");
    std::string url = base_ + "/live/control";
    std::string body = json{{"args", args}, {"cmd", std::string(cmd)}}.dump();
    std::string answer;
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, ("Authorization: Bearer " + token_).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    // Only the node's own address: the bearer token never follows a redirect elsewhere.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) return fail("live control request failed: {}", *error ? error : curl_easy_strerror(code));

    auto parsed = parse_strict(answer);
    if (status >= 200 && status < 300) {
        if (parsed && parsed->is_object()) {
            auto it = parsed->find("result");
            if (it != parsed->end()) return *it;
        }
        return json(nullptr);
    }
    if (parsed && parsed->is_object()) {
        std::string message = string_member(*parsed, "error");
        if (!message.empty()) return fail("{}", message);
    }
    std::string trimmed(trim_blanks(answer));
    if (!trimmed.empty()) return fail("{}", trimmed);
    return fail("HTTP {}", status);
}

}  // namespace corvane::live_client
