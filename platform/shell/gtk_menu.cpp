#include "platform/shell/gtk_menu.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>

namespace corvane::shell::gtk_menu {

namespace {

constexpr std::string_view kStandardPrefix = "standard:";

// One main window's bar. Main thread only, like everything here.
struct Bar {
    GtkWidget* window = nullptr;
    GtkWidget* webview = nullptr;
    GtkWidget* menubar = nullptr;
    GtkAccelGroup* accel = nullptr;
    std::function<void(const std::string&)> chosen;
    std::vector<MenuItem> shown;  // what the widgets show now
};

std::vector<std::shared_ptr<Bar>>& bars() {
    static std::vector<std::shared_ptr<Bar>> all;
    return all;
}

std::vector<MenuItem>& current_model() {
    static std::vector<MenuItem> model;
    return model;
}

// Everything but the children.
bool same_head(const MenuItem& a, const MenuItem& b) {
    return a.id == b.id && a.label == b.label && a.accelerator == b.accelerator && a.separator == b.separator &&
           a.enabled == b.enabled && a.checked == b.checked && a.children.empty() == b.children.empty();
}

bool same_item(const MenuItem& a, const MenuItem& b) {
    if (!same_head(a, b) || a.children.size() != b.children.size()) return false;
    for (size_t i = 0; i < a.children.size(); ++i)
        if (!same_item(a.children[i], b.children[i])) return false;
    return true;
}

bool window_has_state(GtkWidget* window, GdkWindowState flag) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    return gdk && (gdk_window_get_state(gdk) & flag);
}

// What the system does for its own items on other desktops.
void perform_standard(Bar& bar, std::string_view what) {
    GtkWindow* window = GTK_WINDOW(bar.window);
    auto edit = [&](const char* command) {
        if (bar.webview) webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(bar.webview), command);
    };
    if (what == "cut") edit(WEBKIT_EDITING_COMMAND_CUT);
    else if (what == "copy") edit(WEBKIT_EDITING_COMMAND_COPY);
    else if (what == "paste") edit(WEBKIT_EDITING_COMMAND_PASTE);
    else if (what == "select_all") edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    else if (what == "minimize") gtk_window_iconify(window);
    else if (what == "maximize") {
        if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
        else gtk_window_maximize(window);
    } else if (what == "fullscreen") {
        if (window_has_state(bar.window, GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(window);
        else gtk_window_fullscreen(window);
    } else if (what == "close_window") {
        gtk_window_close(window);
    } else if (what == "hide") {
        // Hiding the application means minimizing every main window, and main windows are the
        // ones with a bar.
        for (const auto& other : std::vector(bars())) gtk_window_iconify(GTK_WINDOW(other->window));
    }
}

struct Activation {
    std::weak_ptr<Bar> bar;
    std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
    auto* activation = static_cast<Activation*>(data);
    auto bar = activation->bar.lock();
    if (!bar) return;
    std::string id = activation->id;  // the item may go away with what this starts
    if (id.rfind(kStandardPrefix, 0) == 0) perform_standard(*bar, std::string_view(id).substr(kStandardPrefix.size()));
    else if (bar->chosen) bar->chosen(id);
}

void fill(const std::shared_ptr<Bar>& bar, GtkMenuShell* shell, const std::vector<MenuItem>& items, size_t from);

GtkWidget* make_item(const std::shared_ptr<Bar>& bar, const MenuItem& item) {
    GtkWidget* widget = new_item_widget(item);
    if (item.separator) {
        gtk_widget_show(widget);
        return widget;
    }
    if (!item.children.empty()) {
        GtkWidget* submenu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(submenu), bar->accel);
        fill(bar, GTK_MENU_SHELL(submenu), item.children, 0);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
    } else if (!item.id.empty()) {
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new Activation{bar, item.id},
                              [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
                              GConnectFlags(0));
    }
    std::string accel = gtk_accelerator_text(item.accelerator);
    guint key = 0;
    GdkModifierType mods = GdkModifierType(0);
    if (!accel.empty()) gtk_accelerator_parse(accel.c_str(), &key, &mods);
    if (key != 0) gtk_widget_add_accelerator(widget, "activate", bar->accel, key, mods, GTK_ACCEL_VISIBLE);
    gtk_widget_show(widget);
    return widget;
}

void fill(const std::shared_ptr<Bar>& bar, GtkMenuShell* shell, const std::vector<MenuItem>& items, size_t from) {
    for (size_t i = from; i < items.size(); ++i) gtk_menu_shell_append(shell, make_item(bar, items[i]));
}

std::vector<GtkWidget*> children_of(GtkWidget* container) {
    std::vector<GtkWidget*> out;
    GList* list = gtk_container_get_children(GTK_CONTAINER(container));
    for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
    g_list_free(list);
    return out;
}

// Keeps the widgets of the leading items that did not change (descending into menus whose
// title stayed) and rebuilds the rest.
void update(const std::shared_ptr<Bar>& bar, GtkWidget* shell, const std::vector<MenuItem>& shown,
            const std::vector<MenuItem>& wanted) {
    std::vector<GtkWidget*> widgets = children_of(shell);
    size_t keep = 0;
    size_t common = std::min({shown.size(), wanted.size(), widgets.size()});
    for (; keep < common; ++keep) {
        if (same_item(shown[keep], wanted[keep])) continue;
        if (!same_head(shown[keep], wanted[keep]) || wanted[keep].children.empty()) break;
        GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widgets[keep]));
        if (!submenu) break;
        update(bar, submenu, shown[keep].children, wanted[keep].children);
    }
    for (size_t i = keep; i < widgets.size(); ++i) gtk_widget_destroy(widgets[i]);
    fill(bar, GTK_MENU_SHELL(shell), wanted, keep);
}

void render(const std::shared_ptr<Bar>& bar, const std::vector<MenuItem>& model) {
    update(bar, bar->menubar, bar->shown, model);
    bar->shown = model;
}

// While the page has the focus it sees keys before the accelerators do. WebKit answers a key
// press at once and hands a key back through the main loop when the page did not use it; only
// then, on the second pass, do the accelerators get their turn.
gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
    auto* bar = static_cast<Bar*>(data);
    GtkWindow* window = GTK_WINDOW(widget);
    GtkWidget* focus = gtk_window_get_focus(window);
    bool page_has_focus = focus && (focus == bar->webview || gtk_widget_is_ancestor(focus, bar->webview));
    if (!page_has_focus) return FALSE;  // GTK's own order: accelerators, then the focused widget
    if (gtk_window_propagate_key_event(window, event)) return TRUE;
    gtk_window_activate_key(window, event);
    // Never back to GTK's default handler: it would offer the key to the page a second time.
    return TRUE;
}

void on_window_destroy(GtkWidget* window, gpointer) {
    auto& all = bars();
    all.erase(std::remove_if(all.begin(), all.end(), [window](const auto& b) { return b->window == window; }),
              all.end());
}

}  // namespace

GtkWidget* new_item_widget(const MenuItem& item) {
    if (item.separator) return gtk_separator_menu_item_new();
    GtkWidget* widget = nullptr;
    if (item.checked) {
        widget = gtk_check_menu_item_new_with_label(item.label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *item.checked);
    } else {
        widget = gtk_menu_item_new_with_label(item.label.c_str());
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    return widget;
}

void add_window_content(GtkWidget* window, GtkWidget* webview, bool with_menu_bar,
                        std::function<void(const std::string& id)> chosen) {
    if (!with_menu_bar) {
        gtk_container_add(GTK_CONTAINER(window), webview);
        return;
    }
    auto bar = std::make_shared<Bar>();
    bar->window = window;
    bar->webview = webview;
    bar->chosen = std::move(chosen);
    bar->accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window), bar->accel);
    g_object_unref(bar->accel);  // the window holds it from here on
    bar->menubar = gtk_menu_bar_new();

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), bar->menubar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), webview, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), bar.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), nullptr);
    bars().push_back(bar);
    render(bar, current_model());
}

void show_model(const std::vector<MenuItem>& model) {
    current_model() = model;
    for (const auto& bar : std::vector(bars())) render(bar, model);
}

}  // namespace corvane::shell::gtk_menu
