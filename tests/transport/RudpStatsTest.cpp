#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/transport/RudpWire.h"
#include "QXVellCore/transport/RudpConnProbe.h"
#include "transport/RudpTestWire.h"

using namespace qxvell;
using qxvell::test::ConnPair;

namespace {

const std::vector<std::string> kKeys = {
    "state", "peer", "rtt", "rttMin", "rttVar", "rto", "cwnd", "ssthresh", "inflight", "unacked",
    "sendBuffered", "unsent", "sendLimit", "recvBuffered", "recvOutOfOrder", "peerWindow", "rate",
    "sentPackets", "sentBytes", "recvPackets", "recvBytes", "retransPackets", "retransBytes",
    "lostPackets", "dupPackets", "dataSent", "dataRecv", "badMac", "replayed", "malformed", "rtos",
    "tailProbes", "spuriousRetrans", "congestionEvents", "migrations", "dgram", "dgramMax",
    "dgramSent", "dgramSentBytes", "dgramAcked", "dgramLost", "dgramLate", "dgramStale", "dgramFull",
    "dgramQueued", "dgramInflight", "dgramRecv", "dgramRecvBytes", "dgramRecvDropped",
    "dgramRecvQueued", "dackSent", "dackRecv", "deliveryRate", "appLimited", "pacingRate", "txFailed"};

// The top-level keys of a one-line object in the order they appear.
std::vector<std::string> topKeys(const std::string& text) {
    std::vector<std::string> keys;
    int depth = 0;
    bool expectKey = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '"') {
            const size_t end = text.find('"', i + 1);
            if (depth == 1 && expectKey) keys.push_back(text.substr(i + 1, end - i - 1));
            expectKey = false;
            i = end;
        } else if (ch == '{') {
            ++depth;
            expectKey = depth == 1;
        } else if (ch == '}') {
            --depth;
        } else if (ch == ',' && depth == 1) {
            expectKey = true;
        }
    }
    return keys;
}

}  // namespace

TEST(RudpStatsTest, JsonKeepsItsKeyOrderAndParses) {
    ConnPair p;
    // Never keyed: no peer, unlimited threshold shown as -1.
    const std::string fresh = p.a->statsJSON();
    auto v = JSON::parseObjectText(fresh);
    ASSERT_TRUE(v) << fresh;
    EXPECT_EQ(topKeys(fresh), kKeys);
    EXPECT_EQ(fresh.find(' '), std::string::npos);
    EXPECT_EQ(JSON::string(*v, "peer", ""), ":0");
    EXPECT_EQ(JSON::int_(*v, "ssthresh", 0), -1);
    EXPECT_EQ(JSON::string(*v, "state", ""), "connecting");
    EXPECT_NE(fresh.find("\"rto\":500.0,"), std::string::npos);
    EXPECT_EQ(JSON::int_(*v, "sendLimit", 0), 76'800);
    EXPECT_FALSE(p.a->peerIsPrivate());  // not keyed yet

    ASSERT_TRUE(p.open());
    {
        std::lock_guard<std::mutex> l(p.a->mu);
        rudpState(p.a).srtt = 12'345;
        rudpState(p.a).minRtt = 9'000;
        rudpState(p.a).p2Token = Bytes(40, 1);
        rudpState(p.a).p2Round = 2;
        rudpState(p.a).p2Sent = 17;
    }
    const std::string open = p.a->statsJSON();
    v = JSON::parseObjectText(open);
    ASSERT_TRUE(v) << open;
    auto want = kKeys;
    want.push_back("punch2");
    EXPECT_EQ(topKeys(open), want);
    EXPECT_EQ(JSON::string(*v, "state", ""), "open");
    EXPECT_EQ(JSON::string(*v, "peer", ""), p.addrB.text());
    EXPECT_NE(open.find("\"rtt\":12.345,\"rttMin\":9.000,"), std::string::npos);
    EXPECT_NE(open.find("\"punch2\":{\"round\":2,\"stage\":0,\"strategy\":0,\"sent\":17,\"received\":"),
              std::string::npos);
    EXPECT_NE(open.find(",\"sockets\":1}}"), std::string::npos);
    EXPECT_TRUE(p.a->peerIsPrivate());  // 10.0.0.2, keyed
}

TEST(RudpStatsTest, SummaryLine) {
    ConnPair p;
    ASSERT_TRUE(p.open());
    {
        std::lock_guard<std::mutex> l(p.a->mu);
        rudpState(p.a).srtt = 12'345;
        rudpState(p.a).minRtt = 9'000;
        rudpState(p.a).cwnd = 40'000;
        rudpState(p.a).rtos = 3;
    }
    const std::string t = p.a->statsText();
    EXPECT_EQ(t.rfind("open " + p.addrB.text() + " rtt 12.3ms（最小 9.0）cwnd 39KB 在途 0KB", 0), 0u) << t;
    EXPECT_NE(t.find("，RTO 3，尾部探测 0；丢掉：校验不过 0、重放 0、格式不对 0；对方换地址 0 次"), std::string::npos);
    EXPECT_EQ(t.find("数据报"), std::string::npos);
    {
        std::lock_guard<std::mutex> l(p.a->mu);
        rudpState(p.a).dgRecv = 5;
        rudpState(p.a).dgRecvDropped = 2;
    }
    const std::string d = p.a->statsText();
    EXPECT_NE(d.find(" 次；数据报：发 0 / 确认 0 / 判丢 0 / 过时 0，收 5（挤掉 2）"), std::string::npos) << d;
    EXPECT_EQ(RudpConn::formatFixed(2, 1.005e3), "1005.00");
    EXPECT_EQ(RudpConn::formatFixed(0, 2.5e6), "2500000");
}
