#pragma once
// Checks shared by the detached screen and terminal windows.
#include <string_view>

namespace qxvell::ScreenWinMath {

// 1 to 64 ASCII letters, digits, "-" or "_": safe to put into a window's page query unescaped.
bool isSafeId(std::string_view text);

}  // namespace qxvell::ScreenWinMath
