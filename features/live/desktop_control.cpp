#include "features/live/desktop_control.h"

#include "core/fs_write.h"
#include "core/json_record.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time.h"
#include "features/active_doc/active_doc.h"
#include "features/assistant/assistant.h"
#include "features/command_write/command_write.h"
#include "features/dispatch/dispatch.h"
#include "features/git_backup/git_backup.h"
#include "features/live/commands.h"
#include "features/live/devices.h"
#include "features/live/fs_guard.h"
#include "features/live_client/live_client.h"
#include "features/phone/phone.h"
#include "features/presence/presence.h"
#include "features/push/push.h"
#include "features/recent_workspaces/recent_workspaces.h"
#include "features/recordings/library.h"
#include "features/remote/backend.h"
#include "features/terminal/terminal.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

namespace corvane::live {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 8> kFreeOfSideEffects = {
    "status", "fs_list", "fs_read", "fs_workspaces", "llm_cli", "machines", "poll_pings", "roster_self"};

// The argument conventions: members of a non-object "args" are all missing; a text that is
// missing or not a string is empty.
std::string text_arg(const json& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json* arg_member(const json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// "at" of a node's report: a signed 64-bit integer; a fraction, another type, a value past the
// signed range or none gives 0.
int64_t signed_seconds(const json& args, const char* key) {
    const json* value = arg_member(args, key);
    if (!value) return 0;
    if (value->is_number_unsigned()) {
        const uint64_t n = value->get<uint64_t>();
        return n > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(n);
    }
    if (value->is_number_integer()) return value->get<int64_t>();
    return 0;
}

// "ok" of a node's report: true unless the JSON boolean false.
bool ok_flag(const json& args) {
    const json* value = arg_member(args, "ok");
    return !(value && value->is_boolean() && !value->get<bool>());
}

// The host of a live address ("100.64.0.7:8788", with or without "http://").
std::string address_host(std::string_view address) {
    if (address.starts_with("http://")) address.remove_prefix(7);
    if (auto slash = address.find('/'); slash != std::string_view::npos) address = address.substr(0, slash);
    if (auto colon = address.rfind(':'); colon != std::string_view::npos) address = address.substr(0, colon);
    return std::string(address);
}

bool flag_arg(const json& args, const char* key) {
    const json* value = arg_member(args, key);
    return value && value->is_boolean() && value->get<bool>();
}

json sha_or_null(const std::optional<std::string>& sha) { return sha ? json(*sha) : json(nullptr); }

void stderr_text(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// Writes of one target share its temporary sibling, so they run one at a time.
std::shared_ptr<std::mutex> target_lock(const fs::path& target) {
    static std::mutex table_mutex;
    static std::map<std::string, std::weak_ptr<std::mutex>> table;
    std::lock_guard lock(table_mutex);
    auto& slot = table[target.native()];
    auto held = slot.lock();
    if (!held) {
        held = std::make_shared<std::mutex>();
        slot = held;
    }
    if (table.size() > 1024) std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
    return held;
}

std::string local_backup_time() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H-%M-%S", &local);
    return fmt::format("{}-{:03}", buffer, millis);
}

Result<void> write_new_file(const fs::path& path, std::string_view bytes) {
    // O_EXCL and O_NOFOLLOW: a link planted under the temporary name is never written through.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail("{}", std::strerror(errno));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail("{}", std::strerror(err));
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) return fail("{}", std::strerror(errno));
    return ok();
}

std::mutex activity_mutex;
std::function<void(bool)>& activity_slot() {
    static std::function<void(bool)> slot;
    return slot;
}

}  // namespace

void set_activity_hook(std::function<void(bool)> hook) {
    std::lock_guard lock(activity_mutex);
    activity_slot() = std::move(hook);
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

DesktopControl::DesktopControl(AppHandle app, DesktopHooks hooks) : app_(app), hooks_(std::move(hooks)) {}

bool DesktopControl::is_side_effectful(std::string_view op) const {
    for (auto name : kFreeOfSideEffects)
        if (op == name) return false;
    return true;
}

bool DesktopControl::answers_at_once(std::string_view op) const {
    // Answered from memory: this desktop's address, its roster entry and the ping ring.
    return op == "status" || op == "roster_self" || op == "poll_pings";
}

std::vector<std::string> DesktopControl::served_workspaces() const {
    if (hooks_.served) return hooks_.served();
    std::vector<std::string> out;
    for (const auto& entry : recent_workspaces::recent_workspaces_read()) out.push_back(entry.path);
    return out;
}

Result<fs::path> DesktopControl::fs_guard(const std::string& path) const {
    return fs_guard::resolve_readable(path, served_workspaces());
}

Result<std::pair<fs::path, fs::path>> DesktopControl::fs_write_guard(const std::string& path) const {
    if (trim_white_space(path).empty()) return fail("path required");
    if (path.find('\0') != std::string::npos) return fail("parent dir must exist: {}", fs_guard::kNulByteText);
    const fs::path given(path);
    if (given.parent_path().empty()) return fail("write path needs a parent directory");
    const fs::path name = given.filename();
    // "." and ".." name no file: joined to the canonical folder they would step out of it.
    if (name.empty() || name == "." || name == "..") return fail("write path needs a file name");
    std::error_code ec;
    const fs::path parent = fs::canonical(given.parent_path(), ec);
    if (ec) return fail("parent dir must exist: {}", ec.message());
    const fs::path target = parent / name;
    if (fs::symlink_status(target, ec).type() == fs::file_type::symlink) return fail("refused: target is a symlink");
    if (fs_guard::is_sensitive(target) || fs_guard::is_private_state(target)) return fail("{}", fs_guard::kSecretRefusal);
    if (fs_guard::inside_git_folder(target)) return fail("{}", fs_guard::kGitRefusal);
    for (const auto& root : fs_guard::canonical_roots(served_workspaces()))
        if (fs_guard::within(target, root)) return std::pair{target, root};
    return fail("path is not within any of this desktop's workspaces");
}

bool DesktopControl::is_write_enabled(const fs::path& root) { return writable_get(root); }

Result<void> DesktopControl::ensure_dir_allowed(const fs::path& target, const fs::path& root) {
    const std::string raw = target.filename().native();
    const std::string name = is_valid_utf8(raw) ? raw : std::string();
    const fs::path parent = target.parent_path();
    if (parent == root) {
        if (name == ".corvane" || name == "captures" || name == ".corvane-voice") return ok();
        return fail("refused: `{}` is not a directory the pad may create", name);
    }
    if (parent.parent_path() == root && parent.filename() == ".corvane" && name == "annotations") {
        std::error_code ec;
        if (!fs::is_directory(parent, ec)) {
            fs::create_directory(parent, ec);
            if (ec) return fail("create dir: {}", ec.message());
        }
        return ok();
    }
    return fail("refused: only a directory the app owns, at most one level inside the workspace");
}

std::optional<fs::path> backup_folder_for(const fs::path& target) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    fs::path parent = target.parent_path();
    const std::string key = sha256_hex(to_utf8_lossy(parent.empty() ? std::string("/") : parent.native())).substr(0, 8);
    return *home / ".corvane-backup" / key;
}

void DesktopControl::backup_before_live_write(const fs::path& target) {
    std::error_code ec;
    if (fs::symlink_status(target, ec).type() != fs::file_type::regular) return;
    auto folder = backup_folder_for(target);
    if (!folder) return;
    fs::create_directories(*folder, ec);
    if (ec) return;
    const fs::path copy =
        *folder / fmt::format("{}.{}Z.predisk", to_utf8_lossy(target.filename().native()), local_backup_time());
    fs::copy_file(target, copy, fs::copy_options::none, ec);
    if (ec) stderr_text(fmt::format("[live] backup before write failed: {}\n", ec.message()));
}

std::optional<std::string> DesktopControl::file_sha(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context) return std::nullopt;
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::array<char, 1 << 16> buffer{};
    while (in) {
        in.read(buffer.data(), buffer.size());
        if (in.gcount() > 0) EVP_DigestUpdate(context, buffer.data(), static_cast<size_t>(in.gcount()));
    }
    const bool failed = in.bad();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    if (failed) return std::nullopt;
    std::string out;
    for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

Result<json> DesktopControl::fs_read(const json& args) const {
    auto path = fs_guard(text_arg(args, "path"));
    if (!path) return fail(path.error());
    remote::LocalBackend backend;
    // The size is known before anything is read, so an oversized file costs no memory.
    auto attrs = backend.stat(path->string());
    if (!attrs) return fail(attrs.error().message());
    if (attrs->size > kRemoteReadLimit) return fail("file too large to open remotely ({} bytes)", attrs->size);
    auto bytes = backend.read_file(path->string());
    if (!bytes) return fail(bytes.error().message());
    if (bytes->size() > kRemoteReadLimit) return fail("file too large to open remotely ({} bytes)", bytes->size());
    return json{{"base64", base64_encode(*bytes)}, {"sha", sha256_hex(*bytes)}, {"size", bytes->size()}};
}

Result<json> DesktopControl::fs_write(const json& args) const {
    auto guarded = fs_write_guard(text_arg(args, "path"));
    if (!guarded) return fail(guarded.error());
    const auto& [target, root] = *guarded;
    if (!is_write_enabled(root)) return fail("{}", kReadOnlyText);
    const json* encoded = arg_member(args, "contents_b64");
    if (!encoded || !encoded->is_string()) return fail("contents_b64 required");
    auto bytes = base64_decode_detailed(encoded->get_ref<const std::string&>());
    if (!bytes) return fail("bad base64: {}", bytes.error());
    if (bytes->size() > kRemoteWriteLimit) return fail("file too large to write remotely ({} bytes)", bytes->size());

    auto lock_handle = target_lock(target);
    std::lock_guard lock(*lock_handle);
    const std::string base_sha = text_arg(args, "base_sha");
    if (!base_sha.empty()) {
        auto current = file_sha(target);
        if (!current || *current != base_sha) return json{{"conflict", true}, {"currentSha", sha_or_null(current)}};
    }
    if (app_.shell) app_.emit("live:wrote", json{{"path", to_utf8_lossy(target.native())}});
    backup_before_live_write(target);
    const std::string name = target.filename().native();
    if (!is_valid_utf8(name)) return fail("bad target name");
    const fs::path temp = target.parent_path() / fmt::format(".{}.corvane-tmp", name);
    std::error_code ec;
    fs::remove(temp, ec);
    if (auto written = write_new_file(temp, *bytes); !written) {
        fs::remove(temp, ec);
        return fail("write failed: {}", written.error());
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        fs::remove(temp, ec);
        return fail("rename failed: {}", std::strerror(err));
    }
    (void)git_backup::snapshot(root.string(), "ipad live write");
    auto sha = file_sha(target);
    stderr_text(fmt::format("[live] fs_write ok path={} bytes={}\n", to_utf8_lossy(target.native()), bytes->size()));
    return json{{"ok", true}, {"sha", sha_or_null(sha)}, {"size", bytes->size()}};
}

Result<json> DesktopControl::fs_ensure_dir(const json& args) const {
    auto guarded = fs_write_guard(text_arg(args, "path"));
    if (!guarded) return fail(guarded.error());
    const auto& [target, root] = *guarded;
    if (!is_write_enabled(root)) return fail("{}", kReadOnlyText);
    if (auto allowed = ensure_dir_allowed(target, root); !allowed) return fail(allowed.error());
    std::error_code ec;
    if (fs::is_directory(target, ec)) return json{{"created", false}, {"ok", true}};
    fs::create_directory(target, ec);
    if (ec) return fail("create dir: {}", ec.message());
    return json{{"created", true}, {"ok", true}};
}

Result<json> DesktopControl::write_permission_ask(const json& args) const {
    auto guarded = fs_write_guard(text_arg(args, "path"));
    if (!guarded) return fail(guarded.error());
    const fs::path& root = guarded->second;
    if (is_write_enabled(root)) return json{{"already", true}};
    const std::string root_text = to_utf8_lossy(root.native());
    const std::string name = root.has_filename() ? to_utf8_lossy(root.filename().native()) : root_text;
    if (app_.shell) app_.emit("corvane:live-write-request", json{{"name", name}, {"root", root_text}});
    return json{{"asked", true}};
}

Result<json> DesktopControl::undo_redo(const json& args, bool undo) const {
    const std::string given = text_arg(args, "workspaceRoot");
    if (trim_white_space(given).empty()) return fail("undo/redo requires workspaceRoot");
    // History is rewritten only inside a served workspace whose owner allowed remote writes.
    auto root = fs_guard(given);
    if (!root) return fail(root.error());
    if (!is_write_enabled(*root)) return fail("{}", kReadOnlyText);
    auto status = undo ? command_write::do_undo(app_, given) : command_write::do_redo(app_, given);
    if (!status) return fail(status.error());
    return json{{"canRedo", status->can_redo}, {"canUndo", status->can_undo}};
}

Result<json> DesktopControl::register_node(const json& args, const Caller& caller) const {
    const std::string id(trim_white_space(text_arg(args, "id")));
    const std::string address(trim_white_space(text_arg(args, "liveAddr")));
    if (id.empty() || address.empty()) return fail("register_node needs id and liveAddr");
    // A registered node is sent requests (and, later, credentials): only a tailnet address that
    // the registering request itself came from is accepted.
    const std::string host = address_host(address);
    if (!tailnet_line(host) || host != caller.ip) return fail("register_node: liveAddr must be the caller's own tailnet address");
    live_client::LiveNode node;
    node.id = id;
    node.live_addr = address;
    node.name = std::string(trim_white_space(text_arg(args, "name")));
    node.platform = std::string(trim_white_space(text_arg(args, "platform")));
    node.whisper = flag_arg(args, "whisper");
    node.vision = flag_arg(args, "vision");
    node.gpu = flag_arg(args, "gpu");
    node.is_node = true;
    live_client::register_node(std::move(node), assistant::now_unix());
    return json{{"registered", true}, {"ttlSecs", live_client::kRegistrationTtlSecs}};
}

Result<json> DesktopControl::command(const json& args) const {
    const json* given = arg_member(args, "command");
    if (!given || !given->is_string()) given = arg_member(args, "prompt");
    const std::string text = given && given->is_string() ? given->get<std::string>() : std::string();
    const std::string root = text_arg(args, "workspaceRoot");
    const json* cli_value = arg_member(args, "cli");
    const std::string cli = cli_value && cli_value->is_string() ? cli_value->get<std::string>() : std::string("claude");
    const bool write = flag_arg(args, "write");
    if (trim_white_space(text).empty() || trim_white_space(root).empty())
        return fail("command requires command + workspaceRoot");
    // An agent runs only inside a served workspace, and changes one only where writes are allowed.
    auto served = fs_guard(root);
    if (!served) return fail(served.error());
    if (write && !is_write_enabled(*served)) return fail("{}", kReadOnlyText);
    dispatch::RawDispatchRequest request{cli, text, root, std::nullopt, std::nullopt, write};
    auto sink = std::make_shared<command_write::WindowEventSink>(app_);
    if (!write) {
        auto answer = dispatch::dispatch_raw_with_sink(request, 5000010, 300, std::nullopt, sink);
        if (!answer) return fail(answer.error());
        return json{{"commandResult", *answer}, {"workspaceRoot", root}};
    }
    auto slot = app_.states ? app_.states->find<command_write::AgentDispatchSlot>() : nullptr;
    command_write::AgentDispatch agent = slot ? slot->get() : dispatch::agent_dispatch();
    const json core_request = {{"cli", cli}, {"cwd", root}, {"prompt", text}, {"write", true}};
    auto run = command_write::run_write_core(300, core_request, sink, 5000011, agent);
    if (!run) return fail(run.error());
    return json{{"canRedo", run->can_redo}, {"canUndo", run->can_undo}, {"changed", run->changed},
                {"commandResult", run->result}, {"diff", run->diff}, {"workspaceRoot", root}};
}

Result<json> DesktopControl::llm_cli(const json& args) const {
    std::string prompt = text_arg(args, "prompt");
    if (trim_white_space(prompt).empty()) return fail("llm_cli requires a prompt");
    const json* cli_value = arg_member(args, "cli");
    const std::string cli = cli_value && cli_value->is_string() ? cli_value->get<std::string>() : std::string("claude");
    const json* images = arg_member(args, "imagesB64");
    const std::string staged = dispatch::stage_images(images ? std::optional<json>(*images) : std::optional<json>(json(nullptr)));
    if (!staged.empty()) prompt = fmt::format("{}\n\n[첨부 이미지 — 아래 파일을 읽어서 참고하세요]\n{}", prompt, staged);
    // A given folder must be a served workspace; without one the agent runs in this process's
    // private scratch folder, never in the home folder with everything it holds.
    std::string cwd = text_arg(args, "cwd");
    if (!trim_white_space(cwd).empty()) {
        auto served = fs_guard(cwd);
        if (!served) return fail(served.error());
    } else {
        auto scratch = private_scratch_dir();
        if (!scratch) return fail("llm_cli: {}", scratch.error());
        cwd = scratch->string();
    }
    active_doc::busy_start(cli);
    struct BusyEnd {
        ~BusyEnd() { active_doc::busy_end(); }
    } busy_end;
    auto sink = std::make_shared<dispatch::PadEchoSink>(app_);
    auto answer = dispatch::dispatch_raw_with_sink(dispatch::RawDispatchRequest{cli, prompt, cwd, std::nullopt, std::nullopt, false},
                                                   5000010, 120, std::nullopt, sink);
    if (!answer) return fail(answer.error());
    return json{{"text", *answer}};
}

Result<json> DesktopControl::push_token_register(const json& args) const {
    const std::string device_id(trim_white_space(text_arg(args, "deviceId")));
    const std::string token(trim_white_space(text_arg(args, "token")));
    if (device_id.empty() || token.empty()) return fail("device_id and token are required");
    push::PushDevice device{token, std::string(trim_white_space(text_arg(args, "platform"))),
                            std::string(trim_white_space(text_arg(args, "name"))), std::max<int64_t>(0, unix_seconds_now())};
    std::lock_guard lock(push::registry_lock());
    // A registry that exists but does not read is the user's to look at: replacing it with one
    // that holds only this device would drop every other phone.
    auto registry = push::read_registry();
    if (!registry) return fail(registry.error());
    registry->devices[device_id] = std::move(device);
    auto dir = push::corvane_dir();
    if (!dir) return fail("no HOME");
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return fail("mkdir: {}", ec.message());
    // The tokens address this user's phones: readable by the owner only, and never half written.
    if (auto written = write_file_atomic(*dir / "push-tokens.json", dump_record(*registry, 2), 0600); !written)
        return fail("write: {}", written.error());
    return json{{"registered", registry->devices.size()}, {"senderConfigured", push::is_configured()}};
}

Result<json> DesktopControl::recordings(const json& args) const {
    auto root = fs_guard(text_arg(args, "workspacePath"));
    if (!root) return fail(root.error());
    // The route already runs this on the blocking pool; the scan runs here rather than in a
    // second pool task this thread would only wait for.
    Result<std::vector<recordings::RecordingEntry>> list = fail("recordings task: ended abnormally");
    try {
        list = recordings::recordings_list_sync(to_utf8_lossy(root->native()));
    } catch (const std::exception& e) {
        return fail("recordings task: {}", e.what());
    }
    if (!list) return fail(list.error());
    json out = json::array();
    for (const auto& entry : *list) out.push_back(json(write_record(entry)));
    return out;
}

Result<json> DesktopControl::machines(const Caller& caller) const {
    if (caller.device_id.empty()) return fail("this credential is not tied to a device");
    auto dir = devices_dir();
    if (!dir) return fail("no home directory");
    std::optional<PairedDevice> device;
    for (auto& known : paired_devices())
        if (known.device_id == caller.device_id) device = std::move(known);
    if (!device) return fail("unknown device");
    bool changed = false;
    json list = json::array();
    for (const auto& node : live_client::discover_nodes("", assistant::now_unix())) {
        if (!node.is_node || node.live_addr.empty()) continue;
        std::string token;
        if (auto stored = device->node_tokens.find(node.id); stored != device->node_tokens.end()) {
            token = stored->second;
        } else {
            // The node is introduced with the credential it issued to this desktop, never with
            // the owner token; a node without one is left out without being contacted.
            auto credential = live_client::node_credential(node.live_addr);
            if (!credential) continue;
            token = random_hex(32);
            if (token.empty()) continue;
            json introduce = {{"deviceId", device->device_id}, {"name", device->name},
                              {"platform", device->platform}, {"role", "viewer"}, {"token", token}};
            auto sent = live_client::LiveClient(node.live_addr, *credential)
                            .control("device_introduce", introduce, std::chrono::seconds(10));
            if (!sent) continue;
            device->node_tokens[node.id] = token;
            changed = true;
        }
        list.push_back(json{{"addr", node.live_addr}, {"id", node.id}, {"kind", "node"}, {"name", node.name}, {"token", token}});
    }
    if (changed) (void)save_device(*dir, *device);
    return json{{"machines", std::move(list)}};
}

Result<json> DesktopControl::execute(const std::string& op, json args, const Caller& caller) {
    if (op == "machines") return machines(caller);
    if (op == "command") return command(args);
    if (op == "llm_cli") return llm_cli(args);
    if (op == "register_node") return register_node(args, caller);
    if (op == "status") {
        auto address = live_client::live_addr();
        return json{{"liveAddr", address ? json(*address) : json(nullptr)}, {"ok", true}, {"platform", kPlatform}};
    }
    if (op == "fs_workspaces") {
        json list = json::array();
        for (const auto& entry : recent_workspaces::recent_workspaces_read())
            list.push_back(json{{"name", entry.name}, {"path", entry.path}});
        return json{{"workspaces", std::move(list)}};
    }
    if (op == "fs_list") return fs_guard::list_for_remote(text_arg(args, "path"), served_workspaces());
    if (op == "fs_read") return fs_read(args);
    if (op == "fs_write") return fs_write(args);
    if (op == "fs_ensure_dir") return fs_ensure_dir(args);
    if (op == "write_permission_ask") return write_permission_ask(args);
    if (op == "undo") return undo_redo(args, true);
    if (op == "redo") return undo_redo(args, false);
    if (op == "activity") {
        const json* state = arg_member(args, "state");
        const bool start = state && state->is_string() && state->get_ref<const std::string&>() == "start";
        auto hook = hooks_.activity;
        if (!hook) {
            std::lock_guard lock(activity_mutex);
            hook = activity_slot();
        }
        if (hook) hook(start);
        return json{{"ok", true}};
    }
    if (op == "capture_result") {
        const json* stem = arg_member(args, "stem");
        if (!stem || !stem->is_string() || stem->get_ref<const std::string&>().empty())
            return fail("capture_result needs stem");
        if (!app_.shell) return fail("capture_result: no window to deliver to");
        app_.emit("capture:result", args);
        return json{{"delivered", true}};
    }
    if (op == "terminal_input") {
        const json* id = arg_member(args, "sessionId");
        if (!id || !(id->is_number_unsigned() || (id->is_number_integer() && id->get<int64_t>() >= 0)))
            return fail("terminal_input requires sessionId");
        std::string bytes = text_arg(args, "text");
        bytes += '\r';
        if (auto written = terminal::terminal_write(id->get<uint64_t>(), bytes); !written) return fail(written.error());
        return json{{"commandResult", "delivered to terminal"}};
    }
    if (op == "assistant_result") {
        const json* task = arg_member(args, "taskId");
        if (!task || !task->is_string() || task->get_ref<const std::string&>().empty())
            return fail("assistant_result needs taskId");
        return json{{"announced", assistant::announce_node_result(task->get<std::string>(), text_arg(args, "title"),
                                                                  text_arg(args, "cwd"), text_arg(args, "summary"),
                                                                  ok_flag(args), signed_seconds(args, "at"))}};
    }
    if (op == "push_token_register") return push_token_register(args);
    if (op == "poll_pings") {
        json list = json::array();
        for (auto& ping : presence::recent_session_pings()) list.push_back(std::move(ping));
        return json{{"pings", std::move(list)}};
    }
    if (op == "recordings") return recordings(args);
    if (op == "roster_self") {
        auto entry = phone::roster_self_read();
        return json{{"device", entry ? std::move(*entry) : json(nullptr)}};
    }
    if (op == "invoke") return passthrough(std::move(args));
    return fail("unknown command: {}", op);
}

}  // namespace corvane::live
