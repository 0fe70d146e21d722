#pragma once
// QXVell's own icon for its windows and its status item. It ships in an icon theme folder beside
// the program (`icons/hicolor/...`), so a build folder shows it as an installed copy does; an
// installed copy also puts it into the system's hicolor theme for launchers.
#include <filesystem>

namespace qxvell::AppIcon {

// The icon's name in a theme, the same as the desktop entry's id.
inline constexpr const char* kName = "com.harlvoset.qxvell";

// The theme folder that ships beside the program.
std::filesystem::path themeDirectory();

// Lets the default icon theme find the shipped icon and makes it every window's icon. Main thread,
// after the toolkit is up.
void install();

}  // namespace qxvell::AppIcon
