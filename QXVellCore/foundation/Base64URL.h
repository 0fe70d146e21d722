#pragma once
// Base64 with the URL- and file-name-safe alphabet, without padding: the text form of tokens.
#include <optional>
#include <string>
#include <string_view>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::Base64URL {

std::string encode(ByteView bytes);
// Accepts the text with or without its "=" padding (and the standard alphabet's "+" and "/");
// any other character, white space included, or an impossible length gives none.
std::optional<Bytes> decode(std::string_view text);

}  // namespace qxvell::Base64URL
