#include "QXVellCore/foundation/Ecdh.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "QXVellCore/foundation/Hash.h"

namespace qxvell {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

char kGroup[] = "P-256";

// The peer's public key as a library key; the import rejects points that are not on the curve.
PkeyPtr importPublicKey(ByteView publicKey) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    Bytes point(publicKey.begin(), publicKey.end());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
    return PkeyPtr(key);
}

}  // namespace

struct Ecdh::Key {
    PkeyPtr pkey;
};

std::shared_ptr<Ecdh> Ecdh::create() {
    PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kGroup));
    if (!pkey) return nullptr;
    Bytes publicKey(publicKeySize);
    size_t length = 0;
    // Uncompressed is the library's default point format for EC keys.
    if (EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, publicKey.data(),
                                        publicKey.size(), &length) != 1 ||
        length != publicKeySize || publicKey[0] != 0x04) {
        return nullptr;
    }
    auto key = std::make_unique<Key>();
    key->pkey = std::move(pkey);
    return std::shared_ptr<Ecdh>(new Ecdh(std::move(key), std::move(publicKey)));
}

Ecdh::Ecdh(std::unique_ptr<Key> key, Bytes publicKey) : key_(std::move(key)), publicKey_(std::move(publicKey)) {}

Ecdh::~Ecdh() = default;

std::optional<Bytes> Ecdh::sharedKey(ByteView peerPublicKey) const {
    if (peerPublicKey.size() != publicKeySize || peerPublicKey[0] != 0x04) return std::nullopt;
    PkeyPtr peer = importPublicKey(peerPublicKey);
    if (!peer) return std::nullopt;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_->pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1) {
        return std::nullopt;
    }
    Bytes secret(32);
    size_t length = secret.size();
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != secret.size()) return std::nullopt;
    Bytes key = Hash::sha256(secret);
    OPENSSL_cleanse(secret.data(), secret.size());
    if (key.size() != 32) return std::nullopt;
    return key;
}

}  // namespace qxvell
