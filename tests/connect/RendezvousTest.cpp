// The rendezvous component inside a host: its UDP answers (only from the addresses it probed),
// the NAT probe, the egress burst, the messages it handles, its info message and the relay attach.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "ConnectFixture.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/connect/RendezvousWire.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/TcpListener.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/UdpSocket.h"
#include "QXVellCore/transport/Rudp.h"

namespace qxvell::test {
namespace {

const std::string kToken = "00112233445566778899aabbccddeeff";

class RendezvousTest : public ConnectFixture {
protected:
    void SetUp() override {
        ConnectFixture::SetUp();
        logPath = (data / "rv.log").string();
    }

    // A host, with the log going to a file this test reads.
    VellHost& logged() {
        auto& host = makeHost();
        Log::setPath(logPath);
        return host;
    }

    size_t logCount(const std::string& text) { return test::occurrences(test::readFile(logPath), text); }

    // A host whose rendezvous endpoint is open and which believes the service's probe address
    // is `probe`.
    Rendezvous& startWithProbe(const UdpSocket& probe, std::vector<int64_t> alt = {}) {
        auto& rv = *logged().rendezvous();
        rv.start();
        std::lock_guard<std::mutex> guard(rv.lock);
        EXPECT_TRUE(rv.udp);
        rv.serverHost = "127.0.0.1";
        rv.serverPort = probe.port();
        rv.probe4 = "127.0.0.1:" + std::to_string(probe.port());
        rv.alt = std::move(alt);
        rv.probe = kToken;
        return rv;
    }

    template <class T>
    static T locked(Rendezvous& rv, T Rendezvous::*field) {
        std::lock_guard<std::mutex> guard(rv.lock);
        return rv.*field;
    }

    std::string logPath;
};

TEST_F(RendezvousTest, EgressBurstAndAnswersOnlyFromTheProbedAddress) {
    auto probe = UdpSocket::bind(0, false, false);
    auto spoof = UdpSocket::bind(0, false, false);
    ASSERT_TRUE(probe && spoof);
    auto& rv = startWithProbe(*probe);

    // A new token: three registrations, each at least 300 ms after the one before.
    std::vector<int64_t> at;
    UdpDatagram first;
    while (at.size() < 3) {
        auto d = probe->receive(64, 10000);
        ASSERT_TRUE(d) << "registration " << at.size();
        at.push_back(Clock::ms());
        EXPECT_EQ(d->bytes, *RendezvousWire::registration(kToken));
        first = *d;
    }
    // The endpoint spaces them by its own clock; the receipt times here add this thread's wake-up
    // delay, which a loaded machine stretches, so only a burst sent all at once must fail.
    EXPECT_GE(at[1] - at[0], 200);
    EXPECT_GE(at[2] - at[1], 200);
    EXPECT_GE(at[2] - at[0], 500);

    const Bytes genuine{0x81, 203, 0, 113, 7, 0x1F, 0x90};
    const Bytes planted{0x81, 6, 6, 6, 6, 0, 66};
    Bytes six{0x86, 0x20, 0x01, 0x0d, 0xb8};
    six.resize(16, 0);
    six.insert(six.end(), {1, 0x13, 0x88});
    ASSERT_TRUE(probe->send(genuine, "127.0.0.1", first.port));
    ASSERT_TRUE(probe->send(genuine, "127.0.0.1", first.port));
    ASSERT_TRUE(waitFor([&] { return locked(rv, &Rendezvous::udpFresh); }));
    // The planted answer from another port goes first; the IPv6 answer after it marks that the
    // endpoint has read both.
    ASSERT_TRUE(spoof->send(planted, "127.0.0.1", first.port));
    ASSERT_TRUE(spoof->send(Bytes{0x83, 0, 0, 0, 0, 0, 0, 0}, "127.0.0.1", first.port));
    ASSERT_TRUE(probe->send(six, "127.0.0.1", first.port));
    ASSERT_TRUE(waitFor([&] { return !locked(rv, &Rendezvous::udp6Seen).empty(); }));
    EXPECT_EQ(locked(rv, &Rendezvous::udpSeen), "203.0.113.7:8080");
    EXPECT_EQ(locked(rv, &Rendezvous::natGot), 0);
    EXPECT_EQ(locked(rv, &Rendezvous::udp6Seen), "[2001:db8::1]:5000");
    // The lines are written just after the fields change, outside the endpoint's lock.
    EXPECT_TRUE(waitFor([&] { return logCount("[会合] IPv6 的 UDP 出口已登记") > 0; }));
    EXPECT_EQ(logCount("[会合] UDP 出口已登记"), 1u);
    EXPECT_EQ(logCount("[会合] IPv6 的 UDP 出口已登记"), 1u);
    const JSON::Value status = rv.status();
    EXPECT_TRUE(JSON::bool_(status, "udp", false));
    EXPECT_TRUE(JSON::bool_(status, "udpSeen", false));
    EXPECT_EQ(JSON::int_(status, "udpPort", 0), first.port);
    rv.stop();
}

TEST_F(RendezvousTest, AProbeAddressGivenByNameIsResolvedAndNotTheTcpPort) {
    // The registration must reach the probe port the service named; the server's own port is
    // where the rendezvous TCP listener is, which would only answer "port unreachable".
    auto probe = UdpSocket::bind(0, false, false);
    auto tcpPort = UdpSocket::bind(0, false, false);
    ASSERT_TRUE(probe && tcpPort);
    auto& rv = startWithProbe(*probe);
    const std::string p = std::to_string(probe->port());
    const struct {
        std::string probe4;
        std::pair<std::string, int> want;
    } cases[] = {
        {"localhost:" + p, {"127.0.0.1", probe->port()}},
        {"127.0.0.1:" + p, {"127.0.0.1", probe->port()}},
        {"", {"127.0.0.1", tcpPort->port()}},  // nothing named: the server's address, as before
    };
    for (const auto& c : cases) {
        {
            std::lock_guard<std::mutex> guard(rv.lock);
            rv.probe4 = c.probe4;
            rv.serverPort = tcpPort->port();
        }
        EXPECT_EQ(rv.udpProbeTarget(), c.want) << c.probe4;
    }
    {
        std::lock_guard<std::mutex> guard(rv.lock);
        rv.probe4 = "localhost:" + p;
        rv.probe = "ffeeddccbbaa99887766554433221100";  // a new token: a burst at once
    }
    // The first token's burst may still be arriving here; the new one follows it.
    const Bytes wanted = *RendezvousWire::registration("ffeeddccbbaa99887766554433221100");
    bool reached = false;
    while (!reached) {
        const auto d = probe->receive(64, 10000);
        ASSERT_TRUE(d);
        reached = d->bytes == wanted;
    }
    EXPECT_EQ(locked(rv, &Rendezvous::resolved).count("localhost"), 1u);
    rv.stop();
}

TEST_F(RendezvousTest, NatProbeReturnsOnceTwoAnswersArrive) {
    auto probe = UdpSocket::bind(0, false, false);
    auto altA = UdpSocket::bind(0, false, false);
    auto altB = UdpSocket::bind(0, false, false);
    ASSERT_TRUE(probe && altA && altB);
    auto& rv = startWithProbe(*probe, {altA->port(), altB->port()});

    std::atomic<bool> done{false};
    std::vector<int> indexes;
    std::mutex indexLock;
    std::thread service([&] {
        while (!done) {
            for (UdpSocket* s : {probe.get(), altA.get(), altB.get()}) {
                auto d = s->receive(64, 10);
                if (!d || d->bytes.empty()) continue;
                if (d->bytes[0] == 0x01) s->send(Bytes{0x81, 127, 0, 0, 1, uint8_t(d->port >> 8), uint8_t(d->port)}, d->address, d->port);
                if (d->bytes[0] == 0x03 && d->bytes.size() == 18) {
                    {
                        std::lock_guard<std::mutex> guard(indexLock);
                        indexes.push_back(d->bytes[17]);
                    }
                    s->send(Bytes{0x83, d->bytes[17], 0, 0, 0, 0, 0, 0}, d->address, d->port);
                }
            }
        }
    });
    const int64_t began = Clock::ms();
    rv.probeNat(20000);
    const int64_t took = Clock::ms() - began;
    done = true;
    service.join();
    EXPECT_LT(took, 10000) << "the wait ends with the answers, not at its limit";
    EXPECT_TRUE(locked(rv, &Rendezvous::udpFresh));
    EXPECT_GE(locked(rv, &Rendezvous::natGot), 2);
    std::lock_guard<std::mutex> guard(indexLock);
    std::sort(indexes.begin(), indexes.end());
    EXPECT_EQ(indexes, (std::vector<int>{1, 2}));
    rv.stop();
}

TEST_F(RendezvousTest, HandlesTheServiceMessages) {
    auto& host = logged();
    auto& rv = *host.rendezvous();
    rv.handle(*JSON::parseText(R"({"t":"welcome","probe":")" + kToken +
                               R"(","online":["a",3,"b"],"alt":[4000,"x",4001],"probe4":"127.0.0.1:9","probe6":""})"));
    EXPECT_EQ(rv.state(), "online");
    EXPECT_EQ(rv.onlineList(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(locked(rv, &Rendezvous::alt), (std::vector<int64_t>{4000, 4001}));
    EXPECT_TRUE(rv.isOnline("b"));
    const auto net = platform->eventsNamed("vell-net");
    ASSERT_EQ(net.size(), 1u);
    EXPECT_EQ(JSON::string(net[0].payload, "state", ""), "online");
    // "a" and "b" are unknown to the account: one report-in, not two, within 10 s.
    rv.handle(*JSON::parseText(R"({"t":"online","online":["c"]})"));
    EXPECT_EQ(logCount("[会合] 在线名单里有设备表里没有的设备：重新报到"), 1u);
    EXPECT_EQ(rv.onlineList(), (std::vector<std::string>{"c"}));

    // A reply reaches the waiter of its sid only; one for nobody is dropped.
    JSON::Value got;
    rv.waiters["s1"] = [&](const JSON::Value& reply) { got = reply; };
    rv.handle(*JSON::parseText(R"({"t":"connect_ok","sid":"s2"})"));
    EXPECT_TRUE(got.isNull());
    rv.handle(*JSON::parseText(R"({"t":"connect_ok","sid":"s1","pub":"p"})"));
    EXPECT_EQ(JSON::string(got, "pub", ""), "p");
    EXPECT_TRUE(rv.waiters.empty());
    rv.waiters["s3"] = [&](const JSON::Value& reply) { got = reply; };
    rv.failAllWaiters();
    EXPECT_EQ(JSON::text(got), R"({"reason":"offline","sid":"s3","t":"connect_fail"})");
    // Without a connection a connect request answers "offline" at once.
    EXPECT_EQ(JSON::string(rv.connect("d", "s4", "p", "view", "", false), "reason", ""), "offline");

    rv.handle(*JSON::parseText(R"({"t":"kick","reason":"maintenance"})"));
    EXPECT_FALSE(locked(rv, &Rendezvous::kicked));
    EXPECT_EQ(logCount("[会合] 被请下线：maintenance"), 1u);
    rv.handle(*JSON::parseText(R"({"t":"kick","reason":"replaced"})"));
    EXPECT_TRUE(locked(rv, &Rendezvous::kicked));
    rv.clearKick();
    EXPECT_FALSE(locked(rv, &Rendezvous::kicked));

    rv.handle(*JSON::parseText(R"({"t":"wake_fail","reason":"no_helper","helpers":0})"));
    EXPECT_EQ(logCount("[开机] wake_fail no_helper 帮手 0"), 1u);
    ASSERT_EQ(platform->eventsNamed("vell-wake").size(), 1u);
    rv.handle(*JSON::parseText(R"({"t":"udp6","addr":"[2001:db8::5]:77"})"));
    EXPECT_EQ(locked(rv, &Rendezvous::udp6Seen), "[2001:db8::5]:77");
    rv.handle(*JSON::parseText(R"({"t":"udp6","addr":"[::ffff:1.2.3.4]:77"})"));
    EXPECT_EQ(locked(rv, &Rendezvous::udp6Seen), "[2001:db8::5]:77");
    host.workers().stop();
}

TEST_F(RendezvousTest, InfoMessageKeysAndCapabilityOrder) {
    platform->configure([](auto& a) { a.canWakeOthers = true; });
    agentPlatform->configure([](auto& a) { a.supportsControl = false; });
    auto& rv = *makeHost().rendezvous();
    const JSON::Value info = rv.infoMessage();
    EXPECT_EQ(info.keys(), (std::vector<std::string>{"accept", "caps", "gw", "lan", "name", "t", "tcp", "udp", "v6"}));
    EXPECT_EQ(JSON::string(info, "t", ""), "info");
    EXPECT_EQ(JSON::strings(info, "caps"), (std::vector<std::string>{"relay2", "punch1", "punch2", "probe6", "wake1"}));
    EXPECT_EQ(JSON::int_(info, "udp", -1), 0);
    EXPECT_EQ(JSON::int_(info, "tcp", -1), 0);
    EXPECT_EQ(JSON::array(info, "v6").size(), 0u) << "no dual-stack endpoint, no IPv6 addresses";
    // Not connected: the send fails and nothing counts as sent.
    rv.sendInfo();
    EXPECT_TRUE(locked(rv, &Rendezvous::infoSent).empty());
}

TEST_F(RendezvousTest, GrantedRelayAttachAndItsRefusal) {
    auto& rv = *makeHost().rendezvous();
    auto listener = TcpListener::listenIPv4(0, true);
    ASSERT_TRUE(listener);
    const JSON::Value grant = JSON::Value::object({{"host", "127.0.0.1:" + std::to_string(listener->port())},
                                                   {"host6", ""},
                                                   {"grant", "g1"},
                                                   {"mac", std::string(64, 'b')},
                                                   {"side", 1}});
    const JSON::Value message = JSON::Value::object({{"net", ""}, {"relay", grant}});
    for (const uint8_t answer : {uint8_t(1), uint8_t(0)}) {
        JSON::Value body;
        std::thread relay([&] {
            auto conn = listener->accept(10000);
            ASSERT_TRUE(conn);
            auto header = conn->readExact(4, 10000);
            ASSERT_TRUE(header);
            auto record = conn->readExact(*RendezvousWire::recordLength(*header), 10000);
            ASSERT_TRUE(record);
            EXPECT_EQ((*record)[0], RendezvousWire::kGrantAttach);
            body = *JSON::parseObject(ByteView(*record).subspan(1));
            conn->write(Bytes{answer});
            conn->readExact(1, 10000);  // until the client closes or keeps the stream
        });
        auto socket = rv.openRelay("sid1", message);
        EXPECT_EQ(socket != nullptr, answer == 1);
        if (socket) socket->close();
        relay.join();
        EXPECT_EQ(JSON::text(body), R"({"grant":"g1","mac":")" + std::string(64, 'b') + R"(","sid":"sid1","side":1})");
    }
    // "p2p" never opens a relay, even with a grant; no rendezvous connection, no type-3 attach.
    EXPECT_EQ(rv.openRelay("sid1", JSON::Value::object({{"net", "p2p"}, {"relay", grant}})), nullptr);
    EXPECT_EQ(rv.openRelay("sid1", JSON::Value::object()), nullptr);
}

// A relay that never answers holds the attach for its whole wait; a stopping host must not.
TEST_F(RendezvousTest, StopEndsTheWaitForTheRelaysAnswer) {
    auto listener = TcpListener::listenIPv4(0, true);
    ASSERT_TRUE(listener);
    auto client = TcpSocket::connect("127.0.0.1", listener->port(), 5000);
    ASSERT_TRUE(client);
    auto silent = listener->accept(5000);
    ASSERT_TRUE(silent);
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    const int64_t began = Clock::ms();
    EXPECT_EQ(Rendezvous::awaitRelayAck(client, stop.get_token()), nullptr);
    stopper.join();
    EXPECT_LT(Clock::ms() - began, Rendezvous::kRelayAckMs / 2);
    EXPECT_TRUE(client->isClosed());
}

}  // namespace
}  // namespace qxvell::test
