#include "QXVellCore/link/VFrag.h"

#include <algorithm>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/link/Dgram.h"
#include "QXVellCore/link/DgramFec.h"

namespace qxvell {

bool VFrag::isKey() const { return (flags & Dgram::flagKey) != 0; }
bool VFrag::isParity() const { return (flags & Dgram::flagParity) != 0; }

Bytes VFrag::encode(const VFrag& f) {
    Bytes out;
    out.reserve(Dgram::fragHeader + f.data.size());
    Data::appendU8(out, Dgram::video);
    Data::appendU8(out, f.epoch & 0xff);
    Data::appendU32BE(out, f.frame);
    Data::appendU16BE(out, f.index);
    Data::appendU16BE(out, f.count);
    Data::appendU8(out, f.flags);
    Data::appendU8(out, f.k & 0xff);
    Data::append(out, f.data);
    return out;
}

std::optional<VFrag> VFrag::parse(ByteView p) {
    if (p.size() < Dgram::fragHeader + 1) return std::nullopt;
    if (p[0] != Dgram::video) return std::nullopt;
    VFrag f;
    f.epoch = p[1];
    f.frame = Data::readU32BE(p, 2);
    f.index = Data::readU16BE(p, 6);
    f.count = Data::readU16BE(p, 8);
    f.flags = p[10];
    f.k = p[11];
    if (f.count < 1 || f.count > Dgram::maxPieces) return std::nullopt;
    if (p.size() > Dgram::maxPayload) return std::nullopt;
    size_t dataLen = p.size() - Dgram::fragHeader;
    if (f.isParity()) {
        if (f.k < 2) return std::nullopt;
        if (f.index >= (f.count + f.k - 1) / f.k) return std::nullopt;
        if (dataLen <= 2) return std::nullopt;
    } else if (f.index >= f.count) {
        return std::nullopt;
    }
    f.data.assign(p.begin() + Dgram::fragHeader, p.end());
    return f;
}

std::vector<Bytes> VFrag::split(uint32_t epoch, uint32_t frame, ByteView bytes, uint8_t flags, uint32_t k,
                                size_t pieceSize) {
    pieceSize = std::max<size_t>(pieceSize, 1);
    size_t count = std::max<size_t>((bytes.size() + pieceSize - 1) / pieceSize, 1);
    std::vector<ByteView> pieces;
    pieces.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        size_t from = std::min(i * pieceSize, bytes.size());
        size_t to = std::min(from + pieceSize, bytes.size());
        pieces.push_back(bytes.subspan(from, to - from));
    }
    uint8_t key = flags & Dgram::flagKey;
    VFrag f;
    f.epoch = epoch;
    f.frame = frame;
    f.count = uint16_t(count);
    f.flags = key;

    std::vector<Bytes> out;
    auto dataFragment = [&](size_t i) {
        f.index = uint16_t(i);
        f.flags = key;
        f.data.assign(pieces[i].begin(), pieces[i].end());
        out.push_back(encode(f));
    };
    if (k < 2) {
        f.k = 0;
        for (size_t i = 0; i < count; ++i) dataFragment(i);
        return out;
    }
    f.k = k;
    for (size_t g = 0; g * k < count; ++g) {
        size_t first = g * k, end = std::min(first + k, count);
        for (size_t i = first; i < end; ++i) dataFragment(i);
        f.index = uint16_t(g);
        f.flags = key | Dgram::flagParity;
        f.data = DgramFec::parity(std::span<const ByteView>(pieces).subspan(first, end - first));
        out.push_back(encode(f));
    }
    return out;
}

}  // namespace qxvell
