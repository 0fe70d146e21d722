// The wake report over a fixture machine: sysfs interface kinds, the kernel's route and neighbour
// tables as an x86 kernel writes them, a stand-in interface address list and wake setting; and
// the report through the host's wake service and router, with the magic packets going to a
// loopback test port.
#include <gtest/gtest.h>

#include <set>

#include "QXVell/system/NetWake.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/connect/Wake.h"
#include "QXVellCore/foundation/UdpSocket.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "support/TempDir.h"
#include "tests/QXVell/EnvGuard.h"
#include "tests/host/HostFixture.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
using Entry = NetWake::AddressEntry;
using Family = NetWake::AddressEntry::Family;
using Obj = JSON::Value;

// "qxvell-gw-v1:00:1b:0c:de:f0:01" through sha256sum, first 16 digits.
constexpr const char* kGatewayDigest = "9f61907f0ec14a1c";

constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
constexpr const char* kArpHeader = "IP address       HW type     Flags       HW address            Mask     Device\n";

struct Card {
    std::string name;
    std::string kind;  // "wired", "wifi" or "virtual" (no device behind it)
};

// A machine's sysfs and /proc/net below a folder.
class FixtureRoot {
public:
    void addInterface(const std::string& name, const std::string& kind, const std::string& type = "1\n") {
        const fs::path base = root.path() / "sys/class/net" / name;
        fs::create_directories(base);
        test::writeFile(base / "type", type);
        if (kind != "virtual") fs::create_directory_symlink("../../../devices/pci0000:00/" + name, base / "device");
        if (kind == "wifi") fs::create_directories(base / "wireless");
        if (kind == "phy") fs::create_directory_symlink("../../../ieee80211/phy0", base / "phy80211");
    }
    void setRoutes(const std::string& lines) {
        fs::create_directories(root.path() / "proc/net");
        test::writeFile(root.path() / "proc/net/route", kRouteHeader + lines);
    }
    void setNeighbours(const std::string& lines) {
        fs::create_directories(root.path() / "proc/net");
        test::writeFile(root.path() / "proc/net/arp", kArpHeader + lines);
    }
    test::TempDir root;
};

Entry link(const std::string& name, Bytes mac, bool up = true) {
    Entry e;
    e.name = name;
    e.up = up;
    e.family = Family::link;
    e.hardware = std::move(mac);
    return e;
}
Entry ipv4(const std::string& name, const std::string& ip, const std::string& mask = "255.255.255.0", bool up = true) {
    Entry e;
    e.name = name;
    e.up = up;
    e.family = Family::ipv4;
    e.ip = ip;
    e.mask = mask;
    return e;
}
Bytes macBytes(uint8_t last) { return {0x52, 0x54, 0x00, 0xab, 0xcd, last}; }
Obj nic(const std::string& mac, const std::string& ip, bool wired, const std::string& mask = "255.255.255.0") {
    return Obj::object({{"mac", mac}, {"ip", ip}, {"mask", mask}, {"wired", wired}});
}

NetWake::Sources sourcesOf(const FixtureRoot& fixture, std::vector<Entry> entries, bool magic,
                           std::vector<std::string>* asked = nullptr) {
    NetWake::Sources s;
    s.root = fixture.root.path();
    s.addresses = [entries] { return entries; };
    s.magicPacketWake = [magic, asked](const std::string& name) {
        if (asked) asked->push_back(name);
        return magic;
    };
    return s;
}

TEST(NetWakeTest, InterfaceKindsFromSysfs) {
    FixtureRoot f;
    f.addInterface("eth0", "wired");
    f.addInterface("wlan0", "wifi");
    f.addInterface("wlp2s0", "phy");
    f.addInterface("docker0", "virtual");
    f.addInterface("veth1", "virtual");
    f.addInterface("lo", "wired", "772\n");
    f.addInterface("ib0", "wired", "32\n");
    f.addInterface("odd0", "wired", "1x\n");
    const std::map<std::string, std::string> expected = {
        {"eth0", "ethernet"}, {"wlan0", "wifi"},   {"wlp2s0", "wifi"},  {"docker0", "virtual"},
        {"veth1", "virtual"}, {"lo", "virtual"}, {"ib0", "virtual"}, {"odd0", "virtual"}};
    EXPECT_EQ(NetWake::interfaceTypes(f.root.path()), expected);
    EXPECT_TRUE(NetWake::interfaceTypes(f.root.path() / "nowhere").empty());
}

TEST(NetWakeTest, DefaultGatewayIsTheLowestMetricDefaultRoute) {
    struct Case {
        const char* what;
        std::string lines;
        std::optional<std::string> gateway;
    };
    const std::string direct = "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
    const std::vector<Case> cases = {
        {"one default route", direct + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "192.168.1.1"},
        {"two default routes: the lower metric",
         "wlan0\t00000000\tFE01A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "10.0.0.1"},
        {"equal metrics: the first", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t5\t00000000\t0\t0\t0\n"
                                     "eth1\t00000000\t0201A8C0\t0003\t0\t0\t5\t00000000\t0\t0\t0\n",
         "192.168.1.1"},
        {"a default route without a gateway is skipped",
         "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
         "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "192.168.1.1"},
        {"a non-default route with a gateway is skipped", "eth0\t0000A8C0\t0101A8C0\t0003\t0\t0\t0\t0000FFFF\t0\t0\t0\n",
         std::nullopt},
        {"a route that is not up is skipped", "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n",
         std::nullopt},
        {"a metric past 2^31, printed negative, ranks last",
         "eth0\t00000000\t0101A8C0\t0003\t0\t0\t-1\t00000000\t0\t0\t0\n"
         "eth1\t00000000\t0201A8C0\t0003\t0\t0\t2000\t00000000\t0\t0\t0\n",
         "192.168.1.2"},
        {"the only default route, metric printed negative",
         "eth0\t00000000\t0101A8C0\t0003\t0\t0\t-2\t00000000\t0\t0\t0\n", "192.168.1.1"},
        {"malformed lines are skipped",
         "eth0\t00000000\t0101A8C0\t0003\t0\t0\t1x\t00000000\n"
         "eth0\t00000000\t0101A8C0\t0003\t0\t0\t4294967296\t00000000\n"
         "eth0\t00000000\t101A8C0\t0003\t0\t0\t1\t00000000\n"
         "eth0\t00000000\t0101A8CG\t0003\t0\t0\t1\t00000000\n"
         "eth0\t00000000\t0101A8C0\t0003\t0\t0\n"
         "eth0 00000000 0201A8C0 0003 0 0 9 00000000\n",
         "192.168.1.2"},
        {"only the header", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NetWake::gatewayFromRouteTable(kRouteHeader + c.lines), c.gateway) << c.what;
        FixtureRoot f;
        f.setRoutes(c.lines);
        EXPECT_EQ(NetWake::defaultGateway(f.root.path()), c.gateway) << c.what;
    }
    EXPECT_EQ(NetWake::defaultGateway("/nonexistent"), std::nullopt);
}

TEST(NetWakeTest, GatewayMacFromCompleteNeighbourEntries) {
    struct Case {
        const char* what;
        std::string lines;
        std::string ip;
        std::optional<std::string> mac;
    };
    const std::vector<Case> cases = {
        {"groups normalised", "192.168.1.1      0x1         0x2         0:1b:c:de:f0:1        *        eth0\n",
         "192.168.1.1", "00:1b:0c:de:f0:01"},
        {"upper case", "192.168.1.1 0x1 0x6 AA:BB:CC:DD:EE:0F * eth0\n", "192.168.1.1", "aa:bb:cc:dd:ee:0f"},
        {"incomplete entry", "192.168.1.1      0x1         0x0         00:00:00:00:00:00     *        eth0\n",
         "192.168.1.1", std::nullopt},
        {"incomplete, then complete on another card",
         "192.168.1.1 0x1 0x0 00:00:00:00:00:00 * eth1\n192.168.1.1 0x1 0x2 00:1b:0c:de:f0:01 * eth0\n",
         "192.168.1.1", "00:1b:0c:de:f0:01"},
        {"another neighbour", "192.168.1.10 0x1 0x2 00:1b:0c:de:f0:01 * eth0\n", "192.168.1.1", std::nullopt},
        {"five groups", "192.168.1.1 0x1 0x2 00:1b:0c:de:f0 * eth0\n", "192.168.1.1", std::nullopt},
        {"seven groups", "192.168.1.1 0x1 0x2 00:1b:0c:de:f0:01:02 * eth0\n", "192.168.1.1", std::nullopt},
        {"a group above ff", "192.168.1.1 0x1 0x2 00:1b:0c:de:f0:100 * eth0\n", "192.168.1.1", std::nullopt},
        {"flags without 0x", "192.168.1.1 0x1 2 00:1b:0c:de:f0:01 * eth0\n", "192.168.1.1", std::nullopt},
        {"not an address asked", "10.0..1.1 0x1 0x2 00:1b:0c:de:f0:01 * eth0\n", "10.0..1.1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NetWake::macFromArpTable(kArpHeader + c.lines, c.ip), c.mac) << c.what;
        FixtureRoot f;
        f.setNeighbours(c.lines);
        EXPECT_EQ(NetWake::gatewayMac(c.ip, f.root.path()), c.mac) << c.what;
    }
}

// The fixture machine: a wired and a wireless card, software interfaces beside them, a gateway
// with a complete neighbour entry.
class NetWakeReport : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& [name, kind] : std::vector<std::pair<std::string, std::string>>{
                 {"eth0", "wired"}, {"wlan0", "wifi"}, {"docker0", "virtual"}, {"veth1", "virtual"},
                 {"lo", "virtual"}, {"tap0", "wired"}, {"eth9", "wired"}}) {
            f.addInterface(name, kind);
        }
        f.setRoutes("eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
        f.setNeighbours("192.168.1.1 0x1 0x2 0:1b:c:de:f0:1 * eth0\n");
    }
    // The system lists the Wi-Fi card before the wired one.
    std::vector<Entry> machine() {
        Entry loopback = ipv4("lo", "127.0.0.1", "255.0.0.0");
        loopback.loopback = true;
        return {loopback,
                link("wlan0", macBytes(2)),
                ipv4("wlan0", "192.168.1.30"),
                link("eth0", macBytes(1)),
                ipv4("eth0", "192.168.1.20"),
                ipv4("eth0", "10.9.9.9", "255.0.0.0"),  // a second address: the first one counts
                link("docker0", macBytes(3)),
                ipv4("docker0", "172.17.0.1", "255.255.0.0"),
                link("veth1", macBytes(4)),
                ipv4("veth1", "172.17.0.2", "255.255.0.0"),
                link("tap0", macBytes(5)),  // a device behind it, but a software name
                ipv4("tap0", "10.8.0.1")};
    }
    FixtureRoot f;
};

TEST_F(NetWakeReport, WiredFirstSoftwareInterfacesLeftOutAndTheGatewayDigested) {
    std::vector<std::string> asked;
    const Obj r = NetWake::report(sourcesOf(f, machine(), true, &asked));
    EXPECT_EQ(r, Obj::object({{"nics", Obj::array({nic("52:54:00:ab:cd:01", "192.168.1.20", true),
                                                   nic("52:54:00:ab:cd:02", "192.168.1.30", false)})},
                              {"gw", kGatewayDigest},
                              {"ready", true},
                              {"why", ""}}));
    EXPECT_EQ(asked, std::vector<std::string>{"eth0"});
    EXPECT_EQ(NetWake::kGatewayLabel.size(), 13u);
    EXPECT_EQ(NetWake::gatewayDigest("00:1b:0c:de:f0:01"), kGatewayDigest);
}

TEST_F(NetWakeReport, ReadinessFollowsTheWiredCardsWakeSetting) {
    struct Case {
        const char* what;
        bool wifiOnly;
        bool magic;
        bool ready;
        std::string why;
        bool asked;
    };
    const std::vector<Case> cases = {
        {"wired, wake on magic packet on", false, true, true, "", true},
        {"wired, wake on magic packet off", false, false, false, "nomagic", true},
        {"Wi-Fi only: not ready, no reason, the setting not read", true, true, false, "", false},
    };
    for (const auto& c : cases) {
        auto entries = machine();
        if (c.wifiOnly) std::erase_if(entries, [](const Entry& e) { return e.name == "eth0"; });
        std::vector<std::string> asked;
        const Obj r = NetWake::report(sourcesOf(f, entries, c.magic, &asked));
        EXPECT_EQ(JSON::bool_(r, "ready", !c.ready), c.ready) << c.what;
        EXPECT_EQ(JSON::string(r, "why", "?"), c.why) << c.what;
        EXPECT_EQ(!asked.empty(), c.asked) << c.what;
        EXPECT_EQ(JSON::array(r, "nics").size(), c.wifiOnly ? 1u : 2u) << c.what;
    }
}

TEST_F(NetWakeReport, CardsWithoutAUsableAddressAreLeftOut) {
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        Obj nics;
    };
    const Obj wired = nic("52:54:00:ab:cd:01", "192.168.1.20", true);
    const std::vector<Case> cases = {
        {"link-local address only", {link("eth0", macBytes(1)), ipv4("eth0", "169.254.3.4", "255.255.0.0")},
         Obj::array()},
        {"no hardware address (a tunnel)", {ipv4("eth0", "192.168.1.20")}, Obj::array()},
        {"all-zero hardware address", {link("eth0", Bytes(6, 0)), ipv4("eth0", "192.168.1.20")}, Obj::array()},
        {"eight-byte hardware address", {link("eth0", Bytes(8, 1)), ipv4("eth0", "192.168.1.20")}, Obj::array()},
        {"down", {link("eth0", macBytes(1), false), ipv4("eth0", "192.168.1.20", "255.255.255.0", false)},
         Obj::array()},
        {"no IPv4 address", {link("eth0", macBytes(1))}, Obj::array()},
        {"unknown to sysfs", {link("eth7", macBytes(1)), ipv4("eth7", "192.168.1.20")}, Obj::array()},
        {"a later hardware address replaces the first",
         {link("eth0", macBytes(9)), ipv4("eth0", "192.168.1.20"), link("eth0", macBytes(1))},
         Obj::array({wired})},
        {"an entry without an address creates nothing",
         {Entry{"eth0", true, false, Family::none, "", "", {}}, link("eth0", macBytes(1)), ipv4("eth0", "192.168.1.20")},
         Obj::array({wired})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JSON::array(NetWake::report(sourcesOf(f, c.entries, true)), "nics"), c.nics) << c.what;
    }
}

TEST_F(NetWakeReport, TenQualifyingCardsGiveEightWiredFirst) {
    std::vector<Entry> entries;
    for (int i = 0; i < 10; ++i) {
        // Alternating kinds, Wi-Fi first in the system's order.
        const std::string name = (i % 2 == 0 ? "wlan" : "eth") + std::to_string(10 + i);
        f.addInterface(name, i % 2 == 0 ? "wifi" : "wired");
        entries.push_back(link(name, macBytes(uint8_t(i))));
        entries.push_back(ipv4(name, "10.0.0." + std::to_string(10 + i)));
    }
    const Obj nics = JSON::array(NetWake::report(sourcesOf(f, entries, false)), "nics");
    ASSERT_EQ(nics.size(), 8u);
    std::vector<std::string> ips;
    for (const auto& card : nics.elements()) ips.push_back(JSON::string(card, "ip", "") + (JSON::bool_(card, "wired", false) ? "w" : ""));
    EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.11w", "10.0.0.13w", "10.0.0.15w", "10.0.0.17w", "10.0.0.19w",
                                             "10.0.0.10", "10.0.0.12", "10.0.0.14"}));
}

TEST_F(NetWakeReport, AnUnknownGatewayGivesAnEmptyDigest) {
    struct Case {
        const char* what;
        std::string routes;
        std::string neighbours;
    };
    const std::vector<Case> cases = {
        {"no neighbour entry", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", ""},
        {"incomplete neighbour entry", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "192.168.1.1 0x1 0x0 00:00:00:00:00:00 * eth0\n"},
        {"no default route", "", "192.168.1.1 0x1 0x2 00:1b:0c:de:f0:01 * eth0\n"},
    };
    for (const auto& c : cases) {
        f.setRoutes(c.routes);
        f.setNeighbours(c.neighbours);
        EXPECT_EQ(JSON::string(NetWake::report(sourcesOf(f, machine(), true)), "gw", "?"), "") << c.what;
    }
}

// The host's wake service and router over the fixture machine's report.
class NetWakeRouterTest : public test::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        receiver = UdpSocket::bind(0, false, false);
        ASSERT_TRUE(receiver);
        port = std::make_unique<test::EnvGuard>("QXVELL_WAKE_PORT", std::to_string(receiver->port()).c_str());
    }
    std::shared_ptr<UdpSocket> receiver;
    std::unique_ptr<test::EnvGuard> port;
};

TEST_F(NetWakeRouterTest, ADeviceBehindTheSameGatewayIsWokenFromHereAndCountsThisHostAsHelper) {
    FixtureRoot f;
    f.addInterface("eth0", "wired");
    f.setRoutes("eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
    f.setNeighbours("192.168.1.1 0x1 0x2 0:1b:c:de:f0:1 * eth0\n");
    const Obj own = NetWake::report(sourcesOf(f, {link("eth0", macBytes(1)), ipv4("eth0", "192.168.1.20")}, true));
    platform->configure([&](auto& a) { a.wakeReport = own; });
    VellHost& host = make();

    const std::string target = "0123456789abcdef0123456789abcdef";
    const Obj sleeper = Obj::object(
        {{"nics", Obj::array({nic("aa:bb:cc:dd:ee:ff", "192.168.1.40", true)})}, {"gw", kGatewayDigest}, {"ready", true}});
    {
        std::lock_guard<std::mutex> guard(host.account()->lock);
        host.account()->devices = Obj::array({Obj::object({{"id", target}, {"name", "desk"}, {"wake", sleeper}})});
    }
    {
        std::lock_guard<std::mutex> guard(host.rendezvous()->lock);
        host.rendezvous()->stateValue = "online";
    }
    const Obj devices = JSON::array(bodyOf(call(host, "GET", "/api/vell/devices")), "devices");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(JSON::int_(*JSON::dict(devices.at(0), "wake"), "helpers", -1), 1);

    const Obj reply = bodyOf(call(host, "POST", "/api/vell/wake", Obj::object({{"id", target}})));
    EXPECT_TRUE(JSON::bool_(reply, "direct", false)) << JSON::text(reply);
    size_t packets = 0;
    while (auto datagram = receiver->receive(2048, packets < 3 ? 20000 : 300)) {
        EXPECT_EQ(datagram->bytes.size(), 102u);
        ++packets;
    }
    EXPECT_EQ(packets, 3u);
    host.workers().stop();

    // Another gateway: nobody here helps, and the packets go only through the service.
    f.setNeighbours("192.168.1.1 0x1 0x2 0:1b:c:de:f0:2 * eth0\n");
    const Obj moved = NetWake::report(sourcesOf(f, {link("eth0", macBytes(1)), ipv4("eth0", "192.168.1.20")}, true));
    ASSERT_NE(JSON::string(moved, "gw", ""), kGatewayDigest);
    platform->configure([&](auto& a) { a.wakeReport = moved; });
    {
        std::lock_guard<std::mutex> guard(host.wake()->lock);
        host.wake()->cachedAt = -1000000;
    }
    const Obj elsewhere = JSON::array(bodyOf(call(host, "GET", "/api/vell/devices")), "devices");
    EXPECT_EQ(JSON::int_(*JSON::dict(elsewhere.at(0), "wake"), "helpers", -1), 0);
    EXPECT_FALSE(JSON::bool_(bodyOf(call(host, "POST", "/api/vell/wake", Obj::object({{"id", target}}))), "direct", true));
}

}  // namespace
}  // namespace qxvell
