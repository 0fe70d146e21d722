// A GTK window that takes the keyboard and tells, on descriptor 3, what it types: "ready" once the
// window is active, then one line per key press with the keyval GTK gives it, in hexadecimal, and
// "held" when the press came with Control down. GTK reads the keyboard map the way its own
// applications do: anew, lazily, after the server says it changed. It lives until it is ended.
//   qxvell-key-window <title>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void say(const std::string& line) {
    const std::string out = line + "\n";
    if (write(3, out.data(), out.size()) < 0) std::exit(1);
}

gboolean ready(gpointer window) {
    if (!gtk_window_is_active(GTK_WINDOW(window))) {
        // Without a window manager the window asks for the focus itself, once it can be seen.
        if (gtk_widget_get_mapped(GTK_WIDGET(window))) gtk_window_present(GTK_WINDOW(window));
        return G_SOURCE_CONTINUE;
    }
    say("ready");
    return G_SOURCE_REMOVE;
}

gboolean pressed(GtkWidget*, GdkEventKey* event, gpointer) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%x", event->keyval);
    say(std::string(hex) + ((event->state & GDK_CONTROL_MASK) ? " held" : ""));
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 2) return 2;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), argv[1]);
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 200);
    g_signal_connect(window, "key-press-event", G_CALLBACK(pressed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    // Looked at every 50 ms until the window is active.
    g_timeout_add(50, ready, window);
    gtk_main();
}
