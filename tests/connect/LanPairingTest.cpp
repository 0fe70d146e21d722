// The pure pieces of pairing (transcript, comparison, credential wrapping, IPv4 helpers) and the
// host's wrong-code lock and admitted-credential table.
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Random.h"
#include "connect/LanFixture.h"

namespace qxvell::test {
namespace {

TEST(LanKeysTest, TranscriptCoversLabelAndLengths) {
    const Bytes empty = LanDirect::transcriptHash({}, {});
    EXPECT_EQ(empty.size(), 32u);
    // Moving a byte from the end of m1 to the front of m2 changes the hash: the lengths count.
    EXPECT_NE(LanDirect::transcriptHash(Data::bytes("ab"), Data::bytes("c")),
              LanDirect::transcriptHash(Data::bytes("a"), Data::bytes("bc")));
    EXPECT_NE(empty, Hash::sha256(Bytes(8, 0)));
    EXPECT_NE(LanDirect::baseMac(Data::bytes("k"), Data::bytes("z1")), LanDirect::baseMac(Data::bytes("k"), Data::bytes("z2")));
    EXPECT_EQ(LanDirect::baseMac(Data::bytes("k"), Data::bytes("z")).size(), 32u);
}

TEST(LanKeysTest, ConstantTimeEqual) {
    const Bytes a = Random::bytes(32);
    Bytes b = a;
    EXPECT_TRUE(constantTimeEqual(a, b));
    EXPECT_TRUE(constantTimeEqual({}, {}));
    EXPECT_FALSE(constantTimeEqual(ByteView(a).first(31), a));
    b[31] ^= 1;
    EXPECT_FALSE(constantTimeEqual(a, b));
    b = a;
    b[0] ^= 0x80;
    EXPECT_FALSE(constantTimeEqual(a, b));
}

TEST(LanKeysTest, WrappedCredentialOpensOnlyUnderItsKeyAndKeyId) {
    const Bytes base = Random::bytes(32);
    const Bytes cred = Random::bytes(32);
    const std::string wrapped = LanDirect::wrapCredential(base, "0123456789abcdef", cred);
    EXPECT_EQ(wrapped.size(), 96u);
    EXPECT_EQ(LanDirect::unwrapCredential(base, "0123456789abcdef", wrapped), cred);
    EXPECT_FALSE(LanDirect::unwrapCredential(base, "1123456789abcdef", wrapped));
    EXPECT_FALSE(LanDirect::unwrapCredential(Random::bytes(32), "0123456789abcdef", wrapped));
    EXPECT_FALSE(LanDirect::unwrapCredential(base, "0123456789abcdef", "not hex"));
    for (size_t size : {31u, 33u}) {
        const std::string other = LanDirect::wrapCredential(base, "0123456789abcdef", Random::bytes(size));
        EXPECT_FALSE(LanDirect::unwrapCredential(base, "0123456789abcdef", other)) << size;
    }
    // The fallback derivation gives what the handshake computes through the library.
    EXPECT_EQ(pbkdf2Sha256("abcdefgh", base, 1000), Hash::pbkdf2Sha256Fallback("abcdefgh", base, 1000));
}

TEST(LanAddressTest, ParseIPv4IsStrict) {
    const struct {
        const char* text;
        std::optional<uint32_t> value;
    } cases[] = {
        {"0.0.0.0", 0u},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"192.168.1.20", 0xC0A80114u},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1..2.3", std::nullopt},
        {"1.2.3.04", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"1.2.3.1000", std::nullopt},
        {"", std::nullopt},
        {"a.b.c.d", std::nullopt},
        {"1.2.3.4.", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseIPv4(c.text), c.value) << c.text;
    EXPECT_EQ(ipv4Text(0xC0A80114u), "192.168.1.20");
    EXPECT_EQ(ipv4Text(0), "0.0.0.0");
}

TEST(LanAddressTest, PrivateRanges) {
    const struct {
        const char* text;
        bool isPrivate;
    } cases[] = {
        {"10.1.2.3", true},      {"100.64.0.1", true},   {"100.127.255.255", true}, {"100.128.0.0", false},
        {"169.254.1.1", true},   {"172.16.0.1", true},   {"172.31.255.255", true},  {"172.32.0.0", false},
        {"192.168.0.1", true},   {"127.0.0.1", false},   {"8.8.8.8", false},        {"192.169.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isPrivateIPv4(*parseIPv4(c.text)), c.isPrivate) << c.text;
}

TEST(LanAddressTest, PrefixCountsCharactersNotBytes) {
    EXPECT_EQ(prefixCharacters(std::string(50, 'x'), 40), std::string(40, 'x'));
    EXPECT_EQ(prefixCharacters("短名字", 2), "短名");
    EXPECT_EQ(prefixCharacters("abc", 40), "abc");
    EXPECT_EQ(prefixCharacters("", 3), "");
}

using LanLockoutTest = LanFixture;

TEST_F(LanLockoutTest, WrongCodesCountDownThenLock) {
    LanNode& node = make("a");
    LanDirect& lan = node.lan();
    const int64_t t0 = 1000000;
    std::vector<int> answers;
    for (int i = 0; i < 5; ++i) answers.push_back(lan.noteWrongCode(t0 + i * 1000));
    EXPECT_EQ(answers, (std::vector<int>{4, 3, 2, 1, 0}));
    EXPECT_EQ(lan.lockSecondsLeft(t0 + 4000), 600);
    EXPECT_EQ(lan.lockSecondsLeft(t0 + 4000 + LanDirect::kLockMs - 1), 1);
    EXPECT_EQ(lan.lockSecondsLeft(t0 + 4000 + LanDirect::kLockMs), 0);
    EXPECT_EQ(node.platform->eventsNamed("lan").size(), 1u);
    // After a lock the count starts again.
    EXPECT_EQ(lan.noteWrongCode(t0 + 5000), 4);
}

TEST_F(LanLockoutTest, TheWindowSlidesFromTheLastWrongCode) {
    LanNode& node = make("a");
    LanDirect& lan = node.lan();
    const int64_t t0 = 1000000;
    for (int i = 0; i < 4; ++i) lan.noteWrongCode(t0 + i * 300000);  // each within 10 min of the one before
    EXPECT_EQ(lan.noteWrongCode(t0 + 3 * 300000 + LanDirect::kLockMs + 1), 4);
    EXPECT_EQ(lan.noteWrongCode(t0 + 3 * 300000 + 2 * LanDirect::kLockMs + 1), 3);
}

TEST_F(LanLockoutTest, AdmittedCredentialsExpireAndAreCapped) {
    LanNode& node = make("a");
    LanDirect& lan = node.lan();
    const std::string cid(32, 'c');
    const std::string cred = Hex::encode(Random::bytes(32));
    const int64_t now = 2000000000;
    lan.rememberController("0123456789abcdef", cred, cid, "Desk", false, now);
    EXPECT_EQ(lan.credentialFor("0123456789abcdef", cid, now + 43199), cred);
    EXPECT_EQ(lan.credentialFor("0123456789abcdef", cid, now + 43200), "");
    EXPECT_EQ(lan.credentialFor("0123456789abcdef", std::string(32, 'd'), now), "");
    EXPECT_EQ(node.platform->eventsNamed("lan").size(), 0u);

    // Remembered too: the trusted entry serves after the admitted one has lapsed.
    lan.rememberController("1123456789abcdef", cred, cid, "Desk", true, now);
    EXPECT_EQ(lan.credentialFor("1123456789abcdef", cid, now + 43200), cred);
    EXPECT_EQ(node.platform->eventsNamed("lan").size(), 1u);

    {
        std::lock_guard<std::mutex> guard(lan.lock);
        lan.ephemeral.clear();
        for (int i = 0; i < 70; ++i) {
            char kid[17];
            snprintf(kid, sizeof kid, "%016x", i);
            lan.ephemeral[kid] = {cid, "n", cred, now};
        }
    }
    lan.rememberController("ffffffffffffffff", cred, cid, "new", false, now + 1);
    EXPECT_EQ(lan.ephemeral.size(), 64u);
    EXPECT_TRUE(lan.ephemeral.count("ffffffffffffffff"));

    // Stored credentials of the wrong form give nothing.
    for (const std::string& bad : {cred.substr(1), cred + "0", std::string(64, 'A')}) {
        {
            std::lock_guard<std::mutex> guard(lan.lock);
            lan.ephemeral["2123456789abcdef"] = {cid, "n", bad, now};
        }
        EXPECT_EQ(lan.credentialFor("2123456789abcdef", cid, now), "") << bad;
    }
}

}  // namespace
}  // namespace qxvell::test
