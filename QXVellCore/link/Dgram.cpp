#include "QXVellCore/link/Dgram.h"

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/link/Msg.h"

namespace qxvell::Dgram {

std::optional<Cursor> parseCursor(ByteView payload) {
    if (payload.size() < 7 || payload[0] != cursor) return std::nullopt;
    return Cursor{Data::readU16BE(payload, 1), Data::readU16BE(payload, 3), Data::readU16BE(payload, 5)};
}

Bytes cursorPayload(uint16_t sequence, uint16_t x, uint16_t y) {
    Bytes out;
    out.reserve(7);
    Data::appendU8(out, cursor);
    Data::appendU16BE(out, sequence);
    Data::appendU16BE(out, x);
    Data::appendU16BE(out, y);
    return out;
}

std::optional<Bytes> fromMessage(uint8_t linkKind, ByteView body) {
    uint8_t kind = 0;
    switch (linkKind) {
        case Msg::frameAck:
            if (body.size() != 4) return std::nullopt;
            kind = frameAck;
            break;
        case Msg::nack: kind = nack; break;
        case Msg::frameLost: kind = frameLost; break;
        default: return std::nullopt;
    }
    if (1 + body.size() > maxPayload) return std::nullopt;
    Bytes out;
    out.reserve(1 + body.size());
    out.push_back(kind);
    Data::append(out, body);
    return out;
}

}  // namespace qxvell::Dgram
