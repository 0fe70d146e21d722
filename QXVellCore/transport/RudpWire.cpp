#include "QXVellCore/transport/RudpWire.h"

#include <cstring>

#include "QXVellCore/foundation/Data.h"

namespace qxvell::RudpWire {

void put48(MutableByteView b, size_t pos, uint64_t v) {
    b[pos] = uint8_t(v >> 40);
    b[pos + 1] = uint8_t(v >> 32);
    b[pos + 2] = uint8_t(v >> 24);
    b[pos + 3] = uint8_t(v >> 16);
    b[pos + 4] = uint8_t(v >> 8);
    b[pos + 5] = uint8_t(v);
}

uint64_t get48(ByteView b, size_t pos) {
    uint64_t v = 0;
    for (size_t i = 0; i < 6; ++i) v = (v << 8) | b[pos + i];
    return v;
}

bool datagramAckFits(ByteView body) {
    const size_t b = body.size();
    if (b <= 12) return false;
    const unsigned bits = Data::readU16BE(body, 6);
    if (bits < 1 || bits > 1024) return false;
    const size_t mapBytes = (bits + 7) / 8;
    if (b < 12 + mapBytes) return false;
    if (bits % 8 != 0) {
        const uint8_t unused = uint8_t(0xFF >> (bits % 8));
        if (body[12 + mapBytes - 1] & unused) return false;
    }
    size_t set = 0;
    for (size_t i = 0; i < mapBytes; ++i) set += size_t(__builtin_popcount(body[12 + i]));
    if (set == 0) return false;
    return b == 12 + mapBytes + 2 * (set - 1);
}

bool bodyFits(int type, ByteView packet, bool datagramsEnabled) {
    if (packet.size() < kMinPacket) return false;
    const size_t b = packet.size() - kMinPacket;
    switch (type) {
        case kData: return b >= 7 && b <= 6 + kMaxPayload;
        case kAck: return b >= 2 && packet[34] <= kMaxAckRanges && b == 2 + 8 * size_t(packet[34]);
        case kProbe: return b == 0;
        case kFin:
        case kReset: return b == 6;
        case kDatagram: return datagramsEnabled && b >= 2 && b <= 1 + kMaxPayload;
        case kDatagramAck: return datagramsEnabled && datagramAckFits(packet.subspan(kHeaderBytes, b));
        default: return false;
    }
}

std::array<uint8_t, kPunchBytes> buildPunchRequest(uint64_t conv, ByteView token, uint8_t kind, uint8_t round,
                                                   uint8_t seq, ByteView receipts) {
    std::array<uint8_t, kPunchBytes> m{};
    m[0] = kPunchMagic;
    Data::writeU64BE(m, conv, 1);
    std::memcpy(m.data() + 9, token.data(), std::min(token.size(), kPunchTokenBytes));
    m[49] = kind;
    m[50] = round;
    m[51] = seq;
    if (kind == kRendezvousRequest) std::memcpy(m.data() + 52, receipts.data(), std::min<size_t>(receipts.size(), 88));
    return m;
}

std::optional<PunchReply> checkPunchReply(ByteView m, uint64_t conv, ByteView token, uint8_t round) {
    if (m.size() != kPunchBytes || m[0] != kPunchMagic) return std::nullopt;
    if (token.size() != kPunchTokenBytes) return std::nullopt;
    if (Data::readU64BE(m, 1) != conv || std::memcmp(m.data() + 9, token.data(), kPunchTokenBytes) != 0) {
        return std::nullopt;
    }
    if (m[50] != round) return std::nullopt;
    const uint8_t kind = m[49];
    if (kind < kReceiptReply || kind > kRefusalReply) return std::nullopt;
    return PunchReply{kind, m[51], m.subspan(52)};
}

void wrapForRelay(Bytes& out, const RudpAddr& far, uint8_t ttl, ByteView inner) {
    out.resize(kRelayHeader + inner.size());
    out[0] = 0xE7;
    out[1] = 0x4E;
    out[2] = 0x53;
    out[3] = ttl;
    far.writeBytes(out, 4);
    Data::writeU16BE(out, uint16_t(far.port), 20);
    if (!inner.empty()) std::memcpy(out.data() + kRelayHeader, inner.data(), inner.size());
}

bool hasRelayPrefix(ByteView b) { return b.size() >= kRelayHeader && b[0] == 0xE7 && b[1] == 0x4E && b[2] == 0x53; }

}  // namespace qxvell::RudpWire
