#include "features/live_client/live_client.h"

#include "core/fs_write.h"
#include "core/http/http.h"
#include "core/json_strict.h"
#include "core/paths.h"
#include "core/text.h"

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

namespace {
std::mutex addr_mutex;
std::optional<std::string>& addr_cell() {
    static auto* cell = new std::optional<std::string>();
    return *cell;
}
}  // namespace

void set_live_addr(std::optional<std::string> addr) {
    std::lock_guard lock(addr_mutex);
    addr_cell() = std::move(addr);
}

std::optional<std::string> live_addr() {
    std::lock_guard lock(addr_mutex);
    return addr_cell();
}

Result<fs::path> phone_job_path(const fs::path& folder, std::string_view stem) {
    if (stem.empty() || stem.find('/') != std::string_view::npos || stem.find('\\') != std::string_view::npos ||
        stem.find('\0') != std::string_view::npos || stem.find("..") != std::string_view::npos)
        return fail("invalid or missing stem");
    return folder / fmt::format(".{}.job.json", stem);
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
    auto role = value.find("role");
    node.is_node = role != value.end() && role->is_string() && role->get_ref<const std::string&>() == "node";
    node.whisper = bool_member(value, "whisper");
    node.vision = bool_member(value, "vision");
    node.gpu = bool_member(value, "gpu");
    return node;
}

namespace {
std::mutex registrations_mutex;
std::vector<NodeRegistration>& registration_table() {
    static std::vector<NodeRegistration> table;
    return table;
}
}  // namespace

void register_node(LiveNode node, int64_t now) {
    std::lock_guard lock(registrations_mutex);
    auto& table = registration_table();
    for (auto& entry : table) {
        if (entry.node.id == node.id) {
            entry = {std::move(node), now};
            return;
        }
    }
    table.push_back({std::move(node), now});
}

std::vector<LiveNode> registrations(int64_t now) {
    std::lock_guard lock(registrations_mutex);
    std::vector<LiveNode> fresh;
    for (const auto& entry : registration_table())
        if (now - entry.at <= kRegistrationTtlSecs) fresh.push_back(entry.node);
    return fresh;
}

void clear_registrations() {
    std::lock_guard lock(registrations_mutex);
    registration_table().clear();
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
    if (from.roster && !inbox.empty())
        for (auto& node : from.roster(inbox, now * 1000)) put(std::move(node));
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

std::string normalise_live_addr(std::string_view live_addr) {
    std::string base(trim_blanks(live_addr));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.find("://") == std::string::npos) base = "http://" + base;
    return base;
}

namespace {

std::mutex credentials_mutex;

std::optional<fs::path> credentials_file() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".corvane" / "node-credentials.json";
}

// The stored entries; an absent file is the empty list.
Result<json> load_credentials(const fs::path& file) {
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return json::array();
    auto text = read_file_bytes(file);
    if (!text) return fail("node credentials unreadable: {}", text.error());
    auto value = parse_strict(*text);
    if (!value) return fail("node credentials unreadable: {}", value.error());
    if (!value->is_array()) return fail("node credentials unreadable: not a list");
    return std::move(*value);
}

}  // namespace

Result<void> record_node_credential(std::string_view address, const std::string& node_id, const std::string& token) {
    auto file = credentials_file();
    if (!file) return fail("no home directory");
    const std::string addr = normalise_live_addr(address);
    std::lock_guard lock(credentials_mutex);
    auto entries = load_credentials(*file);
    if (!entries) return fail(entries.error());
    json kept = json::array();
    for (auto& entry : *entries)
        if (!(entry.is_object() && entry.value("addr", json()).is_string() && entry["addr"] == addr)) kept.push_back(entry);
    kept.push_back(json{{"addr", addr}, {"nodeId", node_id}, {"token", token}});
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
    if (ec) return fail("mkdir: {}", ec.message());
    return write_file_atomic(*file, kept.dump(2), 0600);
}

std::optional<std::string> node_credential(std::string_view address) {
    auto file = credentials_file();
    if (!file) return std::nullopt;
    const std::string addr = normalise_live_addr(address);
    std::lock_guard lock(credentials_mutex);
    auto entries = load_credentials(*file);
    if (!entries) return std::nullopt;
    for (const auto& entry : *entries) {
        if (!entry.is_object()) continue;
        auto a = entry.find("addr");
        auto t = entry.find("token");
        if (a != entry.end() && t != entry.end() && a->is_string() && t->is_string() && *a == addr)
            return t->get<std::string>();
    }
    return std::nullopt;
}

bool node_paired(std::string_view node_id) {
    auto file = credentials_file();
    if (!file || node_id.empty()) return false;
    std::lock_guard lock(credentials_mutex);
    auto entries = load_credentials(*file);
    if (!entries) return false;
    for (const auto& entry : *entries) {
        if (!entry.is_object()) continue;
        auto id = entry.find("nodeId");
        if (id != entry.end() && id->is_string() && id->get_ref<const std::string&>() == node_id) return true;
    }
    return false;
}

LiveClient::LiveClient(std::string_view live_addr, std::string token)
    : base_(normalise_live_addr(live_addr)), token_(std::move(token)) {}

Result<json> LiveClient::control(std::string_view cmd, const json& args, std::optional<std::chrono::milliseconds> total) const {
    http::Request request;
    request.method = "POST";
    request.url = base_ + "/live/control";
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}};
    request.body = json{{"args", args}, {"cmd", std::string(cmd)}}.dump();
    request.timeouts.connect = std::chrono::seconds(10);
    request.timeouts.total = total.value_or(std::chrono::seconds(60));
    // Only the node's own address: the bearer token never follows a redirect elsewhere
    // (max_redirects stays 0).
    auto response = http::send(request, http::IntoMemory{max_answer_bytes});
    if (!response) return fail("live control request failed: {}", response.error().text);
    const long status = response->status;
    const std::string& answer = response->body;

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
