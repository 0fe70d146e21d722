// Our own rendezvous service driven by small raw clients on loopback: the sealed control
// connection, the online lists, connect routing with its answers, kicks, wake routing, the probe
// ports and both kinds of relay attach.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QXVellCore/connect/RendezvousRecord.h"
#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellServices/Services.h"
#include "RendezvousClient.h"

namespace qxvell::services {
namespace {

using Obj = JSON::Value;
namespace Rec = RendezvousRecord;
namespace Dgram = RendezvousDatagram;

using namespace rvclient;

class RendezvousServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        Services::Options options;
        options.rendezvous.answerMs = 600;
        options.rendezvous.pairMs = 1500;
        services = std::make_unique<Services>(options);
        ASSERT_TRUE(services->start());
        user = services->account().createUser("N", "n@example.com");
        other = services->account().createUser("O", "o@example.com");
        tokenA = services->account().createDevice(user, idA, "A");
        tokenB = services->account().createDevice(user, idB, "B");
        tokenC = services->account().createDevice(other, idC, "C");
    }
    int port() { return services->rendezvous().port(); }
    Grant grantA() { return reportIn(*services, idA, tokenA); }
    Grant grantB() { return reportIn(*services, idB, tokenB); }

    std::unique_ptr<Services> services;
    int64_t user = 0, other = 0;
    const std::string idA = std::string(32, 'a'), idB = std::string(32, 'b'), idC = std::string(32, 'c');
    std::string tokenA, tokenB, tokenC;
};

TEST_F(RendezvousServiceTest, TheHelloKeysTheConnectionAndEverySealedRecordIsCheckedInOrder) {
    // The report-in names this service.
    ServiceRequest r;
    r.method = "POST";
    r.target = r.path = "/api/vell/hello";
    r.headers["authorization"] = "Vell " + idA + "." + tokenA;
    r.body = Data::bytes("{}");
    const Obj hello = JSON::parseObject(services->account().handle(r).body).value_or(Obj());
    EXPECT_EQ(JSON::strings(*JSON::dict(hello, "rendezvous"), "hosts"),
              std::vector<std::string>{"127.0.0.1:" + std::to_string(port())});

    Client refused;
    Obj refusal;
    EXPECT_FALSE(refused.open(port(), Grant{"nope", Bytes(32, 1)}, &refusal));
    EXPECT_FALSE(JSON::string(refusal, "error", "").empty());

    Client a;
    ASSERT_TRUE(a.open(port(), grantA()));
    // The first sealed record of the service carries counter 1 under the S2C nonce.
    EXPECT_EQ(a.received, 1u);
    const std::string probe = JSON::string(a.welcome, "probe", "");
    EXPECT_EQ(probe.size(), 32u);
    EXPECT_TRUE(Hex::decode(probe));
    EXPECT_EQ(JSON::strings(a.welcome, "online"), std::vector<std::string>{idA});
    EXPECT_EQ(JSON::array(a.welcome, "alt").size(), 2u);
    EXPECT_EQ(JSON::string(a.welcome, "probe4", ""), "127.0.0.1:" + std::to_string(services->rendezvous().probePort()));

    // Every ping is answered; a non-object plaintext is ignored; info is kept.
    ASSERT_TRUE(a.send(Obj::object({{"t", "ping"}, {"sids", Obj::array()}})));
    EXPECT_EQ(JSON::string(a.next(), "t", ""), "pong");
    ASSERT_TRUE(a.send(Obj::array({1, 2})));
    ASSERT_TRUE(a.send(Obj::object({{"t", "info"}, {"tcp", 7000}, {"udp", 7001}, {"lan", Obj::array({"10.1.2.3"})},
                                    {"caps", Obj::array({"relay2", "wake1"})}, {"gw", "g"}})));
    ASSERT_TRUE(a.send(Obj::object({{"t", "ping"}})));
    EXPECT_EQ(JSON::string(a.next(), "t", ""), "pong");
    EXPECT_EQ(JSON::int_(*services->rendezvous().info(idA), "udp", 0), 7001);

    // A gap in the counters is fine; a repeated counter ends the connection.
    a.sent += 5;
    ASSERT_TRUE(a.send(Obj::object({{"t", "ping"}})));
    EXPECT_EQ(JSON::string(a.next(), "t", ""), "pong");
    a.sent -= 1;
    ASSERT_TRUE(a.send(Obj::object({{"t", "ping"}})));
    EXPECT_TRUE(a.dropped());

    // So does a sealed record too short to hold any text (L = 25).
    Client b;
    ASSERT_TRUE(b.open(port(), grantA()));
    Bytes shortRecord = Rec::frame(Rec::kSealed, Bytes(24, 0));
    ASSERT_EQ(shortRecord.size(), 4u + 25u);
    b.socket->write(shortRecord);
    EXPECT_TRUE(b.dropped());

    // And a record sealed in the service's own direction.
    Client c;
    ASSERT_TRUE(c.open(port(), grantA()));
    c.socket->write(*Rec::seal(*c.cipher, Rec::kServiceTag, 1, Obj::object({{"t", "ping"}})));
    EXPECT_TRUE(c.dropped());
}

TEST_F(RendezvousServiceTest, OnlineListsFollowTheAccountAndANewSignInIsKickedOverTheOld) {
    Client a, b, c;
    ASSERT_TRUE(a.open(port(), grantA()));
    ASSERT_TRUE(b.open(port(), grantB()));
    ASSERT_TRUE(c.open(port(), reportIn(*services, idC, tokenC)));
    EXPECT_EQ(JSON::strings(b.welcome, "online"), (std::vector<std::string>{idA, idB}));
    EXPECT_EQ(JSON::strings(a.nextOf("online"), "online"), (std::vector<std::string>{idA, idB}));
    EXPECT_EQ(JSON::strings(c.welcome, "online"), std::vector<std::string>{idC});

    // A reconnect of the same sign-in takes over quietly.
    Client b2;
    ASSERT_TRUE(b2.open(port(), grantB()));
    EXPECT_TRUE(b.next().isNull());
    // A new sign-in of the same device replaces the older one, which is told so.
    const std::string newToken = services->account().createDevice(user, idB, "B");
    Client b3;
    ASSERT_TRUE(b3.open(port(), reportIn(*services, idB, newToken)));
    const Obj kick = b2.next();
    EXPECT_EQ(JSON::string(kick, "t", ""), "kick");
    EXPECT_EQ(JSON::string(kick, "reason", ""), "replaced");
    EXPECT_TRUE(b2.dropped());

    b3.socket->close();
    EXPECT_EQ(JSON::strings(a.nextOf("online"), "online"), std::vector<std::string>{idA});
    EXPECT_EQ(services->rendezvous().online(user), std::vector<std::string>{idA});

    EXPECT_TRUE(services->rendezvous().refresh(idA));
    EXPECT_EQ(JSON::string(a.next(), "t", ""), "refresh");
    EXPECT_TRUE(services->rendezvous().kick(idA, "maintenance"));
    EXPECT_EQ(JSON::string(a.next(), "reason", ""), "maintenance");
    EXPECT_FALSE(services->rendezvous().kick(idB, "x"));

    // A renewed ticket of the same device keeps the connection.
    ASSERT_TRUE(a.send(Obj::object({{"t", "renew"}, {"ticket", grantA().ticket}})));
    ASSERT_TRUE(a.send(Obj::object({{"t", "ping"}})));
    EXPECT_EQ(JSON::string(a.next(), "t", ""), "pong");
}

TEST_F(RendezvousServiceTest, ConnectRequestsReachTheHostAndItsAnswerReachesTheViewer) {
    Client a, b, c;
    ASSERT_TRUE(a.open(port(), grantA()));
    ASSERT_TRUE(b.open(port(), grantB()));
    ASSERT_TRUE(c.open(port(), reportIn(*services, idC, tokenC)));
    ASSERT_TRUE(a.send(Obj::object({{"t", "info"}, {"tcp", 0}, {"udp", 5001}, {"lan", Obj::array({"192.168.1.5"})},
                                    {"v6", Obj::array({"2001:db8::5"})}})));
    ASSERT_TRUE(b.send(Obj::object({{"t", "info"}, {"tcp", 6000}, {"udp", 6001}, {"lan", Obj::array({"192.168.1.6"})}})));
    services->rendezvous().setNetPolicy("relay");

    ASSERT_TRUE(a.send(Obj::object({{"t", "connect"}, {"to", idB}, {"sid", "s1"}, {"pub", "pa"}, {"mode", "control"}})));
    const Obj incoming = b.nextOf("incoming");
    EXPECT_EQ(JSON::string(incoming, "sid", ""), "s1");
    EXPECT_EQ(JSON::string(incoming, "from", ""), idA);
    EXPECT_EQ(JSON::string(incoming, "pub", ""), "pa");
    EXPECT_EQ(JSON::string(incoming, "mode", ""), "control");
    EXPECT_EQ(JSON::string(incoming, "guest", "x"), "");
    EXPECT_EQ(JSON::string(incoming, "net", ""), "relay");
    EXPECT_TRUE(JSON::dict(incoming, "punch"));
    EXPECT_EQ(JSON::int_(incoming, "udp_port", 0), 5001);
    EXPECT_EQ(JSON::strings(incoming, "lan"), std::vector<std::string>{"192.168.1.5"});
    EXPECT_EQ(JSON::strings(incoming, "v6"), std::vector<std::string>{"2001:db8::5"});
    EXPECT_EQ(JSON::int_(*JSON::dict(incoming, "relay"), "side", -1), 0);

    // Only the host the request went to may answer it.
    ASSERT_TRUE(c.send(Obj::object({{"t", "accept"}, {"sid", "s1"}, {"pub", "pc"}})));
    ASSERT_TRUE(b.send(Obj::object({{"t", "accept"}, {"sid", "s1"}, {"pub", "pb"}})));
    const Obj ok = a.nextOf("connect_ok");
    EXPECT_EQ(JSON::string(ok, "pub", ""), "pb");
    EXPECT_EQ(JSON::int_(ok, "tcp", 0), 6000);
    EXPECT_EQ(JSON::int_(ok, "udp_port", 0), 6001);
    EXPECT_EQ(JSON::strings(ok, "lan"), std::vector<std::string>{"192.168.1.6"});
    EXPECT_EQ(JSON::int_(*JSON::dict(ok, "relay"), "side", -1), 1);
    EXPECT_EQ(JSON::string(*JSON::dict(ok, "relay"), "grant", ""), JSON::string(*JSON::dict(incoming, "relay"), "grant", "?"));

    // Close from one end reaches the other; path reports are kept.
    ASSERT_TRUE(b.send(Obj::object({{"t", "path"}, {"sid", "s1"}, {"via", "relay"}, {"ms", 12}, {"why", ""}})));
    ASSERT_TRUE(a.send(Obj::object({{"t", "close"}, {"sid", "s1"}})));
    const Obj closed = b.nextOf("closed");
    EXPECT_EQ(JSON::string(closed, "sid", ""), "s1");
    EXPECT_EQ(JSON::string(closed, "reason", ""), "peer");
    ASSERT_TRUE(b.send(Obj::object({{"t", "ping"}})));
    ASSERT_EQ(JSON::string(b.nextOf("pong"), "t", ""), "pong");
    ASSERT_EQ(services->rendezvous().paths().size(), 1u);
    EXPECT_EQ(JSON::string(services->rendezvous().paths()[0], "via", ""), "relay");

    // Refusals: the host's, another account without a guest seal, an offline device, no answer.
    const struct {
        Client* viewer;
        std::string to, sid, guest;
        bool hostSees, hostRejects;
        std::string reason, detail;
    } cases[] = {
        {&a, idB, "s2", "", true, true, "rejected", "busy"},
        {&c, idB, "s3", "", false, false, "denied", ""},
        {&a, std::string(32, 'd'), "s4", "", false, false, "offline", ""},
        {&a, idB, "s5", "", true, false, "timeout", ""},
    };
    for (const auto& k : cases) {
        Obj request = Obj::object({{"t", "connect"}, {"to", k.to}, {"sid", k.sid}, {"pub", "p"}, {"mode", "view"}});
        if (!k.guest.empty()) request.set("guest", k.guest);
        ASSERT_TRUE(k.viewer->send(request));
        if (k.hostSees) {
            ASSERT_EQ(JSON::string(b.nextOf("incoming"), "sid", ""), k.sid);
        }
        if (k.hostRejects) {
            ASSERT_TRUE(b.send(Obj::object({{"t", "reject"}, {"sid", k.sid}, {"reason", "busy"}})));
        }
        const Obj fail = k.viewer->nextOf("connect_fail");
        EXPECT_EQ(JSON::string(fail, "sid", ""), k.sid);
        EXPECT_EQ(JSON::string(fail, "reason", ""), k.reason) << k.sid;
        EXPECT_EQ(JSON::string(fail, "detail", ""), k.detail) << k.sid;
    }
    // A guest of another account is handed on; the host checks the seal.
    ASSERT_TRUE(c.send(Obj::object({{"t", "connect"}, {"to", idB}, {"sid", "s6"}, {"pub", "p"}, {"mode", "view"}, {"guest", "seal"}})));
    const Obj guest = b.nextOf("incoming");
    EXPECT_EQ(JSON::string(guest, "sid", ""), "s6");
    EXPECT_EQ(JSON::string(guest, "guest", ""), "seal");
}

TEST_F(RendezvousServiceTest, WakeGoesToAHelperOnTheTargetsNetwork) {
    const std::string idD = std::string(32, 'e');
    const std::string tokenD = services->account().createDevice(user, idD, "D");
    Client a, b, d;
    ASSERT_TRUE(a.open(port(), grantA()));
    ASSERT_TRUE(b.open(port(), grantB()));
    ASSERT_TRUE(d.open(port(), reportIn(*services, idD, tokenD)));
    ASSERT_TRUE(b.send(Obj::object({{"t", "info"}, {"gw", "gw1"}, {"caps", Obj::array({"wake1"})}})));
    ASSERT_TRUE(d.send(Obj::object({{"t", "info"}, {"gw", "gw2"}, {"caps", Obj::array({"wake1"})}})));
    ASSERT_TRUE(b.send(Obj::object({{"t", "ping"}})));
    ASSERT_EQ(JSON::string(b.nextOf("pong"), "t", ""), "pong");
    ASSERT_TRUE(d.send(Obj::object({{"t", "ping"}})));
    ASSERT_EQ(JSON::string(d.nextOf("pong"), "t", ""), "pong");

    const Obj nics = Obj::array({Obj::object({{"mac", "00:11:22:33:44:55"}})});
    ASSERT_TRUE(a.send(Obj::object({{"t", "wake"}, {"to", idC.substr(0, 31) + "f"}, {"gw", "gw1"}, {"nics", nics}})));
    EXPECT_EQ(JSON::string(a.nextOf("wake_fail"), "reason", ""), "no_helper");
    const std::string target = std::string(32, '9');
    services->account().createDevice(user, target, "T");
    ASSERT_TRUE(a.send(Obj::object({{"t", "wake"}, {"to", target}, {"gw", "gw1"}, {"nics", nics}})));
    const Obj ok = a.nextOf("wake_ok");
    EXPECT_EQ(JSON::int_(ok, "helpers", 0), 1);
    const Obj order = b.nextOf("wake_send");
    EXPECT_EQ(JSON::string(order, "for", ""), target);
    EXPECT_EQ(JSON::array(order, "nics"), nics);
}

// A UDP socket of the test on loopback.
struct Udp {
    int fd;
    int port = 0;
    explicit Udp(bool v6 = false) : fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        port = socketLocalPort(fd);
    }
    ~Udp() { ::close(fd); }
    void send(const Bytes& bytes, int to, bool v6 = false) {
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(uint16_t(to));
            ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(to));
            ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
    }
    Bytes receive(int64_t timeoutMs) {
        if (pollSocket(fd, true, timeoutMs) != 1) return {};
        Bytes buffer(2048);
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        buffer.resize(n > 0 ? size_t(n) : 0);
        return buffer;
    }
};

TEST_F(RendezvousServiceTest, ProbePortsTellTheDeviceItsPublicAddressesAndMeetViewersInConnects) {
    Client a, b;
    ASSERT_TRUE(a.open(port(), grantA()));
    ASSERT_TRUE(b.open(port(), grantB()));
    const Bytes token = *Hex::decode(JSON::string(a.welcome, "probe", ""));
    auto& rv = services->rendezvous();

    Udp udp;
    udp.send(Dgram::registration(Bytes(16, 7)), rv.probePort());  // unknown token: no answer
    udp.send(Dgram::registration(token), rv.probePort());
    const Bytes answer = udp.receive(kWaitMs);
    EXPECT_EQ(answer, Dgram::egress(Bytes{127, 0, 0, 1}, udp.port));
    const std::string seen = "127.0.0.1:" + std::to_string(udp.port);
    EXPECT_EQ(rv.egress(idA), seen);

    for (int index : {1, 2}) {
        udp.send(Dgram::natProbe(token, index), rv.altPorts()[size_t(index - 1)]);
        const Bytes nat = udp.receive(kWaitMs);
        EXPECT_EQ(nat, Dgram::natAnswer(index, Bytes{127, 0, 0, 1}, udp.port));
    }
    ASSERT_EQ(rv.natSeen(idA).size(), 2u);
    EXPECT_EQ(rv.natSeen(idA)[1].altPort, rv.altPorts()[1]);
    EXPECT_EQ(rv.natSeen(idA)[1].address, seen);

    if (rv.probe6Port() > 0) {
        EXPECT_EQ(JSON::string(a.welcome, "probe6", ""), "[::1]:" + std::to_string(rv.probe6Port()));
        Udp six(true);
        six.send(Dgram::registration(token), rv.probe6Port(), true);
        Bytes loop(16, 0);
        loop[15] = 1;
        EXPECT_EQ(six.receive(kWaitMs), Dgram::egress6(loop, six.port));
        EXPECT_EQ(rv.egress6(idA), "[::1]:" + std::to_string(six.port));
    }

    ASSERT_TRUE(a.send(Obj::object({{"t", "connect"}, {"to", idB}, {"sid", "s"}, {"pub", "p"}, {"mode", "view"}})));
    EXPECT_EQ(JSON::string(b.nextOf("incoming"), "udp", ""), seen);
}

// Which pairs the service sends to the relay at once, from what the NAT probes showed of each end.
TEST(RendezvousServicePlanTest, OnlyAPairOfPortChangingRoutersOnTwoNetworksGoesStraightToTheRelay) {
    using Facts = RendezvousService::NatFacts;
    using Seen = std::vector<RendezvousService::NatSeen>;
    const Seen changing = {{7001, 1, "198.51.100.2:40000"}, {7002, 2, "198.51.100.2:51234"}};
    const Seen changingToo = {{7001, 1, "203.0.113.2:1200"}, {7002, 2, "203.0.113.2:60001"}};
    const Seen keeping = {{7001, 1, "203.0.113.2:5000"}, {7002, 2, "203.0.113.2:5000"}};
    const Seen oneAltPort = {{7001, 1, "203.0.113.2:1200"}, {7001, 2, "203.0.113.2:1300"}};
    const Seen oneProbe = {{7001, 1, "203.0.113.2:1200"}};
    // Older rounds count for nothing: the latest answer through each alt port decides.
    const Seen keepsNow = {{7001, 1, "203.0.113.2:1200"}, {7002, 2, "203.0.113.2:1300"},
                           {7001, 1, "203.0.113.2:5000"}, {7002, 2, "203.0.113.2:5000"}};
    // A round read halfway when the connect came: its index 2 went to the port that the round
    // before sent index 1 to. The mapping per alt port still shows two ports.
    const Seen halfARound = {{7001, 1, "203.0.113.2:1200"}, {7002, 2, "203.0.113.2:60001"}, {7001, 2, "203.0.113.2:1200"}};
    const Facts viewer{changing, "198.51.100.2:40000", ""};
    const struct {
        const char* what;
        Facts host;
        bool relay;
    } cases[] = {
        {"both change ports", {changingToo, "203.0.113.2:1200", ""}, true},
        {"the host keeps its port", {keeping, "203.0.113.2:5000", ""}, false},
        {"the host's latest round keeps its port", {keepsNow, "203.0.113.2:5000", ""}, false},
        {"the host's latest round read halfway", {halfARound, "203.0.113.2:1200", ""}, true},
        {"one alt port: nothing to compare", {oneAltPort, "203.0.113.2:1200", ""}, false},
        {"only one probe answered", {oneProbe, "203.0.113.2:1200", ""}, false},
        {"no probes at all", {{}, "203.0.113.2:1200", ""}, false},
        {"no egress known", {changingToo, "", ""}, false},
        {"one public address: maybe one network", {changingToo, "198.51.100.2:1200", ""}, false},
        {"the host has IPv6 but the viewer not", {changingToo, "203.0.113.2:1200", "[2001:db8::2]:1200"}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(RendezvousService::onlyTheRelay(viewer, c.host), c.relay) << c.what;
    const Facts viewer6{changing, "198.51.100.2:40000", "[2001:db8::1]:40000"};
    EXPECT_FALSE(RendezvousService::onlyTheRelay(viewer6, {changingToo, "203.0.113.2:1200", "[2001:db8::2]:1200"}))
        << "both on IPv6 may punch there";
}

void expectSpliced(TcpSocket& one, TcpSocket& two) {
    ASSERT_TRUE(one.write(Data::bytes("ping from one")));
    EXPECT_EQ(two.readExact(13, kWaitMs), Data::bytes("ping from one"));
    ASSERT_TRUE(two.write(Data::bytes("pong")));
    EXPECT_EQ(one.readExact(4, kWaitMs), Data::bytes("pong"));
}

TEST_F(RendezvousServiceTest, TheRelaySplicesTwoEndsOfASessionThatProveThemselves) {
    Client a, b;
    ASSERT_TRUE(a.open(port(), grantA()));
    ASSERT_TRUE(b.open(port(), grantB()));
    ASSERT_TRUE(a.send(Obj::object({{"t", "connect"}, {"to", idB}, {"sid", "s"}, {"pub", "p"}, {"mode", "view"}})));
    const Obj incoming = b.nextOf("incoming");
    ASSERT_TRUE(b.send(Obj::object({{"t", "accept"}, {"sid", "s"}, {"pub", "q"}})));
    const Obj ok = a.nextOf("connect_ok");
    auto& rv = services->rendezvous();

    // Through the rendezvous port, proven by each end's connection key.
    const auto attach3 = [&](Client& c, const std::string& sid, const std::string& mac, std::shared_ptr<TcpSocket>& s,
                             int& result) {
        result = attach(port(), Rec::kRelayAttach,
                        Obj::object({{"mac", mac}, {"probe", JSON::string(c.welcome, "probe", "")}, {"sid", sid}}), s);
    };
    std::shared_ptr<TcpSocket> wrong, one, two;
    int wrongAck = 0, ack1 = 0, ack2 = 0;
    attach3(a, "s", Rec::relayMac(b.connKey, "s"), wrong, wrongAck);
    EXPECT_EQ(wrongAck, 0);
    attach3(a, "t", Rec::relayMac(a.connKey, "t"), wrong, wrongAck);  // no such session
    EXPECT_EQ(wrongAck, 0);
    {
        NamedThread first("attach", [&] { attach3(a, "s", Rec::relayMac(a.connKey, "s"), one, ack1); });
        attach3(b, "s", Rec::relayMac(b.connKey, "s"), two, ack2);
    }
    EXPECT_EQ(ack1, 1);
    EXPECT_EQ(ack2, 1);
    expectSpliced(*one, *two);
    expectSpliced(*two, *one);

    // Through the relay port with the grants of the connect.
    const Obj hostGrant = *JSON::dict(incoming, "relay");
    const Obj viewerGrant = *JSON::dict(ok, "relay");
    EXPECT_EQ(JSON::string(hostGrant, "host", ""), "127.0.0.1:" + std::to_string(rv.relayPort()));
    const auto body = [](const Obj& grant, int64_t side) {
        return Obj::object({{"grant", JSON::string(grant, "grant", "")}, {"mac", JSON::string(grant, "mac", "")},
                            {"side", side}, {"sid", "s"}});
    };
    std::shared_ptr<TcpSocket> forged, host, viewer;
    EXPECT_EQ(attach(rv.relayPort(), Rec::kGrantAttach, body(hostGrant, 1), forged), 0);
    int hostAck = 0, viewerAck = 0;
    {
        NamedThread first("attach", [&] { hostAck = attach(rv.relayPort(), Rec::kGrantAttach, body(hostGrant, 0), host); });
        viewerAck = attach(rv.relayPort(), Rec::kGrantAttach, body(viewerGrant, 1), viewer);
    }
    EXPECT_EQ(hostAck, 1);
    EXPECT_EQ(viewerAck, 1);
    expectSpliced(*host, *viewer);
    EXPECT_EQ(rv.relaysSpliced(), 2);

    // One end closing ends the other.
    host->close();
    EXPECT_FALSE(viewer->readExact(1, kWaitMs));

    // An end without a partner is closed after the wait.
    std::shared_ptr<TcpSocket> alone;
    EXPECT_EQ(attach(rv.relayPort(), Rec::kGrantAttach, body(viewerGrant, 1), alone), -1);
}

TEST_F(RendezvousServiceTest, TheAdminSeesWhoIsOnlineAndAKickEndsTheConnectionForGood) {
    Client a;
    const Grant grant = grantA();
    ASSERT_TRUE(a.open(port(), grant));
    const auto onlineOf = [&](const std::string& id) {
        for (const auto& d : JSON::array(services->admin(Obj::object({{"cmd", "devices"}})), "devices").elements()) {
            if (JSON::string(d, "id", "") == id) return JSON::bool_(d, "online", false);
        }
        return false;
    };
    EXPECT_TRUE(onlineOf(idA));
    EXPECT_FALSE(onlineOf(idB));

    const Obj kicked = services->admin(Obj::object({{"cmd", "kick"}, {"device", idA}}));
    EXPECT_TRUE(JSON::bool_(kicked, "was_online", false));
    EXPECT_EQ(JSON::string(a.nextOf("kick"), "reason", ""), "admin");
    EXPECT_TRUE(a.dropped());
    Client again;
    Obj refusal;
    EXPECT_FALSE(again.open(port(), grant, &refusal)) << "the old ticket went with the sign-in";
    EXPECT_EQ(JSON::string(refusal, "error", ""), "ticket unknown or expired");
    EXPECT_TRUE(reportIn(*services, idA, tokenA).ticket.empty());
    const int64_t end = Clock::ms() + kWaitMs;
    while (onlineOf(idA) && Clock::ms() < end) sleepMs(10);
    EXPECT_FALSE(onlineOf(idA));
}

// The relay holds a session to the plan of its accounts: 100 kB at 400 kbit/s (50 kB/s) take
// about two seconds however fast both ends are; the other direction is held on its own.
TEST_F(RendezvousServiceTest, TheRelayHoldsASessionToTheRateOfItsAccountsPlan) {
    const int64_t planned = services->account().createUser("P", "p@example.com", 400);
    EXPECT_EQ(services->account().planKbps(planned), 400);
    EXPECT_EQ(services->account().planKbps(user), 0);
    const std::string idP = std::string(31, '1') + "2", idQ = std::string(31, '3') + "4";
    const std::string tokenP = services->account().createDevice(planned, idP, "P");
    const std::string tokenQ = services->account().createDevice(planned, idQ, "Q");
    Client p, q;
    ASSERT_TRUE(p.open(port(), reportIn(*services, idP, tokenP)));
    ASSERT_TRUE(q.open(port(), reportIn(*services, idQ, tokenQ)));
    ASSERT_TRUE(p.send(Obj::object({{"t", "connect"}, {"to", idQ}, {"sid", "r"}, {"pub", "p"}, {"mode", "view"}})));
    const Obj incoming = q.nextOf("incoming");
    ASSERT_TRUE(q.send(Obj::object({{"t", "accept"}, {"sid", "r"}, {"pub", "q"}})));
    const Obj ok = p.nextOf("connect_ok");
    const auto body = [](const Obj& grant, int64_t side) {
        return Obj::object({{"grant", JSON::string(grant, "grant", "")}, {"mac", JSON::string(grant, "mac", "")},
                            {"side", side}, {"sid", "r"}});
    };
    const int relayPort = services->rendezvous().relayPort();
    std::shared_ptr<TcpSocket> host, viewer;
    int hostAck = 0, viewerAck = 0;
    {
        NamedThread first("attach", [&] { hostAck = attach(relayPort, Rec::kGrantAttach, body(*JSON::dict(incoming, "relay"), 0), host); });
        viewerAck = attach(relayPort, Rec::kGrantAttach, body(*JSON::dict(ok, "relay"), 1), viewer);
    }
    ASSERT_EQ(hostAck, 1);
    ASSERT_EQ(viewerAck, 1);

    const Bytes payload = Random::bytes(100000);
    const int64_t start = Clock::ms();
    bool written = false;
    NamedThread writer("writer", [&] { written = host->writeWithTimeout(payload, 30000); });
    // The small answer the other way is not held behind the bulk.
    ASSERT_TRUE(viewer->write(Data::bytes("ack")));
    EXPECT_EQ(host->readExact(3, kWaitMs), Data::bytes("ack"));
    EXPECT_EQ(viewer->readExact(payload.size(), 30000), payload);
    const int64_t elapsed = Clock::ms() - start;
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_GE(elapsed, 1600) << "100 kB crossed a 50 kB/s relay in " << elapsed << " ms";
}

}  // namespace
}  // namespace qxvell::services
