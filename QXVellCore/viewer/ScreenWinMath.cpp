#include "QXVellCore/viewer/ScreenWinMath.h"

#include <algorithm>

namespace qxvell::ScreenWinMath {

bool isSafeId(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

}  // namespace qxvell::ScreenWinMath
