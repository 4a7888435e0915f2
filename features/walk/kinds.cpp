/*
 * Answers the workspace tree, workspace file and project detection requests of the bridge. Each
 * handler first settles on a root, then runs the scanner, and turns the result or the error into a
 * response. The two listings also require the root to be a folder and hold the requested entry
 * count to a fixed cap. Numeric limits and filter lists are dereferenced without a check, so a
 * request must carry them by the time a handler runs.
 */
#include "core/text.h"
#include "features/bridge/dispatch.h"
#include "features/bridge/state.h"
#include "features/confine/confine.h"
#include "features/walk/walk.h"

#include <sys/stat.h>

#include <algorithm>

namespace corvane::walk {
namespace {

using bridge::BridgeRequest;
using bridge::BridgeResponse;
using bridge::BridgeState;
using Label = std::optional<std::string>;

// Bytes outside A to Z stay as they are, so UTF-8 text remains intact, but "É" and "é" still
// differ.
std::string ascii_lower(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The folder a listing walks: a `root` the agent names must pass the path guard (so it cannot
// list folders outside every workspace); without one, the window's own workspace.
struct Root {
    std::string text;  // as given or as the window has it; answered back
    fs::path walk;     // what is walked
};

// A root the guard refuses ends the request with the guard's error; it does not fall back to the
// window's workspace. `no_root` is the error text when there is neither.
Result<Root> choose_root(const BridgeRequest& request, BridgeState& state, std::string_view no_root) {
    if (const auto* given = request.get<std::string>("root")) {
        fs::path resolved = TRY(confine::confine_path(state, *given));
        return Root{*given, std::move(resolved)};
    }
    auto root = bridge::effective_workspace_root(state);
    if (!root) return fail(std::string(no_root));
    return Root{*root, fs::path(*root)};
}

// The walk reports an unreadable folder as empty, so without this check a mistyped root would look
// like an empty workspace. The error quotes the root as the caller knows it.
Result<Root> choose_listing_root(const BridgeRequest& request, BridgeState& state) {
    Root root = TRY(choose_root(request, state, "no workspace root (open a folder in Corvane Pro or pass `root`)"));
    struct stat st{};
    if (::stat(root.walk.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("not a directory: {}", root.text);
    return root;
}

BridgeResponse workspace_tree(const BridgeRequest& request, BridgeState& state, const Label&) {
    auto root = choose_listing_root(request, state);
    if (!root) return BridgeResponse::err(std::move(root.error()));
    std::uint64_t max_depth = *request.get<std::uint64_t>("max_depth");
    // walk_tree applies the same cap, and `truncated` below must compare with the limit really
    // used. If 500,000 stayed here, a walk cut off at 200,000 entries would be reported as
    // complete.
    std::uint64_t max_entries = std::min(*request.get<std::uint64_t>("max_entries"), max_walk_entries);
    auto entries = walk_tree(root->walk, max_depth, max_entries);
    json list = json::array();
    for (auto& entry : entries)
        list.push_back(json{{"path", std::move(entry.path)},
                            {"size", entry.size ? json(*entry.size) : json(nullptr)},
                            {"type", entry.is_dir ? "dir" : "file"}});
    // Reaching the limit counts as truncated, even when the tree holds exactly that many entries.
    // Folders left unread because of max_depth do not set it.
    bool truncated = entries.size() >= max_entries;
    return BridgeResponse::ok_with(json{{"entries", std::move(list)}, {"root", root->text}, {"truncated", truncated}});
}

// Works on the last path component and its last dot: "docs/Report.PDF" gives "pdf". Names with no
// dot or only a leading one, such as ".env", are "text", as is any extension not in the table, so
// "text" does not promise readable content.
std::string_view medium_kind(std::string_view relative) {
    auto slash = relative.rfind('/');
    std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "text";
    std::string ext = ascii_lower(std::string(name.substr(dot + 1)));
    struct Group {
        std::string_view kind;
        std::initializer_list<std::string_view> extensions;
    };
    static const Group groups[] = {
        {"md", {"md", "mdx", "markdown"}},
        {"html", {"html", "htm", "xhtml"}},
        {"pdf", {"pdf"}},
        {"image", {"png", "jpg", "jpeg", "gif", "svg", "webp", "tif", "tiff", "bmp", "avif", "heic"}},
        {"video", {"mp4", "mov", "m4v", "mkv", "avi", "flv", "wmv", "webm"}},
        {"docx", {"docx"}},
        {"xlsx", {"xlsx"}},
        {"pptx", {"pptx"}},
    };
    for (const auto& group : groups)
        for (auto e : group.extensions)
            if (ext == e) return group.kind;
    return "text";
}

// Two limits apply: max_entries bounds the files returned, walk_limit the files looked at. Filters
// are lower-cased once here because kinds and paths are compared in lower case.
BridgeResponse workspace_files(const BridgeRequest& request, BridgeState& state, const Label&) {
    auto root = choose_listing_root(request, state);
    if (!root) return BridgeResponse::err(std::move(root.error()));
    std::uint64_t max_depth = *request.get<std::uint64_t>("max_depth");
    std::uint64_t max_entries = std::min(*request.get<std::uint64_t>("max_entries"), max_walk_entries);
    std::vector<std::string> kinds, excludes;
    for (const auto& kind : *request.get<std::vector<std::string>>("kinds")) kinds.push_back(ascii_lower(kind));
    for (const auto& part : *request.get<std::vector<std::string>>("path_excludes")) excludes.push_back(ascii_lower(part));
    std::optional<std::string> contains;
    if (const auto* given = request.get<std::string>("path_contains")) contains = ascii_lower(*given);

    bool filtered = !kinds.empty() || contains || !excludes.empty();
    std::uint64_t walk_limit = max_entries;
    if (filtered) {
        // A filter may reject most files, so the walk may look at ten times the wanted count, but
        // at least 2000 and at most max_walk_files. Asking for 50 allows 2000 files, and asking
        // for 1000 allows 10,000. Dividing before comparing keeps the multiplication within the
        // cap.
        walk_limit = max_entries > max_walk_files / 10 ? max_walk_files : max_entries * 10;
        walk_limit = std::max<std::uint64_t>(walk_limit, 2000);
    }
    walk_limit = std::min(walk_limit, max_walk_files);

    json by_kind = json::object(), counts = json::object();
    std::uint64_t walked = 0, matching = 0, returned = 0;
    // The visitor can stop the walk only after it has been given a file, so a limit of zero must
    // skip the walk altogether.
    if (walk_limit > 0) {
        for_each_file(root->walk, max_depth, [&](const std::string& relative, std::uint64_t size) {
            ++walked;
            std::string_view kind = medium_kind(relative);
            if (kinds.empty() || std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) {
                // Filters search the whole relative path, so excluding "draft" also drops
                // "Drafts/plan.md". Unfiltered listings never read this copy and avoid its cost.
                std::string lowered = filtered ? ascii_lower(relative) : std::string();
                bool keep = !contains || lowered.find(*contains) != std::string::npos;
                for (const auto& part : excludes)
                    if (keep && lowered.find(part) != std::string::npos) keep = false;
                if (keep) {
                    // Counting goes on after the answer is full, so matching_files can exceed
                    // total_files.
                    ++matching;
                    if (returned < max_entries) {
                        std::string key(kind);
                        // The first file of a kind creates its array, so kinds without a returned
                        // file have no key.
                        by_kind[key].push_back(json{{"path", relative}, {"size", size}});
                        counts[key] = counts.value(key, 0) + 1;
                        ++returned;
                    }
                }
            }
            return walked < walk_limit;
        });
    }
    // Either limit sets this. With max_entries 50 and 300 files, 80 of them matching, the walk
    // finishes below 2000, but 80 exceeds the 50 returned.
    bool truncated = walked >= walk_limit || matching > returned;
    return BridgeResponse::ok_with(json{{"by_kind", std::move(by_kind)},
                                        {"counts", std::move(counts)},
                                        {"matching_files", matching},
                                        {"root", root->text},
                                        {"total_files", returned},
                                        {"truncated", truncated}});
}

// Uses choose_root without the folder check: a root that is not a folder is answered as not
// detected.
BridgeResponse hyperframes(const BridgeRequest& request, BridgeState& state, const Label&) {
    auto root = choose_root(request, state, "no workspace root (open a folder first or pass `root`)");
    if (!root) return BridgeResponse::err(std::move(root.error()));
    auto found = detect_hyperframes(root->text);
    if (!found) return BridgeResponse::err(std::move(found.error()));
    return BridgeResponse::ok_with(std::move(*found));
}

}  // namespace

// The handlers are local to this source, so this registration is the only way to reach them.
void register_kind_handlers() {
    bridge::set_kind_handler(bridge::RequestKind::WorkspaceTree, workspace_tree);
    bridge::set_kind_handler(bridge::RequestKind::WorkspaceFiles, workspace_files);
    bridge::set_kind_handler(bridge::RequestKind::Hyperframes, hyperframes);
}

}  // namespace corvane::walk
