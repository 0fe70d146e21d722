#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <string>
#include <thread>
#include <vector>

#include "QXVellCore/foundation/Base64URL.h"
#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Ecdh.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Random.h"

using namespace qxvell;

namespace {

Bytes hex(std::string_view text) {
    auto b = Hex::decode(text);
    EXPECT_TRUE(b.has_value()) << text;
    return b.value_or(Bytes{});
}

Bytes repeat(uint8_t byte, size_t n) { return Bytes(n, byte); }

Bytes concat(ByteView a, ByteView b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace

TEST(HashTest, DigestsMatchPublishedVectors) {
    struct Case {
        std::string message;
        std::string sha256;
        std::string sha1;
    };
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hex::encode(Hash::sha256(Data::view(c.message))), c.sha256) << c.message;
        EXPECT_EQ(Hex::encode(Hash::sha1(Data::view(c.message))), c.sha1) << c.message;
        EXPECT_EQ(Hash::sha256Hex(c.message), c.sha256) << c.message;
    }
}

TEST(HashTest, HmacMatchesPublishedVectors) {
    struct Case {
        Bytes key;
        Bytes message;
        std::string mac;
    };
    // The HMAC-SHA256 cases of RFC 4231 (1, 2, 3, 4, 6, 7); the long-key cases hash the key
    // first. The empty key follows a non-empty one on purpose: a reused context must not keep
    // the previous key.
    const std::vector<Case> cases = {
        {repeat(0x0b, 20), Data::bytes("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Data::bytes("Jefe"), Data::bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeat(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {repeat(0xaa, 131), Data::bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {Bytes{}, Bytes{}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
        {repeat(0xaa, 131),
         Data::bytes("This is a test using a larger than block-size key and a larger than block-size data. "
                     "The key needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) EXPECT_EQ(Hex::encode(Hash::hmac(c.key, c.message)), c.mac);

    EXPECT_EQ(Hash::hmacLabel(Data::bytes("Jefe"), "what do ya want for nothing?"), hex(cases[1].mac));

    // Each thread keeps its own context; concurrent callers must not see each other's keys.
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const auto& c = cases[(t + size_t(i)) % cases.size()];
                if (Hex::encode(Hash::hmac(c.key, c.message)) != c.mac) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(HashTest, Pbkdf2MatchesPublishedVectors) {
    EXPECT_EQ(Hash::pbkdf2Sha256("passwd", Data::bytes("salt"), 1, 64),
              hex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                  "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"));
    EXPECT_EQ(Hash::pbkdf2Sha256("password", Data::bytes("salt"), 4096, 32),
              hex("c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"));
    EXPECT_FALSE(Hash::pbkdf2Sha256("password", Data::bytes("salt"), 0, 32));
    EXPECT_FALSE(Hash::pbkdf2Sha256("password", Data::bytes("salt"), 1, 0));
}

// RFC 7914's two vectors (the first 32 bytes of each 64-byte output), the one above, and a salt of
// zero length: the library and our own loop give the same bytes.
TEST(HashTest, Pbkdf2FallbackMatchesLibrary) {
    struct Case {
        std::string password, salt;
        uint32_t iterations;
        std::string first32;
    };
    const std::vector<Case> cases = {
        {"passwd", "salt", 1, "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"},
        {"Password", "NaCl", 80000, "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
        {"password", "salt", 4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password + " " + std::to_string(c.iterations));
        EXPECT_EQ(Hash::pbkdf2Sha256(c.password, Data::bytes(c.salt), c.iterations, 32), hex(c.first32));
        EXPECT_EQ(Hash::pbkdf2Sha256Fallback(c.password, Data::bytes(c.salt), c.iterations), hex(c.first32));
    }
    EXPECT_EQ(Hash::pbkdf2Sha256Fallback("", {}, 3), Hash::pbkdf2Sha256("", {}, 3, 32));
}

TEST(CipherTest, SealsAndOpensPublishedVectors) {
    struct Case {
        std::string key, nonce, plaintext, aad, sealed;
    };
    // AES-256 cases 13, 14 and 16 of the original GCM test vectors.
    const std::vector<Case> cases = {
        {std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
         "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
         "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
         "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const auto& c : cases) {
        auto cipher = Cipher::create(hex(c.key));
        ASSERT_TRUE(cipher);
        // Twice through the same instance: reused contexts must start each operation afresh.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(cipher->seal(hex(c.plaintext), hex(c.nonce), hex(c.aad)), hex(c.sealed));
            EXPECT_EQ(cipher->open(hex(c.sealed), hex(c.nonce), hex(c.aad)), hex(c.plaintext));
        }
    }
}

TEST(CipherTest, RefusesWrongSizes) {
    EXPECT_FALSE(Cipher::create(Bytes(31)));
    EXPECT_FALSE(Cipher::create(Bytes(33)));
    auto cipher = Cipher::create(Bytes(32, 7));
    ASSERT_TRUE(cipher);

    const Bytes nonce(12, 1);
    EXPECT_FALSE(cipher->seal(Data::bytes("x"), Bytes(11)));
    EXPECT_FALSE(cipher->seal(Data::bytes("x"), Bytes(13)));

    // The empty plaintext seals to the tag alone, and the tag alone opens to nothing.
    auto tagOnly = cipher->seal({}, nonce);
    ASSERT_TRUE(tagOnly);
    EXPECT_EQ(tagOnly->size(), 16u);
    EXPECT_EQ(cipher->open(*tagOnly, nonce), Bytes{});
    EXPECT_FALSE(cipher->open(ByteView(*tagOnly).first(15), nonce));
    EXPECT_FALSE(cipher->open(*tagOnly, Bytes(11)));

    auto box = cipher->seal(Bytes(100, 9), nonce);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->size(), 116u);
}

TEST(CipherTest, AnyChangeFailsAuthentication) {
    auto cipher = Cipher::create(Random::bytes(32));
    ASSERT_TRUE(cipher);
    const Bytes nonce = Random::bytes(12);
    const Bytes aad = Data::bytes("header");
    const Bytes plain = Random::bytes(1200);
    const Bytes box = cipher->seal(plain, nonce, aad).value();

    std::vector<std::pair<std::string, std::optional<Bytes>>> attempts;
    Bytes flipped = box;
    flipped[5] ^= 0x01;
    attempts.push_back({"ciphertext", cipher->open(flipped, nonce, aad)});
    flipped = box;
    flipped.back() ^= 0x80;
    attempts.push_back({"tag", cipher->open(flipped, nonce, aad)});
    attempts.push_back({"aad", cipher->open(box, nonce, Data::bytes("headeR"))});
    attempts.push_back({"no aad", cipher->open(box, nonce)});
    Bytes otherNonce = nonce;
    otherNonce[11] ^= 1;
    attempts.push_back({"nonce", cipher->open(box, otherNonce, aad)});
    attempts.push_back({"truncated", cipher->open(ByteView(box).first(box.size() - 1), nonce, aad)});
    attempts.push_back({"other key", Cipher::create(Random::bytes(32))->open(box, nonce, aad)});
    for (const auto& [what, result] : attempts) EXPECT_FALSE(result) << what;

    // Failed opens leave the instance usable.
    EXPECT_EQ(cipher->open(box, nonce, aad), plain);
}

// Framing code seals a kind byte, a header and a body straight into its frame and opens a box
// read in pieces where the pieces lie: the bytes must be those of the one-buffer forms, whatever
// the split (empty pieces, pieces off the 16-byte block grid).
TEST(CipherTest, PiecesSealAndOpenAsOneText) {
    auto cipher = Cipher::create(Random::bytes(32));
    ASSERT_TRUE(cipher);
    const Bytes nonce = Random::bytes(12);
    const Bytes plain = Random::bytes(70001);
    const Bytes box = cipher->seal(plain, nonce).value();
    const ByteView all(plain);
    const std::vector<std::vector<size_t>> splits = {{70001}, {1, 0, 70000}, {1, 15, 69985}, {33333, 36668}, {0, 0, 70001}};
    for (const auto& split : splits) {
        std::vector<ByteView> parts;
        size_t at = 0;
        for (size_t n : split) {
            parts.push_back(all.subspan(at, n));
            at += n;
        }
        Bytes out(plain.size());
        uint8_t tag[16];
        ASSERT_TRUE(cipher->sealParts(parts, out, tag, nonce)) << split.size();
        EXPECT_EQ(out, Bytes(box.begin(), box.end() - 16));
        EXPECT_EQ(Bytes(tag, tag + 16), Bytes(box.end() - 16, box.end()));

        Bytes text(box.begin(), box.end() - 16);
        std::vector<MutableByteView> pieces;
        at = 0;
        for (size_t n : split) {
            pieces.push_back(MutableByteView(text).subspan(at, n));
            at += n;
        }
        ASSERT_TRUE(cipher->openPartsInPlace(pieces, ByteView(box).last(16), nonce));
        EXPECT_EQ(text, plain);

        Bytes forged(box.begin(), box.end() - 16);
        forged[forged.size() / 2] ^= 1;
        pieces.clear();
        pieces.push_back(MutableByteView(forged).first(1));
        pieces.push_back(MutableByteView(forged).subspan(1));
        EXPECT_FALSE(cipher->openPartsInPlace(pieces, ByteView(box).last(16), nonce));
    }
    // The output must be exactly as long as the pieces together.
    uint8_t tag[16];
    Bytes shortOut(plain.size() - 1), longOut(plain.size() + 1);
    const ByteView whole[] = {all};
    EXPECT_FALSE(cipher->sealParts(whole, shortOut, tag, nonce));
    EXPECT_FALSE(cipher->sealParts(whole, longOut, tag, nonce));
}

TEST(CipherTest, ConcurrentCallersEachGetTheirOwnResult) {
    auto cipher = Cipher::create(Random::bytes(32));
    ASSERT_TRUE(cipher);
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&, t] {
            for (uint64_t i = 0; i < 300; ++i) {
                Bytes nonce(4, uint8_t(t));
                Data::appendU64BE(nonce, i);
                const Bytes plain = Random::bytes(size_t(Random::below(3000)));
                const auto box = cipher->seal(plain, nonce);
                if (!box || box->size() != plain.size() + 16 || cipher->open(*box, nonce) != plain) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(CipherTest, OpensTokens) {
    const Bytes key = Random::bytes(32);
    auto cipher = Cipher::create(key);
    auto token = [&](ByteView plain, std::string_view aad) {
        const Bytes nonce = Random::bytes(12);
        return Base64URL::encode(concat(nonce, cipher->seal(plain, nonce, Data::view(aad)).value()));
    };

    EXPECT_EQ(Cipher::openToken(token(Data::bytes("guest seal"), "ctx"), key, "ctx"), Data::bytes("guest seal"));
    // 29 decoded bytes hold a one-byte ciphertext; 28 (an empty one) are refused.
    EXPECT_EQ(Cipher::openToken(token(Bytes{0x42}, "ctx"), key, "ctx"), Bytes{0x42});
    EXPECT_FALSE(Cipher::openToken(token(Bytes{}, "ctx"), key, "ctx"));

    const std::string good = token(Data::bytes("guest seal"), "ctx");
    EXPECT_FALSE(Cipher::openToken(good, key, "other"));
    EXPECT_FALSE(Cipher::openToken(good, ByteView(key).first(31), "ctx"));
    EXPECT_FALSE(Cipher::openToken(good, Random::bytes(32), "ctx"));
    EXPECT_FALSE(Cipher::openToken(good + "\n", key, "ctx"));
    EXPECT_FALSE(Cipher::openToken("", key, "ctx"));
}

namespace {

// A key pair made with the library directly, so the test knows both private keys.
struct RawKeyPair {
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ~RawKeyPair() { EVP_PKEY_free(pkey); }

    Bytes publicKey() const {
        Bytes out(65);
        size_t n = 0;
        EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &n);
        out.resize(n);
        return out;
    }

    // The raw agreement secret (X coordinate of the shared point) with a peer's public key.
    Bytes rawSecret(ByteView peerKey) const {
        EVP_PKEY* peer = nullptr;
        EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        EVP_PKEY_fromdata_init(from);
        char group[] = "P-256";
        Bytes point(peerKey.begin(), peerKey.end());
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
            OSSL_PARAM_construct_end(),
        };
        EVP_PKEY_fromdata(from, &peer, EVP_PKEY_PUBLIC_KEY, params);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
        EVP_PKEY_derive_init(ctx);
        EVP_PKEY_derive_set_peer(ctx, peer);
        Bytes secret(32);
        size_t n = secret.size();
        EVP_PKEY_derive(ctx, secret.data(), &n);
        secret.resize(n);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_CTX_free(from);
        EVP_PKEY_free(peer);
        return secret;
    }
};

}  // namespace

TEST(EcdhTest, BothSidesGetTheDigestOfTheSharedX) {
    auto a = Ecdh::create();
    auto b = Ecdh::create();
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->publicKey().size(), 65u);
    EXPECT_EQ(a->publicKey()[0], 0x04);
    EXPECT_NE(a->publicKey(), b->publicKey());

    const auto ab = a->sharedKey(b->publicKey());
    const auto ba = b->sharedKey(a->publicKey());
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(ab->size(), 32u);
    EXPECT_EQ(*ab, *ba);

    RawKeyPair raw;
    const Bytes rawSecret = raw.rawSecret(a->publicKey());
    ASSERT_EQ(rawSecret.size(), 32u);
    EXPECT_EQ(a->sharedKey(raw.publicKey()), Hash::sha256(rawSecret));
}

TEST(EcdhTest, RefusesMalformedPeerKeys) {
    auto a = Ecdh::create();
    auto b = Ecdh::create();
    ASSERT_TRUE(a && b);
    const Bytes good = b->publicKey();

    Bytes compressed(good.begin(), good.begin() + 33);
    compressed[0] = uint8_t(0x02 | (good[64] & 1));
    Bytes offCurve = good;
    offCurve[64] ^= 0x01;
    Bytes wrongPrefix = good;
    wrongPrefix[0] = 0x06;

    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"64 bytes", Bytes(good.begin() + 1, good.end())},
        {"compressed", compressed},
        {"off the curve", offCurve},
        {"hybrid prefix", wrongPrefix},
        {"all zero", Bytes(65, 0)},
        {"empty", Bytes{}},
    };
    for (const auto& [what, key] : cases) EXPECT_FALSE(a->sharedKey(key)) << what;
    EXPECT_TRUE(a->sharedKey(good));
}

TEST(Base64URLTest, EncodesWithTheUrlAlphabetAndNoPadding) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(Base64URL::encode(Data::view(plain)), text);
        EXPECT_EQ(Base64URL::decode(text), Data::bytes(plain));
    }
    EXPECT_EQ(Base64URL::encode(Bytes{0xfb, 0xff, 0xbf}), "-_-_");
    for (size_t n = 0; n < 70; ++n) {
        const Bytes b = Random::bytes(n);
        EXPECT_EQ(Base64URL::decode(Base64URL::encode(b)), b) << n;
    }
}

TEST(Base64URLTest, DecodesOnlyWhatPaddingWouldComplete) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Zg==", "f"},
        {"Zg=", "f"},
        {"Zm8=", "fo"},
        {"-_-_", "\xfb\xff\xbf"},
        {"+/+/", "\xfb\xff\xbf"},
        {"Zm9vY", std::nullopt},  // remainder 1
        {"Z", std::nullopt},
        {"Zg===", std::nullopt},
        {"Zm9v=", std::nullopt},
        {"Z=g=", std::nullopt},
        {"=", std::nullopt},
        {"Zm9v\n", std::nullopt},
        {"Zm 9v", std::nullopt},
        {" Zm9v", std::nullopt},
        {"Zm9v\r\nYmFy", std::nullopt},
        {"Zm9v.", std::nullopt},
    };
    for (const auto& [text, plain] : cases) {
        const auto got = Base64URL::decode(text);
        if (plain) {
            EXPECT_EQ(got, Data::bytes(*plain)) << text;
        } else {
            EXPECT_FALSE(got) << text;
        }
    }
}
