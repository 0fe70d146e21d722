// The discovery responder's rules, the scan's targets and sweep, reply parsing, and two hosts on
// one machine finding each other over loopback.
#include <cstdlib>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/UdpSocket.h"
#include "connect/LanFixture.h"

namespace qxvell::test {
namespace {

using Iface = LanDirect::Iface;

Iface net(const char* address, const char* mask) { return Iface{*parseIPv4(address), *parseIPv4(mask)}; }

TEST(LanDiscoveryRules, RequestForm) {
    const struct {
        const char* datagram;
        bool answered;
    } cases[] = {
        {R"({"t":"lan?","v":1})", true},   {R"({"v":"2","t":"lan?"})", true}, {R"({"t":"lan?","v":0})", false},
        {R"({"t":"lan?"})", false},        {R"({"t":"lan!","v":1})", false},  {"", false},
        {"[1]", false},                     {"{", false},                      {R"("lan?")", false},
    };
    for (const auto& c : cases) EXPECT_EQ(LanDirect::isDiscoveryRequest(Data::view(c.datagram)), c.answered) << c.datagram;
}

TEST(LanDiscoveryRules, LocalSenders) {
    const std::vector<Iface> tenNet = {net("10.0.0.5", "255.0.0.0")};
    const struct {
        const char* sender;
        std::vector<Iface> nets;
        bool local;
    } cases[] = {
        {"127.0.0.1", {}, true},
        {"127.8.9.1", {}, true},
        {"8.8.8.8", {net("8.8.8.1", "255.255.255.0")}, false},
        {"192.168.1.20", tenNet, false},
        {"10.200.1.1", tenNet, true},
        {"192.168.1.20", {net("192.168.1.7", "255.255.255.0")}, true},
        {"192.168.1.20", {net("192.168.1.7", "0.0.0.0")}, false},
        {"192.168.1.20", {net("127.0.0.1", "255.0.0.0")}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(LanDirect::isLocalSender(*parseIPv4(c.sender), c.nets), c.local) << c.sender;
}

TEST(LanDiscoveryRules, PortOverride) {
    const struct {
        const char* text;
        std::vector<int> ports;
    } cases[] = {
        {" 47777,50000,word,0,70000", {47777, 50000}},
        {"1,2,3,4", {1, 2, 3}},
        {"word", {}},
        {"+5, -6 ,7", {5, 7}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(LanDirect::parsePorts(c.text), c.ports) << c.text;
}

TEST(LanDiscoveryRules, SweepAndTargets) {
    const auto sweep = LanDirect::subnetAddresses({net("192.168.5.7", "255.255.0.0")});
    ASSERT_EQ(sweep.size(), 253u);
    EXPECT_EQ(sweep.front(), "192.168.5.1");
    EXPECT_EQ(sweep.back(), "192.168.5.254");
    EXPECT_EQ(std::count(sweep.begin(), sweep.end(), "192.168.5.7"), 0);
    EXPECT_EQ(LanDirect::subnetAddresses({net("10.1.4.9", "255.255.252.0")}).size(), 1021u);
    const auto two = LanDirect::subnetAddresses({net("10.1.4.9", "255.255.252.0"), net("172.16.8.9", "255.255.252.0")});
    ASSERT_EQ(two.size(), 1024u);
    EXPECT_EQ(two[1021], "172.16.8.1");
    EXPECT_TRUE(LanDirect::subnetAddresses({net("10.0.0.1", "255.255.255.254")}).empty());
    EXPECT_TRUE(LanDirect::subnetAddresses({net("127.0.0.1", "255.0.0.0"), net("10.0.0.1", "255.255.255.255")}).empty());

    EXPECT_EQ(LanDirect::scanTargets({"10.9.9.9", "bogus", "127.0.0.1"},
                                     {net("192.168.5.7", "255.255.255.0"), net("127.0.0.1", "255.0.0.0"),
                                      net("10.0.0.2", "255.255.255.255"), net("192.168.5.8", "255.255.255.0")}),
              (std::vector<std::string>{"255.255.255.255", "127.0.0.1", "10.9.9.9", "192.168.5.255"}));
}

TEST(LanDiscoveryRules, ReplyParsing) {
    const std::string own(32, 'a');
    const std::string id(32, 'b');
    auto reply = [&](const std::string& fields) { return Data::bytes(R"({"t":"lan!","v":1,)" + fields + "}"); };
    const struct {
        std::string datagram;
        std::string sender;
        bool row;
    } cases[] = {
        {R"({"t":"lan!","v":1,"id":")" + id + R"(","tcp":5000})", "192.168.1.2", true},
        {R"({"t":"lan!","v":1,"id":")" + own + R"(","tcp":5000})", "192.168.1.2", false},
        {R"({"t":"lan!","v":1,"id":")" + id + R"(","tcp":0})", "192.168.1.2", false},
        {R"({"t":"lan!","v":1,"id":")" + id + R"(","tcp":70000})", "192.168.1.2", false},
        {R"({"t":"lan!","v":1,"id":")" + std::string(32, 'B') + R"(","tcp":5000})", "192.168.1.2", false},
        {R"({"t":"lan!","v":1,"id":")" + id + R"(","tcp":5000})", "::1", false},
        {R"({"t":"lan?","v":1,"id":")" + id + R"(","tcp":5000})", "192.168.1.2", false},
        {R"({"t":"lan!","v":0,"id":")" + id + R"(","tcp":5000})", "192.168.1.2", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LanDirect::parseReply(Data::view(c.datagram), c.sender, own).has_value(), c.row) << c.datagram;
    }
    const auto row = LanDirect::parseReply(
        reply(R"("id":")" + id + R"(","tcp":5000,"name":")" + std::string(50, 'n') + R"(","os":")" + std::string(20, 'o') +
              R"(","ver":"1.2.3")"),
        "10.0.0.9", own);
    ASSERT_TRUE(row);
    EXPECT_EQ(JSON::text(*row), JSON::text(JSON::Value::object({{"id", id},
                                                                {"name", std::string(40, 'n')},
                                                                {"ip", "10.0.0.9"},
                                                                {"tcp", 5000},
                                                                {"os", std::string(16, 'o')},
                                                                {"ver", "1.2.3"}})));
}

using LanRateTest = LanFixture;

TEST_F(LanRateTest, ThirtyRepliesPerSecondAndOnePerSenderPer200ms) {
    LanNode& node = make("a");
    LanDirect& lan = node.lan();
    const int64_t t0 = 1000000;
    int allowed = 0;
    for (int i = 0; i < 31; ++i) allowed += lan.allowReply("10.0.0." + std::to_string(i + 1), t0 + i);
    EXPECT_EQ(allowed, 30);
    EXPECT_FALSE(lan.allowReply("10.0.0.31", t0 + 999));
    EXPECT_TRUE(lan.allowReply("10.0.0.31", t0 + 1000));

    const struct {
        int64_t gap;
        int replies;
    } pairs[] = {{150, 1}, {199, 1}, {200, 2}, {250, 2}};
    int64_t t = t0 + 10000;
    for (const auto& p : pairs) {
        const int first = lan.allowReply("192.168.9.9", t);
        const int second = lan.allowReply("192.168.9.9", t + p.gap);
        EXPECT_EQ(first + second, p.replies) << p.gap;
        t += 5000;
    }
    // The sender table is emptied when full rather than growing.
    for (int i = 0; i < 100; ++i) lan.allowReply("10.1.0." + std::to_string(i), t + 2000 * i);
    EXPECT_LE(lan.recent.size(), 64u);
}

using LanScanTest = LanFixture;

TEST_F(LanScanTest, TwoHostsOnOneMachineFindEachOther) {
    LanNode& a = make("a", std::string(32, '1'), "Host A");
    LanNode& b = make("b", std::string(32, '2'), "Host B");
    startOnLoopback(a);
    startOnLoopback(b);
    const int portA = JSON::int_(a.lan().status(), "port", 0);
    const int portB = JSON::int_(b.lan().status(), "port", 0);
    EXPECT_GT(portA, 0);
    EXPECT_GT(portB, 0);
    EXPECT_NE(portA, portB);
    EXPECT_TRUE(JSON::bool_(b.lan().status(), "listening", false));

    const int64_t started = Clock::ms();
    const auto rows = a.lan().scanNow(1500);
    EXPECT_LE(Clock::ms() - started, 5000);
    ASSERT_EQ(rows.size(), 1u);
    const JSON::Value& row = rows[0];
    EXPECT_EQ(JSON::string(row, "id", ""), JSON::string(b.lan().status(), "id", ""));
    EXPECT_EQ(JSON::string(row, "name", ""), "Host B");
    EXPECT_EQ(JSON::string(row, "ip", ""), "127.0.0.1");
    EXPECT_EQ(JSON::int_(row, "tcp", 0), b.host->agent()->tcpPort());
    EXPECT_EQ(JSON::string(row, "os", ""), "Linux");
    EXPECT_EQ(JSON::string(row, "ver", ""), "0.1.0");

    // Through the route's path: the scan thread stores the rows and tells the page.
    const JSON::Value first = a.lan().scan();
    EXPECT_TRUE(JSON::bool_(first, "scanning", false));
    const auto event = a.platform->waitForEvent("lan-scan", 20000);
    ASSERT_TRUE(event);
    EXPECT_EQ(JSON::array(event->payload, "devices").size(), 1u);
    EXPECT_FALSE(JSON::bool_(JSON::array(event->payload, "devices").at(0), "known", true));
    const JSON::Value done = a.lan().scanStatus();
    EXPECT_FALSE(JSON::bool_(done, "scanning", true));
    EXPECT_EQ(JSON::array(done, "devices").size(), 1u);

    // LAN direct switched off on B: its socket stays, but it answers nothing.
    b.host->settings()->set("allowLan", false);
    EXPECT_TRUE(a.lan().scanNow(600).empty());
}

}  // namespace
}  // namespace qxvell::test
