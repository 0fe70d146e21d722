#pragma once
// The user's well-known folders as the desktop names them in user-dirs.dirs
// ($XDG_CONFIG_HOME/user-dirs.dirs, default ~/.config/user-dirs.dirs):
//   XDG_DESKTOP_DIR="$HOME/Desktop"
// A value is a quoted absolute path or one that begins with "$HOME/"; anything else is ignored.
#include <map>
#include <string>
#include <string_view>

namespace qxvell::UserDirs {

// The user's home folder: HOME when it is absolute, else the password database's, else "/".
std::string home();

// The folders of a user-dirs.dirs text by key ("DESKTOP", "DOWNLOAD", "DOCUMENTS", ...). A folder
// set to the home itself means the folder is switched off and is left out.
std::map<std::string, std::string> parse(std::string_view text, const std::string& home);

struct Places {
    std::string desktop;
    std::string download;
    std::string documents;
};

// The desktop, download and documents folders of the user: those of user-dirs.dirs, else
// ~/Desktop, ~/Downloads and ~/Documents.
Places places();

}  // namespace qxvell::UserDirs
