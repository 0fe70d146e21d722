#pragma once
// Ephemeral P-256 key agreement: one instance per session, never stored.
#include <memory>
#include <optional>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

class Ecdh {
public:
    static constexpr size_t publicKeySize = 65;

    // A fresh private key from the library's secure generator; nullptr only when the library fails.
    static std::shared_ptr<Ecdh> create();

    ~Ecdh();
    Ecdh(const Ecdh&) = delete;
    Ecdh& operator=(const Ecdh&) = delete;

    // 65 bytes: 0x04, then X and Y, 32 bytes each, big-endian.
    const Bytes& publicKey() const { return publicKey_; }
    // SHA-256 of the X coordinate of the shared point; none unless the peer's key is exactly
    // 65 bytes in the uncompressed form and a point on the curve.
    std::optional<Bytes> sharedKey(ByteView peerPublicKey) const;

private:
    struct Key;
    Ecdh(std::unique_ptr<Key> key, Bytes publicKey);
    std::unique_ptr<Key> key_;
    Bytes publicKey_;
};

}  // namespace qxvell
