/*
 * Opens a modal native chooser for a file or a folder and hands the choice back through a callback
 * once the user answers. `pick_path` puts the dialog and the callback in a heap `Pending` that
 * travels as the "response" handler's data; `responded` reads the filename only on accept, then
 * frees the dialog and the `Pending` before calling the callback.
 */
#include "folder_dialog.hpp"

namespace vellumark::shell::gtk {
namespace {

struct Pending {
    GtkFileChooserNative* dialog;
    std::function<void(std::optional<std::string>)> done;
};

void responded(GtkNativeDialog*, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        g_autofree char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(pending->dialog));
        if (path) chosen = path;
    }
    // The callback is moved out before `pending` is deleted so it survives the delete; it runs
    // last, after the dialog's reference is gone.
    auto done = std::move(pending->done);
    g_object_unref(pending->dialog);
    delete pending;
    done(std::move(chosen));
}

}  // namespace

void pick_path(GtkWindow* parent, const DialogOpen& options,
               std::function<void(std::optional<std::string>)> done) {
    const GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    // An empty title passes null.
    const char* title = options.title.empty() ? nullptr : options.title.c_str();
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title, parent, action, "_Select", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* pending = new Pending{dialog, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(responded), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace vellumark::shell::gtk
