#include "QXVell/capture/Edid.h"

namespace qxvell::Edid {

std::optional<std::string> monitorName(ByteView edid) {
    static constexpr uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (edid.size() < 128) return std::nullopt;
    for (size_t i = 0; i < 8; ++i)
        if (edid[i] != kHeader[i]) return std::nullopt;
    // Four 18-byte descriptors; a display descriptor starts with three zero bytes and its tag.
    for (size_t at = 54; at + 18 <= 126; at += 18) {
        if (edid[at] != 0 || edid[at + 1] != 0 || edid[at + 2] != 0 || edid[at + 3] != 0xFC) continue;
        std::string name;
        for (size_t i = at + 5; i < at + 18; ++i) {
            const uint8_t c = edid[i];
            if (c == 0x0A || c == 0x00) break;
            // Code page 437 outside ASCII has no place in a log line or a page: left out.
            if (c >= 0x20 && c < 0x7F) name.push_back(static_cast<char>(c));
        }
        while (!name.empty() && name.back() == ' ') name.pop_back();
        size_t lead = 0;
        while (lead < name.size() && name[lead] == ' ') ++lead;
        name.erase(0, lead);
        if (!name.empty()) return name;
    }
    return std::nullopt;
}

}  // namespace qxvell::Edid
