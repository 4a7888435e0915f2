#pragma once
// What the front-end pushes about each window (selected element, video, panes, regions, scope,
// subtitle cues) as plain records, with readers that give the usual JSON reader texts
// ("missing field `tag`", "invalid type: …, expected struct VideoThumb") and writers that keep
// the records' declared key order.
#include "core/json.h"
#include "core/result.h"
#include "platform/commands/decode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::bridge {

// Which parts of a window's context may be handed to agents.
struct ScopeFlags {
    bool file = true;
    bool workspace = true;
    bool text = false;
    bool html = false;
    bool element = false;
    bool region = false;
    bool operator==(const ScopeFlags&) const = default;
};

struct ElementSnapshot {
    std::string tag;
    std::optional<std::string> id;
    std::optional<std::string> class_name;  // "class" on the wire
    std::optional<std::string> outer_html;
    std::optional<std::string> inner_text;
    std::optional<json> computed_style;
    bool operator==(const ElementSnapshot&) const = default;
};

struct VideoState {
    std::string path;
    double duration = 0;
    double current_time = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string mime;
    std::vector<std::string> subtitle_langs;
    bool operator==(const VideoState&) const = default;
};

struct VideoThumb {
    std::string png_base64;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double captured_at = 0;
    bool operator==(const VideoThumb&) const = default;
};

struct PaneInfo {
    std::optional<std::string> path;
    std::string kind;
    bool active = false;
    std::int64_t mounted_at = 0;
    bool operator==(const PaneInfo&) const = default;
};

struct PanePair {
    std::string mode;
    std::optional<PaneInfo> left;
    std::optional<PaneInfo> right;
    std::vector<PaneInfo> panes;
    bool operator==(const PanePair&) const = default;
};

// One captured region of a window, in capture order.
struct RegionMeta {
    std::string id;
    std::uint32_t index = 0;
    std::string source;
    std::string base64;
    bool operator==(const RegionMeta&) const = default;
};

struct LiveCue {
    double start = 0;
    double end = 0;
    std::string text;
    bool operator==(const LiveCue&) const = default;
};

Result<ScopeFlags> read_scope_flags(const json& value);
Result<ElementSnapshot> read_element_snapshot(const json& value);
Result<VideoState> read_video_state(const json& value);
Result<VideoThumb> read_video_thumb(const json& value);
Result<PaneInfo> read_pane_info(const json& value);
Result<PanePair> read_pane_pair(const json& value);
Result<RegionMeta> read_region_entry(const json& value);
Result<LiveCue> read_live_cue(const json& value);

ordered_json to_json(const ScopeFlags& flags);
ordered_json to_json(const ElementSnapshot& element);  // absent optional keys left out
ordered_json to_json(const VideoState& video);
ordered_json to_json(const VideoThumb& thumb);
ordered_json to_json(const PaneInfo& pane);
ordered_json to_json(const PanePair& pair);
ordered_json to_json(const RegionMeta& region);
ordered_json to_json(const LiveCue& cue);

}  // namespace corvane::bridge

// So that command arguments of these types decode with the records' own texts.
namespace corvane {
#define CORVANE_BRIDGE_RECORD_DECODE(Type, reader)                                        \
    template <>                                                                             \
    struct Decode<bridge::Type, void> {                                                     \
        static Result<bridge::Type> from(const json& value) { return bridge::reader(value); } \
    };
CORVANE_BRIDGE_RECORD_DECODE(ScopeFlags, read_scope_flags)
CORVANE_BRIDGE_RECORD_DECODE(ElementSnapshot, read_element_snapshot)
CORVANE_BRIDGE_RECORD_DECODE(VideoState, read_video_state)
CORVANE_BRIDGE_RECORD_DECODE(VideoThumb, read_video_thumb)
CORVANE_BRIDGE_RECORD_DECODE(PanePair, read_pane_pair)
CORVANE_BRIDGE_RECORD_DECODE(RegionMeta, read_region_entry)
CORVANE_BRIDGE_RECORD_DECODE(LiveCue, read_live_cue)
#undef CORVANE_BRIDGE_RECORD_DECODE
}  // namespace corvane
