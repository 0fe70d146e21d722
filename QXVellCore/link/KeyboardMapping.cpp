#include "QXVellCore/link/KeyboardMapping.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "QXVellCore/foundation/Data.h"

namespace qxvell {

namespace {
constexpr size_t recordSize = 12;
constexpr uint8_t kindKey = 1;
constexpr uint8_t kindReleaseAll = 7;
constexpr uint8_t flagDown = 0x01;
constexpr uint8_t flagExtended = 0x02;
constexpr uint8_t flagNative = 0x80;  // set by the viewer's own key capture; never sent
constexpr int keyControl = 17;

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool isCommandOrControl(int code) {
    return code == 17 || code == 91 || code == 92 || code == 162 || code == 163;
}
}  // namespace

bool KeyboardMapping::isWindows(std::string_view os) {
    const std::string t = lower(os);
    return t.starts_with("windows") || t.starts_with("win32") || t.starts_with("win64") || t == "win";
}

Bytes KeyboardMapping::map(ByteView records, std::string_view localOS, std::string_view peerOS) {
    const bool active = lower(localOS).starts_with("mac") && isWindows(peerOS);
    if (!active) held.clear();
    const size_t whole = records.size() - records.size() % recordSize;
    Bytes out;
    out.reserve(whole);
    for (size_t at = 0; at < whole; at += recordSize) {
        Bytes r(records.begin() + ptrdiff_t(at), records.begin() + ptrdiff_t(at + recordSize));
        if (r[0] == kindReleaseAll) {
            held.clear();
        } else if (r[0] == kindKey) {
            const bool native = (r[1] & flagNative) != 0;
            r[1] &= uint8_t(~flagNative);
            const int code = Data::readU16BE(r, 2);
            if (active && native && isCommandOrControl(code)) {
                const bool wasEmpty = held.empty();
                if (r[1] & flagDown)
                    held.insert(code);
                else
                    held.erase(code);
                if (wasEmpty == held.empty()) continue;  // another of the keys is still down: no change
                Data::writeU16BE(r, keyControl, 2);
                r[1] &= uint8_t(~flagExtended);
                Data::writeU32BE(r, 0, 4);
            }
        }
        Data::append(out, r);
    }
    return out;
}

}  // namespace qxvell
