#include "platform/shell/gtk_shell.h"
#include "platform/shell/gtk_dialogs.h"
#include "platform/shell/gtk_notify.h"
#include "platform/shell/gtk_scheme_responses.h"
#include "platform/shell/gtk_tray.h"

#include "core/json_text.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/shell/command_message.h"
#include "platform/shell/dialog_queue.h"
#include "platform/shell/gtk_menu.h"
#include "platform/shell/stdio_driver.h"

#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

namespace corvane::shell {

namespace {

constexpr const char* kScheme = "corvane";
constexpr const char* kFileScheme = "asset";
constexpr std::string_view kOriginPrefix = "corvane://localhost/";
// The script world in which the driver's own scripts run, apart from the page's globals.
constexpr const char* kDriverWorld = "corvane-driver";

bool on_app_origin(const char* uri) { return uri && std::string_view(uri).rfind(kOriginPrefix, 0) == 0; }

// Dialogs a page opened (the print panel) run loops of their own: while one is open neither the
// process nor its window can end. Cancelling them lets both go. `parent` null: every dialog.
void cancel_dialogs(GtkWindow* parent) {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it; it = it->next) {
        auto* window = GTK_WINDOW(it->data);
        if (GTK_IS_DIALOG(window) && (!parent || gtk_window_get_transient_for(window) == parent))
            gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL);
    }
    g_list_free(toplevels);
}

// A window whose page is a full address (a file to print, a sign-in page) shows that address
// as it is: it gets no command token and may navigate on its own, since it is not the app.
bool external_page(std::string_view page) {
    for (std::string_view scheme : {"file://", "http://", "https://"})
        if (page.rfind(scheme, 0) == 0) return true;
    return false;
}

// A secret per webview that only the app's own top frame learns, so that no other frame or
// origin that ends up in the webview can call commands.
std::string random_token() {
    unsigned char bytes[24];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

// Without a GPU, WebKit composites pages with Mesa's software GL (llvmpipe) on the web
// process's compositor thread, and a fault in that driver ends the page with it. Pages painted
// without accelerated compositing need no GL at all, so that is how they are drawn where there is
// no GPU: no DRM render node, or software GL asked for outright.
bool without_gpu() {
    static const bool none = [] {
        const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
        if (software && *software && std::string_view(software) != "0") return true;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
            if (entry.path().filename().string().rfind("renderD", 0) == 0) return false;
        return true;
    }();
    return none;
}

// A page that stops again this soon after it was brought back is not brought back by itself:
// the window says so and offers to reload instead of crashing over and over.
constexpr auto kRecoveryWindow = std::chrono::seconds(60);
// Told to the page it loads after its web process ended, so that it reopens what it held.
constexpr std::string_view kRecoveredQuery = "recovered=1";
// What an app page still holds when the app ends (see let_pages_finish_then_quit).
constexpr const char* kBeforeExitScript = "if (window.__corvane_before_exit) await window.__corvane_before_exit(); return null;";
constexpr auto kExitFinishLimit = std::chrono::milliseconds(5000);

std::string page_address(std::string_view page, bool recovered) {
    std::string uri = std::string(kOriginPrefix) + std::string(page);
    if (recovered) uri += (uri.find('?') == std::string::npos ? "?" : "&") + std::string(kRecoveredQuery);
    return uri;
}

// What a window shows in place of a page that keeps stopping: the message and a Reload button
// that loads the page again (which then reopens what it held). The page is on the app's origin,
// so it reads the interface language from the settings the app's pages keep there.
std::string page_stopped_html(const std::string& reload_uri) {
    // The address goes into the script as a string that cannot end the script element.
    std::string address;
    for (char c : json(reload_uri).dump()) {
        if (c == '<') address += "\\u003c";
        else address.push_back(c);
    }
    return fmt::format(R"(<!doctype html><html><head><meta charset="utf-8"><meta name="color-scheme" content="light dark">
<style>body{{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;font:15px system-ui,sans-serif}}
main{{text-align:center}}button{{font:inherit;padding:6px 18px}}</style></head>
<body><main id="page-stopped"><p id="page-stopped-message"></p><button id="page-stopped-reload"></button></main>
<script>
const texts = {{
  en: ["This window's page stopped working again.", "Reload"],
  ko: ["이 윈도우의 페이지가 또 멈췄습니다.", "다시 불러오기"],
  ja: ["このウインドウのページがまた停止しました。", "再読み込み"],
  "zh-CN": ["此窗口的页面再次停止工作。", "重新加载"],
}};
let chosen = "system";
try {{ chosen = JSON.parse(localStorage.getItem("corvane.settings") || "{{}}").language || "system"; }} catch (e) {{}}
const locale = (chosen === "system" ? navigator.language : chosen).toLowerCase();
const lang = locale.startsWith("ko") ? "ko" : locale.startsWith("ja") ? "ja" : locale.startsWith("zh") ? "zh-CN" : "en";
document.documentElement.lang = lang;
document.getElementById("page-stopped-message").textContent = texts[lang][0];
const reload = document.getElementById("page-stopped-reload");
reload.textContent = texts[lang][1];
reload.addEventListener("click", () => location.replace({}));
</script></body></html>)",
                       address);
}

class GtkShell;

struct GtkWin {
    GtkShell* shell = nullptr;
    std::string label;
    std::string page;
    std::string token;
    bool external = false;  // shows a full address, not an app page; never takes commands
    GtkWidget* window = nullptr;
    WebKitWebView* webview = nullptr;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
    int min_width = 0, min_height = 0;
    std::optional<Rgba> background;
    WindowSpec asked;  // the window's kind as created, reported back as it was asked
    // The frame last reported by the window system, so moves and resizes are told apart and
    // repeats of the same frame are not reported again.
    std::optional<GdkRectangle> frame;
    // When the page was last brought back by itself after its web process ended.
    std::optional<std::chrono::steady_clock::time_point> recovered_at;
    bool devtools_open = false;
    // The files of the drag out of this window under way, as URIs for the drop target.
    std::vector<std::string> drag_uris;
};

class GtkShell final : public Shell {
public:
    GtkShell(ShellOptions options, bool stdio_driver) : options_(std::move(options)), stdio_driver_(stdio_driver) {}

    std::string_view backend() const override { return "gtk"; }
    std::string toolkit_version() const override {
        return fmt::format("GTK {}.{}.{}, WebKitGTK {}.{}.{}", gtk_get_major_version(), gtk_get_minor_version(),
                           gtk_get_micro_version(), webkit_get_major_version(), webkit_get_minor_version(),
                           webkit_get_micro_version());
    }

    Result<int> run(Handlers handlers, std::vector<WindowSpec> initial_windows) override {
        handlers_ = std::move(handlers);
        main_thread_ = std::this_thread::get_id();
        if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display for the GTK window shell");

        WebKitWebContext* context = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(context, kScheme, &GtkShell::on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
        webkit_web_context_register_uri_scheme(context, kFileScheme, &GtkShell::on_file_request, this, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(security, kFileScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kFileScheme);

        for (const auto& spec : initial_windows) TRY(build_window(spec));
        if (handlers_.on_ready) TRY(handlers_.on_ready());

        std::unique_ptr<StdioDriver> driver;
        if (stdio_driver_) {
            driver = std::make_unique<StdioDriver>(*this, handlers_);
            driver->start();
        }
        if (!exiting_) gtk_main();
        return exit_status_.load();
    }

    void post_to_main(std::function<void()> task) override {
        auto* fn = new std::function<void()>(std::move(task));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            fn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> task) override {
        auto* fn = new std::function<void()>(std::move(task));
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(std::max<int64_t>(delay.count(), 0)),
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            fn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

    void exit(int status) override {
        exit_status_ = status;
        post_to_main([this] {
            if (exiting_) return;
            exiting_ = true;
            cancel_dialogs(nullptr);
            let_pages_finish_then_quit();
        });
    }

    Result<void> create_window(const WindowSpec& spec) override {
        return on_main<Result<void>>([&] { return build_window(spec); });
    }

    std::vector<WindowInfo> windows() const override {
        return const_cast<GtkShell*>(this)->on_main<std::vector<WindowInfo>>([this] {
            std::vector<WindowInfo> out;
            for (const auto& w : order_) out.push_back(info_of(*windows_.at(w)));
            return out;
        });
    }

    std::optional<WindowInfo> window(std::string_view label) const override {
        return const_cast<GtkShell*>(this)->on_main<std::optional<WindowInfo>>([&]() -> std::optional<WindowInfo> {
            auto it = windows_.find(std::string(label));
            if (it == windows_.end()) return std::nullopt;
            return info_of(*it->second);
        });
    }

    Result<void> show_window(std::string_view label) override {
        return with_window(label, [](GtkWin& w) { gtk_widget_show_all(w.window); });
    }
    Result<void> hide_window(std::string_view label) override {
        return with_window(label, [](GtkWin& w) { gtk_widget_hide(w.window); });
    }
    Result<void> focus_window(std::string_view label) override {
        return with_window(label, [](GtkWin& w) {
            gtk_widget_show_all(w.window);
            gtk_window_present(GTK_WINDOW(w.window));
        });
    }
    Result<void> set_minimized(std::string_view label, bool minimized) override {
        return with_window(label, [minimized](GtkWin& w) {
            if (minimized) gtk_window_iconify(GTK_WINDOW(w.window));
            else gtk_window_deiconify(GTK_WINDOW(w.window));
        });
    }
    Result<void> start_dragging(std::string_view label) override {
        return with_window(label, [](GtkWin& w) {
            // The page asks from its pointer-down handler; the drag follows the pointer from
            // where it is now, with the primary button held.
            GdkDisplay* display = gtk_widget_get_display(w.window);
            GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer) return;
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, GDK_CURRENT_TIME);
        });
    }
    Result<void> set_maximized(std::string_view label, bool maximized) override {
        return with_window(label, [maximized](GtkWin& w) {
            if (maximized) gtk_window_maximize(GTK_WINDOW(w.window));
            else gtk_window_unmaximize(GTK_WINDOW(w.window));
        });
    }
    Result<void> toggle_devtools(std::string_view label) override {
        return with_window(label, [](GtkWin& w) {
            // The inspector is there only where the page's settings let developers in.
            WebKitSettings* settings = webkit_web_view_get_settings(w.webview);
            if (!webkit_settings_get_enable_developer_extras(settings)) webkit_settings_set_enable_developer_extras(settings, TRUE);
            WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.webview);
            if (w.devtools_open) {
                webkit_web_inspector_close(inspector);
                w.devtools_open = false;
                return;
            }
            g_signal_handlers_disconnect_by_data(inspector, &w);
            g_signal_connect(inspector, "closed", G_CALLBACK(+[](WebKitWebInspector*, gpointer data) {
                                 static_cast<GtkWin*>(data)->devtools_open = false;
                             }), &w);
            webkit_web_inspector_show(inspector);
            w.devtools_open = true;
        });
    }
    std::string theme() const override {
        return const_cast<GtkShell*>(this)->on_main<std::string>([] {
            GtkSettings* settings = gtk_settings_get_default();
            if (!settings) return std::string("light");
            gboolean prefer_dark = FALSE;
            gchar* name = nullptr;
            g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
            std::string theme_name = name ? name : "";
            g_free(name);
            // Dark variants are named "Adwaita-dark", "Yaru:dark" and the like.
            auto lower = theme_name;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const bool dark_name = lower.size() >= 4 && lower.compare(lower.size() - 4, 4, "dark") == 0;
            return std::string(prefer_dark || dark_name ? "dark" : "light");
        });
    }
    Result<void> start_drag(std::string_view label, std::vector<std::string> paths) override {
        std::vector<std::string> uris;
        for (const auto& path : paths) {
            gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
            if (!uri) return fail("cannot drag {}: not a file name", path);
            uris.emplace_back(uri);
            g_free(uri);
        }
        TRY(with_window(label, [uris = std::move(uris)](GtkWin& w) mutable {
            w.drag_uris = std::move(uris);
            // A file manager or a mail program takes the files as a URI list; the drag follows the
            // pointer from where it is, with the primary button the page saw pressed.
            GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
            gtk_target_list_add_uri_targets(targets, 0);
            gtk_drag_begin_with_coordinates(w.window, targets, GDK_ACTION_COPY, 1, nullptr, -1, -1);
            gtk_target_list_unref(targets);
        }));
        std::lock_guard lock(model_mutex_);
        drags_.push_back({std::string(label), std::move(paths)});
        return ok();
    }
    std::vector<DragRecord> drags() const override {
        std::lock_guard lock(model_mutex_);
        return drags_;
    }
    Result<void> popup_menu(std::string_view label, std::vector<MenuItem> menu, std::optional<Point> at) override {
        TRY(with_window(label, [this, &menu, at](GtkWin& w) {
            GtkWidget* popup = build_popup(menu);
            gtk_menu_attach_to_widget(GTK_MENU(popup), w.window, nullptr);
            // The menu goes when it is closed; GTK keeps it alive while it is shown.
            g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                                 g_idle_add([](gpointer closed) -> gboolean {
                                     gtk_widget_destroy(GTK_WIDGET(closed));
                                     return G_SOURCE_REMOVE;
                                 }, shell);
                             }), nullptr);
            gtk_widget_show_all(popup);
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.webview));
            if (at && gdk) {
                int scale = gtk_widget_get_scale_factor(w.window);
                GdkRectangle rect{at->x / scale, at->y / scale, 1, 1};
                gtk_menu_popup_at_rect(GTK_MENU(popup), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
            } else {
                gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
            }
        }));
        std::lock_guard lock(model_mutex_);
        popups_.push_back({std::string(label), std::move(menu), at});
        return ok();
    }
    std::vector<PopupRecord> popups() const override {
        std::lock_guard lock(model_mutex_);
        return popups_;
    }
    Result<void> set_fullscreen(std::string_view label, bool fullscreen) override {
        return with_window(label, [fullscreen](GtkWin& w) {
            if (fullscreen) gtk_window_fullscreen(GTK_WINDOW(w.window));
            else gtk_window_unfullscreen(GTK_WINDOW(w.window));
        });
    }
    Result<void> destroy_window(std::string_view label) override {
        return with_window(label, [](GtkWin& w) {
            cancel_dialogs(GTK_WINDOW(w.window));
            gtk_widget_destroy(w.window);
        });
    }
    Result<void> set_window_position(std::string_view label, int x, int y) override {
        return with_window(label, [x, y](GtkWin& w) {
            int scale = gtk_widget_get_scale_factor(w.window);
            gtk_window_move(GTK_WINDOW(w.window), x / scale, y / scale);
        });
    }
    Result<void> set_window_size(std::string_view label, int width, int height) override {
        return with_window(label, [width, height](GtkWin& w) {
            int scale = gtk_widget_get_scale_factor(w.window);
            size_hints(w, width / scale, height / scale);
            gtk_window_resize(GTK_WINDOW(w.window), width / scale, height / scale);
        });
    }
    Result<void> set_window_title(std::string_view label, std::string_view title) override {
        std::string text(title);
        return with_window(label, [text](GtkWin& w) { gtk_window_set_title(GTK_WINDOW(w.window), text.c_str()); });
    }

    Result<json> eval_script(std::string_view label, std::string_view script) override {
        return run_script(PageScript{std::string(label), std::string(script)});
    }

    Result<json> run_script(const PageScript& script) override {
        auto done = std::make_shared<std::promise<Result<json>>>();
        auto future = done->get_future();
        post_to_main([this, done, script] {
            auto it = windows_.find(script.label);
            if (it == windows_.end()) return done->set_value(fail("window not found: {}", script.label));
            GtkWin& w = *it->second;
            auto* holder = new std::shared_ptr<std::promise<Result<json>>>(done);
            if (!script.page_function) {
                webkit_web_view_evaluate_javascript(w.webview, script.source.c_str(), -1,
                                                    script.driver_world ? kDriverWorld : nullptr, nullptr, nullptr,
                                                    &GtkShell::on_script_done<false>, holder);
                return;
            }
            if (w.external) {
                delete holder;
                return done->set_value(fail("window {} shows no page of the app", script.label));
            }
            // The token reaches the function as an argument, never as a global of the page.
            std::string body = "const invoke = (cmd, args) => window.webkit.messageHandlers.ipc.postMessage("
                               "{token: __corvane_driver_token, cmd, args: args === undefined ? {} : args});\n" +
                               script.source;
            GVariantDict arguments;
            g_variant_dict_init(&arguments, nullptr);
            g_variant_dict_insert(&arguments, "__corvane_driver_token", "s", w.token.c_str());
            // Ours to release: WebKit reads the arguments without taking their floating reference,
            // so a variant handed over floating was never freed.
            GVariant* args = g_variant_ref_sink(g_variant_dict_end(&arguments));
            webkit_web_view_call_async_javascript_function(
                w.webview, body.c_str(), -1, args,
                script.driver_world ? kDriverWorld : nullptr, nullptr, nullptr, &GtkShell::on_script_done<true>, holder);
            g_variant_unref(args);
        });
        return wait(std::move(future));
    }

    Result<std::string> snapshot(std::string_view label) override {
        auto done = std::make_shared<std::promise<Result<std::string>>>();
        auto future = done->get_future();
        std::string name(label);
        post_to_main([this, done, name] {
            auto it = windows_.find(name);
            if (it == windows_.end()) return done->set_value(fail("window not found: {}", name));
            auto* holder = new std::shared_ptr<std::promise<Result<std::string>>>(done);
            webkit_web_view_get_snapshot(
                it->second->webview, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                [](GObject* object, GAsyncResult* result, gpointer data) {
                    auto* promise = static_cast<std::shared_ptr<std::promise<Result<std::string>>>*>(data);
                    GError* error = nullptr;
                    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, &error);
                    if (!surface) {
                        (*promise)->set_value(fail("snapshot failed: {}", error ? error->message : "unknown error"));
                        if (error) g_error_free(error);
                    } else {
                        std::string png;
                        cairo_surface_write_to_png_stream(
                            surface,
                            [](void* closure, const unsigned char* chunk, unsigned int length) {
                                static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(chunk), length);
                                return CAIRO_STATUS_SUCCESS;
                            },
                            &png);
                        cairo_surface_destroy(surface);
                        (*promise)->set_value(std::move(png));
                    }
                    delete promise;
                },
                holder);
        });
        return wait(std::move(future));
    }

    std::vector<Monitor> monitors() const override {
        return const_cast<GtkShell*>(this)->on_main<std::vector<Monitor>>([] {
            std::vector<Monitor> out;
            GdkDisplay* display = gdk_display_get_default();
            if (!display) return out;
            int n = gdk_display_get_n_monitors(display);
            for (int i = 0; i < n; ++i) {
                GdkMonitor* m = gdk_display_get_monitor(display, i);
                GdkRectangle g;
                gdk_monitor_get_geometry(m, &g);
                int scale = gdk_monitor_get_scale_factor(m);
                const char* model = gdk_monitor_get_model(m);
                out.push_back(Monitor{model ? model : fmt::format("monitor-{}", i), g.x * scale, g.y * scale,
                                      g.width * scale, g.height * scale, static_cast<double>(scale),
                                      gdk_monitor_is_primary(m) != FALSE});
            }
            // X servers without a marked primary output still have one the user thinks of as primary.
            if (!out.empty() && std::none_of(out.begin(), out.end(), [](const Monitor& m) { return m.primary; }))
                out.front().primary = true;
            return out;
        });
    }

    Result<void> set_monitors(std::vector<Monitor>) override {
        return fail("monitors come from the display; they cannot be set on the GTK window shell");
    }
    Result<void> set_cursor_position(Point) override {
        return fail("the pointer belongs to the user; it cannot be set on the GTK window shell");
    }
    Result<void> set_window_chrome(Chrome) override {
        return fail("window frames come from the window manager; they cannot be set on the GTK window shell");
    }

    std::optional<Point> cursor_position() const override {
        return const_cast<GtkShell*>(this)->on_main<std::optional<Point>>([]() -> std::optional<Point> {
            GdkDisplay* display = gdk_display_get_default();
            GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer) return std::nullopt;
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
            int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
            return Point{x * scale, y * scale};
        });
    }

    void add_window_observer(std::function<void(const WindowEvent&)> observer) override {
        std::lock_guard lock(observer_mutex_);
        window_observers_.push_back(std::move(observer));
    }

    void emit(std::string_view name, const json& payload, std::string_view target) override {
        EventObserver observer;
        {
            std::lock_guard lock(observer_mutex_);
            observer = observer_;
        }
        std::string payload_json = payload.dump(-1, ' ', false, json::error_handler_t::replace);
        if (observer) observer(name, payload_json, target);
        post_event(name, payload_json, target);
    }

    void emit_text(std::string_view name, std::string_view payload_json, std::string_view target) override {
        EventObserver observer;
        {
            std::lock_guard lock(observer_mutex_);
            observer = observer_;
        }
        // The pages and an observer (a driver) get the text as it is, its keys in their order.
        if (observer) observer(name, payload_json, target);
        post_event(name, payload_json, target);
    }

    void post_event(std::string_view name, std::string_view payload_json, std::string_view target) {
        std::string name_json = json(std::string(name)).dump(-1, ' ', false, json::error_handler_t::replace);
        std::string script;
        script.reserve(payload_json.size() + name_json.size() + 64);
        script += "window.__corvane_emit && window.__corvane_emit(";
        script += name_json;
        script += ", ";
        script += payload_json;
        script += ");";
        std::string to(target);
        // With a driver attached, each page that is given the event also notes its name where
        // only the driver's scripts look, so tests can tell which pages an event reached.
        std::string witness;
        if (stdio_driver_)
            witness = fmt::format("(globalThis.__corvane_delivered || (globalThis.__corvane_delivered = [])).push({});",
                                  name_json);
        post_to_main([this, script = std::move(script), to = std::move(to), witness = std::move(witness)] {
            for (auto& [label, w] : windows_) {
                if (to != kAllWindows && to != label) continue;
                webkit_web_view_evaluate_javascript(w->webview, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
                if (!witness.empty())
                    webkit_web_view_evaluate_javascript(w->webview, witness.c_str(), -1, kDriverWorld, nullptr, nullptr,
                                                        nullptr, nullptr);
            }
        });
    }

    void set_event_observer(EventObserver observer) override {
        std::lock_guard lock(observer_mutex_);
        observer_ = std::move(observer);
    }

    void set_app_menu(std::vector<MenuItem> menu) override {
        {
            std::lock_guard lock(model_mutex_);
            menu_ = std::move(menu);
        }
        // The bars show whatever model is newest when the loop gets to it.
        post_to_main([this] { gtk_menu::show_model(app_menu()); });
    }
    std::vector<MenuItem> app_menu() const override {
        std::lock_guard lock(model_mutex_);
        return menu_;
    }
    void set_tray(std::optional<TrayModel> tray) override {
        {
            std::lock_guard lock(model_mutex_);
            tray_ = tray;
        }
        post_to_main([this, tray = std::move(tray)] {
            TrayActions actions;
            actions.on_event = [this](const std::string& event) {
                if (handlers_.on_tray_click) handlers_.on_tray_click(event);
            };
            actions.on_quit = [this] {
                if (!handlers_.on_exit_requested || handlers_.on_exit_requested()) exit(0);
            };
            render_tray(tray, actions);
        });
    }
    std::optional<TrayModel> tray() const override {
        std::lock_guard lock(model_mutex_);
        return tray_;
    }
    void show_notification(const Notification& notice) override {
        {
            std::lock_guard lock(model_mutex_);
            notifications_.push_back(notice);
        }
        post_desktop_notification(notice);
    }
    std::vector<Notification> notifications() const override {
        std::lock_guard lock(model_mutex_);
        return notifications_;
    }
    void withdraw_notification(std::uint64_t id) override {
        if (!id) return;
        {
            std::lock_guard lock(model_mutex_);
            for (auto& n : notifications_)
                if (n.id == id) n.withdrawn = true;
        }
        withdraw_desktop_notification(id);
    }

    void show_dialog(std::string_view label, DialogRequest request, DialogDone done) override {
        post_to_main([this, label = std::string(label), request = std::move(request), done = std::move(done)] {
            auto begun = dialogs_.begin(label, request);
            if (begun.queued) return done(*begun.queued);
            if (exiting_) {
                auto answer = dismissed(request);
                dialogs_.finish(begun.id, "nobody", answer);
                return done(answer);
            }
            auto found = windows_.find(label);
            GtkWindow* parent = found != windows_.end() ? GTK_WINDOW(found->second->window) : nullptr;
            gtk_dialogs::show(parent, request, [this, id = begun.id, done](DialogAnswer answer) {
                dialogs_.finish(id, "user", answer);
                done(std::move(answer));
            });
        });
    }

    void queue_dialog_answer(QueuedDialogAnswer answer) override { dialogs_.push(std::move(answer)); }

    std::vector<DialogRecord> dialogs() const override { return dialogs_.records(); }

private:
    // A page may hold a write that waits for a quiet moment (the workspace record is saved half a
    // second after its last change): every app page is asked to finish what it holds, and the
    // loop ends once all have answered, or after kExitFinishLimit whatever they do, so a hung
    // page cannot hold the exit.
    struct ExitRound {
        int waiting = 1;  // the pages asked, and the round itself until every page has been asked
        guint timer = 0;
        bool over = false;
    };
    using HeldRound = std::shared_ptr<ExitRound>;

    void let_pages_finish_then_quit() {
        auto round = std::make_shared<ExitRound>();
        for (auto& [label, w] : windows_) {
            if (w->external) continue;
            ++round->waiting;
            webkit_web_view_call_async_javascript_function(
                w->webview, kBeforeExitScript, -1, nullptr, nullptr, nullptr, nullptr,
                [](GObject* object, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<HeldRound> held(static_cast<HeldRound*>(data));
                    GError* error = nullptr;
                    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error))
                        g_object_unref(value);
                    if (error) {
                        diag("shell", "a page did not finish before the exit: {}", error->message);
                        g_error_free(error);
                    }
                    page_finished(**held);
                },
                new HeldRound(round));
        }
        if (round->waiting > 1) {
            round->timer = g_timeout_add_full(
                G_PRIORITY_DEFAULT, static_cast<guint>(kExitFinishLimit.count()),
                [](gpointer data) -> gboolean {
                    ExitRound& held = **static_cast<HeldRound*>(data);
                    held.timer = 0;  // removed by returning G_SOURCE_REMOVE
                    diag("shell", "pages still busy {} ms after the exit was admitted; ending anyway", kExitFinishLimit.count());
                    end_round(held);
                    return G_SOURCE_REMOVE;
                },
                new HeldRound(round), [](gpointer data) { delete static_cast<HeldRound*>(data); });
        }
        page_finished(*round);
    }

    static void page_finished(ExitRound& round) {
        if (--round.waiting == 0) end_round(round);
    }

    static void end_round(ExitRound& round) {
        if (round.over) return;
        round.over = true;
        if (round.timer != 0) {
            g_source_remove(round.timer);
            round.timer = 0;
        }
        if (gtk_main_level() > 0) gtk_main_quit();
    }

    // Runs `fn` on the main loop and waits for it; directly when already there.
    template <class T, class F>
    T on_main(F fn) {
        if (on_main_thread()) return fn();
        auto done = std::make_shared<std::promise<T>>();
        auto future = done->get_future();
        post_to_main([done, &fn] { done->set_value(fn()); });
        return future.get();
    }

    template <class T>
    T wait(std::future<T> future) {
        // On the main thread the answer can only come from the loop itself, so keep it turning.
        if (on_main_thread()) {
            while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) g_main_context_iteration(nullptr, TRUE);
        }
        return future.get();
    }

    template <class F>
    Result<void> with_window(std::string_view label, F action) {
        std::string name(label);
        return on_main<Result<void>>([&]() -> Result<void> {
            auto it = windows_.find(name);
            if (it == windows_.end()) return fail("window not found: {}", name);
            action(*it->second);
            return ok();
        });
    }

    // A window the person may not resize is held at its size (logical pixels); others keep the
    // minimum they were made with.
    // The configured window icon as a picture GTK can use, made once; main thread only. The
    // pixels stay in the options, which outlive every window.
    GdkPixbuf* window_icon() {
        const auto& icon = options_.window_icon;
        if (!icon || icon->width <= 0 || icon->height <= 0 ||
            icon->rgba.size() != static_cast<size_t>(icon->width) * icon->height * 4)
            return nullptr;
        if (!window_icon_)
            window_icon_ = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(icon->rgba.data()),
                                                    GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height,
                                                    icon->width * 4, nullptr, nullptr);
        return window_icon_;
    }

    static void size_hints(GtkWin& w, int width, int height) {
        GdkGeometry hints{};
        if (!w.asked.resizable) {
            hints.min_width = hints.max_width = width;
            hints.min_height = hints.max_height = height;
            gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints,
                                          GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        } else if (w.min_width > 0 || w.min_height > 0) {
            hints.min_width = w.min_width;
            hints.min_height = w.min_height;
            gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
    }

    WindowInfo info_of(const GtkWin& w) const {
        WindowInfo info;
        info.label = w.label;
        info.title = gtk_window_get_title(GTK_WINDOW(w.window)) ? gtk_window_get_title(GTK_WINDOW(w.window)) : "";
        info.page = w.page;
        info.visible = gtk_widget_get_visible(w.window);
        info.focused = w.focused;
        info.minimized = w.minimized;
        info.maximized = w.maximized;
        info.fullscreen = w.fullscreen;
        info.min_inner_w = w.min_width;
        info.min_inner_h = w.min_height;
        info.background = w.background;
        info.resizable = w.asked.resizable;
        info.decorations = w.asked.decorations;
        info.always_on_top = w.asked.always_on_top;
        info.skip_taskbar = w.asked.skip_taskbar;
        info.transparent = w.asked.transparent;
        info.shadow = w.asked.shadow;
        info.sticky = w.asked.sticky;
        info.accept_focus = w.asked.accept_focus;
        info.utility = w.asked.utility;
        info.devtools_open = w.devtools_open;
        if (GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(w.window))) {
            info.icon_w = gdk_pixbuf_get_width(icon);
            info.icon_h = gdk_pixbuf_get_height(icon);
        }
        int scale = gtk_widget_get_scale_factor(w.window);
        info.scale = scale;
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
        info.inner_w = width * scale;
        info.inner_h = height * scale;
        GdkWindow* gdk = gtk_widget_get_window(w.window);
        if (gdk) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            info.outer_x = frame.x * scale;
            info.outer_y = frame.y * scale;
            info.outer_w = frame.width * scale;
            info.outer_h = frame.height * scale;
        } else {
            int x = 0, y = 0;
            gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
            info.outer_x = x * scale;
            info.outer_y = y * scale;
            info.outer_w = info.inner_w;
            info.outer_h = info.inner_h;
        }
        return info;
    }

    Result<void> build_window(const WindowSpec& spec) {
        if (windows_.count(spec.label)) return fail("a window with label `{}` already exists", spec.label);
        auto w = std::make_unique<GtkWin>();
        w->shell = this;
        w->label = spec.label;
        w->page = spec.page;
        w->external = external_page(spec.page);
        w->token = w->external ? std::string() : random_token();
        w->min_width = spec.min_width;
        w->min_height = spec.min_height;
        w->background = spec.background;
        w->asked = spec;

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        if (!w->external) {
            std::string source = "window.__corvane_token = " + json(w->token).dump() + "; window.__corvane_label = " +
                                 json(w->label).dump() + ";";
            const char* allow[] = {"corvane://localhost/*", nullptr};
            WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
            g_signal_connect(content, "script-message-with-reply-received::ipc", G_CALLBACK(&GtkShell::on_ipc), w.get());
            webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);
        }

        w->webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "web-context",
                                                  webkit_web_context_get_default(), nullptr));
        g_object_unref(content);
        if (without_gpu())
            webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(w->webview),
                                                             WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        if (spec.background) {
            GdkRGBA colour{spec.background->r / 255.0, spec.background->g / 255.0, spec.background->b / 255.0,
                           spec.background->a / 255.0};
            webkit_web_view_set_background_color(w->webview, &colour);
        }
        if (spec.transparent) {
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(w->webview, &clear);
        }
        g_signal_connect(w->webview, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), w.get());
        g_signal_connect(w->webview, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), w.get());
        g_signal_connect(w->webview, "print", G_CALLBACK(&GtkShell::on_print), w.get());
        g_signal_connect(w->webview, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_terminated), w.get());
        g_signal_connect(w->webview, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* failing, GError* error, gpointer) -> gboolean {
            diag("shell", "page failed to load: {}: {}", failing ? failing : "?", error ? error->message : "?");
            return FALSE;
        }), nullptr);

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        w->window = window;
        gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
        if (GdkPixbuf* icon = window_icon()) gtk_window_set_icon(GTK_WINDOW(window), icon);
        gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
        size_hints(*w, spec.width, spec.height);
        if (spec.x && spec.y) gtk_window_move(GTK_WINDOW(window), *spec.x, *spec.y);
        else gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        // A window GTK itself keeps from resizing takes its content's natural size (a webview asks
        // for 200 × 200) and ignores the app's own resizes as well; size hints keep the person
        // from resizing it while the app still can.
        gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
        gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations);
        gtk_window_set_keep_above(GTK_WINDOW(window), spec.always_on_top);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), spec.skip_taskbar);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(window), spec.skip_taskbar);
        gtk_window_set_accept_focus(GTK_WINDOW(window), spec.accept_focus && (spec.focus || spec.visible));
        // Also when shown later: a window manager otherwise hands a newly mapped window the focus.
        if (!spec.accept_focus) gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
        // Both are read by the window manager when the window is first mapped.
        if (spec.utility) gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
        if (spec.sticky) gtk_window_stick(GTK_WINDOW(window));
        if (spec.transparent) {
            // Without an alpha channel in the visual the clear parts would show black; a screen
            // without one (no compositing) keeps the default visual.
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
                gtk_widget_set_visual(window, visual);
            gtk_widget_set_app_paintable(window, TRUE);
        }
        gtk_menu::add_window_content(window, GTK_WIDGET(w->webview), spec.label.rfind("main", 0) == 0,
                                     [this](const std::string& id) {
                                         if (handlers_.on_menu_event) handlers_.on_menu_event(id);
                                     });
        std::string rule;
        // The window's own surface shows before the page paints and while it resizes.
        if (spec.transparent) rule = "window { background-color: transparent; }";
        else if (spec.background)
            rule = fmt::format("window {{ background-color: rgba({}, {}, {}, {}); }}", spec.background->r,
                               spec.background->g, spec.background->b, spec.background->a / 255.0);
        if (!spec.shadow) rule += " window, window decoration { box-shadow: none; margin: 0; }";
        if (!rule.empty()) {
            GtkCssProvider* css = gtk_css_provider_new();
            gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
            gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
            g_object_unref(css);
        }

        g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_destroy), w.get());
        g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkShell::on_focus_in), w.get());
        g_signal_connect(window, "focus-out-event", G_CALLBACK(&GtkShell::on_focus_out), w.get());
        g_signal_connect(window, "window-state-event", G_CALLBACK(&GtkShell::on_window_state), w.get());
        g_signal_connect(window, "configure-event", G_CALLBACK(&GtkShell::on_configure), w.get());
        g_signal_connect(window, "drag-data-get", G_CALLBACK(&GtkShell::on_drag_data_get), w.get());

        std::string uri = w->external ? spec.page : page_address(spec.page, false);
        webkit_web_view_load_uri(w->webview, uri.c_str());
        if (spec.visible) {
            gtk_widget_show_all(window);
            if (spec.focus && spec.accept_focus) gtk_window_present(GTK_WINDOW(window));
        }
        order_.push_back(spec.label);
        windows_.emplace(spec.label, std::move(w));
        return ok();
    }

    void deliver(const WindowEvent& event) {
        if (handlers_.on_window_event) handlers_.on_window_event(event);
        std::vector<std::function<void(const WindowEvent&)>> observers;
        {
            std::lock_guard lock(observer_mutex_);
            observers = window_observers_;
        }
        for (const auto& observer : observers) observer(event);
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        std::optional<PageAsset> asset;
        if (on_app_origin(uri) && self->options_.resolve_page) asset = self->options_.resolve_page(path ? path : "/");
        if (!asset) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        gtk_schemes::finish_page(request, std::move(asset->bytes), asset->content_type);
    }

    // Local files for pages (pictures in documents, media, PDFs), streamed from disk. Only files
    // the app allows for the requesting window are served.
    static void on_file_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        std::string label;
        for (const auto& [name, w] : self->windows_)
            if (w->webview == view) label = name;
        gtk_schemes::answer_local_file(request, [self, &label](const std::string& canonical) {
            return !label.empty() && self->options_.allow_local_file && self->options_.allow_local_file(label, canonical);
        });
    }

    template <bool AsyncFunction>
    static void on_script_done(GObject* object, GAsyncResult* result, gpointer data) {
        auto* promise = static_cast<std::shared_ptr<std::promise<Result<json>>>*>(data);
        GError* error = nullptr;
        JSCValue* value = AsyncFunction
                              ? webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error)
                              : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (!value) {
            (*promise)->set_value(fail("script failed: {}", error ? error->message : "unknown error"));
            if (error) g_error_free(error);
        } else {
            char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            json parsed = text ? json::parse(text, nullptr, false) : json(nullptr);
            g_free(text);
            g_object_unref(value);
            (*promise)->set_value(parsed.is_discarded() ? json(nullptr) : parsed);
        }
        delete promise;
    }

    static gboolean on_ipc(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
        auto* w = static_cast<GtkWin*>(data);
        char* text = jsc_value_to_json(value, 0);
        auto message = read_command_message(text ? std::string_view(text) : std::string_view("null"));
        g_free(text);
        if (!message) {
            webkit_script_message_reply_return_error_message(reply, message.error().c_str());
            return TRUE;
        }
        bool token_ok = !w->external && message->token && *message->token == w->token;
        CommandCall call{w->label, message->cmd, std::move(message->args),
                         token_ok && on_app_origin(webkit_web_view_get_uri(w->webview))};

        webkit_script_message_reply_ref(reply);
        JSCContext* context = jsc_value_get_context(value);
        g_object_ref(context);
        GtkShell* self = w->shell;
        Reply answer = [self, reply, context](Result<ordered_json> result) {
            self->post_to_main([reply, context, result = std::move(result)] {
                if (result) {
                    std::string out = answer_text(*result);
                    JSCValue* v = jsc_value_new_from_json(context, out.c_str());
                    webkit_script_message_reply_return_value(reply, v);
                    g_object_unref(v);
                } else {
                    webkit_script_message_reply_return_error_message(reply, result.error().c_str());
                }
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
        };
        if (self->handlers_.on_command) self->handlers_.on_command(std::move(call), std::move(answer));
        else answer(fail("Command {} not found", message->cmd));
        return TRUE;
    }

    // Pages never open windows of their own; the app creates every window it has.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // The main frame stays on the app's own origin; links elsewhere never replace the app.
    // Frames inside the page may show other origins (documents served from the workspace), and
    // WebKit does not say which frame a navigation is for, so the check follows the view's own
    // address, which only the main frame moves: once a foreign page commits, the app's page is
    // loaded again in its place.
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_COMMITTED) return;
        const char* uri = webkit_web_view_get_uri(view);
        auto* w = static_cast<GtkWin*>(data);
        if (w->external || on_app_origin(uri)) return;
        diag_line("shell", std::string("blocked navigation to ") + (uri ? uri : "?"));
        webkit_web_view_stop_loading(view);
        webkit_web_view_load_uri(view, (std::string(kOriginPrefix) + w->page).c_str());
    }

    // A page's window.print() waits for the print panel to be handled. Shown from the loop instead
    // of inside the request, the panel leaves the page (and the process's exit) free meanwhile.
    static gboolean on_print(WebKitWebView*, WebKitPrintOperation* operation, gpointer data) {
        auto* w = static_cast<GtkWin*>(data);
        GtkShell* self = w->shell;
        g_object_ref(operation);
        self->post_to_main([self, label = w->label, operation] {
            auto found = self->windows_.find(label);
            if (found != self->windows_.end() && !self->exiting_)
                webkit_print_operation_run_dialog(operation, GTK_WINDOW(found->second->window));
            g_object_unref(operation);
        });
        return TRUE;
    }

    // The page's web process ended (a crash, or the system took its memory): the window keeps its
    // last picture and every script fails until something loads again. The page is loaded anew
    // and told so, and reopens what it held; a page that stops again soon after shows a message
    // with a Reload button instead.
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* w = static_cast<GtkWin*>(data);
        GtkShell* self = w->shell;
        // Ended on the app's own request, or while the app ends: nothing to bring back.
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || self->exiting_) return;
        diag("shell", "the page of window {} stopped: {}", w->label,
             reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit" : "its web process crashed");
        auto now = std::chrono::steady_clock::now();
        bool again = w->recovered_at && now - *w->recovered_at < kRecoveryWindow;
        if (!again) w->recovered_at = now;
        // Loaded from the loop, once WebKit is done telling of the ended process.
        self->post_to_main([self, label = w->label, again] {
            auto found = self->windows_.find(label);
            if (found == self->windows_.end() || self->exiting_) return;
            GtkWin& win = *found->second;
            // A full address (a sign-in page) is loaded as it was; an app page is told it came back.
            std::string reload = win.external ? win.page : page_address(win.page, true);
            if (!again) return webkit_web_view_load_uri(win.webview, reload.c_str());
            std::string html = page_stopped_html(reload);
            // On the page's own address, so that the message reads the settings of the app's origin.
            std::string address = win.external ? win.page : page_address(win.page, false);
            webkit_web_view_load_alternate_html(win.webview, html.c_str(), address.c_str(), address.c_str());
        });
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* w = static_cast<GtkWin*>(data);
        GtkShell* self = w->shell;
        std::string label = w->label;
        bool had_focus = w->focused;
        auto node = self->windows_.extract(label);
        self->order_.erase(std::remove(self->order_.begin(), self->order_.end(), label), self->order_.end());
        if (had_focus) self->deliver({label, WindowEventKind::focus_changed, false});
        self->deliver({label, WindowEventKind::destroyed, false});
        // The GtkWin is freed once GTK is done with the signal.
        self->post_to_main([owned = std::shared_ptr<GtkWin>(std::move(node.mapped()))] {});
        if (self->windows_.empty() && !self->exiting_) {
            if (!self->handlers_.on_exit_requested || self->handlers_.on_exit_requested()) self->exit(0);
        }
    }

    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<GtkWin*>(data);
        if (!w->focused) {
            w->focused = true;
            w->shell->deliver({w->label, WindowEventKind::focus_changed, true});
        }
        return FALSE;
    }

    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<GtkWin*>(data);
        if (w->focused) {
            w->focused = false;
            w->shell->deliver({w->label, WindowEventKind::focus_changed, false});
        }
        return FALSE;
    }

    // The window system placed or sized the window (a person dragged it, or the app moved it):
    // tell the app which of the two changed. The first report only records the frame.
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
        auto* w = static_cast<GtkWin*>(data);
        GdkRectangle now{event->x, event->y, event->width, event->height};
        std::optional<GdkRectangle> before = w->frame;
        w->frame = now;
        if (!before) return FALSE;
        if (before->x != now.x || before->y != now.y) w->shell->deliver({w->label, WindowEventKind::moved, false});
        if (before->width != now.width || before->height != now.height)
            w->shell->deliver({w->label, WindowEventKind::resized, false});
        return FALSE;
    }

    // A context menu from the menu model; choosing an item reports its id as the app's menu does.
    GtkWidget* build_popup(const std::vector<MenuItem>& items) {
        GtkWidget* menu = gtk_menu_new();
        for (const auto& item : items) {
            GtkWidget* widget = gtk_menu::new_item_widget(item);
            if (!item.children.empty()) {
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_popup(item.children));
            } else if (!item.id.empty() && !item.separator) {
                g_object_set_data_full(G_OBJECT(widget), "corvane-id", g_strdup(item.id.c_str()), g_free);
                g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer data) {
                                     auto* self = static_cast<GtkShell*>(data);
                                     std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(chosen), "corvane-id"));
                                     if (self->handlers_.on_menu_event) self->handlers_.on_menu_event(id);
                                 }), this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        }
        return menu;
    }

    static void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
        auto* w = static_cast<GtkWin*>(self);
        std::vector<gchar*> uris;
        for (auto& uri : w->drag_uris) uris.push_back(uri.data());
        uris.push_back(nullptr);
        gtk_selection_data_set_uris(data, uris.data());
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* w = static_cast<GtkWin*>(data);
        w->maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
        w->fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
        if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
            w->minimized = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
            w->shell->deliver({w->label, WindowEventKind::iconify_changed, w->minimized});
        }
        return FALSE;
    }

    ShellOptions options_;
    bool stdio_driver_;
    Handlers handlers_;
    std::thread::id main_thread_;
    std::atomic<int> exit_status_{0};
    bool exiting_ = false;  // main thread only

    // Main thread only.
    GdkPixbuf* window_icon_ = nullptr;  // kept for the life of the process, as the windows are
    std::map<std::string, std::unique_ptr<GtkWin>> windows_;
    std::vector<std::string> order_;

    mutable std::mutex observer_mutex_;
    EventObserver observer_;
    std::vector<std::function<void(const WindowEvent&)>> window_observers_;

    mutable std::mutex model_mutex_;
    std::vector<MenuItem> menu_;
    std::optional<TrayModel> tray_;
    std::vector<Notification> notifications_;
    std::vector<DragRecord> drags_;
    std::vector<PopupRecord> popups_;

    DialogQueue dialogs_;
};

}  // namespace

}  // namespace corvane::shell

// The module's entry point (see gtk_shell.h); the only symbol it exports.
extern "C" __attribute__((visibility("default"))) corvane::Result<std::unique_ptr<corvane::shell::Shell>>
corvane_make_gtk_shell(corvane::shell::ShellOptions options, bool stdio_driver) {
    using namespace corvane::shell;
    static_assert(std::is_same_v<decltype(&corvane_make_gtk_shell), GtkShellFactory>);
    return std::unique_ptr<Shell>(std::make_unique<GtkShell>(std::move(options), stdio_driver));
}
