#pragma once
// Lower-case hexadecimal text, two digits per byte: how ids, keys, nonces and digests are shown.
#include <optional>
#include <string>
#include <string_view>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::Hex {

std::string encode(ByteView bytes);
inline std::string encodeData(ByteView bytes) { return encode(bytes); }
inline std::string encodeDigest(ByteView digest) { return encode(digest); }
// Accepts 0-9, a-f and A-F; odd length or any other character gives none.
std::optional<Bytes> decode(std::string_view text);

}  // namespace qxvell::Hex
