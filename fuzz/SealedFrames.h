#pragma once
// What a host's link writes for the frames an input describes: [kind][length u16][body] each,
// until the input ends (a length past the end takes what is left).
#include <algorithm>
#include <memory>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/link/Link.h"
#include "fuzz/BufferStream.h"

namespace qxvell::fuzz {

inline Bytes sealedFrames(ByteView input, const Bytes& sendKey, const Bytes& receiveKey) {
    auto out = std::make_shared<BufferStream>();
    auto hostLink = Link::init(out, "lan", sendKey, receiveKey);
    size_t at = 0;
    while (at + 3 <= input.size()) {
        const uint8_t kind = input[at];
        const size_t length = std::min<size_t>((size_t(input[at + 1]) << 8) | input[at + 2], input.size() - at - 3);
        hostLink->send(kind, {}, input.subspan(at + 3, length));
        at += 3 + length;
    }
    return out->takeWritten();
}

}  // namespace qxvell::fuzz
