// Finds an icon by name the way a desktop's launcher does, in the hicolor theme of the folders it
// is given (an installed tree first, then the system's, which holds the theme's index): prints the
// file it resolves to and exits 0, or exits 1 when the name is not found.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s NAME SIZE ICON-FOLDER...\n", argv[0]);
        return 2;
    }
    GtkIconTheme* theme = gtk_icon_theme_new();
    gtk_icon_theme_set_custom_theme(theme, "hicolor");
    std::vector<const char*> folders(argv + 3, argv + argc);
    gtk_icon_theme_set_search_path(theme, folders.data(), static_cast<int>(folders.size()));
    GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, argv[1], std::atoi(argv[2]), GTK_ICON_LOOKUP_NO_SVG);
    int status = 1;
    if (info) {
        std::printf("%s\n", gtk_icon_info_get_filename(info));
        status = 0;
        g_object_unref(info);
    }
    g_object_unref(theme);
    return status;
}
