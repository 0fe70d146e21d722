#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <future>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/NetInfo.h"
#include "QXVellCore/foundation/UdpSocket.h"

using namespace qxvell;

TEST(UdpSocketTest, BroadcastAddressTable) {
    struct Case {
        const char* address;
        const char* netmask;
        const char* expected;
    } cases[] = {
        {"192.168.1.20", "255.255.255.0", "192.168.1.255"},
        {"10.1.2.3", "255.0.0.0", "10.255.255.255"},
        {"172.16.5.9", "255.255.240.0", "172.16.15.255"},
        {"10.1.2.3", "255.255.255", ""},           // three pieces
        {"192.168.1.20.x", "255.255.255.0", "192.168.1.255"},  // a piece that is no number is skipped
        {"192..168.1.20", "255.255.255.0", "192.168.1.255"},   // empty pieces are dropped
        {"192.168.1.256", "255.255.255.0", ""},     // out of range: only three numbers left
        {"1.2.3.4.5", "255.255.255.0", ""},         // five numbers
        {"", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UdpSocket::broadcastAddress(c.address, c.netmask), c.expected) << c.address << " / " << c.netmask;
}

TEST(UdpSocketTest, DatagramsCarryTheirSender) {
    auto a = UdpSocket::bind(0, false, false);
    auto b = UdpSocket::bind(0, true, true);
    ASSERT_TRUE(a && b);
    EXPECT_GT(a->port(), 0);

    ASSERT_TRUE(a->send(Data::bytes("hello"), "127.0.0.1", b->port()));
    auto got = b->receive(1500, 5000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, Data::bytes("hello"));
    EXPECT_EQ(got->address, "127.0.0.1");
    EXPECT_EQ(got->port, a->port());

    ASSERT_TRUE(a->send({}, "127.0.0.1", b->port()));
    auto empty = b->receive(1500, 5000);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->bytes.empty());
    EXPECT_EQ(empty->port, a->port());

    // A longer datagram is cut to the receiver's maximum.
    ASSERT_TRUE(a->send(Data::bytes("0123456789"), "127.0.0.1", b->port()));
    auto cut = b->receive(4, 5000);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->bytes, Data::bytes("0123"));
}

TEST(UdpSocketTest, SendRefusesBadTargets) {
    auto a = UdpSocket::bind(0, false, false);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->send(Data::bytes("x"), "127.0.0.1", 0));
    EXPECT_FALSE(a->send(Data::bytes("x"), "127.0.0.1", 65536));
    EXPECT_FALSE(a->send(Data::bytes("x"), "localhost", 9));
    EXPECT_FALSE(a->send(Data::bytes("x"), "::1", 9));
    EXPECT_EQ(UdpSocket::bind(65536, false, false), nullptr);
}

TEST(UdpSocketTest, ReceiveTimesOutAndCloseEndsIt) {
    auto a = UdpSocket::bind(0, false, false);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->receive(100, 50));

    auto waiting = std::async(std::launch::async, [&] { return a->receive(100, 3000).has_value(); });
    a->close();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    a->close();
    EXPECT_TRUE(a->isClosed());
    const int64_t start = Clock::ms();
    EXPECT_FALSE(a->receive(100, 5000));
    EXPECT_LT(Clock::ms() - start, 1000);
    EXPECT_FALSE(a->send(Data::bytes("x"), "127.0.0.1", 9));
}

TEST(UdpSocketTest, LocalInterfacesSkipLoopback) {
    for (const UdpInterface& i : UdpSocket::localInterfaces()) {
        EXPECT_NE(i.name, "lo");
        EXPECT_NE(i.address.rfind("127.", 0), 0u) << i.address;
        EXPECT_FALSE(i.netmask.empty());
    }
}

TEST(NetInfoTest, AddressFilters) {
    struct V4 {
        const char* name;
        const char* address;
        bool usable;
    } v4[] = {
        {"eth0", "192.168.1.5", true},  {"eth0", "169.254.3.4", false}, {"lo", "127.0.0.1", false},
        {"awdl0", "10.0.0.2", false},   {"llw0", "10.0.0.3", false},    {"wlan0", "10.0.0.4", true},
    };
    for (const V4& c : v4) EXPECT_EQ(NetInfo::isUsableIPv4(c.name, c.address), c.usable) << c.name << " " << c.address;

    struct V6 {
        const char* address;
        bool global;
    } v6[] = {
        {"2a01:4f8::1", true}, {"3ffe::1", true},     {"2001:DB8::1", false}, {"2001:db8:1::5", false},
        {"fe80::1", false},    {"fd00::2", false},    {"::1", false},         {"2001:470::1", true},
        {"", false},
    };
    for (const V6& c : v6) EXPECT_EQ(NetInfo::isGlobalIPv6(c.address), c.global) << c.address;

    EXPECT_EQ(NetInfo::withoutZone("fe80::1%eth0"), "fe80::1");
    EXPECT_EQ(NetInfo::withoutZone("10.0.0.1"), "10.0.0.1");

    for (const std::string& a : NetInfo::localIPv4()) EXPECT_TRUE(NetInfo::isUsableIPv4("", a)) << a;
    EXPECT_LE(NetInfo::localIPv4().size(), 8u);
    for (const std::string& a : NetInfo::localIPv6()) EXPECT_TRUE(NetInfo::isGlobalIPv6(a)) << a;
    EXPECT_LE(NetInfo::localIPv6().size(), 4u);
}

TEST(NetInfoTest, AddressText) {
    auto bytesOf = [](const auto& sa) {
        const auto* p = reinterpret_cast<const uint8_t*>(&sa);
        return Bytes(p, p + sizeof sa);
    };
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(8080);
    v4.sin_addr.s_addr = htonl(0x0a000102);
    EXPECT_EQ(NetInfo::addressText(bytesOf(v4)), "10.0.1.2:8080");

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(443);
    v6.sin6_addr = in6addr_loopback;
    EXPECT_EQ(NetInfo::addressText(bytesOf(v6)), "[::1]:443");

    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 0, 7};
    std::memcpy(&v6.sin6_addr, mapped, 16);
    EXPECT_EQ(NetInfo::addressText(bytesOf(v6)), "192.168.0.7:443");

    EXPECT_EQ(NetInfo::addressText({}), "");
    Bytes truncated = bytesOf(v6);
    truncated.resize(8);
    EXPECT_EQ(NetInfo::addressText(truncated), "");
}

TEST(NetInfoTest, ResolveIPv4) {
    EXPECT_EQ(NetInfo::resolveIPv4("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(NetInfo::resolveIPv4("::1"), "");  // only an IPv6 address
}
