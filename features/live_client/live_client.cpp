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

std::optional<LiveNode> node_from_entry(const json& value) {
    if (!value.is_object()) return std::nullopt;
    LiveNode node;
    node.live_addr = std::string(trim_white_space(string_member(value, "liveAddr")));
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

namespace {

// Replaces the first node of the same id in place, else appends.
void put_node(std::vector<LiveNode>& nodes, LiveNode node) {
    for (auto& existing : nodes) {
        if (existing.id == node.id) {
            existing = std::move(node);
            return;
        }
    }
    nodes.push_back(std::move(node));
}

NodeSources current_sources() {
    std::lock_guard lock(sources_mutex);
    return sources();
}

int64_t unix_millis_now() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms > 0 ? static_cast<int64_t>(ms) : 0;
}

int64_t unix_seconds_now() { return unix_millis_now() / 1000; }

// Node files other machines write into the shared folder; "live-node-.json" counts too.
bool is_node_file_name(std::string_view name) {
    return name.size() >= 10 && name.starts_with("live-node-") && name.ends_with(".json");
}

}  // namespace

std::vector<LiveNode> read_live_nodes(std::string_view folder) {
    std::vector<LiveNode> nodes;
    if (folder.empty()) return nodes;
    const NodeSources from = current_sources();
    // Roster entries are not merged with each other: two devices may share an id, and both are
    // listed until a node file or a registration speaks for that id.
    if (from.roster)
        for (auto& node : from.roster(folder, unix_millis_now())) nodes.push_back(std::move(node));
    std::error_code ec;
    fs::directory_iterator it(fs::path(std::string(folder)), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = to_utf8_lossy(it->path().filename().string());
        if (!is_node_file_name(name)) continue;
        auto text = read_file_bytes(it->path());
        if (!text) continue;
        auto value = parse_strict(*text);
        if (!value) continue;
        if (auto node = node_from_entry(*value)) put_node(nodes, std::move(*node));
    }
    return nodes;
}

std::vector<LiveNode> discover_nodes(std::string_view folder, int64_t now) {
    std::vector<LiveNode> nodes = read_live_nodes(folder);
    const NodeSources from = current_sources();
    if (from.registered)
        for (auto& node : from.registered(now)) put_node(nodes, std::move(node));
    return nodes;
}

std::optional<LiveNode> choose_offload_node(const std::vector<LiveNode>& nodes, std::string_view own_id, bool need_vision) {
    auto rank = [](const LiveNode& node) { return (node.gpu ? 2 : 0) + (node.is_node ? 1 : 0); };
    const LiveNode* best = nullptr;
    for (const auto& node : nodes) {
        if (node.id == own_id || node.live_addr.empty()) continue;
        if (!(need_vision ? node.vision : node.whisper)) continue;
        // Equal ranks go to the later node: a registration appended last is the freshest word.
        if (!best || rank(node) >= rank(*best)) best = &node;
    }
    if (!best) return std::nullopt;
    return *best;
}

std::optional<LiveNode> pick_offload_node(std::string_view folder, std::string_view own_id, bool need_vision) {
    return choose_offload_node(discover_nodes(folder, unix_seconds_now()), own_id, need_vision);
}

std::string normalise_live_addr(std::string_view live_addr) {
    std::string base(trim_white_space(live_addr));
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

LiveClient::LiveClient(std::string_view live_addr, std::string token, ClientLimits limits)
    : base_(normalise_live_addr(live_addr)), token_(std::move(token)), limits_(limits) {}

namespace {

// One request to a node. Only the node's own address: the bearer token never follows a
// redirect elsewhere (max_redirects stays 0). core/http never puts a header value into an error
// text, so the token stays out of every diagnostic.
http::Request node_request(const std::string& url, const std::string& token, const ClientLimits& limits) {
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + token}};
    request.timeouts.connect = limits.connect;
    // A peer that accepted the connection and then stopped sending (or reading) is given up on;
    // one that works quietly for minutes and then answers is not.
    request.timeouts.silence = limits.silence;
    request.timeouts.idle = limits.silence;
    return request;
}

}  // namespace

Result<json> LiveClient::control(std::string_view cmd, const json& args, std::optional<std::chrono::milliseconds> total) const {
    http::Request request = node_request(base_ + "/live/control", token_, limits_);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json{{"args", args}, {"cmd", std::string(cmd)}}.dump(-1, ' ', false, json::error_handler_t::replace);
    if (total) request.timeouts.total = *total;
    auto response = http::send(request, http::IntoMemory{limits_.max_answer_bytes});
    if (!response) return fail("live control request failed: {}", response.error().text);
    const long status = response->status;
    const std::string& answer = response->body;

    auto parsed = parse_strict(answer);
    if (status >= 200 && status < 300) {
        if (parsed && parsed->is_object()) {
            auto it = parsed->find("result");
            if (it != parsed->end()) return std::move(*it);
        }
        return json(nullptr);
    }
    if (parsed && parsed->is_object()) {
        std::string message = string_member(*parsed, "error");
        if (!message.empty()) return fail("{}", message);
    }
    std::string trimmed(trim_white_space(answer));
    if (!trimmed.empty()) return fail("{}", trimmed);
    return fail("HTTP {}", status);
}

Result<std::string> LiveClient::upload(const json& description, std::string bytes) const {
    http::Request request = node_request(base_ + "/live/upload", token_, limits_);
    const std::string meta = description.dump(-1, ' ', false, json::error_handler_t::replace);
    request.headers.push_back({"x-corvane-meta", base64_encode(meta)});
    // Raw bytes: without a type of its own the body would be announced as a form.
    request.headers.push_back({"Content-Type", "application/octet-stream"});
    request.body = std::move(bytes);
    auto response = http::send(request, http::IntoMemory{limits_.max_answer_bytes});
    if (!response) return fail("live upload request failed: {}", response.error().text);
    auto parsed = parse_strict(response->body);
    const bool is_object = parsed && parsed->is_object();
    if (response->status >= 200 && response->status < 300) return is_object ? string_member(*parsed, "stem") : std::string();
    if (is_object) {
        std::string message = string_member(*parsed, "error");
        if (!message.empty()) return fail("{}", message);
    }
    // Unlike a control reply, the body itself never becomes the error: an upload may be
    // answered by whatever sits at that address, and its page is no message of the node's.
    return fail("HTTP {}", response->status);
}

}  // namespace corvane::live_client
