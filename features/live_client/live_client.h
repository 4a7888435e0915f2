#pragma once
// This desktop as a client of the live channel of paired machines: its own channel token, the
// nodes it knows of, and the control and upload requests to a node. The device roster and the
// nodes that registered with this desktop's own live server are filled in by those features
// through `set_node_sources`; until then only the shared folder's "live-node-*.json" files count.
#include "core/json.h"
#include "core/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::live_client {

// "live.token" in ~/.corvane (HOME, else USERPROFILE), trimmed; nothing when missing or empty.
std::optional<std::string> current_token();

// The address the live service bound, "{ip}:{port}": nothing before the bind succeeds, and
// nothing again once the service stopped with an error. Only the service's start-up sets it.
void set_live_addr(std::optional<std::string> addr);
std::optional<std::string> live_addr();

// The hidden job file ".{stem}.job.json" in `folder`. A stem that is empty or holds "/", "\",
// NUL or ".." could name a file outside the folder, so it is refused ("invalid or missing
// stem") rather than joined.
Result<std::filesystem::path> phone_job_path(const std::filesystem::path& folder, std::string_view stem);

struct LiveNode {
    std::string id;
    std::string name;
    std::string platform;
    std::string live_addr;  // trimmed
    bool is_node = false;   // "role" is the text "node"
    bool whisper = false;
    bool vision = false;
    bool gpu = false;
};

// Nodes that announced themselves to this desktop's live service, at Unix seconds `at`.
struct NodeRegistration {
    LiveNode node;
    int64_t at = 0;
};
inline constexpr int64_t kRegistrationTtlSecs = 150;

// Records `node` at `now`: it replaces the first registration of the same id in place, else it
// is appended.
void register_node(LiveNode node, int64_t now);
// The registrations fresh at `now` (signed age up to 150 s), in registration order.
std::vector<LiveNode> registrations(int64_t now);
// Forgets every registration (tests and a fresh start).
void clear_registrations();

// Where nodes come from besides the shared folder's node files: the device roster of a folder
// at a time in Unix milliseconds (its entries come first, each one kept, even two of one id) and
// the nodes that registered with this desktop within the last 150 seconds (each replaces the
// first listed node of its id in place, else it is appended).
struct NodeSources {
    std::function<std::vector<LiveNode>(std::string_view folder, int64_t now_ms)> roster;
    std::function<std::vector<LiveNode>(int64_t now)> registered;
};
void set_node_sources(NodeSources sources);

// One roster entry or node file as a node; nothing unless it has a string "liveAddr" that is
// not blank. Members of another JSON type count as missing.
std::optional<LiveNode> node_from_entry(const json& value);

// The nodes the shared folder knows of: the roster's entries at this moment, then the folder's
// "live-node-*.json" files, each replacing the first listed node of its id in place or else
// appended. An empty folder path is no folder. Never fails: what cannot be read is skipped.
std::vector<LiveNode> read_live_nodes(std::string_view folder);

// `read_live_nodes` of `folder` merged with the registrations fresh at `now` (Unix seconds).
std::vector<LiveNode> discover_nodes(std::string_view folder, int64_t now);

// The node a phone job goes to: of the discovered nodes other than `own_id`, with an address
// and the capability the job needs (vision for a scan, speech-to-text otherwise), the best by
// (gpu, is_node); of equals the later one in the list. Nothing when none qualifies. Blocking.
std::optional<LiveNode> pick_offload_node(std::string_view folder, std::string_view own_id, bool need_vision);
// The same choice over a given list.
std::optional<LiveNode> choose_offload_node(const std::vector<LiveNode>& nodes, std::string_view own_id, bool need_vision);

// The base URL a live address stands for: trimmed, trailing slashes dropped, "http://" added
// when no scheme is given. `LiveClient` and the node credentials use the same form.
std::string normalise_live_addr(std::string_view live_addr);

// The credentials other nodes issued to this desktop, one per node address, kept in
// "node-credentials.json" of the per-user folder (mode 0600, replaced atomically). The owner
// token never leaves this machine: a node is spoken to with its own credential or not at all.
// Recording replaces the entry of the same (normalised) address; an existing file that cannot
// be read is never replaced ("node credentials unreadable: {}").
Result<void> record_node_credential(std::string_view address, const std::string& node_id, const std::string& token);
std::optional<std::string> node_credential(std::string_view address);
// Whether some stored credential was issued by the node of that id.
bool node_paired(std::string_view node_id);

// How long a node may take. A control operation may be silent for minutes (an agent run) and
// answer up to 64 MiB as Base64, so the client waits on a peer as long as it sends something and
// takes answers a little larger than the largest the control route gives.
struct ClientLimits {
    std::chrono::milliseconds connect = std::chrono::seconds(10);
    std::chrono::milliseconds silence = std::chrono::seconds(360);
    std::size_t max_answer_bytes = std::size_t{96} << 20;
};

class LiveClient {
public:
    LiveClient(std::string_view live_addr, std::string token, ClientLimits limits = {});
    const std::string& base() const { return base_; }
    // POSTs {"args": args, "cmd": name} to "{base}/live/control" with the bearer token and
    // answers the reply's "result" (null without one). `total` also limits the whole request.
    Result<json> control(std::string_view cmd, const json& args,
                         std::optional<std::chrono::milliseconds> total = std::nullopt) const;
    // POSTs `bytes` to "{base}/live/upload" with `description` in the "x-corvane-meta" header
    // (compact JSON in Base64) and answers the reply's "stem" (empty without one).
    Result<std::string> upload(const json& description, std::string bytes) const;

private:
    std::string base_;
    std::string token_;
    ClientLimits limits_;
};

}  // namespace corvane::live_client
