#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/link/Carrier.h"
#include "QXVellCore/link/ClosedStream.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/transport/Rudp.h"
#include "QXVellCore/transport/RudpConn.h"
#include "support/LoopbackTcp.h"
#include "support/PeerLink.h"

using namespace qxvell;

namespace {

const Bytes kViewerKey(32, 0x11);  // viewer -> host
const Bytes kHostKey(32, 0x22);    // host -> viewer
constexpr uint8_t kPayloadKind = 200;

// The viewer's session: a receive loop that passes kind 28 to the carrier and keeps the rest.
struct Viewer {
    std::shared_ptr<Link> link;
    std::shared_ptr<Carrier> carrier;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Link::Message> received;
    bool ended = false;
    std::thread loop;

    void start() {
        loop = std::thread([this] {
            while (auto m = link->receive()) {
                if (m->kind == Msg::carrier) {
                    carrier->handle(m->body);
                    continue;
                }
                std::lock_guard<std::mutex> g(mu);
                received.push_back(std::move(*m));
                cv.notify_all();
            }
            std::lock_guard<std::mutex> g(mu);
            ended = true;
            cv.notify_all();
        });
    }
    bool waitFor(size_t n, int64_t ms) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return received.size() >= n || ended; }) &&
               received.size() >= n;
    }
    ~Viewer() {
        if (carrier) carrier->stop();
        if (link) link->close();
        if (loop.joinable()) loop.join();
    }
};

// A TCP pair on loopback: the viewer's link and carrier on one end, the peer host on the other.
struct Session {
    std::shared_ptr<TcpSocket> hostTcp;
    Viewer viewer;
    std::unique_ptr<test::PeerLink> host;

    JSON::Value nextCarrier() {
        auto m = host->nextCarrier(20'000);
        EXPECT_TRUE(m.has_value()) << "no carrier message from the viewer";
        return m ? *m : JSON::Value();
    }
    // The offer the viewer sends first; its port.
    int64_t offered(const std::string& want) {
        viewer.carrier->offer();
        const JSON::Value offer = nextCarrier();
        EXPECT_EQ(JSON::string(offer, "want", ""), want);
        return JSON::int_(offer, "port", 0);
    }
};

void makeSession(Session& s, const std::string& want, std::shared_ptr<Rudp> udp = nullptr) {
    auto [dialled, accepted] = test::loopbackTcpPair();
    ASSERT_TRUE(dialled && accepted);
    s.viewer.link = Link::initOnTcpSocket(dialled, "lan", kViewerKey, kHostKey);
    s.hostTcp = accepted;
    s.host = std::make_unique<test::PeerLink>(accepted, kHostKey, kViewerKey);
    s.host->start();
    s.viewer.carrier = Carrier::init(s.viewer.link, std::move(udp), want, nullptr);
    ASSERT_TRUE(s.viewer.carrier);
    s.viewer.start();
}

Bytes checkedMessage(uint32_t seq) {
    Bytes body;
    Data::appendU32BE(body, seq);
    const Bytes size = Random::bytes(2);
    const Bytes payload = Random::bytes(1 + (size_t(size[0]) << 8 | size[1]) % 3000);
    body.insert(body.end(), payload.begin(), payload.end());
    const Bytes digest = Hash::sha256(body);
    body.insert(body.end(), digest.begin(), digest.end());
    return body;
}

bool intact(const Bytes& body, uint32_t seq) {
    if (body.size() < 4 + 1 + 32 || Data::readU32BE(body, 0) != seq) return false;
    const ByteView all(body);
    return Hash::sha256(all.first(body.size() - 32)) == Bytes(body.end() - 32, body.end());
}

TEST(Carrier, PeerTextAddressAndFailureText) {
    struct Case {
        std::string peer;
        std::optional<std::string> host;
        std::string dial;  // at port 4000
    };
    const Case cases[] = {
        {"127.0.0.1:5000", "127.0.0.1", "127.0.0.1:4000"},
        {"[::1]:5000", "::1", "[::1]:4000"},
        {"[fe80::1%eth0]:1", "fe80::1%eth0", "[fe80::1%eth0]:4000"},
        {"example.lan:22", "example.lan", "example.lan:4000"},
        {"nocolon", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        const auto host = Carrier::hostOfPeer(c.peer);
        EXPECT_EQ(host, c.host);
        if (host) {
            EXPECT_EQ(Carrier::dialAddress(*host, 4000), c.dial);
        }
    }
    std::string chinese;
    for (int i = 0; i < 130; ++i) chinese += "连";
    EXPECT_EQ(Carrier::firstChars(chinese, 120).size(), 120u * 3);
    EXPECT_EQ(Carrier::firstChars("short", 120), "short");
}

TEST(Carrier, OnlyALinkOverTcpGetsACarrier) {
    auto udp = Rudp::initOnPort(0);
    ASSERT_TRUE(udp);
    auto rudpConn = RudpConn::init(udp, 1, Bytes(32, 7));
    EXPECT_EQ(Carrier::init(Link::initOnRudpConn(rudpConn, "p2p", kViewerKey, kHostKey), udp, "auto", nullptr),
              nullptr);
    EXPECT_EQ(Carrier::init(Link::closed(), udp, "auto", nullptr), nullptr);
    rudpConn->close();
    udp->close();
}

// The host opens a carrier, probes it, moves the link onto it and streams over it.
TEST(Carrier, LinkMovesOntoTheCarrierAndCarriesEveryMessage) {
    Session s;
    ASSERT_NO_FATAL_FAILURE(makeSession(s, "auto"));
    const int64_t viewerPort = s.offered("auto");
    ASSERT_EQ(viewerPort, s.viewer.carrier->udp()->localPort());
    ASSERT_TRUE(s.viewer.carrier->ownedUDP());

    s.host->sendCarrier(JSON::Value::object({{"ping", "before"}}));
    const JSON::Value early = s.nextCarrier();
    EXPECT_EQ(JSON::string(early, "pong", ""), "before");
    EXPECT_FALSE(JSON::has(early, "dup"));

    auto hostUdp = Rudp::initOnPort(0);
    ASSERT_TRUE(hostUdp);
    const std::string conv = "0123456789abcdef";
    RudpResult opened = s.host->openCarrier(*hostUdp, int(viewerPort), conv, 10'000);
    ASSERT_TRUE(opened.ok()) << opened.failed;
    const JSON::Value up = s.nextCarrier();
    EXPECT_EQ(JSON::string(up, "udp", ""), "up");
    EXPECT_EQ(JSON::string(up, "conv", ""), conv);
    const auto viewerConn = s.viewer.carrier->conn();
    ASSERT_TRUE(viewerConn);
    EXPECT_EQ(s.viewer.link->nextStream(), std::shared_ptr<ByteStream>(viewerConn));

    s.host->sendCarrier(JSON::Value::object({{"ping", 7}}));
    const JSON::Value pong = s.nextCarrier();
    EXPECT_EQ(JSON::int_(pong, "pong", -1), 7);
    const auto dup = JSON::value(pong, "dup");
    ASSERT_TRUE(dup.has_value());
    EXPECT_TRUE(dup->isNumber());

    ASSERT_TRUE(s.host->switchTo(opened.connected, 20'000));
    // The viewer answered on TCP and closed it.
    EXPECT_EQ(s.hostTcp->readSome(16, 20'000), std::nullopt);

    // The link runs on the carrier now; abandoning it no longer touches it.
    s.host->sendCarrier(JSON::Value::object({{"udp", "off"}}));
    constexpr uint32_t kCount = 1000;
    for (uint32_t i = 0; i < kCount; ++i) ASSERT_TRUE(s.host->send(kPayloadKind, checkedMessage(i)));
    ASSERT_TRUE(s.viewer.waitFor(kCount, 60'000));
    {
        std::lock_guard<std::mutex> g(s.viewer.mu);
        for (uint32_t i = 0; i < kCount; ++i) {
            ASSERT_EQ(s.viewer.received[i].kind, kPayloadKind);
            ASSERT_TRUE(intact(s.viewer.received[i].body, i)) << "message " << i;
        }
    }
    EXPECT_EQ(s.viewer.link->currentStream(), std::shared_ptr<ByteStream>(viewerConn));
    EXPECT_EQ(s.viewer.carrier->conn(), viewerConn);
    EXPECT_TRUE(s.viewer.link->isAlive());

    // And the other way, on the carrier too.
    ASSERT_TRUE(s.viewer.link->send(kPayloadKind, {}, checkedMessage(kCount)));
    auto back = s.host->next(20'000);
    ASSERT_TRUE(back);
    EXPECT_TRUE(intact(back->body, kCount));
    EXPECT_EQ(s.host->readStream(), std::shared_ptr<ByteStream>(opened.connected));
    hostUdp->close();
}

// Malformed attempts start nothing; a dial nobody answers is reported once, shortened.
TEST(Carrier, FailedDialIsReported) {
    Session s;
    ASSERT_NO_FATAL_FAILURE(makeSession(s, "tcp"));
    EXPECT_EQ(s.offered("tcp"), 0) << "no port offered in mode tcp";

    auto silent = Rudp::initOnPort(0);  // bound, never answers this conversation
    ASSERT_TRUE(silent);
    const int port = silent->localPort();
    const std::pair<std::string, int64_t> ignored[] = {
        {"0123456789abcde", port}, {"0123456789abcdef0", port}, {"0123456789abcdeg", port},
        {"0123456789abcdef", 0},   {"0123456789abcdef", 65536},
    };
    for (const auto& [conv, p] : ignored) s.host->sendCarrier(JSON::Value::object({{"conv", conv}, {"port", p}}));
    s.host->sendCarrier(JSON::Value::object({{"conv", "feedfacecafebeef"}, {"port", port}}));
    const JSON::Value fail = s.nextCarrier();
    EXPECT_EQ(JSON::string(fail, "conv", ""), "feedfacecafebeef");
    EXPECT_EQ(JSON::string(fail, "udp", ""), "fail");
    const std::string why = JSON::string(fail, "why", "");
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(why, Carrier::firstChars(why, 120));
    EXPECT_EQ(s.viewer.link->nextStream(), nullptr);
    EXPECT_TRUE(s.viewer.link->isAlive());
    silent->close();
}

// "udp" drops an open attempt: the viewer closes its connection and nothing stays pending.
TEST(Carrier, AbandonedAttemptClosesItsConnection) {
    Session s;
    ASSERT_NO_FATAL_FAILURE(makeSession(s, "udp"));
    const int64_t viewerPort = s.offered("udp");
    auto hostUdp = Rudp::initOnPort(0);
    ASSERT_TRUE(hostUdp);
    RudpResult opened = s.host->openCarrier(*hostUdp, int(viewerPort), "00000000000000a1", 10'000);
    ASSERT_TRUE(opened.ok()) << opened.failed;
    EXPECT_EQ(JSON::string(s.nextCarrier(), "udp", ""), "up");
    ASSERT_TRUE(s.viewer.link->nextStream());

    s.host->sendCarrier(JSON::Value::object({{"udp", nullptr}}));
    EXPECT_EQ(opened.connected->readSome(16, 20'000), std::nullopt) << "the viewer closes its end";
    EXPECT_EQ(s.viewer.carrier->conn(), nullptr);
    EXPECT_EQ(s.viewer.link->nextStream(), nullptr);
    s.host->sendCarrier(JSON::Value::object({{"ping", 1}}));
    EXPECT_FALSE(JSON::has(s.nextCarrier(), "dup")) << "no connection left to count";
    EXPECT_TRUE(s.viewer.link->isAlive());
    hostUdp->close();
}

// A second "conv" while the first dial runs: only the second is reported, the first
// connection is closed once it opens.
TEST(Carrier, NewerConversationSupersedesARunningDial) {
    Session s;
    ASSERT_NO_FATAL_FAILURE(makeSession(s, "udp"));
    const int64_t viewerPort = s.offered("udp");
    auto firstUdp = Rudp::initOnPort(0);
    auto secondUdp = Rudp::initOnPort(0);
    ASSERT_TRUE(firstUdp && secondUdp);
    const std::string first = "00000000000000f1", second = "00000000000000f2";

    // The first dial starts towards an endpoint that does not answer yet.
    s.host->sendCarrier(JSON::Value::object({{"conv", first}, {"port", firstUdp->localPort()}}));
    RudpResult opened = s.host->openCarrier(*secondUdp, int(viewerPort), second, 10'000);
    ASSERT_TRUE(opened.ok()) << opened.failed;
    const JSON::Value up = s.nextCarrier();
    EXPECT_EQ(JSON::string(up, "conv", ""), second);
    EXPECT_EQ(JSON::string(up, "udp", ""), "up");

    // Now the first endpoint answers: a dial still running opens and the viewer closes it at
    // once; one that gave up meanwhile stays silent. Either way it ends well inside 10 s.
    RudpPlan plan;
    plan.candidates = {"127.0.0.1:" + std::to_string(viewerPort)};
    RudpResult late = firstUdp->connect(first, s.host->carrierConnKey(first), plan, 10'000);
    if (late.ok()) {
        EXPECT_EQ(late.connected->readSome(16, 20'000), std::nullopt);
    }

    s.host->sendCarrier(JSON::Value::object({{"ping", "after"}}));
    const JSON::Value pong = s.nextCarrier();
    EXPECT_EQ(JSON::string(pong, "pong", ""), "after") << "nothing about the first attempt came before it";
    const auto conn = s.viewer.carrier->conn();
    ASSERT_TRUE(conn);
    EXPECT_EQ(s.viewer.link->nextStream(), std::shared_ptr<ByteStream>(conn));
    EXPECT_FALSE(conn->isClosed());
    firstUdp->close();
    secondUdp->close();
}

// After stop a "conv" starts no dial, and an endpoint the carrier was given stays open.
TEST(Carrier, ConversationAfterStopStartsNoDial) {
    auto viewerUdp = Rudp::initOnPort(0);
    ASSERT_TRUE(viewerUdp);
    Session s;
    ASSERT_NO_FATAL_FAILURE(makeSession(s, "auto", viewerUdp));
    EXPECT_FALSE(s.viewer.carrier->ownedUDP());
    const int64_t viewerPort = s.offered("auto");
    EXPECT_EQ(viewerPort, viewerUdp->localPort());
    s.viewer.carrier->stop();
    EXPECT_FALSE(viewerUdp->isShut());

    auto hostUdp = Rudp::initOnPort(0);
    ASSERT_TRUE(hostUdp);
    // A dial would meet this one within milliseconds on loopback.
    RudpResult opened = s.host->openCarrier(*hostUdp, int(viewerPort), "00000000000000c1", 3000);
    EXPECT_FALSE(opened.ok());
    s.host->sendCarrier(JSON::Value::object({{"ping", 2}}));
    EXPECT_EQ(JSON::int_(s.nextCarrier(), "pong", -1), 2) << "and nothing was reported";
    EXPECT_EQ(s.viewer.link->nextStream(), nullptr);
    EXPECT_EQ(s.viewer.carrier->conn(), nullptr);
    hostUdp->close();
    viewerUdp->close();
}

}  // namespace
