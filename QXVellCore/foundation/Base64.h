#pragma once
// Standard base64 (RFC 4648 alphabet, with padding): the WebSocket handshake and stored files.
// Tokens use Base64URL instead.
#include <optional>
#include <string>
#include <string_view>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::Base64 {

std::string encode(ByteView bytes);
// Strict: length a multiple of 4, padding only at the end; none for anything else.
std::optional<Bytes> decode(std::string_view text);

}  // namespace qxvell::Base64
