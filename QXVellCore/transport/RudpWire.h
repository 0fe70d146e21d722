#pragma once
// Wire formats of the reliable-UDP transport that need no connection state: sizes and magic
// bytes, the body-length rules of each packet type, the punch-assist messages exchanged with the
// probe servers, and the NAT relay wrapper. Every integer is big-endian.
#include <array>
#include <cstdint>
#include <optional>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/transport/RudpAddr.h"

namespace qxvell::RudpWire {

constexpr uint8_t kMagic = 0x51;
constexpr size_t kHeaderBytes = 34;
constexpr size_t kTagBytes = 8;
constexpr size_t kMinPacket = kHeaderBytes + kTagBytes;  // 42
constexpr size_t kMaxPayload = 1200;
constexpr size_t kMaxPacket = kHeaderBytes + 6 + kMaxPayload + kTagBytes;  // 1248
constexpr size_t kHelloBytes = 45;

constexpr uint8_t kFlagEcho = 0x10;
constexpr uint8_t kFlagRanges = 0x20;
constexpr uint8_t kFlagFinDone = 0x40;
constexpr uint8_t kHelloFlagDatagrams = 0x20;

enum Type : uint8_t {
    kHello = 1,
    kData = 2,
    kAck = 3,
    kProbe = 4,
    kFin = 5,
    kReset = 6,
    kDatagram = 7,
    kDatagramAck = 8,
};

constexpr int kMaxAckRanges = 32;

// 48-bit fields.
void put48(MutableByteView buffer, size_t pos, uint64_t v);
uint64_t get48(ByteView buffer, size_t pos);

// Whether a body of `body` bytes (packet bytes 34 .. L-9) fits packet type `type`. Datagram types
// fit only while datagrams are enabled on the endpoint.
bool bodyFits(int type, ByteView packet, bool datagramsEnabled);
// The length rule of a datagram-acknowledgement body.
bool datagramAckFits(ByteView body);

// Punch-assist messages: 160 bytes, first byte 0xE6, no tag.
constexpr uint8_t kPunchMagic = 0xE6;
constexpr size_t kPunchBytes = 160;
constexpr size_t kPunchTokenBytes = 40;
constexpr size_t kReceiptBytes = 22;

enum PunchKind : uint8_t {
    kReceiptRequest = 1,
    kRendezvousRequest = 2,
    kReadyPoll = 3,
    kRelease = 4,
    kReceiptReply = 0x81,
    kPeerReply = 0x82,
    kStartReply = 0x83,
    kRefusalReply = 0x84,
};

// A request; `receipts` (88 bytes: four receipts in probe order) is written only for kind 2.
std::array<uint8_t, kPunchBytes> buildPunchRequest(uint64_t conv, ByteView token, uint8_t kind, uint8_t round,
                                                   uint8_t seq, ByteView receipts = {});

struct PunchReply {
    uint8_t kind = 0;
    uint8_t arg = 0;  // byte 51
    ByteView body;    // bytes 52..159
};
// A reply that names this conversation, this token and this round, of a known reply kind.
std::optional<PunchReply> checkPunchReply(ByteView bytes, uint64_t conv, ByteView token, uint8_t round);

// The NAT relay wrapper: 0xE7 0x4E 0x53, a time-to-live byte, the far address and port, then the
// inner datagram.
constexpr size_t kRelayHeader = 22;
void wrapForRelay(Bytes& out, const RudpAddr& far, uint8_t ttl, ByteView inner);
bool hasRelayPrefix(ByteView bytes);

}  // namespace qxvell::RudpWire
