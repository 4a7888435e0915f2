#include "platform/shell/shell.h"

namespace corvane::shell {

json to_json(const WindowInfo& w) {
    return {
        {"label", w.label},        {"title", w.title},         {"page", w.page},
        {"visible", w.visible},    {"focused", w.focused},     {"minimized", w.minimized},
        {"maximized", w.maximized}, {"fullscreen", w.fullscreen},
        {"outer_x", w.outer_x},    {"outer_y", w.outer_y},     {"outer_w", w.outer_w},
        {"outer_h", w.outer_h},    {"inner_w", w.inner_w},     {"inner_h", w.inner_h},
        {"min_inner_w", w.min_inner_w}, {"min_inner_h", w.min_inner_h},
        {"scale", w.scale}, {"background", w.background ? json(to_hex(*w.background)) : json(nullptr)},
    };
}

std::string to_hex(const Rgba& c) {
    if (c.a == 255) return fmt::format("#{:02X}{:02X}{:02X}", c.r, c.g, c.b);
    return fmt::format("#{:02X}{:02X}{:02X}{:02X}", c.r, c.g, c.b, c.a);
}

json to_json(const Monitor& m) {
    return {{"name", m.name}, {"x", m.x},           {"y", m.y},         {"width", m.width},
            {"height", m.height}, {"scale", m.scale}, {"primary", m.primary}};
}

json to_json(const MenuItem& item) {
    json out = json::object();
    if (item.separator) {
        out["separator"] = true;
        return out;
    }
    out["label"] = item.label;
    if (!item.id.empty()) out["id"] = item.id;
    if (!item.accelerator.empty()) out["accelerator"] = item.accelerator;
    if (!item.enabled) out["enabled"] = false;
    if (item.checked) out["checked"] = *item.checked;
    if (!item.children.empty()) {
        out["items"] = json::array();
        for (const auto& child : item.children) out["items"].push_back(to_json(child));
    }
    return out;
}

json to_json(const TrayModel& tray) {
    json menu = json::array();
    for (const auto& item : tray.menu) menu.push_back(to_json(item));
    return {{"id", tray.id},
            {"tooltip", tray.tooltip},
            {"title", tray.title},
            {"menu", menu},
            {"icon", tray.icon ? json(tray.icon->name) : json(nullptr)}};
}

json to_json(const Notification& n) {
    return {{"title", n.title}, {"body", n.body}, {"sound", n.sound}};
}

Result<Monitor> monitor_from_json(const json& v) {
    if (!v.is_object()) return fail("monitor must be an object");
    Monitor m;
    try {
        m.name = v.value("name", std::string("monitor"));
        m.x = v.value("x", 0);
        m.y = v.value("y", 0);
        m.width = v.at("width").get<int>();
        m.height = v.at("height").get<int>();
        m.scale = v.value("scale", 1.0);
        m.primary = v.value("primary", false);
    } catch (const json::exception& e) {
        return fail("invalid monitor: {}", e.what());
    }
    if (m.width <= 0 || m.height <= 0 || m.scale <= 0) return fail("invalid monitor: size and scale must be positive");
    return m;
}

}  // namespace corvane::shell
