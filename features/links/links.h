#pragma once
// Typed links between places in a workspace, kept in "<workspace>/.corvane/links.json": each
// joins a place in one file (a path and an optional anchor inside it) to a place in another, with
// an optional label. Agents add links and list them over the bridge.
#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "features/bridge/request.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::links {

namespace fs = std::filesystem;

struct LinkItem {
    std::string id;           // "ln_{ms hex}_{seq hex}"
    std::int64_t created_at = 0;  // ms since the Unix epoch
    bridge::LinkRef from;
    bridge::LinkRef to;
    std::optional<std::string> label;
    bool operator==(const LinkItem&) const = default;
};

// The whole file. Every write sets the fixed fields to the values below.
struct LinksEnvelope {
    std::uint32_t version = 1;
    std::string kind = "links";
    std::string source = "corvane_pro";
    std::string writer = "corvane_link";
    std::int64_t updated_at = 0;
    std::vector<LinkItem> items;
    bool operator==(const LinksEnvelope&) const = default;
};

// {"items", "total", "updated_at", "writer"}; a workspace without the file answers
// {"items": [], "total": 0, "updated_at": 0}. A damaged file is reported, never replaced.
Result<json> read_links(const fs::path& root);

// Appends one link and answers {"id", "path" (of links.json), "total"}. Refuses to overwrite a
// file that does not read as an envelope, and a file changed (or created) by someone else since it
// was read.
Result<json> append_link(const fs::path& root, bridge::LinkRef from, bridge::LinkRef to,
                         std::optional<std::string> label);

// The endpoint with its path relative to the workspace when it lies inside it (a relative path is
// taken relative to the workspace); otherwise as given. The anchor stays.
bridge::LinkRef relativize_link_ref(bridge::LinkRef ref, const fs::path& root);

// link and links.
void register_kind_handlers();

}  // namespace corvane::links

namespace corvane {
template <>
struct Record<bridge::LinkRef> {
    using T = bridge::LinkRef;
    static constexpr std::string_view name = "LinkRef";
    static constexpr auto fields = std::tuple{
        field("path", &T::path, required),
        field("anchor", &T::anchor, null_if_absent),
    };
};
template <>
struct Record<links::LinkItem> {
    using T = links::LinkItem;
    static constexpr std::string_view name = "LinkItem";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, required),
        field("created_at", &T::created_at, required),
        field("from", &T::from, required),
        field("to", &T::to, required),
        field("label", &T::label, null_if_absent),
    };
};
template <>
struct Record<links::LinksEnvelope> {
    using T = links::LinksEnvelope;
    static constexpr std::string_view name = "LinksEnvelope";
    static constexpr auto fields = std::tuple{
        field("version", &T::version, required),   field("kind", &T::kind, required),
        field("source", &T::source, required),     field("writer", &T::writer, required),
        field("updated_at", &T::updated_at, required), field("items", &T::items, required),
    };
};
}  // namespace corvane
