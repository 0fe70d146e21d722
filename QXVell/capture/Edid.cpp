#include "QXVell/capture/Edid.h"

namespace qxvell::Edid {

namespace {

bool baseBlock(ByteView edid) {
    static constexpr uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (edid.size() < 128) return false;
    for (size_t i = 0; i < 8; ++i)
        if (edid[i] != kHeader[i]) return false;
    return true;
}

}  // namespace

std::optional<Bytes> identity(ByteView edid) {
    if (!baseBlock(edid)) return std::nullopt;
    Bytes out(edid.begin() + 8, edid.begin() + 16);
    for (size_t at = 54; at + 18 <= 126; at += 18) {
        if (edid[at] != 0 || edid[at + 1] != 0 || edid[at + 2] != 0 || edid[at + 3] != 0xFF) continue;
        out.insert(out.end(), edid.begin() + static_cast<ptrdiff_t>(at + 5), edid.begin() + static_cast<ptrdiff_t>(at + 18));
        break;
    }
    return out;
}

std::optional<std::string> monitorName(ByteView edid) {
    if (!baseBlock(edid)) return std::nullopt;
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
