#pragma once
// Comparing a secret a client sent with the one we expect: the time taken never tells how many
// leading bytes matched.
#include <cstdint>
#include <string_view>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::services {

inline bool sameBytes(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

inline bool sameText(std::string_view a, std::string_view b) {
    return sameBytes(ByteView(reinterpret_cast<const uint8_t*>(a.data()), a.size()),
                     ByteView(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

}  // namespace qxvell::services
