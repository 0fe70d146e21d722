// Wake-on-LAN: the wake report and its cache, what the device list shows, and the magic packets,
// sent in the developer build's test-port mode to a loopback socket of the test.
#include <cstdlib>
#include <fstream>

#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/connect/Wake.h"
#include "QXVellCore/foundation/UdpSocket.h"
#include "tests/connect/ConnectFixture.h"

namespace qxvell {
namespace {

using test::ConnectFixture;
using Obj = JSON::Value;

const std::string kTarget = "0123456789abcdef0123456789abcdef";

Obj card(const std::string& mac, const std::string& ip = "", const std::string& mask = "") {
    return Obj::object({{"name", "eth0"}, {"mac", mac}, {"ip", ip}, {"mask", mask}, {"wired", true}});
}

class WakeTest : public ConnectFixture {
protected:
    void SetUp() override {
        ConnectFixture::SetUp();
        receiver = UdpSocket::bind(0, false, false);
        ASSERT_TRUE(receiver);
        setenv("QXVELL_WAKE_PORT", ("+" + std::to_string(receiver->port())).c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QXVELL_WAKE_PORT");
        ConnectFixture::TearDown();
    }
    std::string logText() {
        std::ifstream in(data / "data" / "logs" / "QXVell.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Datagrams that reach the test port until none comes for a while.
    std::vector<UdpDatagram> received(size_t expected) {
        std::vector<UdpDatagram> out;
        while (auto datagram = receiver->receive(2048, out.size() < expected ? 10000 : 300)) out.push_back(*datagram);
        return out;
    }
    void setDevices(VellHost& host, const Obj& devices) {
        std::lock_guard<std::mutex> guard(host.account()->lock);
        host.account()->devices = devices;
    }
    std::shared_ptr<UdpSocket> receiver;
};

TEST_F(WakeTest, TwoCardsGiveSixMagicPacketsToTheTestPortAndBadMacsNone) {
    Wake& wake = *makeHost().wake();
    EXPECT_EQ(wake.testPort, receiver->port());
    const Obj dashed = card("AA-BB-CC-DD-EE-0F");
    const Obj coloned = card("aa:bb:cc:dd:ee:0f");
    const Obj other = card("112233445566");
    ASSERT_EQ(wake.sendMagicPackets({dashed, other}), 6);
    const auto datagrams = received(6);
    ASSERT_EQ(datagrams.size(), 6u);
    for (const auto& d : datagrams) {
        EXPECT_EQ(d.bytes.size(), 102u);
        EXPECT_EQ(d.address, "127.0.0.1");
    }
    Bytes expected(6, 0xFF);
    for (int i = 0; i < 16; ++i) expected.insert(expected.end(), {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f});
    EXPECT_EQ(datagrams[0].bytes, expected);
    EXPECT_EQ(Wake::magicPacket(dashed), Wake::magicPacket(coloned));

    for (const char* bad : {"aa:bb:cc:dd:ee:f", "aa:bb:cc:dd:ee:fff", "gg:bb:cc:dd:ee:ff", ""}) {
        EXPECT_FALSE(Wake::magicPacket(card(bad))) << bad;
    }
    EXPECT_EQ(wake.sendMagicPackets({card("aabbccddeef")}), 0);
    EXPECT_TRUE(received(0).empty());
}

TEST_F(WakeTest, DestinationsKeepOrderDropDuplicatesAndStayOnOwnSubnets) {
    const std::vector<UdpInterface> local = {{"eth0", "192.168.1.20", "255.255.255.0"},
                                             {"eth1", "10.0.0.5", "255.0.0.0"},
                                             {"eth2", "192.168.1.21", "255.255.255.0"}};
    struct Case {
        const char* what;
        std::vector<Obj> cards;
        std::vector<std::string> to;
        std::vector<std::string> skipped;
    };
    const std::vector<std::string> base = {"255.255.255.255", "192.168.1.255", "10.255.255.255"};
    auto with = [&](std::vector<std::string> more) {
        auto all = base;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::vector<Case> cases = {
        {"no cards", {}, base, {}},
        {"card on a local subnet", {card("m", "192.168.1.7", "255.255.255.0")}, with({"192.168.1.7"}), {}},
        {"two cards, one address twice",
         {card("m", "10.1.2.3", "255.0.0.0"), card("m", "192.168.1.9", "255.255.255.0"),
          card("m", "10.1.2.3", "255.0.0.0")},
         with({"10.1.2.3", "192.168.1.9"}),
         {}},
        {"card elsewhere", {card("m", "203.0.113.5", "255.255.255.0")}, base, {"203.0.113.255", "203.0.113.5"}},
        {"card without address", {card("m")}, base, {}},
        {"address with a foreign mask",
         {card("m", "192.168.1.7", "255.255.0.0")},
         with({"192.168.1.7"}),
         {"192.168.255.255"}},
        {"leading zeros", {card("m", "010.0.0.9", "255.0.0.0")}, with({"10.0.0.9"}), {}},
        {"not an address", {card("m", "host.example", "255.255.255.0")}, base, {"host.example"}},
    };
    for (const auto& c : cases) {
        const auto got = Wake::destinations(local, c.cards);
        EXPECT_EQ(got.to, c.to) << c.what;
        EXPECT_EQ(got.skipped, c.skipped) << c.what;
    }
    EXPECT_EQ(Wake::destinations({}, {}).to, std::vector<std::string>{"255.255.255.255"});
}

TEST_F(WakeTest, ACardOutsideTheLocalSubnetsIsSkippedWithALogLine) {
    Wake& wake = *makeHost().wake();
    EXPECT_EQ(wake.sendMagicPackets({card("aa:bb:cc:dd:ee:ff", "203.0.113.5", "255.255.255.0")}), 3);
    EXPECT_EQ(received(3).size(), 3u);
    EXPECT_NE(logText().find("[开机] 发唤醒包：203.0.113.5 不在本机的网段里，跳过"), std::string::npos);
}

TEST_F(WakeTest, HelpNeighbourSendsAndLogsOrRefusesWithoutANetwork) {
    VellHost& host = makeHost();
    setDevices(host, Obj::array({Obj::object({{"id", kTarget}, {"name", "desk"}})}));
    const Obj message = Obj::object({{"t", "wake_send"}, {"for", kTarget},
                                     {"nics", Obj::array({card("aa:bb:cc:dd:ee:ff"), 7, "x", card("bad")})}});
    host.wake()->helpNeighbour(message);
    EXPECT_EQ(received(3).size(), 3u);
    EXPECT_NE(logText().find("[开机] 替同局域网的 desk 发了 3 个唤醒包"), std::string::npos);

    host.wake()->helpNeighbour(Obj::object({{"for", "nobody"}}));
    EXPECT_NE(logText().find("[开机] 替同局域网的  发了 0 个唤醒包"), std::string::npos);

    platform->configure([](auto& a) { a.canWakeOthers = false; });
    host.wake()->helpNeighbour(message);
    EXPECT_TRUE(received(0).empty());
    EXPECT_NE(logText().find("[开机] 替同局域网的 desk：没连 Wi-Fi / 有线，发了也出不去"), std::string::npos);
}

TEST_F(WakeTest, ReportReasonsCacheAndStatus) {
    struct Case {
        const char* what;
        Obj platformReport;
        bool wakePrep;
        bool ready;
        bool wired;
        std::string why;
        std::string gw;
    };
    const Obj wifi = Obj::object({{"mac", "aa:bb:cc:dd:ee:ff"}, {"wired", false}});
    const Obj wired = card("aa:bb:cc:dd:ee:ff");
    const std::vector<Case> cases = {
        {"wired, ready", Obj::object({{"nics", Obj::array({wifi, wired})}, {"gw", "00112233aabbccdd"}}), true, true,
         true, "", "00112233aabbccdd"},
        {"wi-fi only", Obj::object({{"nics", Obj::array({wifi})}}), true, false, false, "nowired", ""},
        {"user said no", Obj::object({{"nics", Obj::array({wired})}}), false, false, true, "off", ""},
        {"platform reason first", Obj::object({{"nics", Obj::array({wifi})}, {"why", "bios"}}), false, false, false,
         "bios", ""},
        {"no cards", Obj::object({{"nics", Obj::array({"x"})}, {"extra", 1}}), true, false, false, "nowired", ""},
    };
    VellHost& host = makeHost();
    Wake& wake = *host.wake();
    for (const auto& c : cases) {
        platform->configure([&](auto& a) { a.wakeReport = c.platformReport; });
        host.settings()->set("wakePrep", c.wakePrep);
        {
            std::lock_guard<std::mutex> guard(wake.lock);
            wake.cachedAt = -1000000;
        }
        const Obj r = wake.report();
        EXPECT_EQ(JSON::bool_(r, "ready", !c.ready), c.ready) << c.what;
        EXPECT_EQ(JSON::bool_(r, "wired", !c.wired), c.wired) << c.what;
        EXPECT_EQ(JSON::string(r, "why", "?"), c.why) << c.what;
        EXPECT_EQ(JSON::string(r, "gw", "?"), c.gw) << c.what;
        EXPECT_EQ(JSON::value(r, "nics"), JSON::value(c.platformReport, "nics")) << c.what;
        EXPECT_EQ(wake.status(), Obj::object({{"ready", c.ready}, {"wired", c.wired}, {"why", c.why},
                                              {"fastStartup", ""}, {"magic", Obj::array()}}))
            << c.what;
    }
    EXPECT_EQ(JSON::int_(wake.report(), "extra", 0), 1) << "the platform's other keys are kept";
    // Within five minutes the cached report stands even when the platform changes its mind.
    platform->configure([&](auto& a) { a.wakeReport = cases[0].platformReport; });
    host.settings()->set("wakePrep", true);
    EXPECT_EQ(JSON::string(wake.report(), "why", ""), "nowired");
    {
        std::lock_guard<std::mutex> guard(wake.lock);
        wake.cachedAt = Clock::ms() - Wake::kReportMaxAgeMs;
    }
    EXPECT_EQ(JSON::string(wake.report(), "why", "?"), "");
}

TEST_F(WakeTest, DeviceInfoCountsHelpersOnTheSameGatewayAndWakeSendsDirectly) {
    VellHost& host = makeHost();
    platform->configure([](auto& a) {
        a.wakeReport = Obj::object({{"nics", Obj::array({card("11:22:33:44:55:66")})}, {"gw", "aaaaaaaaaaaaaaaa"}});
    });
    auto wakeOf = [](const std::string& gw, const Obj& nics) {
        return Obj::object({{"nics", nics}, {"gw", gw}, {"ready", true}, {"why", ""}, {"wired", true}});
    };
    const Obj nics = Obj::array({card("aa:bb:cc:dd:ee:ff"), card("aa-bb-cc-dd-ee-01")});
    setDevices(host, Obj::array({
                         Obj::object({{"id", kTarget}, {"name", "desk"}, {"wake", wakeOf("aaaaaaaaaaaaaaaa", nics)}}),
                         Obj::object({{"id", "near"}, {"wake", wakeOf("aaaaaaaaaaaaaaaa", Obj::array())}}),
                         Obj::object({{"id", "far"}, {"wake", wakeOf("bbbbbbbbbbbbbbbb", Obj::array())}}),
                         Obj::object({{"id", "lost"}, {"wake", wakeOf("", nics)}}),
                     }));
    Wake& wake = *host.wake();
    const std::vector<std::string> online = {kTarget, "near", "far", "lost"};
    EXPECT_EQ(wake.deviceInfo(kTarget, online),
              Obj::object({{"can", true}, {"ready", true}, {"why", ""}, {"wired", true}, {"helpers", 1}}));
    {
        std::lock_guard<std::mutex> guard(host.rendezvous()->lock);
        host.rendezvous()->stateValue = "online";
    }
    EXPECT_EQ(JSON::int_(wake.deviceInfo(kTarget, online), "helpers", -1), 2);
    EXPECT_EQ(JSON::int_(wake.deviceInfo("lost", online), "helpers", -1), 0);
    EXPECT_FALSE(JSON::bool_(wake.deviceInfo("unknown", online), "can", true));

    const Obj noNics = Obj::object({{"success", false}, {"error", "no_nics"},
                                    {"message", "没有这台电脑的网卡信息：它要先装好 QXVell 并开机登录一次"}});
    EXPECT_EQ(wake.wake("near"), noNics);
    EXPECT_EQ(wake.wake("0123456789abcdef0123456789abcde0"), noNics);

    // Same gateway: this host sends itself; the stand-in control connection is not up.
    EXPECT_EQ(wake.wake(kTarget), Obj::object({{"success", true}, {"direct", true}, {"asked", false}}));
    EXPECT_EQ(received(6).size(), 6u);
    host.workers().stop();
    EXPECT_NE(logText().find("[开机] 叫醒 desk：本机直接发 true，请会合服务找帮手 false"), std::string::npos);
}

TEST_F(WakeTest, TestPortText) {
    const std::vector<std::pair<const char*, int>> cases = {
        {"9000", 9000}, {"+9000", 9000}, {"-5", -5}, {"", 0}, {"9x", 0}, {" 9", 0}, {"+", 0}, {"++9", 0},
        {"99999999999999", 0}};
    for (const auto& [text, port] : cases) EXPECT_EQ(Wake::testPortOf(text), port) << text;
    EXPECT_EQ(Wake::testPortOf(nullptr), 0);
}

}  // namespace
}  // namespace qxvell
