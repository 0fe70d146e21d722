#pragma once
// 12-byte input records as a controller sends them, written out byte by byte so that the reader
// under test is checked against the layout rather than against our own encoder.
#include <initializer_list>

#include "QXVellCore/foundation/Data.h"

namespace qxvell::test {

// Kind, flags, a big-endian 16-bit code and two big-endian 32-bit values.
inline Bytes rec(uint8_t kind, uint8_t flags, uint16_t code, int32_t x = 0, int32_t y = 0) {
    Bytes b{kind, flags};
    Data::appendU16BE(b, code);
    Data::appendU32BE(b, static_cast<uint32_t>(x));
    Data::appendU32BE(b, static_cast<uint32_t>(y));
    return b;
}

// Records one after the other, as one stretch of input.
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace qxvell::test
