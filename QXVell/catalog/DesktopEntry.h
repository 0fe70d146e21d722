#pragma once
// The reading of one desktop entry file: whether a launcher menu would show it, under which name,
// and its icon. The text comes from files other users and packages wrote.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qxvell::DesktopEntry {

struct Shown {
    std::string name;  // localized, trimmed, never empty
    std::string icon;  // as written, possibly empty
};

// The desktops the session runs ($XDG_CURRENT_DESKTOP, colon-separated).
std::vector<std::string> currentDesktops();

// None when the text is not an application a menu lists here: not a key file, not
// Type=Application, NoDisplay or Hidden, shown only in or not in the current desktops, a TryExec
// program that is not installed, or no name. The name follows the process's message locale.
std::optional<Shown> read(std::string_view text, const std::vector<std::string>& desktops);

// What names an entry's application and says what it is, whether or not a menu shows it.
struct Traits {
    std::string startupWMClass;           // as written, trimmed
    std::string program;                  // Exec's program (after "env" and its settings), as written
    std::vector<std::string> categories;  // as written
};
// None when the text is not a key file with a desktop entry group.
std::optional<Traits> traits(std::string_view text);

// The base-directory rules: $XDG_DATA_HOME (else ~/.local/share), then each of $XDG_DATA_DIRS
// (else /usr/local/share and /usr/share); relative entries are ignored.
std::vector<std::string> dataDirs();

}  // namespace qxvell::DesktopEntry
