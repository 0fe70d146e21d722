#pragma once
// One video fragment: a data piece of a frame, or the parity piece of a group of k data pieces.
// Joined in index order the data pieces give the body of a link video message.
#include <cstdint>
#include <optional>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

struct VFrag {
    uint32_t epoch = 0;  // the sender's stream epoch; 8 bits travel
    uint32_t frame = 0;  // low 32 bits of the sender's frame counter
    uint16_t index = 0;  // data piece number, or group number of a parity piece
    uint16_t count = 0;  // data pieces of the frame, 1..4096
    uint8_t flags = 0;   // Dgram::flagKey, Dgram::flagParity
    uint32_t k = 0;      // parity group size, 0 when the frame has no parity
    Bytes data;

    bool isKey() const;
    bool isParity() const;

    static Bytes encode(const VFrag& fragment);
    // None for anything a receiver must not act on: short, oversized, wrong kind, count or
    // index out of range, parity without a group size or without parity bytes.
    static std::optional<VFrag> parse(ByteView payload);
    // The fragment payloads of one frame in sending order: with k >= 2 each group's data pieces
    // followed by its parity piece. pieceSize >= 1; a sender keeps it at most
    // Dgram::maxFragData, or Dgram::maxParityPiece with parity.
    static std::vector<Bytes> split(uint32_t epoch, uint32_t frame, ByteView bytes, uint8_t flags, uint32_t k,
                                    size_t pieceSize);
};

}  // namespace qxvell
