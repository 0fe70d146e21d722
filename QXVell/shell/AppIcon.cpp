#include "QXVell/shell/AppIcon.h"

#include <gtk/gtk.h>

namespace fs = std::filesystem;

namespace qxvell::AppIcon {

fs::path themeDirectory() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::current_path() : self.parent_path()) / "icons";
}

void install() {
    // Appended, so an icon the user's theme draws for this name still wins.
    if (GtkIconTheme* theme = gtk_icon_theme_get_default())
        gtk_icon_theme_append_search_path(theme, themeDirectory().c_str());
    gtk_window_set_default_icon_name(kName);
}

}  // namespace qxvell::AppIcon
