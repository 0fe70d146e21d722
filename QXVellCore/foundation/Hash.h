#pragma once
// Digests and keyed digests. Every function is pure and safe to call from any thread. The
// digest functions give an empty buffer only if the crypto library itself fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell::Hash {

// 32-byte SHA-256 digest.
Bytes sha256(ByteView data);
// 20-byte SHA-1 digest.
Bytes sha1(ByteView data);
// 32-byte HMAC-SHA256 of the message under the key.
Bytes hmac(ByteView key, ByteView message);
// Sub-key derivation: HMAC-SHA256 under the key over the UTF-8 bytes of a fixed label, so that
// each purpose gets its own key from one shared secret.
Bytes hmacLabel(ByteView key, std::string_view label);
// SHA-256 of the text's UTF-8 bytes as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view text);
// PBKDF2 with HMAC-SHA256: `length` bytes derived from the password's UTF-8 bytes and the salt.
// None when iterations or length is zero or the library refuses.
std::optional<Bytes> pbkdf2Sha256(std::string_view password, ByteView salt, uint32_t iterations, size_t length);
// The same derivation for 32 bytes (one block) in our own HMAC loop, for when the library refuses:
// bit-identical to the library's output. A count below 2 gives the first block round.
Bytes pbkdf2Sha256Fallback(std::string_view password, ByteView salt, uint32_t iterations);

}  // namespace qxvell::Hash
