#include "QXVellCore/foundation/Hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hex.h"

namespace qxvell::Hash {

namespace {

// Fetched once: an implicit fetch on every call costs a provider look-up under a lock.
EVP_MD* fetchedSha256() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return md;
}

EVP_MD* fetchedSha1() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

EVP_MAC* fetchedHmac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

// One digest and one HMAC context per thread, reused call after call: creating and configuring
// a context costs more than hashing a small message.
struct ThreadContexts {
    EVP_MD_CTX* digest = nullptr;
    EVP_MAC_CTX* hmac = nullptr;

    ThreadContexts() = default;
    ThreadContexts(const ThreadContexts&) = delete;
    ThreadContexts& operator=(const ThreadContexts&) = delete;
    ~ThreadContexts() {
        EVP_MD_CTX_free(digest);
        EVP_MAC_CTX_free(hmac);
    }

    EVP_MD_CTX* digestContext() {
        if (digest == nullptr) digest = EVP_MD_CTX_new();
        return digest;
    }

    EVP_MAC_CTX* hmacContext() {
        if (hmac != nullptr) return hmac;
        EVP_MAC* mac = fetchedHmac();
        if (mac == nullptr) return nullptr;
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
        if (ctx == nullptr) return nullptr;
        char digestName[] = "SHA2-256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
            OSSL_PARAM_construct_end(),
        };
        if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
            EVP_MAC_CTX_free(ctx);
            return nullptr;
        }
        hmac = ctx;
        return hmac;
    }
};

thread_local ThreadContexts threadContexts;

Bytes digest(EVP_MD* md, ByteView data) {
    EVP_MD_CTX* ctx = threadContexts.digestContext();
    if (md == nullptr || ctx == nullptr) return {};
    Bytes out(size_t(EVP_MD_get_size(md)));
    unsigned int length = 0;
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, out.data(), &length) != 1 || length != out.size()) {
        return {};
    }
    return out;
}

}  // namespace

Bytes sha256(ByteView data) { return digest(fetchedSha256(), data); }

Bytes sha1(ByteView data) { return digest(fetchedSha1(), data); }

Bytes hmac(ByteView key, ByteView message) {
    EVP_MAC_CTX* ctx = threadContexts.hmacContext();
    if (ctx == nullptr) return {};
    // A null key pointer would tell the library to keep the previous call's key, so an empty key
    // still passes a valid address.
    static const uint8_t emptyKey = 0;
    const uint8_t* keyBytes = key.empty() ? &emptyKey : key.data();
    Bytes out(32);
    size_t length = 0;
    if (EVP_MAC_init(ctx, keyBytes, key.size(), nullptr) != 1 || EVP_MAC_update(ctx, message.data(), message.size()) != 1 ||
        EVP_MAC_final(ctx, out.data(), &length, out.size()) != 1 || length != out.size()) {
        return {};
    }
    return out;
}

Bytes hmacLabel(ByteView key, std::string_view label) { return hmac(key, Data::view(label)); }

std::string sha256Hex(std::string_view text) { return Hex::encodeDigest(sha256(Data::view(text))); }

std::optional<Bytes> pbkdf2Sha256(std::string_view password, ByteView salt, uint32_t iterations, size_t length) {
    if (iterations == 0 || length == 0 || iterations > uint32_t(INT_MAX) || length > size_t(INT_MAX) ||
        password.size() > size_t(INT_MAX) || salt.size() > size_t(INT_MAX)) {
        return std::nullopt;
    }
    EVP_MD* md = fetchedSha256();
    if (md == nullptr) return std::nullopt;
    static const uint8_t empty = 0;
    Bytes out(length);
    if (PKCS5_PBKDF2_HMAC(password.empty() ? reinterpret_cast<const char*>(&empty) : password.data(),
                          int(password.size()), salt.empty() ? &empty : salt.data(), int(salt.size()),
                          int(iterations), md, int(length), out.data()) != 1) {
        return std::nullopt;
    }
    return out;
}

Bytes pbkdf2Sha256Fallback(std::string_view password, ByteView salt, uint32_t iterations) {
    const ByteView key = Data::view(password);
    Bytes block(salt.begin(), salt.end());
    Data::appendU32BE(block, 1);
    Bytes u = hmac(key, block);
    Bytes result = u;
    for (uint32_t i = 1; i < iterations && u.size() == result.size(); ++i) {
        u = hmac(key, u);
        for (size_t j = 0; j < result.size(); ++j) result[j] ^= u[j];
    }
    return result;
}

}  // namespace qxvell::Hash
