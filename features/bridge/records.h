#pragma once
// What the front-end pushes about each window (selected element, video, panes, regions, scope,
// subtitle cues) as plain records. Their field lists below give the readers (the usual JSON reader
// texts: "missing field `tag`", "invalid type: …, expected struct VideoThumb") and the writers
// (declared key order): `read_record<VideoThumb>(value)`, `write_record(thumb)`.
#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"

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

// The style map of a selected element: an object, or absent.
Result<json> read_style_map(const json& value);

}  // namespace corvane::bridge

// Members are required unless marked otherwise; absent panes are written as null.
namespace corvane {
template <>
struct Record<bridge::ScopeFlags> {
    using T = bridge::ScopeFlags;
    static constexpr std::string_view name = "ScopeFlags";
    static constexpr auto fields = std::tuple{
        field("file", &T::file, required),       field("workspace", &T::workspace, required),
        field("text", &T::text, required),       field("html", &T::html, required),
        field("element", &T::element, required), field("region", &T::region, required),
    };
};
template <>
struct Record<bridge::ElementSnapshot> {
    using T = bridge::ElementSnapshot;
    static constexpr std::string_view name = "ElementSnapshot";
    static constexpr auto fields = std::tuple{
        field("tag", &T::tag, required),
        field("id", &T::id),
        field("class", &T::class_name),
        field("outer_html", &T::outer_html),
        field("inner_text", &T::inner_text),
        field("computed_style", &T::computed_style, optional_member, bridge::read_style_map),
    };
};
template <>
struct Record<bridge::VideoState> {
    using T = bridge::VideoState;
    static constexpr std::string_view name = "VideoState";
    static constexpr auto fields = std::tuple{
        field("path", &T::path, required),     field("duration", &T::duration, required),
        field("current_time", &T::current_time, required), field("width", &T::width, required),
        field("height", &T::height, required), field("mime", &T::mime, required),
        field("subtitle_langs", &T::subtitle_langs, required),
    };
};
template <>
struct Record<bridge::VideoThumb> {
    using T = bridge::VideoThumb;
    static constexpr std::string_view name = "VideoThumb";
    static constexpr auto fields = std::tuple{
        field("png_base64", &T::png_base64, required), field("width", &T::width, required),
        field("height", &T::height, required),         field("captured_at", &T::captured_at, required),
    };
};
template <>
struct Record<bridge::PaneInfo> {
    using T = bridge::PaneInfo;
    static constexpr std::string_view name = "PaneInfo";
    static constexpr auto fields = std::tuple{
        field("path", &T::path, null_if_absent), field("kind", &T::kind, required),
        field("active", &T::active, required),   field("mounted_at", &T::mounted_at, required),
    };
};
template <>
struct Record<bridge::PanePair> {
    using T = bridge::PanePair;
    static constexpr std::string_view name = "PanePair";
    static constexpr auto fields = std::tuple{
        field("mode", &T::mode, required),
        field("left", &T::left, null_if_absent),
        field("right", &T::right, null_if_absent),
        field("panes", &T::panes, null_as_default),
    };
};
// Named as the front-end's region list names its entries.
template <>
struct Record<bridge::RegionMeta> {
    using T = bridge::RegionMeta;
    static constexpr std::string_view name = "RegionArrayEntry";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, required),         field("index", &T::index, required),
        field("source", &T::source, required), field("base64", &T::base64, required),
    };
};
template <>
struct Record<bridge::LiveCue> {
    using T = bridge::LiveCue;
    static constexpr std::string_view name = "LiveCue";
    static constexpr auto fields =
        std::tuple{field("start", &T::start, required), field("end", &T::end, required), field("text", &T::text, required)};
};
}  // namespace corvane
