#pragma once
// Packet authenticator: HMAC-SHA256 under one key. The keyed state is built once and copied for
// every packet, so tagging and checking allocate nothing.
#include <array>
#include <cstdint>
#include <memory>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

class RudpMac {
public:
    explicit RudpMac(ByteView key);
    ~RudpMac();
    RudpMac(const RudpMac&) = delete;
    RudpMac& operator=(const RudpMac&) = delete;

    // The full 32-byte HMAC over bytes.
    std::array<uint8_t, 32> digest(ByteView bytes) const;
    // The first 8 bytes of the HMAC as a big-endian number.
    uint64_t tag(ByteView bytes) const;
    // Computes the tag over the first n bytes of buffer and writes it at n (buffer holds n + 8).
    void writeTag(MutableByteView buffer, size_t n) const;
    // True when the 8 bytes at n equal the tag over the first n bytes.
    bool checkTag(ByteView buffer, size_t n) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace qxvell
