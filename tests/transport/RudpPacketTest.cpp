#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/transport/RudpMac.h"
#include "QXVellCore/transport/RudpConnProbe.h"
#include "QXVellCore/transport/RudpWire.h"
#include "transport/RudpTestWire.h"

using namespace qxvell;
using namespace qxvell::RudpWire;
using qxvell::test::ConnPair;
using qxvell::test::packetType;

namespace {

Bytes opensslHmac(ByteView key, ByteView data) {
    unsigned char out[32];
    unsigned len = 0;
    static const uint8_t none = 0;
    HMAC(EVP_sha256(), key.empty() ? &none : key.data(), int(key.size()), data.empty() ? &none : data.data(),
         data.size(), out, &len);
    return Bytes(out, out + len);
}

}  // namespace

TEST(RudpMacTest, MatchesHmacSha256AndChecksTags) {
    for (size_t keyLen : {0, 16, 32, 64, 65, 100}) {
        const Bytes key = Random::bytes(keyLen);
        RudpMac mac(key);
        for (size_t n : {0, 1, 55, 64, 1240}) {
            Bytes data = Random::bytes(n);
            const auto d = mac.digest(data);
            EXPECT_EQ(Bytes(d.begin(), d.end()), opensslHmac(key, data)) << keyLen << " " << n;
            EXPECT_EQ(mac.tag(data), Data::readU64BE(d, 0));
            data.resize(n + 8);
            mac.writeTag(data, n);
            EXPECT_TRUE(mac.checkTag(data, n));
            data[n / 2] ^= 1;
            EXPECT_FALSE(mac.checkTag(data, n));
        }
    }
}

TEST(RudpPacketTest, HeaderFields) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    RudpConn& c = *p.a;
    std::lock_guard<std::mutex> l(c.mu);
    const int64_t now = p.clock.now();
    auto header = [&](int type, uint8_t flags = 0) {
        const uint64_t before = rudpState(c).pnNext;
        RudpConnProbe(c).buildHeader(type, flags, now);
        EXPECT_EQ(rudpState(c).pnNext, before + 1);
        return Bytes(rudpState(c).tx, rudpState(c).tx + kHeaderBytes);
    };

    // The echo is carried for at most 60000 us after the packet it answers.
    rudpState(c).echoValid = true;
    rudpState(c).echoTs = 0xA1B2C3D4;
    rudpState(c).echoAt = now - 60'000;
    Bytes h = header(kProbe);
    EXPECT_EQ(h[0], kMagic);
    EXPECT_EQ(Data::readU64BE(h, 1), ConnPair::kConv);
    EXPECT_EQ(h[9], kProbe | kFlagEcho);
    EXPECT_EQ(get48(h, 10), rudpState(c).pnNext);
    EXPECT_EQ(Data::readU32BE(h, 16), uint32_t(now));
    EXPECT_EQ(Data::readU32BE(h, 20), 0xA1B2C3D4u);
    EXPECT_EQ(Data::readU16BE(h, 24), 60'000);
    for (int64_t at : {now - 60'001, now + 1}) {
        rudpState(c).echoAt = at;
        h = header(kProbe);
        EXPECT_EQ(h[9], kProbe);
        EXPECT_EQ(Data::readU32BE(h, 20), 0u);
        EXPECT_EQ(Data::readU16BE(h, 24), 0);
    }

    // Window: 0 below 2400 free bytes, else the free space rounded down to whole KiB.
    struct W {
        uint64_t unread;
        unsigned field;
    };
    for (const W w : {W{0, 4096}, W{RudpConn::kRecvWindow - 2400, 2}, W{RudpConn::kRecvWindow - 2399, 0},
                      W{RudpConn::kRecvWindow - 3500, 3}, W{RudpConn::kRecvWindow, 0}}) {
        rudpState(c).readPos = 1000;
        rudpState(c).rcvNxt = 1000 + w.unread;
        h = header(kProbe);
        EXPECT_EQ(Data::readU16BE(h, 26), w.field) << w.unread;
        EXPECT_EQ(get48(h, 28), rudpState(c).rcvNxt);
        EXPECT_EQ(rudpState(c).lastAdvWnd, w.field * 1024u);
        EXPECT_EQ(rudpState(c).lastAdvRight, rudpState(c).rcvNxt + w.field * 1024u);
    }

    // Out-of-order ranges flag every type but acknowledgements; the FIN-done flag every type.
    rudpState(c).echoValid = false;
    rudpState(c).rangeStart = {5000};
    rudpState(c).rangeEnd = {6000};
    EXPECT_EQ(header(kData)[9], kData | kFlagRanges);
    EXPECT_EQ(header(kAck)[9], kAck);
    EXPECT_EQ(header(kAck, kFlagRanges)[9], kAck | kFlagRanges);
    rudpState(c).finDone = true;
    EXPECT_EQ(header(kProbe)[9], kProbe | kFlagRanges | kFlagFinDone);
}

TEST(RudpPacketTest, ReplayWindow) {
    ConnPair p;
    RudpConn& c = *p.a;
    struct Step {
        uint64_t pn;
        int expect;
    };
    const Step steps[] = {
        {0, 0},    {1, 2},       {1, 0},       {3, 2},      {2, 1},       {2, 0},      {4100, 2},
        {5, 1},    {4, 0},       {4099, 1},    {8000, 2},   {3905, 1},    {3904, 0},   {7999, 1},
        {20000, 2}, {15904, 0},  {15905, 1},   {19999, 1},  {16000, 1},
    };
    // A jump of 4096 or more clears the window: nothing in between is accepted afterwards
    // unless it is within 4095 of the new highest.
    for (const auto& s : steps) EXPECT_EQ(RudpConnProbe(c).replayCheck(s.pn), s.expect) << s.pn;
}

TEST(RudpPacketTest, BodyLengthRulesAreCountedAsBad) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    auto dgramAck = [](unsigned bits, Bytes map, size_t steps) {
        Bytes b(12, 0);
        Data::writeU16BE(b, bits, 6);
        b.insert(b.end(), map.begin(), map.end());
        b.resize(b.size() + 2 * steps, 0);
        return b;
    };
    struct Case {
        const char* name;
        int type;
        Bytes body;
        bool ok;
    };
    const Case cases[] = {
        {"data 1200", kData, Bytes(6 + 1200, 0), true},
        {"data 1201", kData, Bytes(6 + 1201, 0), false},
        {"data empty", kData, Bytes(6, 0), false},
        {"ack 0", kAck, Bytes{0, 0}, true},
        {"ack 1 short", kAck, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"ack 33", kAck, [] { Bytes b(2 + 8 * 33, 0); b[0] = 33; return b; }(), false},
        {"probe body", kProbe, Bytes{0}, false},
        {"fin 5", kFin, Bytes(5, 0), false},
        {"reset 7", kReset, Bytes(7, 0), false},
        {"type 9", 9, Bytes(6, 0), false},
        {"type 0", 0, Bytes(6, 0), false},
        {"datagram", kDatagram, Bytes{3, 1}, true},
        {"datagram 1201", kDatagram, Bytes(1202, 0), false},
        {"dack 9 bits", kDatagramAck, dgramAck(9, {0x80, 0x80}, 1), true},
        {"dack stray bit", kDatagramAck, dgramAck(9, {0x80, 0x81}, 1), false},
        {"dack steps short", kDatagramAck, dgramAck(9, {0x80, 0x80}, 0), false},
        {"dack no bit", kDatagramAck, dgramAck(8, {0x00}, 0), false},
        {"dack 1025 bits", kDatagramAck, dgramAck(1025, Bytes(129, 0xFF), 0), false},
    };
    for (const auto& c : cases) {
        const uint64_t bad = rudpState(p.a).bad, recv = rudpState(p.a).recvPkts;
        const Bytes pkt = ConnPair::craft(*p.b, c.type, c.body);
        EXPECT_EQ(bodyFits(c.type, pkt, true), c.ok) << c.name;
        p.a->handlePacket(p.addrB, nullptr, pkt);
        EXPECT_EQ(rudpState(p.a).bad - bad, c.ok ? 0u : 1u) << c.name;
        EXPECT_EQ(rudpState(p.a).recvPkts - recv, c.ok ? 1u : 0u) << c.name;
        p.settle();
    }
    // A tag that checks with a number already seen is a replay, not a bad tag.
    const Bytes probe = ConnPair::craft(*p.b, kProbe, {});
    p.a->handlePacket(p.addrB, nullptr, probe);
    const uint64_t badMac = rudpState(p.a).badMac;
    p.a->handlePacket(p.addrB, nullptr, probe);
    EXPECT_EQ(rudpState(p.a).replayed, 1u);
    EXPECT_EQ(rudpState(p.a).badMac, badMac);
    Bytes tampered = ConnPair::craft(*p.b, kProbe, {});
    tampered[20] ^= 1;
    p.a->handlePacket(p.addrB, nullptr, tampered);
    EXPECT_EQ(rudpState(p.a).badMac, badMac + 1);
}

TEST(RudpPacketTest, KeysMirrorFromSwappedNoncesAndEqualNoncesNeverKey) {
    ConnPair p;
    std::unique_ptr<RudpMac> aSend, aAccept, bSend, bAccept;
    RudpConnProbe(p.a).deriveKeys(rudpState(p.b).myNonce, aSend, aAccept);
    RudpConnProbe(p.b).deriveKeys(rudpState(p.a).myNonce, bSend, bAccept);
    const Bytes sample = Random::bytes(100);
    EXPECT_EQ(aSend->tag(sample), bAccept->tag(sample));
    EXPECT_EQ(bSend->tag(sample), aAccept->tag(sample));
    EXPECT_NE(aSend->tag(sample), aAccept->tag(sample));

    // Equal nonces: both sides send with key 1 and accept with key 0.
    ConnPair q;
    rudpState(q.b).myNonce = rudpState(q.a).myNonce;
    RudpConnProbe(q.a).deriveKeys(rudpState(q.a).myNonce, aSend, aAccept);
    RudpConnProbe(q.b).deriveKeys(rudpState(q.b).myNonce, bSend, bAccept);
    EXPECT_NE(aSend->tag(sample), bAccept->tag(sample));
    EXPECT_FALSE(q.open());
    EXPECT_FALSE(rudpState(q.a).keyed);
    EXPECT_FALSE(rudpState(q.b).keyed);
}

TEST(RudpPacketTest, NonHelloBeforeAnyHelloCountsAsBadMac) {
    ConnPair p;
    ConnPair other;
    ASSERT_TRUE(other.open());
    const Bytes pkt = ConnPair::craft(*other.b, kProbe, {});
    p.a->handlePacket(p.addrB, nullptr, pkt);
    EXPECT_EQ(rudpState(p.a).badMac, 1u);
    EXPECT_EQ(p.a->currentState(), RudpState::connecting);
}

TEST(RudpPacketTest, OpenSideAnswersStaleHellosAtMostEvery20ms) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    // A hello from the peer that does not know this side's nonce (a restarted round).
    Bytes hello;
    {
        std::lock_guard<std::mutex> l(p.b->mu);
        rudpState(p.b).havePeerNonce = false;
        RudpConnProbe(p.b).buildHello(false, 0, p.clock.now());
        hello.assign(rudpState(p.b).tx, rudpState(p.b).tx + kHelloBytes);
    }
    auto answers = [&] {
        size_t n = 0;
        for (auto& s : p.wa->take()) n += s.hello ? 1 : 0;
        return n;
    };
    answers();
    p.a->handlePacket(p.addrB, nullptr, hello);
    EXPECT_EQ(answers(), 1u);
    p.clock.advance(19'999);
    p.a->handlePacket(p.addrB, nullptr, hello);
    EXPECT_EQ(answers(), 0u);
    p.clock.advance(1);
    p.a->handlePacket(p.addrB, nullptr, hello);
    EXPECT_EQ(answers(), 1u);
    // A hello that knows this side's nonce needs no answer once open.
    {
        std::lock_guard<std::mutex> l(p.b->mu);
        rudpState(p.b).havePeerNonce = true;
        RudpConnProbe(p.b).buildHello(false, 0, p.clock.now());
        hello.assign(rudpState(p.b).tx, rudpState(p.b).tx + kHelloBytes);
    }
    p.clock.advance(50'000);
    p.a->handlePacket(p.addrB, nullptr, hello);
    EXPECT_EQ(answers(), 0u);
}

TEST(RudpPacketTest, OnlyANewHighestPacketMovesThePeerAndTheEcho) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    const Bytes older = ConnPair::craft(*p.b, kProbe, {});
    p.clock.advance(100);
    const Bytes newer = ConnPair::craft(*p.b, kProbe, {});
    const RudpAddr moved = RudpAddr::ipv4(0x0A000003, 3333);
    const RudpAddr elsewhere = RudpAddr::ipv4(0x0A000004, 4444);
    const uint64_t migrations = rudpState(p.a).migrations;

    p.a->handlePacket(moved, nullptr, newer);
    EXPECT_EQ(rudpState(p.a).peerAddr, moved);
    EXPECT_EQ(rudpState(p.a).migrations, migrations + 1);
    EXPECT_EQ(rudpState(p.a).echoTs, Data::readU32BE(newer, 16));

    p.a->handlePacket(elsewhere, nullptr, older);
    EXPECT_EQ(rudpState(p.a).recvPkts > 0, true);
    EXPECT_EQ(rudpState(p.a).peerAddr, moved);
    EXPECT_EQ(rudpState(p.a).migrations, migrations + 1);
    EXPECT_EQ(rudpState(p.a).echoTs, Data::readU32BE(newer, 16));
}

TEST(RudpPacketTest, GoneConnectionAnswersStraysWithResetsAtMostEvery100ms) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    p.a->close();
    p.settle();
    {
        std::lock_guard<std::mutex> l(p.a->mu);
        ASSERT_EQ(rudpState(p.a).state, RudpState::gone);
    }
    p.wa->take();
    auto sentTypes = [&] {
        std::vector<int> t;
        for (auto& s : p.wa->take()) t.push_back(packetType(s.bytes));
        return t;
    };
    p.a->handlePacket(p.addrB, nullptr, ConnPair::craft(*p.b, kProbe, {}));
    EXPECT_EQ(sentTypes(), std::vector<int>{kReset});
    p.clock.advance(99'999);
    p.a->handlePacket(p.addrB, nullptr, ConnPair::craft(*p.b, kProbe, {}));
    EXPECT_TRUE(sentTypes().empty());
    p.clock.advance(1);
    // A reset is never answered.
    p.a->handlePacket(p.addrB, nullptr, ConnPair::craft(*p.b, kReset, Bytes(6, 0)));
    EXPECT_TRUE(sentTypes().empty());
    // A FIN is answered with an acknowledgement that says the FIN is done.
    Bytes fin(6, 0);
    p.a->handlePacket(p.addrB, nullptr, ConnPair::craft(*p.b, kFin, fin));
    const auto sent = p.wa->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes[9] & ~kFlagEcho, kAck | kFlagFinDone);
}

TEST(RudpPacketTest, PunchAssistMessages) {
    const Bytes token = Random::bytes(40);
    const Bytes receipts = Random::bytes(88);
    const auto m = buildPunchRequest(0x1122334455667788ull, token, kRendezvousRequest, 3, 0, receipts);
    EXPECT_EQ(m[0], 0xE6);
    EXPECT_EQ(Data::readU64BE(m, 1), 0x1122334455667788ull);
    EXPECT_EQ(Bytes(m.begin() + 9, m.begin() + 49), token);
    EXPECT_EQ(m[49], kRendezvousRequest);
    EXPECT_EQ(m[50], 3);
    EXPECT_EQ(Bytes(m.begin() + 52, m.begin() + 140), receipts);
    EXPECT_TRUE(std::all_of(m.begin() + 140, m.end(), [](uint8_t b) { return b == 0; }));
    const auto poll = buildPunchRequest(1, token, kReadyPoll, 0, 2, receipts);
    EXPECT_TRUE(std::all_of(poll.begin() + 52, poll.end(), [](uint8_t b) { return b == 0; }));

    auto reply = [&](uint8_t kind, uint8_t round) {
        auto r = buildPunchRequest(0x1122334455667788ull, token, kind, round, 1);
        return Bytes(r.begin(), r.end());
    };
    const auto ok = checkPunchReply(reply(kPeerReply, 3), 0x1122334455667788ull, token, 3);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->kind, kPeerReply);
    EXPECT_EQ(ok->arg, 1);
    EXPECT_EQ(ok->body.size(), 108u);
    EXPECT_FALSE(checkPunchReply(reply(kPeerReply, 2), 0x1122334455667788ull, token, 3));
    EXPECT_FALSE(checkPunchReply(reply(kPeerReply, 3), 0x1122334455667789ull, token, 3));
    EXPECT_FALSE(checkPunchReply(reply(kReceiptRequest, 3), 0x1122334455667788ull, token, 3));
    EXPECT_FALSE(checkPunchReply(reply(0x85, 3), 0x1122334455667788ull, token, 3));
    Bytes otherToken = token;
    otherToken[39] ^= 1;
    EXPECT_FALSE(checkPunchReply(reply(kStartReply, 3), 0x1122334455667788ull, otherToken, 3));
    Bytes shortReply = reply(kStartReply, 3);
    shortReply.pop_back();
    EXPECT_FALSE(checkPunchReply(shortReply, 0x1122334455667788ull, token, 3));
}
