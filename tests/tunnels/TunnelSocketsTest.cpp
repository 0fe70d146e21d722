// The tunnel sockets on loopback: listening, binding, dialling and the texts of failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/tunnels/TunnelSockets.h"
#include "tunnels/TunnelFixture.h"

namespace qxvell::test {
namespace {

int portOf(int fd) { return socketLocalPort(fd); }

int fdOf(TunUdp& udp) {
    std::lock_guard<std::mutex> guard(udp.lock);
    return udp.fd;
}

// A port on 127.0.0.1 that nothing listens on: one the system just handed out and took back.
int closedPort() {
    auto opened = TunListener::open("127.0.0.1", 0);
    EXPECT_TRUE(opened.listener);
    return opened.listener ? portOf(opened.listener->fd) : 1;
}

// A name the resolver refuses without asking any server: its first label is too long for DNS.
const std::string kNoSuchHost = std::string(64, 'a') + ".test";

TEST(TunnelSocketsTest, ListenersAndBoundSocketsTakeOnlyDottedIPv4) {
    for (const char* bind : {"localhost", "::1", "", "1.2.3"}) {
        auto listener = TunListener::open(bind, 0);
        EXPECT_FALSE(listener.listener) << bind;
        EXPECT_EQ(listener.error, EADDRNOTAVAIL) << bind;
        auto udp = TunUdp::bind(bind, 0);
        EXPECT_FALSE(udp.socket) << bind;
        EXPECT_EQ(udp.error, EADDRNOTAVAIL) << bind;
    }
}

TEST(TunnelSocketsTest, ASecondListenerOnTheSamePortIsRefusedUntilTheFirstCloses) {
    auto first = TunListener::open("127.0.0.1", 0);
    ASSERT_TRUE(first.listener);
    const int port = portOf(first.listener->fd);
    auto second = TunListener::open("127.0.0.1", port);
    EXPECT_FALSE(second.listener);
    EXPECT_EQ(second.error, EADDRINUSE);
    // A connection accepted and closed leaves TIME_WAIT behind, which SO_REUSEADDR steps over.
    auto client = TcpSocket::connect("127.0.0.1", port, 5000);
    ASSERT_TRUE(client);
    ASSERT_EQ(pollSocket(first.listener->fd, true, 5000), 1);
    const int accepted = ::accept(first.listener->fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(accepted);
    client.reset();
    first.listener->close();
    EXPECT_EQ(first.listener->fd, -1);
    auto again = TunListener::open("127.0.0.1", port);
    EXPECT_TRUE(again.listener) << std::strerror(again.error);
}

TEST(TunnelSocketsTest, DialFailuresAreWordedForThePeer) {
    const int port = closedPort();
    const std::string target = "127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* what;
        std::string host;
        int64_t budget;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"nothing listens", "127.0.0.1", 5000, target + " 拒绝连接（没有程序在听）"},
        {"no time at all", "127.0.0.1", 0, "连 " + target + " 超时"},
        {"no such name", kNoSuchHost, 5000, "找不到 " + kNoSuchHost},
    };
    for (const auto& c : cases) {
        auto dial = TunNet::dialTcp(c.host, port, c.budget);
        EXPECT_FALSE(dial.socket) << c.what;
        EXPECT_EQ(dial.error, c.error) << c.what;
    }
    auto udp = TunNet::dialUdp(kNoSuchHost, 53);
    EXPECT_FALSE(udp.socket);
    EXPECT_EQ(udp.error, "找不到 " + kNoSuchHost);
}

TEST(TunnelSocketsTest, ADialledConnectionIsNamedAfterItsTarget) {
    auto listener = TunListener::open("127.0.0.1", 0);
    ASSERT_TRUE(listener.listener);
    const int port = portOf(listener.listener->fd);
    auto dial = TunNet::dialTcp("localhost", port, 5000);
    ASSERT_TRUE(dial.socket) << dial.error;
    EXPECT_EQ(dial.error, "");
    EXPECT_EQ(dial.socket->peer(), "localhost:" + std::to_string(port));
    ASSERT_EQ(pollSocket(listener.listener->fd, true, 5000), 1);
    const int accepted = ::accept(listener.listener->fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(dial.socket->write(Data::bytes("hi")));
    char got[2] = {};
    EXPECT_EQ(::recv(accepted, got, 2, MSG_WAITALL), 2);
    ::close(accepted);
}

TEST(TunnelSocketsTest, UdpToLocalhostGoesToIPv4Loopback) {
    auto target = TunUdp::bind("127.0.0.1", 0);
    ASSERT_TRUE(target.socket);
    const int port = portOf(fdOf(*target.socket));
    auto dial = TunNet::dialUdp("localhost", port);
    ASSERT_TRUE(dial.socket) << dial.error;
    ASSERT_EQ(::send(fdOf(*dial.socket), "ping", 4, 0), 4);
    ASSERT_EQ(pollSocket(fdOf(*target.socket), true, 5000), 1);
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    char got[8] = {};
    EXPECT_EQ(::recvfrom(fdOf(*target.socket), got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &length), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
    const Bytes address(reinterpret_cast<uint8_t*>(&from), reinterpret_cast<uint8_t*>(&from) + length);
    EXPECT_TRUE(TunNet::addressKey(address).starts_with("127.0.0.1:"));
    dial.socket->close();
    EXPECT_EQ(fdOf(*dial.socket), -1);
    dial.socket->close();
}

TEST(TunnelSocketsTest, OnlyPlainHostTextsAreTargets) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false},
        {std::string(253, 'a'), true},
        {std::string(254, 'a'), false},
        {"a_b", true},
        {"Host-1.example_2:80", true},
        {"::1", true},
        {"[::1]", false},
        {"a b", false},
        {"a\nb", false},
        {"bücher.de", false},
        {"a/b", false},
    };
    for (const auto& [host, valid] : cases) EXPECT_EQ(TunNet::validHost(host), valid) << host;
}

TEST(TunnelSocketsTest, ConnectErrorTexts) {
    const std::vector<std::tuple<int, int64_t, std::string>> cases = {
        {EPERM, 0, "没有权限连 h:1"},
        {EACCES, 9000, "没有权限连 h:1"},
        {EADDRNOTAVAIL, 0, "到不了 h:1"},
        {ENETDOWN, 0, "到不了 h:1"},
        {ENETUNREACH, 0, "到不了 h:1"},
        {EHOSTDOWN, 0, "到不了 h:1"},
        {EHOSTUNREACH, 0, "到不了 h:1"},
        {ECONNREFUSED, 0, "h:1 拒绝连接（没有程序在听）"},
        {ETIMEDOUT, 0, "连 h:1 超时"},
        {EIO, 7699, "连不上 h:1"},
        {EIO, 7700, "连 h:1 超时"},
        {0, 100, "连不上 h:1"},
    };
    for (const auto& [error, elapsed, text] : cases) {
        EXPECT_EQ(TunNet::connectErrorText(error, "h", 1, elapsed), text) << error << " " << elapsed;
    }
}

TEST(TunnelSocketsTest, AddressKeysTellSendersApart) {
    auto raw = [](const auto& address) {
        return Bytes(reinterpret_cast<const uint8_t*>(&address), reinterpret_cast<const uint8_t*>(&address) + sizeof address);
    };
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(5353);
    inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(80);
    inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
    sockaddr_in6 mapped = v6;
    inet_pton(AF_INET6, "::ffff:192.168.0.9", &mapped.sin6_addr);
    EXPECT_EQ(TunNet::addressKey(raw(v4)), "10.1.2.3:5353");
    EXPECT_EQ(TunNet::addressKey(raw(v6)), "[2001:db8::1]:80");
    EXPECT_EQ(TunNet::addressKey(raw(mapped)), "192.168.0.9:80");
    EXPECT_EQ(TunNet::addressKey(Bytes{}), "");
    EXPECT_EQ(TunNet::addressKey(Bytes(4, 0xff)), "");
    EXPECT_EQ(TunNet::addressKey(Bytes(300, 0)), "");
}

TEST(TunnelSocketsTest, CloseMessagesCarryTheirReasonOnlyWhenThereIsOne) {
    RecordingLink link;
    TunNet::sendClose(nullptr, 5, "x");
    TunNet::sendClose(link.link.get(), 0, "x");
    TunNet::sendClose(link.link.get(), 5, "");
    TunNet::sendClose(link.link.get(), 4294967295u, "对方关掉了端口映射");
    EXPECT_EQ(closesOf(link.sent()), (std::vector<Close>{{5, "", false}, {4294967295u, "对方关掉了端口映射", true}}));
    link.link->close();
    TunNet::sendClose(link.link.get(), 6, "");
    EXPECT_TRUE(link.sent().empty());
}

}  // namespace
}  // namespace qxvell::test
