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
        {"resizable", w.resizable}, {"decorations", w.decorations}, {"always_on_top", w.always_on_top},
        {"skip_taskbar", w.skip_taskbar}, {"transparent", w.transparent}, {"shadow", w.shadow},
        {"sticky", w.sticky}, {"accept_focus", w.accept_focus}, {"utility", w.utility},
        {"icon", w.icon_w > 0 ? json{{"width", w.icon_w}, {"height", w.icon_h}} : json(nullptr)},
        {"devtools_open", w.devtools_open},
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
    json out = {{"title", n.title}, {"body", n.body}, {"sound", n.sound}};
    if (n.id) out["id"] = n.id;
    if (n.withdrawn) out["withdrawn"] = true;
    return out;
}

json to_json(const DragRecord& d) { return {{"window", d.window}, {"paths", d.paths}}; }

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

namespace {

const char* kind_name(DialogKind kind) {
    switch (kind) {
        case DialogKind::open: return "open";
        case DialogKind::save: return "save";
        case DialogKind::message: return "message";
    }
    return "open";
}

const char* level_name(MessageLevel level) {
    switch (level) {
        case MessageLevel::info: return "info";
        case MessageLevel::warning: return "warning";
        case MessageLevel::error: return "error";
    }
    return "info";
}

}  // namespace

json to_json(const DialogRecord& record) {
    const auto& r = record.request;
    json out = {{"window", record.window}, {"kind", kind_name(r.kind)}, {"title", r.title}};
    if (r.kind == DialogKind::message) {
        out["message"] = r.message;
        out["level"] = level_name(r.level);
        out["buttons"] = r.buttons;
    } else {
        out["default_path"] = r.default_path ? json(*r.default_path) : json(nullptr);
        json filters = json::array();
        for (const auto& f : r.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
        out["filters"] = filters;
        out["directory"] = r.directory;
        out["multiple"] = r.multiple;
    }
    out["answered_by"] = record.answered_by.empty() ? json(nullptr) : json(record.answered_by);
    if (record.answer) {
        json answer = {{"cancelled", record.answer->cancelled}};
        if (r.kind == DialogKind::message) answer["button"] = record.answer->button;
        else answer["paths"] = record.answer->paths;
        out["answer"] = answer;
    } else {
        out["answer"] = nullptr;
    }
    return out;
}

Result<QueuedDialogAnswer> queued_dialog_answer_from_json(const json& value) {
    if (!value.is_object()) return fail("a dialog answer must be an object");
    QueuedDialogAnswer answer;
    bool any = false;
    for (const auto& [key, item] : value.items()) {
        if (key == "paths") {
            if (!item.is_array()) return fail("dialog answer: `paths` must be an array of strings");
            for (const auto& path : item) {
                if (!path.is_string()) return fail("dialog answer: `paths` must be an array of strings");
                answer.paths.push_back(path.get<std::string>());
            }
        } else if (key == "cancel") {
            if (!item.is_boolean()) return fail("dialog answer: `cancel` must be a boolean");
            answer.cancel = item.get<bool>();
        } else if (key == "button") {
            if (!item.is_string()) return fail("dialog answer: `button` must be a string");
            answer.button = item.get<std::string>();
        } else {
            return fail("dialog answer: unknown key `{}` (expected paths, cancel or button)", key);
        }
        any = true;
    }
    if (!any) return fail("dialog answer: give `paths`, `cancel` or `button`");
    return answer;
}

}  // namespace corvane::shell
