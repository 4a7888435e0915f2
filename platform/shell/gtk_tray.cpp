#include "platform/shell/gtk_tray.h"

#include "core/log.h"
#include "core/paths.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <set>

namespace corvane::shell {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kQuitId = "quit";
constexpr const char* kIconPrefix = "corvane-tray-";

struct TrayView {
    AppIndicator* indicator = nullptr;
    bool no_bus = false;  // said once that there is no session bus to show the icon on
    std::string menu_key;  // what the current menu was built from
    std::string icon;
    std::string title;
    std::string tooltip;
    fs::path icon_dir;
    bool icon_dir_told = false;  // the indicator knows where the pictures are
    std::set<std::string> written;  // pictures already in icon_dir
    TrayActions actions;
};

TrayView& view() {
    static TrayView instance;
    return instance;
}

// The icon host reads pictures by name from a folder, so each picture becomes a PNG file there
// once (in this process's private scratch folder).
bool ensure_icon_file(TrayView& v, const TrayIcon& icon) {
    if (v.written.count(icon.name)) return true;
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<size_t>(icon.width) * static_cast<size_t>(icon.height) * 4)
        return false;
    if (v.icon_dir.empty()) {
        // Inside the process's own scratch folder, which a normal exit removes.
        auto dir = private_scratch_dir();
        std::error_code ec;
        if (dir) fs::create_directory(*dir / "tray", ec);
        if (!dir || ec) {
            diag("tray", "no folder for the tray pictures: {}", dir ? ec.message() : dir.error());
            return false;
        }
        v.icon_dir = *dir / "tray";
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(icon.rgba.data()),
                                                 GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                 icon.width * 4, nullptr, nullptr);
    fs::path file = v.icon_dir / (kIconPrefix + icon.name + ".png");
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        diag("tray", "tray picture not written: {}", error ? error->message : "unknown error");
        if (error) g_error_free(error);
        return false;
    }
    v.written.insert(icon.name);
    return true;
}

// The icon lives on the session bus; without one the indicator library only prints warnings, so
// say it once in our own words instead.
bool session_bus_reachable(TrayView& v) {
    if (v.no_bus) return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
        g_object_unref(bus);
        return true;
    }
    diag("tray", "no tray icon: no session bus ({})", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    v.no_bus = true;
    return false;
}

void on_item_activate(GtkMenuItem*, gpointer data) {
    const std::string& id = *static_cast<std::string*>(data);
    TrayView& v = view();
    if (id == kQuitId) {
        if (v.actions.on_quit) v.actions.on_quit();
    } else if (v.actions.on_event) {
        v.actions.on_event(id);
    }
}

GtkWidget* make_item(const std::string& label, const std::string& event) {
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), new std::string(event),
                          [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
                          GConnectFlags(0));
    return item;
}

GtkWidget* build_menu(const std::vector<MenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
        GtkWidget* widget = nullptr;
        if (item.separator) {
            widget = gtk_separator_menu_item_new();
        } else if (!item.children.empty()) {
            widget = gtk_menu_item_new_with_label(item.label.c_str());
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.children));
        } else {
            widget = make_item(item.label, item.id);
        }
        gtk_widget_set_sensitive(widget, item.enabled);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    return menu;
}

void set_menu(TrayView& v, const TrayModel& tray) {
    json key = json::array({tray.tooltip});
    for (const auto& item : tray.menu) key.push_back(to_json(item));
    std::string text = key.dump();
    if (text == v.menu_key) return;
    v.menu_key = text;

    GtkWidget* card = make_item(tray.tooltip, "left");
    GtkWidget* menu = build_menu(tray.menu);
    gtk_menu_shell_prepend(GTK_MENU_SHELL(menu), card);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(v.indicator, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(v.indicator, card);
}

}  // namespace

void render_tray(const std::optional<TrayModel>& tray, const TrayActions& actions) {
    TrayView& v = view();
    v.actions = actions;
    if (!tray) {
        if (v.indicator) app_indicator_set_status(v.indicator, APP_INDICATOR_STATUS_PASSIVE);
        return;
    }
    std::string icon = tray->icon && ensure_icon_file(v, *tray->icon) ? kIconPrefix + tray->icon->name : "";
    if (!v.indicator && !session_bus_reachable(v)) return;
    if (!v.indicator) {
        v.indicator = app_indicator_new_with_path(tray->id.c_str(), icon.empty() ? "application-x-executable" : icon.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  v.icon_dir.empty() ? nullptr : v.icon_dir.c_str());
        v.icon = icon;
        v.icon_dir_told = !v.icon_dir.empty();
    }
    if (!v.icon_dir.empty() && !v.icon_dir_told) {
        app_indicator_set_icon_theme_path(v.indicator, v.icon_dir.c_str());
        v.icon_dir_told = true;
    }
    if (!icon.empty() && icon != v.icon) {
        app_indicator_set_icon_full(v.indicator, icon.c_str(), tray->tooltip.c_str());
        v.icon = icon;
    }
    if (tray->tooltip != v.tooltip) {
        app_indicator_set_title(v.indicator, tray->tooltip.c_str());
        v.tooltip = tray->tooltip;
    }
    if (tray->title != v.title) {
        // The guide keeps the panel from re-laying out on every spinner frame.
        app_indicator_set_label(v.indicator, tray->title.c_str(), tray->title.empty() ? "" : "⠿");
        v.title = tray->title;
    }
    set_menu(v, *tray);
    app_indicator_set_status(v.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

}  // namespace corvane::shell
