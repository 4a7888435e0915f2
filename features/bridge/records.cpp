#include "features/bridge/records.h"

#include <string_view>

namespace corvane::bridge {
namespace {

using commands::Decode;

// Reads the members of one record: required ones must be present (and not null unless the type
// is optional), optional ones may be missing or null.
class Fields {
public:
    Fields(const json& object, std::string_view record) : object_(object), record_(record) {}

    Result<void> check_object() const {
        if (!object_.is_object()) return commands::type_error(object_, "struct " + std::string(record_));
        return ok();
    }

    template <class T>
    Result<T> required(const char* key) const {
        auto it = object_.find(key);
        if (it == object_.end()) return fail("missing field `{}`", key);
        return Decode<T>::from(*it);
    }

    template <class T>
    Result<std::optional<T>> optional(const char* key) const {
        auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) return std::optional<T>();
        return std::optional<T>(TRY(Decode<T>::from(*it)));
    }

private:
    const json& object_;
    std::string_view record_;
};

}  // namespace

Result<ScopeFlags> read_scope_flags(const json& value) {
    Fields f(value, "ScopeFlags");
    TRY(f.check_object());
    ScopeFlags out;
    out.file = TRY(f.required<bool>("file"));
    out.workspace = TRY(f.required<bool>("workspace"));
    out.text = TRY(f.required<bool>("text"));
    out.html = TRY(f.required<bool>("html"));
    out.element = TRY(f.required<bool>("element"));
    out.region = TRY(f.required<bool>("region"));
    return out;
}

Result<ElementSnapshot> read_element_snapshot(const json& value) {
    Fields f(value, "ElementSnapshot");
    TRY(f.check_object());
    ElementSnapshot out;
    out.tag = TRY(f.required<std::string>("tag"));
    out.id = TRY(f.optional<std::string>("id"));
    out.class_name = TRY(f.optional<std::string>("class"));
    out.outer_html = TRY(f.optional<std::string>("outer_html"));
    out.inner_text = TRY(f.optional<std::string>("inner_text"));
    auto style = TRY(f.optional<json>("computed_style"));
    if (style && !style->is_object()) return commands::type_error(*style, "a map");
    out.computed_style = std::move(style);
    return out;
}

Result<VideoState> read_video_state(const json& value) {
    Fields f(value, "VideoState");
    TRY(f.check_object());
    VideoState out;
    out.path = TRY(f.required<std::string>("path"));
    out.duration = TRY(f.required<double>("duration"));
    out.current_time = TRY(f.required<double>("current_time"));
    out.width = TRY(f.required<std::uint32_t>("width"));
    out.height = TRY(f.required<std::uint32_t>("height"));
    out.mime = TRY(f.required<std::string>("mime"));
    out.subtitle_langs = TRY(f.required<std::vector<std::string>>("subtitle_langs"));
    return out;
}

Result<VideoThumb> read_video_thumb(const json& value) {
    Fields f(value, "VideoThumb");
    TRY(f.check_object());
    VideoThumb out;
    out.png_base64 = TRY(f.required<std::string>("png_base64"));
    out.width = TRY(f.required<std::uint32_t>("width"));
    out.height = TRY(f.required<std::uint32_t>("height"));
    out.captured_at = TRY(f.required<double>("captured_at"));
    return out;
}

Result<PaneInfo> read_pane_info(const json& value) {
    Fields f(value, "PaneInfo");
    TRY(f.check_object());
    PaneInfo out;
    out.path = TRY(f.optional<std::string>("path"));
    out.kind = TRY(f.required<std::string>("kind"));
    out.active = TRY(f.required<bool>("active"));
    out.mounted_at = TRY(f.required<std::int64_t>("mounted_at"));
    return out;
}

Result<PanePair> read_pane_pair(const json& value) {
    Fields f(value, "PanePair");
    TRY(f.check_object());
    PanePair out;
    out.mode = TRY(f.required<std::string>("mode"));
    for (auto [key, slot] : {std::pair{"left", &out.left}, std::pair{"right", &out.right}}) {
        auto pane = TRY(f.optional<json>(key));
        if (pane) *slot = TRY(read_pane_info(*pane));
    }
    if (auto panes = TRY(f.optional<json>("panes"))) {
        if (!panes->is_array()) return commands::type_error(*panes, "a sequence");
        for (const auto& pane : *panes) out.panes.push_back(TRY(read_pane_info(pane)));
    }
    return out;
}

Result<RegionMeta> read_region_entry(const json& value) {
    Fields f(value, "RegionArrayEntry");
    TRY(f.check_object());
    RegionMeta out;
    out.id = TRY(f.required<std::string>("id"));
    out.index = TRY(f.required<std::uint32_t>("index"));
    out.source = TRY(f.required<std::string>("source"));
    out.base64 = TRY(f.required<std::string>("base64"));
    return out;
}

Result<LiveCue> read_live_cue(const json& value) {
    Fields f(value, "LiveCue");
    TRY(f.check_object());
    LiveCue out;
    out.start = TRY(f.required<double>("start"));
    out.end = TRY(f.required<double>("end"));
    out.text = TRY(f.required<std::string>("text"));
    return out;
}

ordered_json to_json(const ScopeFlags& flags) {
    return ordered_json{{"file", flags.file},       {"workspace", flags.workspace},
                        {"text", flags.text},       {"html", flags.html},
                        {"element", flags.element}, {"region", flags.region}};
}

ordered_json to_json(const ElementSnapshot& element) {
    ordered_json out = ordered_json::object();
    out["tag"] = element.tag;
    if (element.id) out["id"] = *element.id;
    if (element.class_name) out["class"] = *element.class_name;
    if (element.outer_html) out["outer_html"] = *element.outer_html;
    if (element.inner_text) out["inner_text"] = *element.inner_text;
    if (element.computed_style) out["computed_style"] = *element.computed_style;
    return out;
}

ordered_json to_json(const VideoState& video) {
    return ordered_json{{"path", video.path},   {"duration", video.duration}, {"current_time", video.current_time},
                        {"width", video.width}, {"height", video.height},     {"mime", video.mime},
                        {"subtitle_langs", video.subtitle_langs}};
}

ordered_json to_json(const VideoThumb& thumb) {
    return ordered_json{{"png_base64", thumb.png_base64},
                        {"width", thumb.width},
                        {"height", thumb.height},
                        {"captured_at", thumb.captured_at}};
}

ordered_json to_json(const PaneInfo& pane) {
    ordered_json out = ordered_json::object();
    out["path"] = pane.path ? ordered_json(*pane.path) : ordered_json(nullptr);
    out["kind"] = pane.kind;
    out["active"] = pane.active;
    out["mounted_at"] = pane.mounted_at;
    return out;
}

ordered_json to_json(const PanePair& pair) {
    ordered_json out = ordered_json::object();
    out["mode"] = pair.mode;
    out["left"] = pair.left ? to_json(*pair.left) : ordered_json(nullptr);
    out["right"] = pair.right ? to_json(*pair.right) : ordered_json(nullptr);
    out["panes"] = ordered_json::array();
    for (const auto& pane : pair.panes) out["panes"].push_back(to_json(pane));
    return out;
}

ordered_json to_json(const RegionMeta& region) {
    return ordered_json{
        {"id", region.id}, {"index", region.index}, {"source", region.source}, {"base64", region.base64}};
}

ordered_json to_json(const LiveCue& cue) {
    return ordered_json{{"start", cue.start}, {"end", cue.end}, {"text", cue.text}};
}

}  // namespace corvane::bridge
