#pragma once
// Datagram media payloads: what travels, sealed, on channel 1 of a reliable-UDP connection's
// datagram channel beside a session link. Every payload begins with its kind byte.
#include <cstdint>
#include <optional>
#include <string>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::Dgram {

// Datagram kinds.
inline constexpr uint8_t video = 1;      // video fragment (VFrag)
inline constexpr uint8_t audio = 2;      // kind byte + link audio body
inline constexpr uint8_t cursor = 3;     // kind byte, sequence, x, y
inline constexpr uint8_t tile = 4;       // kind byte + draw tile bytes
inline constexpr uint8_t nack = 5;       // kind byte + fragment request body
inline constexpr uint8_t frameLost = 6;  // kind byte + frame-lost body
inline constexpr uint8_t frameAck = 7;   // kind byte + 4-byte frame acknowledgement

// Sizes. A sealed datagram adds 24 bytes, so the largest payload seals to the transport's
// 1200-byte datagram.
inline constexpr size_t maxPayload = 1176;
inline constexpr size_t fragHeader = 12;
inline constexpr size_t maxFragData = maxPayload - fragHeader;  // 1164
// A parity piece is two bytes longer than the longest piece of its group and must still fit.
inline constexpr size_t maxParityPiece = maxFragData - 2;  // 1162
inline constexpr int maxPieces = 4096;

// Fragment flags.
inline constexpr uint8_t flagKey = 1;
inline constexpr uint8_t flagParity = 2;

// Datagram channels: 1 carries media and control, 0 is the peer's probe.
inline constexpr int mediaChannel = 1;
inline constexpr int probeChannel = 0;

struct Cursor {
    uint16_t sequence = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    bool operator==(const Cursor&) const = default;
};

// (sequence, x, y) of a cursor payload, read from its first 7 bytes.
std::optional<Cursor> parseCursor(ByteView payload);
Bytes cursorPayload(uint16_t sequence, uint16_t x, uint16_t y);

// The datagram copy of a viewer control message: frame acknowledgement (link kind 21 with a
// 4-byte body), fragment request (106) or frame lost (107). None for anything else or when the
// payload would not fit one datagram.
std::optional<Bytes> fromMessage(uint8_t linkKind, ByteView body);

}  // namespace qxvell::Dgram
