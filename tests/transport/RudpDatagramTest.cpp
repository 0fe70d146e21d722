#include <gtest/gtest.h>

#include "QXVellCore/transport/RudpWire.h"
#include "transport/RudpTestWire.h"

using namespace qxvell;
using namespace qxvell::RudpWire;
using qxvell::test::ConnPair;

namespace {

Bytes datagram(uint8_t channel, uint16_t n) {
    Bytes body{channel};
    body.push_back(uint8_t(n >> 8));
    body.push_back(uint8_t(n));
    body.resize(1 + 40, 0);
    return body;
}

}  // namespace

TEST(RudpDatagramTest, AReaderThatFallsBehindLosesTheOldest) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    for (uint16_t i = 0; i < 600; ++i) p.b->handlePacket(p.addrA, nullptr, ConnPair::craft(*p.a, kDatagram, datagram(uint8_t(i % 7), i)));
    EXPECT_EQ(p.b->dgRecv, 600u);
    EXPECT_EQ(p.b->dgRecvBytes, 600u * 40);
    EXPECT_EQ(p.b->dgRecvDropped, 88u);
    EXPECT_EQ(p.b->dgIn.count, 512u);
    for (uint16_t i = 88; i < 600; ++i) {
        auto r = p.b->receiveDatagram(0);
        ASSERT_EQ(r.kind, RudpDgramRecv::Kind::dgram);
        EXPECT_EQ(r.channel, i % 7);
        ASSERT_EQ(r.data.size(), 40u);
        EXPECT_EQ((r.data[0] << 8) | r.data[1], i);
    }
    // Nothing left: an open connection answers at once with a time-out, a closed one with closed.
    EXPECT_EQ(p.b->receiveDatagram(0).kind, RudpDgramRecv::Kind::timeout);
    p.b->handlePacket(p.addrA, nullptr, ConnPair::craft(*p.a, kDatagram, datagram(255, 1)));
    p.b->close();
    EXPECT_EQ(p.b->receiveDatagram(0).kind, RudpDgramRecv::Kind::closed);
    EXPECT_EQ(p.b->dgIn.count, 0u);
}
