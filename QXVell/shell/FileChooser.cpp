#include "QXVell/shell/FileChooser.h"

#include <gtk/gtk.h>

namespace qxvell::FileChooser {

namespace {

using Done = std::function<void(std::vector<std::string>)>;

void answered(GtkNativeDialog* native, gint response, gpointer) {
    auto* finish = static_cast<Done*>(g_object_get_data(G_OBJECT(native), "qxvell-done"));
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
        for (GSList* it = files; it; it = it->next) {
            paths.emplace_back(static_cast<char*>(it->data));
            g_free(it->data);
        }
        g_slist_free(files);
    }
    // The answer goes once, even should the toolkit answer again.
    if (finish && *finish) (*finish)(std::move(paths));
    if (finish) *finish = nullptr;
    g_object_unref(native);
}

}  // namespace

void show(GtkWindow* parent, const Options& options, Done done) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.empty() ? nullptr : options.title.c_str(), parent,
        options.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    // Only paths this machine can open: no remote locations the file manager may offer.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
    if (!options.start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), options.start.c_str());
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), options.createFolders);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), FALSE);
    g_object_set_data_full(G_OBJECT(dialog), "qxvell-done", new Done(std::move(done)),
                           +[](gpointer data) { delete static_cast<Done*>(data); });
    g_signal_connect(dialog, "response", G_CALLBACK(answered), nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace qxvell::FileChooser
