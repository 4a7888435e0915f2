#include "platform/shell/gtk_dialogs.h"

#include "platform/shell/dialog_queue.h"

#include <cctype>
#include <memory>

namespace corvane::shell::gtk_dialogs {

namespace {

struct Pending {
    DialogRequest request;
    DialogDone done;
    bool answered = false;

    void answer(DialogAnswer answer) {
        if (answered) return;
        answered = true;
        done(std::move(answer));
    }
};

// GTK 3 filters match names by pattern, case-sensitively; "[pP][nN][gG]" takes "a.PNG" too.
std::string pattern_for(const std::string& extension) {
    if (extension == "*" || extension.empty()) return "*";
    std::string pattern = "*.";
    for (unsigned char c : extension) {
        if (std::isalpha(c)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(c));
            pattern += static_cast<char>(std::toupper(c));
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            pattern += '[';
            pattern += static_cast<char>(c);
            pattern += ']';
        } else {
            pattern += static_cast<char>(c);
        }
    }
    return pattern;
}

void apply_default_path(GtkFileChooser* chooser, const DialogRequest& request) {
    if (!request.default_path || request.default_path->empty()) return;
    const std::string& path = *request.default_path;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    gchar* folder = g_path_get_dirname(path.c_str());
    gchar* name = g_path_get_basename(path.c_str());
    if (g_file_test(folder, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, folder);
    if (request.kind == DialogKind::save) gtk_file_chooser_set_current_name(chooser, name);
    else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) gtk_file_chooser_set_filename(chooser, path.c_str());
    g_free(folder);
    g_free(name);
}

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_files(chooser);
    for (GSList* it = files; it; it = it->next) {
        // Items without a local path (a network location the chooser offers) cannot be used.
        if (gchar* path = g_file_get_path(G_FILE(it->data))) {
            paths.emplace_back(path);
            g_free(path);
        }
    }
    g_slist_free_full(files, g_object_unref);
    return paths;
}

void on_chooser_response(GtkNativeDialog* native, gint response, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    DialogAnswer answer = dismissed(pending->request);
    if (response == GTK_RESPONSE_ACCEPT) {
        auto paths = chosen_paths(GTK_FILE_CHOOSER(native));
        if (!paths.empty()) {
            bool many = pending->request.kind == DialogKind::open && pending->request.multiple;
            if (!many) paths.resize(1);
            answer = DialogAnswer{false, std::move(paths), {}};
        }
    }
    pending->answer(std::move(answer));
    gtk_native_dialog_destroy(native);
    g_object_unref(native);
}

void show_chooser(GtkWindow* parent, const DialogRequest& request, DialogDone done) {
    GtkFileChooserAction action = request.kind == DialogKind::save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : request.directory             ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* title = request.title.empty() ? nullptr : request.title.c_str();
    GtkFileChooserNative* native = gtk_file_chooser_native_new(title, parent, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), parent != nullptr);
    auto* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, request.kind == DialogKind::open && request.multiple);
    gtk_file_chooser_set_create_folders(chooser, request.can_create_directories);
    if (request.kind == DialogKind::save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const auto& filter : request.filters) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, filter.name.c_str());
        for (const auto& extension : filter.extensions) gtk_file_filter_add_pattern(f, pattern_for(extension).c_str());
        gtk_file_chooser_add_filter(chooser, f);
    }
    apply_default_path(chooser, request);

    auto* pending = new Pending{request, std::move(done)};
    g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

GtkMessageType message_type(MessageLevel level) {
    switch (level) {
        case MessageLevel::warning: return GTK_MESSAGE_WARNING;
        case MessageLevel::error: return GTK_MESSAGE_ERROR;
        case MessageLevel::info: break;
    }
    return GTK_MESSAGE_INFO;
}

void show_message(GtkWindow* parent, const DialogRequest& request, DialogDone done) {
    auto flags = static_cast<GtkDialogFlags>(parent ? GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT : 0);
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, flags, message_type(request.level), GTK_BUTTONS_NONE, "%s", request.message.c_str());
    if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    std::vector<std::string> buttons = request.buttons.empty() ? std::vector<std::string>{"Ok"} : request.buttons;
    for (size_t i = 0; i < buttons.size(); ++i) {
        // Plain labels: a page's button text is shown as written, underscores included.
        GtkWidget* button = gtk_button_new_with_label(buttons[i].c_str());
        gtk_widget_show(button);
        gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, static_cast<gint>(i));
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);

    // Shared by the two signals: a response answers, a destruction without one dismisses.
    auto* pending = new std::shared_ptr<Pending>(std::make_shared<Pending>(Pending{request, std::move(done)}));
    (*pending)->request.buttons = buttons;
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         auto& p = *static_cast<std::shared_ptr<Pending>*>(data);
                         const auto& labels = p->request.buttons;
                         if (response >= 0 && static_cast<size_t>(response) < labels.size())
                             p->answer(DialogAnswer{false, {}, labels[static_cast<size_t>(response)]});
                         else
                             p->answer(dismissed(p->request));
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     pending);
    g_signal_connect_data(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                              auto& p = *static_cast<std::shared_ptr<Pending>*>(data);
                              p->answer(dismissed(p->request));
                          }),
                          pending, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(data); },
                          GConnectFlags(0));
    gtk_widget_show(dialog);
}

}  // namespace

void show(GtkWindow* parent, const DialogRequest& request, DialogDone done) {
    if (request.kind == DialogKind::message) show_message(parent, request, std::move(done));
    else show_chooser(parent, request, std::move(done));
}

}  // namespace corvane::shell::gtk_dialogs
