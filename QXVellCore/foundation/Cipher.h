#pragma once
// AES-256-GCM under one fixed key. Nonces are the caller's: 12 bytes, never repeated under a key.
// A sealed box is the ciphertext (as long as the plaintext) followed by the 16-byte tag; the nonce
// is not part of it. One instance may be used from several threads at once.
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

class Cipher {
public:
    static constexpr size_t keySize = 32;
    static constexpr size_t nonceSize = 12;
    static constexpr size_t tagSize = 16;

    // A cipher for the key; nullptr unless the key is exactly 32 bytes.
    static std::shared_ptr<Cipher> create(ByteView key);

    ~Cipher();
    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;

    // Ciphertext followed by the tag; none when the nonce is not 12 bytes or the library fails.
    // Absent associated data is the same as empty associated data.
    std::optional<Bytes> seal(ByteView plaintext, ByteView nonce, ByteView associatedData = {}) const;
    // The plaintext; none when the box is shorter than the tag, the nonce is not 12 bytes or
    // authentication fails.
    std::optional<Bytes> open(ByteView box, ByteView nonce, ByteView associatedData = {}) const;

    // The same operations on a caller's buffer, for framing code that builds a whole frame in one
    // allocation: `text` is encrypted (or decrypted) where it lies, and the tag is written to (or
    // read from) `tag`, which must be 16 bytes. On a failed open the content of `text` is
    // unspecified.
    bool sealInPlace(MutableByteView text, MutableByteView tag, ByteView nonce, ByteView associatedData = {}) const;
    bool openInPlace(MutableByteView text, ByteView tag, ByteView nonce, ByteView associatedData = {}) const;
    // The same for a text that lies in several pieces: sealing reads the plaintext from `parts`
    // (one after the other) and writes the ciphertext to `out`, which must be as long as they
    // are together; opening decrypts the pieces where they lie, as one box with `tag`.
    bool sealParts(std::span<const ByteView> parts, MutableByteView out, MutableByteView tag, ByteView nonce) const;
    bool openPartsInPlace(std::span<const MutableByteView> parts, ByteView tag, ByteView nonce) const;

    // Opens a base64url token holding nonce (12 bytes), ciphertext (at least one byte) and tag,
    // under the key, with the UTF-8 bytes of `associatedText` as associated data. Any failure
    // gives none.
    static std::optional<Bytes> openToken(std::string_view token, ByteView key, std::string_view associatedText);

private:
    struct Contexts;
    // One stretch of text: `size` bytes from `in` to `out` (the same place or apart).
    struct Piece {
        uint8_t* out;
        const uint8_t* in;
        size_t size;
    };
    bool sealRaw(std::span<const Piece> pieces, uint8_t* tag, ByteView nonce, ByteView associatedData) const;
    bool openRaw(std::span<const Piece> pieces, const uint8_t* tag, ByteView nonce, ByteView associatedData) const;
    explicit Cipher(std::unique_ptr<Contexts> contexts);
    std::unique_ptr<Contexts> contexts_;
};

}  // namespace qxvell
