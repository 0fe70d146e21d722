#include "QXVellCore/link/DgramFec.h"

#include <algorithm>

#include "QXVellCore/foundation/Data.h"

namespace qxvell::DgramFec {

Bytes parity(std::span<const ByteView> pieces) {
    size_t longest = 0;
    uint16_t lengths = 0;
    for (ByteView p : pieces) {
        longest = std::max(longest, p.size());
        lengths ^= uint16_t(p.size());
    }
    Bytes out(2 + longest, 0);
    Data::writeU16BE(out, lengths, 0);
    for (ByteView p : pieces)
        for (size_t i = 0; i < p.size(); ++i) out[2 + i] ^= p[i];
    return out;
}

std::optional<Bytes> rebuild(ByteView parity, std::span<const ByteView> present) {
    if (parity.size() < 2) return std::nullopt;
    uint16_t length = Data::readU16BE(parity, 0);
    Bytes p(parity.begin() + 2, parity.end());
    for (ByteView piece : present) {
        size_t n = std::min(piece.size(), p.size());
        for (size_t i = 0; i < n; ++i) p[i] ^= piece[i];
        length ^= uint16_t(piece.size());
    }
    if (length == 0 || p.size() < length) return std::nullopt;
    p.resize(length);
    return p;
}

}  // namespace qxvell::DgramFec
