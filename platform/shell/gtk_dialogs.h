#pragma once
// The GTK shell's dialogs for pages: the file chooser (GtkFileChooserNative, so a desktop portal
// is used where there is one) and message boxes. Private to the GTK module; main thread only.
#include "platform/shell/shell.h"

#include <gtk/gtk.h>

namespace corvane::shell::gtk_dialogs {

// Shows the dialog, modal over `parent` when there is one, and calls `done` once from the main
// loop with the choice; a dialog closed without one, or destroyed with its parent, is dismissed.
void show(GtkWindow* parent, const DialogRequest& request, DialogDone done);

}  // namespace corvane::shell::gtk_dialogs
