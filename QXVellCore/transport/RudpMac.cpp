// The low-level SHA-256 context is a plain struct: copying the keyed inner and outer states is a
// memcpy, which is what keeps the per-packet path free of allocations. The high-level MAC objects
// of this OpenSSL version allocate on every duplicate.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "QXVellCore/transport/RudpMac.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace qxvell {

struct RudpMac::State {
    SHA256_CTX inner;  // after the key XOR ipad block
    SHA256_CTX outer;  // after the key XOR opad block
};

RudpMac::RudpMac(ByteView key) : state_(std::make_unique<State>()) {
    uint8_t block[64] = {};
    if (key.size() > 64) {
        SHA256(key.data(), key.size(), block);
    } else if (!key.empty()) {
        std::memcpy(block, key.data(), key.size());
    }
    uint8_t pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
    SHA256_Init(&state_->inner);
    SHA256_Update(&state_->inner, pad, 64);
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
    SHA256_Init(&state_->outer);
    SHA256_Update(&state_->outer, pad, 64);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
}

RudpMac::~RudpMac() {
    if (state_) OPENSSL_cleanse(state_.get(), sizeof(State));
}

std::array<uint8_t, 32> RudpMac::digest(ByteView bytes) const {
    std::array<uint8_t, 32> out{};
    SHA256_CTX ctx = state_->inner;
    SHA256_Update(&ctx, bytes.data(), bytes.size());
    uint8_t innerHash[32];
    SHA256_Final(innerHash, &ctx);
    ctx = state_->outer;
    SHA256_Update(&ctx, innerHash, 32);
    SHA256_Final(out.data(), &ctx);
    return out;
}

uint64_t RudpMac::tag(ByteView bytes) const {
    const auto d = digest(bytes);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
    return v;
}

void RudpMac::writeTag(MutableByteView buffer, size_t n) const {
    const auto d = digest(ByteView(buffer.data(), n));
    std::memcpy(buffer.data() + n, d.data(), 8);
}

bool RudpMac::checkTag(ByteView buffer, size_t n) const {
    if (buffer.size() < n + 8) return false;
    const auto d = digest(ByteView(buffer.data(), n));
    return CRYPTO_memcmp(d.data(), buffer.data() + n, 8) == 0;
}

}  // namespace qxvell
