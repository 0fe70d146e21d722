#include "QXVellCore/foundation/Cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "QXVellCore/foundation/Base64URL.h"
#include "QXVellCore/foundation/Data.h"

namespace qxvell {

namespace {

EVP_CIPHER* fetchedAesGcm() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

// EVP_*Update take an int length; long buffers go through in slices.
constexpr size_t kSlice = size_t(1) << 30;

bool update(EVP_CIPHER_CTX* ctx, bool encrypt, uint8_t* out, const uint8_t* in, size_t size) {
    while (size > 0) {
        const int n = int(size < kSlice ? size : kSlice);
        int written = 0;
        const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, n) : EVP_DecryptUpdate(ctx, out, &written, in, n);
        if (ok != 1 || written != n) return false;
        in += n;
        if (out != nullptr) out += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace

// Contexts keyed once and reused: setting up the AES key schedule and the GHASH table costs
// about as much as sealing a small datagram, so each call only sets its nonce. A context is
// taken from the free list for one operation, so several threads can use the cipher at once.
struct Cipher::Contexts {
    uint8_t key[Cipher::keySize];
    std::mutex lock;
    std::vector<EVP_CIPHER_CTX*> sealing;
    std::vector<EVP_CIPHER_CTX*> opening;

    explicit Contexts(ByteView k) { std::copy(k.begin(), k.end(), key); }
    Contexts(const Contexts&) = delete;
    Contexts& operator=(const Contexts&) = delete;
    ~Contexts() {
        for (EVP_CIPHER_CTX* ctx : sealing) EVP_CIPHER_CTX_free(ctx);
        for (EVP_CIPHER_CTX* ctx : opening) EVP_CIPHER_CTX_free(ctx);
        OPENSSL_cleanse(key, sizeof key);
    }

    EVP_CIPHER_CTX* take(bool encrypt) {
        {
            std::lock_guard<std::mutex> guard(lock);
            auto& list = encrypt ? sealing : opening;
            if (!list.empty()) {
                EVP_CIPHER_CTX* ctx = list.back();
                list.pop_back();
                return ctx;
            }
        }
        EVP_CIPHER* cipher = fetchedAesGcm();
        if (cipher == nullptr) return nullptr;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        if (ctx == nullptr) return nullptr;
        if (EVP_CipherInit_ex2(ctx, cipher, key, nullptr, encrypt ? 1 : 0, nullptr) != 1) {
            EVP_CIPHER_CTX_free(ctx);
            return nullptr;
        }
        return ctx;
    }

    void give(EVP_CIPHER_CTX* ctx, bool encrypt) {
        std::lock_guard<std::mutex> guard(lock);
        (encrypt ? sealing : opening).push_back(ctx);
    }
};

std::shared_ptr<Cipher> Cipher::create(ByteView key) {
    if (key.size() != keySize) return nullptr;
    return std::shared_ptr<Cipher>(new Cipher(std::make_unique<Contexts>(key)));
}

Cipher::Cipher(std::unique_ptr<Contexts> contexts) : contexts_(std::move(contexts)) {}

Cipher::~Cipher() = default;

namespace {

template <typename Piece>
bool updateAll(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<const Piece> pieces) {
    for (const Piece& piece : pieces) {
        if (!update(ctx, encrypt, piece.out, piece.in, piece.size)) return false;
    }
    return true;
}

template <typename Piece>
bool sealWith(EVP_CIPHER_CTX* ctx, std::span<const Piece> pieces, uint8_t* tag, ByteView nonce, ByteView associatedData) {
    int finalLength = 0;
    return EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
           update(ctx, true, nullptr, associatedData.data(), associatedData.size()) && updateAll(ctx, true, pieces) &&
           EVP_EncryptFinal_ex(ctx, tag, &finalLength) == 1 && finalLength == 0 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(Cipher::tagSize), tag) == 1;
}

// 1 when authentic, 0 when the tag does not match, -1 when the library failed on the way.
template <typename Piece>
int openWith(EVP_CIPHER_CTX* ctx, std::span<const Piece> pieces, const uint8_t* tag, ByteView nonce,
             ByteView associatedData) {
    uint8_t tagCopy[Cipher::tagSize];
    std::copy(tag, tag + Cipher::tagSize, tagCopy);
    if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
        !update(ctx, false, nullptr, associatedData.data(), associatedData.size()) || !updateAll(ctx, false, pieces) ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(Cipher::tagSize), tagCopy) != 1) {
        return -1;
    }
    uint8_t scratch[16];
    int finalLength = 0;
    return EVP_DecryptFinal_ex(ctx, scratch, &finalLength) == 1 && finalLength == 0 ? 1 : 0;
}

}  // namespace

// A context whose operation failed midway is freed rather than handed to the next caller; a
// wrong tag is an ordinary outcome that leaves the context reusable.
bool Cipher::sealRaw(std::span<const Piece> pieces, uint8_t* tag, ByteView nonce, ByteView associatedData) const {
    if (nonce.size() != nonceSize) return false;
    EVP_CIPHER_CTX* ctx = contexts_->take(true);
    if (ctx == nullptr) return false;
    if (!sealWith(ctx, pieces, tag, nonce, associatedData)) {
        EVP_CIPHER_CTX_free(ctx);
        return false;
    }
    contexts_->give(ctx, true);
    return true;
}

bool Cipher::openRaw(std::span<const Piece> pieces, const uint8_t* tag, ByteView nonce, ByteView associatedData) const {
    if (nonce.size() != nonceSize) return false;
    EVP_CIPHER_CTX* ctx = contexts_->take(false);
    if (ctx == nullptr) return false;
    const int result = openWith(ctx, pieces, tag, nonce, associatedData);
    if (result < 0) {
        EVP_CIPHER_CTX_free(ctx);
        return false;
    }
    contexts_->give(ctx, false);
    return result == 1;
}

bool Cipher::sealInPlace(MutableByteView text, MutableByteView tag, ByteView nonce, ByteView associatedData) const {
    if (tag.size() != tagSize) return false;
    const Piece piece{text.data(), text.data(), text.size()};
    return sealRaw(std::span(&piece, 1), tag.data(), nonce, associatedData);
}

bool Cipher::openInPlace(MutableByteView text, ByteView tag, ByteView nonce, ByteView associatedData) const {
    if (tag.size() != tagSize) return false;
    const Piece piece{text.data(), text.data(), text.size()};
    return openRaw(std::span(&piece, 1), tag.data(), nonce, associatedData);
}

bool Cipher::sealParts(std::span<const ByteView> parts, MutableByteView out, MutableByteView tag, ByteView nonce) const {
    if (tag.size() != tagSize) return false;
    std::vector<Piece> pieces;
    pieces.reserve(parts.size());
    size_t at = 0;
    for (const ByteView& part : parts) {
        if (part.size() > out.size() - at) return false;
        pieces.push_back({out.data() + at, part.data(), part.size()});
        at += part.size();
    }
    if (at != out.size()) return false;
    return sealRaw(pieces, tag.data(), nonce, {});
}

bool Cipher::openPartsInPlace(std::span<const MutableByteView> parts, ByteView tag, ByteView nonce) const {
    if (tag.size() != tagSize) return false;
    std::vector<Piece> pieces;
    pieces.reserve(parts.size());
    for (const MutableByteView& part : parts) pieces.push_back({part.data(), part.data(), part.size()});
    return openRaw(pieces, tag.data(), nonce, {});
}

std::optional<Bytes> Cipher::seal(ByteView plaintext, ByteView nonce, ByteView associatedData) const {
    if (nonce.size() != nonceSize) return std::nullopt;
    Bytes box(plaintext.size() + tagSize);
    const Piece piece{box.data(), plaintext.data(), plaintext.size()};
    if (!sealRaw(std::span(&piece, 1), box.data() + plaintext.size(), nonce, associatedData)) return std::nullopt;
    return box;
}

std::optional<Bytes> Cipher::open(ByteView box, ByteView nonce, ByteView associatedData) const {
    if (box.size() < tagSize || nonce.size() != nonceSize) return std::nullopt;
    const size_t size = box.size() - tagSize;
    Bytes plain(size);
    const Piece piece{plain.data(), box.data(), size};
    if (!openRaw(std::span(&piece, 1), box.data() + size, nonce, associatedData)) return std::nullopt;
    return plain;
}

std::optional<Bytes> Cipher::openToken(std::string_view token, ByteView key, std::string_view associatedText) {
    const auto raw = Base64URL::decode(token);
    if (!raw || raw->size() <= nonceSize + tagSize) return std::nullopt;
    const auto cipher = create(key);
    if (!cipher) return std::nullopt;
    const ByteView all(*raw);
    return cipher->open(all.subspan(nonceSize), all.first(nonceSize), Data::view(associatedText));
}

}  // namespace qxvell
