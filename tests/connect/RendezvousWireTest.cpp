// The pure rules of the rendezvous connection: framing, key, sealed records, back-off, UDP
// answers, far-end addresses and relay grants.
#include <gtest/gtest.h>

#include "QXVellCore/connect/RendezvousWire.h"
#include "QXVellCore/connect/ServiceLabels.h"
#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"

namespace qxvell {
namespace {

namespace Wire = RendezvousWire;
using Strings = std::vector<std::string>;

const std::string kChannel = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kCn = "0102030405060708090a0b0c0d0e0f10";
const std::string kSn = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0";

TEST(RendezvousWireTest, FramesCarryLengthTypeAndBody) {
    const Bytes body{'{', '}'};
    EXPECT_EQ(Wire::frame(3, body), (Bytes{0, 0, 0, 3, 3, '{', '}'}));
    EXPECT_EQ(Wire::recordLength(Bytes{0x00, 0x10, 0x00, 0x01}), 1048577u);
    EXPECT_FALSE(Wire::recordLength(Bytes{0, 0, 1}));
}

TEST(RendezvousWireTest, ConnectionKeyIsHmacOfLabelAndBothNonces) {
    const auto key = Wire::connectionKey(kChannel, kCn, kSn);
    ASSERT_TRUE(key);
    Bytes message(kRendezvousLabel.begin(), kRendezvousLabel.end());
    const Bytes cn = *Hex::decode(kCn), sn = *Hex::decode(kSn);
    message.insert(message.end(), cn.begin(), cn.end());
    message.insert(message.end(), sn.begin(), sn.end());
    EXPECT_EQ(*key, Hash::hmac(*Hex::decode(kChannel), message));
    // The nonces' order matters, and every malformed input gives no key.
    EXPECT_NE(*Wire::connectionKey(kChannel, kSn, kCn), *key);
    EXPECT_FALSE(Wire::connectionKey(kChannel.substr(2), kCn, kSn));
    EXPECT_FALSE(Wire::connectionKey(kChannel, kCn.substr(2), kSn));
    EXPECT_FALSE(Wire::connectionKey(kChannel, kCn, "zz" + kSn.substr(2)));
    EXPECT_FALSE(Wire::connectionKey(kChannel, kCn, ""));
}

TEST(RendezvousWireTest, SealedRecordUsesDirectionNonceAndCounter) {
    const auto cipher = Cipher::create(*Wire::connectionKey(kChannel, kCn, kSn));
    const JSON::Value message = JSON::Value::object({{"t", "ping"}});
    const auto record = Wire::sealRecord(*cipher, true, 1, message);
    ASSERT_TRUE(record);
    EXPECT_EQ(*Wire::recordLength(ByteView(*record).first(4)), record->size() - 4);
    EXPECT_EQ((*record)[4], Wire::kSealed);
    EXPECT_EQ(Bytes(record->begin() + 5, record->begin() + 13), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
    const Bytes expectedNonce{0x43, 0x32, 0x53, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(Wire::nonce(true, 1), expectedNonce);
    const auto plain = cipher->open(ByteView(*record).subspan(13), expectedNonce);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, JSON::encode(message));
    // The service reads it with its own last counter; our reader only takes "S2C" records.
    uint64_t last = 0;
    EXPECT_FALSE(Wire::openSealed(*cipher, false, ByteView(*record).subspan(5), last));
    EXPECT_TRUE(Wire::openSealed(*cipher, true, ByteView(*record).subspan(5), last));
    EXPECT_EQ(last, 1u);
}

TEST(RendezvousWireTest, ReceivedCountersMustRiseStrictly) {
    const auto cipher = Cipher::create(*Wire::connectionKey(kChannel, kCn, kSn));
    const auto body = [&](uint64_t counter) {
        const auto record = *Wire::sealRecord(*cipher, false, counter, JSON::Value::object({{"t", "x"}}));
        return Bytes(record.begin() + 5, record.end());
    };
    uint64_t last = 0;
    EXPECT_TRUE(Wire::openSealed(*cipher, false, body(5), last));
    EXPECT_FALSE(Wire::openSealed(*cipher, false, body(5), last)) << "a replay";
    EXPECT_FALSE(Wire::openSealed(*cipher, false, body(4), last)) << "a reorder";
    EXPECT_TRUE(Wire::openSealed(*cipher, false, body(6), last));
    EXPECT_TRUE(Wire::openSealed(*cipher, false, body(9), last)) << "a gap";
    EXPECT_EQ(last, 9u);

    Bytes tampered = body(10);
    tampered.back() ^= 1;
    EXPECT_FALSE(Wire::openSealed(*cipher, false, tampered, last));
    EXPECT_EQ(last, 9u) << "a failed record moves nothing";
    // L = 25 (24 body bytes after the type) holds no ciphertext byte.
    EXPECT_FALSE(Wire::openSealed(*cipher, false, Bytes(24, 0xFF), last));
}

TEST(RendezvousWireTest, BackOffDoublesToThirtySecondsAndResetsOnline) {
    EXPECT_EQ(Wire::delayAfterFailures(0), 1000);
    const std::vector<int64_t> waits{2000, 4000, 8000, 16000, 30000, 30000};
    for (size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(Wire::delayAfterFailures(int(i + 1)), waits[i]) << i + 1;
    EXPECT_EQ(Wire::nextDelay(30000, true), 1000);
    EXPECT_EQ(Wire::nextDelay(16000, false), 30000);
    // While the service was reached lately the waits stop at three seconds, so that a restarted
    // service is found again within them; a wait that had grown long shrinks to the cap.
    int64_t delay = 1000;
    for (const int64_t want : {2000, 3000, 3000, 3000}) {
        delay = Wire::nextDelay(delay, false, true);
        EXPECT_EQ(delay, want);
    }
    EXPECT_EQ(Wire::nextDelay(30000, false, true), Wire::kQuickCapMs);
    EXPECT_EQ(Wire::nextDelay(3000, true, true), 1000);
}

TEST(RendezvousWireTest, ReadsTheServiceAnswers) {
    using Kind = Wire::Answer::Kind;
    const Bytes egress{0x81, 203, 0, 113, 7, 0x1F, 0x90};
    EXPECT_EQ(Wire::readAnswer(egress).kind, Kind::egress4);
    EXPECT_EQ(Wire::readAnswer(egress).address, "203.0.113.7:8080");
    EXPECT_EQ(Wire::readAnswer(ByteView(egress).first(6)).kind, Kind::none);
    EXPECT_EQ(Wire::readAnswer(Bytes{0x83, 1, 2, 3, 4, 5, 6, 7}).kind, Kind::natReply);
    EXPECT_EQ(Wire::readAnswer(Bytes{0x83, 1, 2, 3, 4, 5, 6}).kind, Kind::none);
    EXPECT_EQ(Wire::readAnswer(Bytes{0x01, 1, 2, 3, 4, 5, 6, 7}).kind, Kind::none);

    Bytes six{0x86, 0x20, 0x01, 0x0d, 0xb8};
    six.resize(17, 0);
    six[16] = 1;
    six.push_back(0x13);
    six.push_back(0x88);
    EXPECT_EQ(Wire::readAnswer(six).kind, Kind::egress6);
    EXPECT_EQ(Wire::readAnswer(six).address, "[2001:db8::1]:5000");
    EXPECT_FALSE(Wire::readAnswer(six).mapped);
    EXPECT_EQ(Wire::readAnswer(ByteView(six).first(18)).kind, Kind::none);
    Bytes mapped{0x86, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1, 0, 80};
    EXPECT_TRUE(Wire::readAnswer(mapped).mapped);
}

TEST(RendezvousWireTest, RegistrationAndNatProbeLayouts) {
    const std::string token = "000102030405060708090a0b0c0d0e0f";
    const auto reg = Wire::registration(token);
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg->size(), 17u);
    EXPECT_EQ((*reg)[0], 0x01);
    EXPECT_EQ((*reg)[16], 0x0f);
    const auto nat = Wire::natProbe(token, 2);
    ASSERT_TRUE(nat);
    ASSERT_EQ(nat->size(), 18u);
    EXPECT_EQ((*nat)[0], 0x03);
    EXPECT_EQ((*nat)[17], 2);
    EXPECT_FALSE(Wire::registration(token.substr(1)));
    EXPECT_FALSE(Wire::natProbe("x" + token.substr(1), 1));

    EXPECT_EQ(Wire::pickAlt(1, [](uint64_t) { return 0; }), std::make_pair(size_t(0), size_t(0)));
    for (uint64_t first = 0; first < 3; ++first) {
        for (uint64_t second = 0; second < 2; ++second) {
            int call = 0;
            const auto [i, j] = Wire::pickAlt(3, [&](uint64_t n) {
                const uint64_t v = call++ == 0 ? first : second;
                EXPECT_LT(v, n);
                return v;
            });
            EXPECT_EQ(i, first);
            EXPECT_NE(i, j);
            EXPECT_LT(j, 3u);
        }
    }
}

TEST(RendezvousWireTest, PeerAddressesInTheirOrderAndLimits) {
    struct Case {
        const char* name;
        const char* message;
        bool v6;
        Strings want;
    };
    const std::vector<Case> cases{
        {"udp then lan", R"({"udp":"198.51.100.2:5000","udp_port":6000,"lan":["192.168.1.5"]})", true,
         {"198.51.100.2:5000", "192.168.1.5:6000"}},
        {"no port: no lan", R"({"udp":"198.51.100.2:5000","udp_port":0,"lan":["192.168.1.5"]})", true,
         {"198.51.100.2:5000"}},
        {"udp without colon skipped", R"({"udp":"nothing","udp_port":6000,"lan":["10.0.0.1"]})", false, {"10.0.0.1:6000"}},
        {"lan lengths", R"({"udp_port":7,"lan":["1.2.3","1.2.3.4","111.222.111.2220","111.222.111.222"]})", false,
         {"1.2.3.4:7", "111.222.111.222:7"}},
        {"v6 only when allowed",
         R"({"udp6":"[2001:db8::1]:5000","udp_port":5000,"v6":["2001:db8::1","2001:db8::2","x"]})", false, {}},
        {"v6 skips the udp6 twin",
         R"({"udp6":"[2001:db8::1]:5000","udp_port":5000,"v6":["2001:db8::1","2001:db8::2","x"]})", true,
         {"[2001:db8::1]:5000", "[2001:db8::2]:5000"}},
        {"mapped udp6 skipped", R"({"udp6":"[::ffff:10.0.0.1]:5000"})", true, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Wire::peerAddresses(*JSON::parseText(c.message), c.v6), c.want) << c.name;
    }

    JSON::Value many = JSON::Value::object({{"udp", "198.51.100.2:5000"}, {"udp6", "[2001:db8::99]:1"}, {"udp_port", 9}});
    JSON::Value v6 = JSON::Value::array(), lan = JSON::Value::array();
    for (int i = 0; i < 20; ++i) {
        v6.push("2001:db8::" + std::to_string(i + 1));
        lan.push("10.0.0." + std::to_string(i + 10));
    }
    many.set("v6", v6);
    many.set("lan", lan);
    const Strings all = Wire::peerAddresses(many, true);
    ASSERT_EQ(all.size(), 16u);
    EXPECT_EQ(all[5], "[2001:db8::4]:9") << "at most 6 entries before the LAN ones";
    EXPECT_EQ(all[6], "10.0.0.10:9");
    EXPECT_EQ(Wire::peerAddresses(many, false).size(), 16u);
}

TEST(RendezvousWireTest, RelayGrantAndItsHosts) {
    const std::string mac(64, 'a');
    const auto message = [&](const std::string& grantMac, const std::string& host) {
        return JSON::Value::object(
            {{"relay", JSON::Value::object({{"host", host}, {"host6", ""}, {"grant", "g1"}, {"mac", grantMac}})}});
    };
    EXPECT_TRUE(Wire::hasRelayGrant(message(mac, "127.0.0.1:9")));
    EXPECT_FALSE(Wire::hasRelayGrant(message(mac.substr(1), "127.0.0.1:9")));
    EXPECT_FALSE(Wire::hasRelayGrant(message(mac, "localhost")));
    EXPECT_FALSE(Wire::hasRelayGrant(JSON::Value::object({{"relay", "x"}})));
    EXPECT_FALSE(Wire::hasRelayGrant(JSON::Value::object()));

    const JSON::Value both = JSON::Value::object({{"host", "127.0.0.1:9"}, {"host6", "[::1]:9"}});
    EXPECT_EQ(Wire::relayHosts(both, true), (Strings{"[::1]:9", "127.0.0.1:9"}));
    EXPECT_EQ(Wire::relayHosts(both, false), (Strings{"127.0.0.1:9", "[::1]:9"}));
    EXPECT_EQ(Wire::relayHosts(JSON::Value::object({{"host", "127.0.0.1:9"}}), true), (Strings{"127.0.0.1:9"}));

    const Bytes key(32, 7);
    Bytes macInput(kRelayMacPrefix.begin(), kRelayMacPrefix.end());
    for (char c : std::string("s1")) macInput.push_back(uint8_t(c));
    EXPECT_EQ(Wire::relayMac(key, "s1"), Hex::encode(Hash::hmac(key, macInput)));

    EXPECT_EQ(Wire::splitHostPort("[::1]:443"), std::make_pair(std::string("[::1]"), 443));
    EXPECT_EQ(Wire::splitHostPort("host:x1")->second, 0);
    EXPECT_FALSE(Wire::splitHostPort("host"));
}

TEST(RendezvousWireTest, CapabilitiesAndConnectRequest) {
    EXPECT_EQ(Wire::capabilities(false, true), (Strings{"relay2", "punch1", "punch2", "probe6", "wake1"}));
    EXPECT_EQ(Wire::capabilities(true, false), (Strings{"relay2", "punch1", "punch2", "guest1", "probe6"}));
    EXPECT_EQ(JSON::text(Wire::connectMessage("d", "s", "p", "view", "", false)),
              R"({"mode":"view","pub":"p","sid":"s","t":"connect","to":"d"})");
    EXPECT_EQ(JSON::text(Wire::connectMessage("d", "s", "p", "view", "g", true)),
              R"({"guest":"g","mode":"view","pub":"p","sid":"s","t":"connect","to":"d","up":true})");
}

}  // namespace
}  // namespace qxvell
