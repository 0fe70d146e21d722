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

using namespace qxvell;

namespace {

const Bytes kViewerKey(32, 0x11);  // viewer -> host
const Bytes kHostKey(32, 0x22);    // host -> viewer
constexpr uint8_t kPayloadKind = 200;

// A stream the test moves from TCP to the carrier connection at a moment it picks, so that the
// host's link keeps its counters across the move, as a real host's would.
class SwitchableStream final : public ByteStream {
public:
    explicit SwitchableStream(std::shared_ptr<ByteStream> first) : target_(std::move(first)) {}
    void moveTo(std::shared_ptr<ByteStream> next) {
        std::lock_guard<std::mutex> g(mu_);
        target_ = std::move(next);
    }
    bool write(ByteView bytes) override { return target()->write(bytes); }
    std::optional<Bytes> readExactly(size_t n, int64_t ms) override { return target()->readExactly(n, ms); }
    std::optional<Bytes> readSome(size_t n, int64_t ms) override { return target()->readSome(n, ms); }
    void close() override { target()->close(); }
    bool isClosed() const override { return target()->isClosed(); }

private:
    std::shared_ptr<ByteStream> target() const {
        std::lock_guard<std::mutex> g(mu_);
        return target_;
    }
    mutable std::mutex mu_;
    std::shared_ptr<ByteStream> target_;
};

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

// The host side of the exchange, written for these tests only.
struct Host {
    std::shared_ptr<TcpSocket> tcp;
    std::shared_ptr<SwitchableStream> stream;
    std::shared_ptr<Link> link;

    JSON::Value nextCarrierMessage() {
        auto m = link->receive();
        EXPECT_TRUE(m.has_value());
        if (!m) return JSON::Value();
        EXPECT_EQ(m->kind, Msg::carrier);
        auto object = JSON::parseObject(m->body);
        EXPECT_TRUE(object.has_value());
        return object ? *object : JSON::Value();
    }
    void sendCarrier(JSON::Value message) {
        message.set("op", "carrier");
        ASSERT_TRUE(link->sendJSON(Msg::carrier, message));
    }
};

struct Session {
    Viewer viewer;
    Host host;
};

// A TCP pair on loopback with a link on each end; the viewer's carrier on its end.
void makeSession(Session& s, const std::string& want) {
    auto [dialled, accepted] = test::loopbackTcpPair();
    ASSERT_TRUE(dialled && accepted);
    s.viewer.link = Link::initOnTcpSocket(dialled, "lan", kViewerKey, kHostKey);
    s.host.tcp = accepted;
    s.host.stream = std::make_shared<SwitchableStream>(accepted);
    s.host.link = Link::init(s.host.stream, "lan", kHostKey, kViewerKey);
    s.viewer.carrier = Carrier::init(s.viewer.link, nullptr, want, nullptr);
    ASSERT_TRUE(s.viewer.carrier);
    s.viewer.start();
}

Bytes connKey(const std::string& conv) {
    return Hash::hmacLabel(Hash::hmacLabel(kViewerKey, Link::carrierLabel), conv);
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
    s.viewer.carrier->offer();
    const JSON::Value offer = s.host.nextCarrierMessage();
    EXPECT_EQ(JSON::string(offer, "want", ""), "auto");
    const int64_t viewerPort = JSON::int_(offer, "port", 0);
    ASSERT_EQ(viewerPort, s.viewer.carrier->udp()->localPort());
    ASSERT_TRUE(s.viewer.carrier->ownedUDP());

    s.host.sendCarrier(JSON::Value::object({{"ping", "before"}}));
    const JSON::Value early = s.host.nextCarrierMessage();
    EXPECT_EQ(JSON::string(early, "pong", ""), "before");
    EXPECT_FALSE(JSON::has(early, "dup"));

    auto hostUdp = Rudp::initOnPort(0);
    ASSERT_TRUE(hostUdp);
    const std::string conv = "0123456789abcdef";
    RudpPlan plan;
    plan.candidates = {"127.0.0.1:" + std::to_string(viewerPort)};
    auto hostSide = std::async(std::launch::async, [&] { return hostUdp->connect(conv, connKey(conv), plan, 10'000); });
    s.host.sendCarrier(JSON::Value::object({{"conv", conv}, {"port", hostUdp->localPort()}}));
    const JSON::Value up = s.host.nextCarrierMessage();
    EXPECT_EQ(JSON::string(up, "udp", ""), "up");
    EXPECT_EQ(JSON::string(up, "conv", ""), conv);
    RudpResult opened = hostSide.get();
    ASSERT_TRUE(opened.ok()) << opened.failed;
    const auto viewerConn = s.viewer.carrier->conn();
    ASSERT_TRUE(viewerConn);
    EXPECT_EQ(s.viewer.link->nextStream(), std::shared_ptr<ByteStream>(viewerConn));

    s.host.sendCarrier(JSON::Value::object({{"ping", 7}}));
    const JSON::Value pong = s.host.nextCarrierMessage();
    EXPECT_EQ(JSON::int_(pong, "pong", -1), 7);
    EXPECT_TRUE(JSON::value(pong, "dup").has_value());

    // The switch: request on TCP, the viewer's one-frame answer read off the wire there, then
    // everything on the carrier.
    ASSERT_TRUE(s.host.link->send(Msg::switchStream, {}, {}));
    const auto prefix = s.host.tcp->readExactly(4, 10'000);
    ASSERT_TRUE(prefix);
    ASSERT_EQ(Data::readU32BE(*prefix, 0), 17u);
    ASSERT_TRUE(s.host.tcp->readExactly(17, 10'000));
    s.host.stream->moveTo(opened.connected);

    // The link runs on the carrier now; abandoning it no longer touches it.
    s.host.sendCarrier(JSON::Value::object({{"udp", "off"}}));
    constexpr uint32_t kCount = 1000;
    for (uint32_t i = 0; i < kCount; ++i) ASSERT_TRUE(s.host.link->send(kPayloadKind, {}, checkedMessage(i)));
    ASSERT_TRUE(s.viewer.waitFor(kCount, 60'000));
    std::lock_guard<std::mutex> g(s.viewer.mu);
    for (uint32_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(s.viewer.received[i].kind, kPayloadKind);
        ASSERT_TRUE(intact(s.viewer.received[i].body, i)) << "message " << i;
    }
    EXPECT_EQ(s.viewer.link->currentStream(), std::shared_ptr<ByteStream>(viewerConn));
    EXPECT_EQ(s.viewer.carrier->conn(), viewerConn);
    EXPECT_TRUE(s.host.tcp->readSome(16, 5000) == std::nullopt);  // the viewer closed the old stream
    EXPECT_TRUE(s.viewer.link->isAlive());
    opened.connected->close();
    hostUdp->close();
}

// Malformed attempts start nothing; a dial nobody answers is reported once, shortened.
TEST(Carrier, FailedDialIsReported) {
    Session s;
    ASSERT_NO_FATAL_FAILURE(makeSession(s, "tcp"));
    s.viewer.carrier->offer();
    const JSON::Value offer = s.host.nextCarrierMessage();
    EXPECT_EQ(JSON::string(offer, "want", ""), "tcp");
    EXPECT_FALSE(JSON::value(offer, "port").has_value());

    auto silent = Rudp::initOnPort(0);  // bound, never answers this conversation
    ASSERT_TRUE(silent);
    const int port = silent->localPort();
    const std::pair<std::string, int64_t> ignored[] = {
        {"0123456789abcde", port}, {"0123456789abcdef0", port}, {"0123456789abcdeg", port},
        {"0123456789abcdef", 0},   {"0123456789abcdef", 65536},
    };
    for (const auto& [conv, p] : ignored) s.host.sendCarrier(JSON::Value::object({{"conv", conv}, {"port", p}}));
    s.host.sendCarrier(JSON::Value::object({{"conv", "feedfacecafebeef"}, {"port", port}}));
    const JSON::Value fail = s.host.nextCarrierMessage();
    EXPECT_EQ(JSON::string(fail, "conv", ""), "feedfacecafebeef");
    EXPECT_EQ(JSON::string(fail, "udp", ""), "fail");
    const std::string why = JSON::string(fail, "why", "");
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(why, Carrier::firstChars(why, 120));
    EXPECT_EQ(s.viewer.link->nextStream(), nullptr);
    EXPECT_TRUE(s.viewer.link->isAlive());
    silent->close();
}

}  // namespace
