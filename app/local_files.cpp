#include "app/local_files.h"

#include "app/acl.h"
#include "app/app_state.h"
#include "features/bridge/state.h"

#include <climits>
#include <cstdlib>
#include <vector>

namespace corvane::app {

namespace {

std::optional<std::string> real_path(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    free(resolved);
    return out;
}

bool inside(const std::string& root, const std::string& path) {
    if (root == "/") return true;
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

bool local_file_allowed(const ManagedState& states, std::string_view window_label, const std::string& canonical_path) {
    if (!acl::local_file_protocol_allows(canonical_path)) return false;
    std::string label(window_label);
    std::vector<std::string> roots;
    if (auto app_state = states.find<AppState>()) {
        std::lock_guard lock(app_state->claims_mutex);
        for (const auto& [workspace, holder] : app_state->claims)
            if (holder == label) roots.push_back(workspace);
    }
    if (auto bridge_state = states.find<bridge::BridgeState>())
        if (auto root = bridge_state->workspace_root.get(label)) roots.push_back(*root);
    for (const auto& root : roots)
        if (auto real_root = real_path(root); real_root && inside(*real_root, canonical_path)) return true;
    return false;
}

}  // namespace corvane::app
