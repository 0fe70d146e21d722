// A GTK window holding one focused text entry, for the caret tests. Once the window is active and
// the entry has the focus it writes, on descriptor 3, where GTK itself draws the caret: "x y h" in
// root-window pixels. It lives until it is ended.
//   qxvell-caret-entry <title> <text> <caret position, -1 for the end>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

struct State {
    GtkWidget* window = nullptr;
    GtkWidget* entry = nullptr;
    int position = 0;
    bool reported = false;
};

gboolean report(gpointer data) {
    auto* s = static_cast<State*>(data);
    if (s->reported || !gtk_window_is_active(GTK_WINDOW(s->window)) || !gtk_widget_has_focus(s->entry))
        return G_SOURCE_CONTINUE;
    GtkEntry* entry = GTK_ENTRY(s->entry);
    gtk_editable_set_position(GTK_EDITABLE(entry), s->position);
    const int caret = gtk_editable_get_position(GTK_EDITABLE(entry));
    int layoutX = 0, layoutY = 0;
    gtk_entry_get_layout_offsets(entry, &layoutX, &layoutY);
    const int index = gtk_entry_text_index_to_layout_index(
        entry, static_cast<int>(g_utf8_offset_to_pointer(gtk_entry_get_text(entry), caret) - gtk_entry_get_text(entry)));
    PangoRectangle strong;
    pango_layout_get_cursor_pos(gtk_entry_get_layout(entry), index, &strong, nullptr);
    int originX = 0, originY = 0;
    gdk_window_get_origin(gtk_widget_get_window(s->entry), &originX, &originY);
    const std::string line = std::to_string(originX + layoutX + PANGO_PIXELS(strong.x)) + " " +
                             std::to_string(originY + layoutY + PANGO_PIXELS(strong.y)) + " " +
                             std::to_string(PANGO_PIXELS(strong.height)) + "\n";
    if (write(3, line.data(), line.size()) < 0) std::exit(1);
    s->reported = true;
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 4) return 2;
    State s;
    s.position = std::atoi(argv[3]);
    s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(s.window), argv[1]);
    s.entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(s.entry), argv[2]);
    gtk_container_add(GTK_CONTAINER(s.window), s.entry);
    g_signal_connect(s.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(s.window);
    gtk_widget_grab_focus(s.entry);
    // The window manager decides when the window becomes active; looked at every 50 ms till then.
    g_timeout_add(50, report, &s);
    gtk_main();
}
