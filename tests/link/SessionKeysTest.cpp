// Session keys, the link hello and sealed datagrams.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/link/Link.h"
#include "support/MemoryStream.h"

using namespace qxvell;

TEST(SessionKeysTest, BothSidesDeriveTheSameThreeDistinctKeys) {
    const std::string psk = Random::hex(32);
    const Bytes agreement = Random::bytes(32);
    const std::string session = Random::hex(8);

    const auto viewer = Link::deriveSessionKeys(psk, agreement, session);
    const auto host = Link::deriveSessionKeys(psk, agreement, session);
    ASSERT_TRUE(viewer && host);
    EXPECT_EQ(viewer->controllerToAgent, host->controllerToAgent);
    EXPECT_EQ(viewer->agentToController, host->agentToController);
    EXPECT_EQ(viewer->peerToPeer, host->peerToPeer);
    for (const Bytes* key : {&viewer->controllerToAgent, &viewer->agentToController, &viewer->peerToPeer}) {
        EXPECT_EQ(key->size(), 32u);
    }
    EXPECT_NE(viewer->controllerToAgent, viewer->agentToController);
    EXPECT_NE(viewer->controllerToAgent, viewer->peerToPeer);
    EXPECT_NE(viewer->agentToController, viewer->peerToPeer);

    // The digest of secret, agreement key and id, in that order, under each label.
    Bytes material = Hex::decode(psk).value();
    Data::append(material, agreement);
    Data::append(material, Hex::decode(session).value());
    EXPECT_EQ(viewer->controllerToAgent, Hash::hmacLabel(Hash::sha256(material), Link::controllerToAgentLabel));

    // Exchanging secret and agreement key changes every key.
    const auto swapped = Link::deriveSessionKeys(Hex::encode(agreement), Hex::decode(psk).value(), session);
    ASSERT_TRUE(swapped);
    EXPECT_NE(swapped->controllerToAgent, viewer->controllerToAgent);
    EXPECT_NE(swapped->agentToController, viewer->agentToController);
    EXPECT_NE(swapped->peerToPeer, viewer->peerToPeer);
}

TEST(SessionKeysTest, WrongSizesGiveNone) {
    const std::string psk = Random::hex(32);
    const Bytes agreement = Random::bytes(32);
    const std::string session = Random::hex(8);
    struct Case {
        const char* what;
        std::string psk;
        Bytes agreement;
        std::string session;
    };
    const std::vector<Case> cases = {
        {"62-digit secret", psk.substr(0, 62), agreement, session},
        {"66-digit secret", psk + "00", agreement, session},
        {"secret not hex", "zz" + psk.substr(2), agreement, session},
        {"31-byte agreement key", psk, Bytes(agreement.begin(), agreement.end() - 1), session},
        {"33-byte agreement key", psk, Random::bytes(33), session},
        {"14-digit session", psk, agreement, session.substr(0, 14)},
        {"18-digit session", psk, agreement, session + "00"},
        {"odd session", psk, agreement, session.substr(0, 15)},
    };
    for (const auto& c : cases) EXPECT_FALSE(Link::deriveSessionKeys(c.psk, c.agreement, c.session)) << c.what;
}

TEST(SessionKeysTest, HelloTagCarriesTheFirstHalfOfTheId) {
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"0123456789abcdef", {'Q', 'X', 'V', '1', 0x01, 0x23, 0x45, 0x67}},
        {"ABCDEF0123456789", {'Q', 'X', 'V', '1', 0xab, 0xcd, 0xef, 0x01}},
        {"0123456g89abcdef", {'Q', 'X', 'V', '1', 0, 0, 0, 0}},
        {"0123", {'Q', 'X', 'V', '1', 0, 0, 0, 0}},
        {"", {'Q', 'X', 'V', '1', 0, 0, 0, 0}},
    };
    for (const auto& [id, hello] : cases) EXPECT_EQ(Link::helloTag(id), hello) << id;
}

namespace {

struct DatagramPair {
    Bytes c2a = Random::bytes(32);
    Bytes a2c = Random::bytes(32);
    std::shared_ptr<Link> viewer;
    std::shared_ptr<Link> host;
    DatagramPair() {
        auto [a, b] = test::MemoryStream::pair();
        viewer = Link::init(a, "p2p", c2a, a2c);
        host = Link::init(b, "p2p", a2c, c2a);
    }
};

}  // namespace

TEST(SealedDatagramTest, PeerOpensWhatTheOtherSideSeals) {
    DatagramPair p;
    const Bytes payload = Random::bytes(1176);
    const auto first = p.viewer->sealDatagram(payload);
    const auto second = p.viewer->sealDatagram(Data::bytes("x"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 1200u);
    EXPECT_EQ(second->size(), 25u);
    EXPECT_EQ(Data::readU64BE(*first, 0), 0u);
    EXPECT_EQ(Data::readU64BE(*second, 0), 1u);

    EXPECT_EQ(p.host->openDatagram(*first), payload);
    EXPECT_EQ(p.host->openDatagram(*second), Data::bytes("x"));
    EXPECT_EQ(p.host->openDatagram(*first), payload);  // no replay state
    // Directions have their own keys, and neither is a link key.
    EXPECT_FALSE(p.viewer->openDatagram(*first));
    EXPECT_FALSE(Cipher::create(p.c2a)->open(ByteView(*first).subspan(8), Bytes(12, 0)));
}

TEST(SealedDatagramTest, ShortOrAlteredDatagramsDoNotOpen) {
    DatagramPair p;
    const Bytes good = p.viewer->sealDatagram(Data::bytes("media")).value();
    Bytes flipped = good;
    flipped[9] ^= 0x20;
    Bytes otherCounter = good;
    otherCounter[7] ^= 0x01;
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"24 bytes", Bytes(good.begin(), good.begin() + 24)},
        {"empty", Bytes{}},
        {"flipped", flipped},
        {"other counter", otherCounter},
        {"truncated", Bytes(good.begin(), good.end() - 1)},
    };
    for (const auto& [what, datagram] : cases) EXPECT_FALSE(p.host->openDatagram(datagram)) << what;
    EXPECT_TRUE(p.host->openDatagram(good));
}

TEST(SealedDatagramTest, ConcurrentSealersNeverShareACounter) {
    DatagramPair p;
    std::vector<std::vector<uint64_t>> counters(4);
    std::vector<std::thread> threads;
    for (auto& mine : counters) {
        threads.emplace_back([&p, &mine] {
            for (int i = 0; i < 500; ++i) mine.push_back(Data::readU64BE(p.viewer->sealDatagram(Bytes(30, 1)).value(), 0));
        });
    }
    for (auto& t : threads) t.join();
    std::set<uint64_t> all;
    for (const auto& mine : counters) all.insert(mine.begin(), mine.end());
    EXPECT_EQ(all.size(), 2000u);
    EXPECT_EQ(*all.rbegin(), 1999u);
    EXPECT_EQ(p.viewer->datagramCounter(), 2000u);
}
