/*
 * Commands registered at the end write front-end pushes into per-window maps, and each accepted
 * push also stamps its window as touched. Readers first pick a target window, by focus or else by
 * latest touch, and then look up that window's entry. Replies to forwarded requests take another
 * path: a command puts them in the mailbox, where the thread waiting on the same id takes them
 * out. The app handle has to be set first, because per-window pushes are dropped until then.
 */
#include "features/bridge/state.h"

#include "core/fs_write.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "core/text.h"
#include "features/bridge/client.h"
#include "features/bridge/endpoints.h"
#include "features/walk/walk.h"

#include <filesystem>
#include <memory>

namespace corvane::bridge {

// The caller must hold mutex_. Entries exactly two minutes old stay, since the comparison is
// strict.
void RpcReplies::prune(Clock::time_point now) {
    for (auto it = replies_.begin(); it != replies_.end();) {
        if (now - it->second.stored > unclaimed_lifetime) it = replies_.erase(it);
        else ++it;
    }
    // Abandoned ids age out too. A reply that comes in after its id has expired here is stored
    // like an unclaimed one and then falls under the limits above.
    for (auto it = abandoned_.begin(); it != abandoned_.end();) {
        if (now - it->second > unclaimed_lifetime) it = abandoned_.erase(it);
        else ++it;
    }
    // Still too many: the oldest go first.
    while (replies_.size() > max_unclaimed) {
        // A linear scan, because the map is ordered by id and not by age. With 1026 replies left
        // after the age pass, it runs twice and leaves 1024.
        auto oldest = replies_.begin();
        for (auto it = replies_.begin(); it != replies_.end(); ++it)
            if (it->second.stored < oldest->second.stored) oldest = it;
        replies_.erase(oldest);
    }
}

// Stores or drops a reply, then wakes the waiters. A second reply under an id still in the map
// replaces the first and restarts its lifetime.
void RpcReplies::put(const std::string& request_id, json value) {
    {
        std::lock_guard lock(mutex_);
        auto now = Clock::now();
        // Pruning comes before the insert, so the new reply can't be the one evicted; the map may
        // therefore hold 1025 entries until the next put.
        prune(now);
        if (abandoned_.count(request_id)) return;  // its request answered "rpc timeout" already
        replies_[request_id] = Entry{std::move(value), now};
    }
    // All waiters share one condition variable but wait for different ids, so waking just one
    // could pick the wrong thread and leave the right one asleep. The lock is released by now, so
    // woken threads can take it.
    arrived_.notify_all();
}

// Waits on the condition variable until the id shows up in replies_ or the time runs out; the
// mutex is released during the wait so that put can get in.
std::optional<json> RpcReplies::take(const std::string& request_id, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    abandoned_.erase(request_id);  // a new request under an old id waits afresh
    // The predicate is tested before any waiting, so a reply that came early is returned at once,
    // even with a zero timeout.
    if (!arrived_.wait_for(lock, timeout, [&] { return replies_.count(request_id) > 0; })) {
        // Still under the lock that saw the timeout, so no put can slip in between giving up and
        // marking the id.
        abandoned_[request_id] = Clock::now();
        return std::nullopt;
    }
    // Extracting the node moves the value out without a copy and removes the entry, so each stored
    // reply is handed out once.
    auto node = replies_.extract(request_id);
    return std::move(node.mapped().value);
}

std::size_t RpcReplies::size() const {
    std::lock_guard lock(mutex_);
    return replies_.size();
}

PortFileGuard::~PortFileGuard() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a file that is already gone is
    // no problem.
    std::filesystem::remove(path_, ec);
}

// Members are destroyed in reverse order of declaration, so the port file is deleted before the
// maps and the mailbox go away.
BridgeState::~BridgeState() = default;

bool BridgeState::set_app(AppHandle handle) {
    std::lock_guard lock(app_mutex_);
    if (app_) return false;
    app_ = handle;
    return true;
}

std::optional<AppHandle> BridgeState::app() const {
    std::lock_guard lock(app_mutex_);
    return app_;
}

// A null guard just removes the current file. Don't pass a guard for the path already guarded: the
// old one deletes that path after the swap.
void BridgeState::set_port_guard(std::unique_ptr<PortFileGuard> guard) {
    std::unique_ptr<PortFileGuard> old;
    {
        std::lock_guard lock(guard_mutex_);
        old = std::exchange(port_guard_, std::move(guard));
    }
    // `old` deletes its file here, outside the lock.
}

std::optional<std::string> BridgeState::workspace_for(const std::string& label) const {
    // Only presence counts: a stored empty string still wins over the launch directory.
    if (auto root = workspace_root.get(label)) return root;
    return launch_cwd.get(label);
}

// Each map is locked in turn, so the removal isn't one atomic step. live_cues is left alone
// because its keys are video paths. A new per-window map needs a line here.
void BridgeState::forget_window(const std::string& label) {
    launch_cwd.erase(label);
    workspace_root.erase(label);
    active_file.erase(label);
    selection_text.erase(label);
    selection_html.erase(label);
    selected_element.erase(label);
    region_png.erase(label);
    regions.erase(label);
    scope.erase(label);
    video.erase(label);
    video_thumb.erase(label);
    pane_pair.erase(label);
    sidebar_selection.erase(label);
    // Without this, a closed window could still be chosen as the most recently touched target.
    touched.erase(label);
}

bool has_window(const BridgeState& state, const std::string& label) {
    auto app = state.app();
    // False until the handle is set and while the shell pointer is null, which is why early pushes
    // vanish silently.
    return app && app->shell && app->shell->window(label).has_value();
}

void bump_touch(BridgeState& state, const std::string& label) {
    state.touched.set(label, std::chrono::steady_clock::now());
}

// A focused window wins even if it has never pushed anything.
std::optional<std::string> resolve_target_label(const BridgeState& state) {
    if (auto app = state.app(); app && app->shell) {
        for (const auto& window : app->shell->windows())
            if (window.focused) return window.label;
    }
    std::optional<std::string> latest;
    std::chrono::steady_clock::time_point latest_time{};
    for (const auto& [label, when] : state.touched.copy()) {
        // On equal times the later label in map order wins: with "a" and "b" touched at the same
        // instant, the answer is "b".
        if (!latest || when >= latest_time) {
            latest = label;
            latest_time = when;
        }
    }
    return latest;
}

std::optional<std::string> effective_workspace_root(const BridgeState& state) {
    auto label = resolve_target_label(state);
    if (!label) return std::nullopt;
    return state.workspace_for(*label);
}

Result<void> set_rpc_response(BridgeState& state, const std::string& request_id, json value) {
    state.replies.put(request_id, std::move(value));
    return ok();
}

std::optional<std::string> read_last_workspace() {
    auto dir = bridge_dir();
    if (!dir) return std::nullopt;
    auto text = read_file_bytes(*dir / "last-workspace");
    if (!text) return std::nullopt;
    std::string path(trim_blanks(to_utf8_lossy(*text)));
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    // A lookup error also reads as "not a directory", so a deleted or unreachable folder yields
    // nothing.
    if (!std::filesystem::is_directory(path, ec)) return std::nullopt;
    return path;
}

namespace {

using commands::Args;
using commands::CallContext;

// Records the last workspace for the next start; failures only cost that convenience.
void remember_last_workspace(const std::string& path) {
    auto dir = bridge_dir();
    if (!dir) return;
    std::error_code ec;
    // The error is ignored here because a missing folder makes the write below fail, and that gets
    // logged.
    std::filesystem::create_directories(*dir, ec);
    if (auto written = write_file_atomic(*dir / "last-workspace", path); !written)
        diag("mcp-bridge", "could not record the last workspace: {}", written.error());
}

// The string setters share one shape: an optional text argument stored or cleared per window.
void string_setter(commands::CommandTable& table, const char* name, const char* key,
                   WindowMap<std::string> BridgeState::*map) {
    table.sync(name, [key, map](const Args& args, const CallContext& ctx) -> Result<json> {
        auto value = TRY(args.opt<std::string>(key));
        auto& state = ctx.state<BridgeState>();
        // Clearing a value counts as a push too, so it also updates the window's touch time.
        set_per_window(state, state.*map, ctx.window, std::move(value));
        return json(nullptr);
    });
}

// Same flow as the string setters, but the argument is parsed into the record type V.
template <class V>
void record_setter(commands::CommandTable& table, const char* name, const char* key, WindowMap<V> BridgeState::*map) {
    table.sync(name, [key, map](const Args& args, const CallContext& ctx) -> Result<json> {
        auto value = TRY(args.opt<V>(key));
        auto& state = ctx.state<BridgeState>();
        set_per_window(state, state.*map, ctx.window, std::move(value));
        return json(nullptr);
    });
}

}  // namespace

void register_commands(commands::CommandTable& table) {
    table.sync("set_rpc_response", [](const Args& args, const CallContext& ctx) -> Result<json> {
        auto request_id = TRY(args.get<std::string>("requestId"));
        auto value = TRY(args.value("value"));
        TRY(set_rpc_response(ctx.state<BridgeState>(), request_id, std::move(value)));
        return json(nullptr);
    });

    string_setter(table, "mcp_bridge_set_active_file", "path", &BridgeState::active_file);
    string_setter(table, "mcp_bridge_set_region_png", "base64", &BridgeState::region_png);
    table.sync("mcp_bridge_set_selection", [](const Args& args, const CallContext& ctx) -> Result<json> {
        // Both arguments are parsed before either is stored, so a malformed one leaves the old
        // selection whole.
        auto text = TRY(args.opt<std::string>("text"));
        auto html = TRY(args.opt<std::string>("html"));
        auto& state = ctx.state<BridgeState>();
        set_per_window(state, state.selection_text, ctx.window, std::move(text));
        set_per_window(state, state.selection_html, ctx.window, std::move(html));
        return json(nullptr);
    });
    table.sync("mcp_bridge_set_workspace_root", [](const Args& args, const CallContext& ctx) -> Result<json> {
        auto path = TRY(args.opt<std::string>("path"));
        auto& state = ctx.state<BridgeState>();
        // Passed as a copy, since the path is needed again below.
        set_per_window(state, state.workspace_root, ctx.window, path);
        if (path) remember_last_workspace(*path);
        return json(nullptr);
    });

    table.sync("mcp_bridge_set_scope", [](const Args& args, const CallContext& ctx) -> Result<json> {
        auto scope = TRY(args.get<ScopeFlags>("scope"));
        auto& state = ctx.state<BridgeState>();
        set_per_window(state, state.scope, ctx.window, std::optional(scope));
        return json(nullptr);
    });
    table.sync("mcp_bridge_get_scope", [](const Args&, const CallContext& ctx) -> Result<ordered_json> {
        // A window that never set a scope gets the default flags instead of null.
        return write_record(ctx.state<BridgeState>().scope.get(ctx.window).value_or(ScopeFlags{}));
    });
    record_setter(table, "mcp_bridge_set_pane_pair", "pair", &BridgeState::pane_pair);
    record_setter(table, "mcp_bridge_set_video_state", "video", &BridgeState::video);
    record_setter(table, "mcp_bridge_set_video_thumbnail", "thumb", &BridgeState::video_thumb);
    record_setter(table, "mcp_bridge_set_selected_element", "element", &BridgeState::selected_element);

    table.sync("mcp_bridge_set_sidebar_selection", [](const Args& args, const CallContext& ctx) -> Result<json> {
        auto paths = TRY(args.get<std::vector<std::string>>("paths"));
        auto& state = ctx.state<BridgeState>();
        // An empty list is stored as an entry, unlike regions below, where an empty list removes
        // it.
        set_per_window(state, state.sidebar_selection, ctx.window, std::optional(std::move(paths)));
        return json(nullptr);
    });
    table.sync("mcp_bridge_set_regions_array", [](const Args& args, const CallContext& ctx) -> Result<json> {
        auto regions = TRY(args.get<std::vector<RegionMeta>>("regions"));
        auto& state = ctx.state<BridgeState>();
        std::optional<std::vector<RegionMeta>> value;
        if (!regions.empty()) value = std::move(regions);
        set_per_window(state, state.regions, ctx.window, std::move(value));
        return json(nullptr);
    });
    table.sync("mcp_bridge_set_live_subtitles", [](const Args& args, const CallContext& ctx) -> Result<json> {
        auto path = TRY(args.get<std::string>("path"));
        auto cues = TRY(args.opt<std::vector<LiveCue>>("cues"));
        if (cues && cues->empty()) cues.reset();
        // Written straight to the map: no window check and no touch, since the key is a video
        // path.
        ctx.state<BridgeState>().live_cues.put(path, std::move(cues));
        return json(nullptr);
    });
    // The front-end polls this while compositions wait for their renders; a folder that cannot be
    // listed is a "not detected" answer with the reason, never an error.
    table.sync("mcp_bridge_detect_hyperframes", [](const Args& args, const CallContext&) -> Result<json> {
        auto root = TRY(args.get<std::string>("root"));
        auto found = walk::detect_hyperframes(root);
        if (!found) return json{{"detected", false}, {"reason", found.error()}};
        return std::move(*found);
    });

    table.blocking("mcp_bridge_port", [](const Args&, const CallContext&) -> Result<json> {
        // A missing port is answered with null, not an error.
        auto port = bridge_port_blocking();
        return port ? json(*port) : json(nullptr);
    });
}

}  // namespace corvane::bridge
