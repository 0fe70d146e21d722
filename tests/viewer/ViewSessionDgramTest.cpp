// A viewing session's datagram media path against a peer host of our own, over real
// reliable-UDP connections on loopback: the punched path, the native carrier's path, and the
// receiver's timers on a scripted clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/link/Carrier.h"
#include "QXVellCore/link/DgramRx.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/transport/Rudp.h"
#include "QXVellCore/transport/RudpConn.h"
#include "QXVellCore/transport/RudpPlan.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "support/LoopbackTcp.h"
#include "support/MediaPeer.h"
#include "support/PeerLink.h"
#include "support/ThreadNames.h"

using namespace qxvell;

namespace {

const Bytes kViewerKey(32, 0x31);  // viewer -> host
const Bytes kHostKey(32, 0x42);    // host -> viewer

// What the session hands to the page, in order.
class Sink final : public ViewSession::MediaSink {
public:
    void media(uint8_t kind, const Bytes& body) override {
        std::lock_guard<std::mutex> g(mu);
        got.emplace_back(kind, body);
        if (kind == Msg::video) {
            if (auto n = test::mediaFrameNumber(body)) lastFrame = *n;
        }
        cv.notify_all();
    }
    bool waitUntil(const std::function<bool()>& done, int64_t ms) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::milliseconds(ms), done);
    }
    std::vector<std::pair<uint8_t, Bytes>> taken() {
        std::lock_guard<std::mutex> g(mu);
        return got;
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<uint8_t, Bytes>> got;
    int64_t lastFrame = -1;
};

// Two endpoints on loopback with one connection between them.
struct RudpPair {
    std::shared_ptr<Rudp> viewer = Rudp::initOnPort(0);
    std::shared_ptr<Rudp> host = Rudp::initOnPort(0);
    RudpResult v, h;

    bool open() {
        if (!viewer || !host) return false;
        const std::string conv = Random::hex(8);
        const Bytes key = Random::bytes(32);
        RudpPlan toHost, toViewer;
        toHost.candidates = {"127.0.0.1:" + std::to_string(host->localPort())};
        toViewer.candidates = {"127.0.0.1:" + std::to_string(viewer->localPort())};
        auto hostSide = std::async(std::launch::async, [&] { return host->connect(conv, key, toViewer, 10000); });
        v = viewer->connect(conv, key, toHost, 10000);
        h = hostSide.get();
        return v.ok() && h.ok();
    }
    ~RudpPair() {
        if (viewer) viewer->close();
        if (host) host->close();
    }
};

// The session's link receive loop: kind 28 and stale media stop at the session, the rest goes
// to the sink as the page would get it.
struct ReceiveLoop {
    std::thread thread;
    void start(const std::shared_ptr<ViewSession>& session, const std::shared_ptr<Sink>& sink) {
        thread = std::thread([session, sink] {
            while (auto m = session->link->receive()) {
                if (session->takeLinkMessage(m->kind, m->body) &&
                    (m->kind == Msg::video || m->kind == Msg::cursor || m->kind == Msg::audio)) {
                    std::lock_guard<std::mutex> guard(session->dgramLock);
                    sink->media(m->kind, m->body);
                }
            }
        });
    }
    ~ReceiveLoop() {
        if (thread.joinable()) thread.join();
    }
};

// For state that no event announces: polls until it holds or the deadline passes.
bool eventually(const std::function<bool()>& done, int64_t ms) {
    const int64_t until = Clock::ms() + ms;
    while (!done()) {
        if (Clock::ms() >= until) return false;
        sleepMs(5);
    }
    return true;
}

std::shared_ptr<ViewSession> viewingSession(std::shared_ptr<Link> link, std::vector<std::string> caps,
                                            const std::shared_ptr<Sink>& sink) {
    auto session = std::make_shared<ViewSession>();
    session->mode = "view";
    session->link = std::move(link);
    session->mediaSink = sink;
    JSON::Value list = JSON::Value::array();
    for (const auto& c : caps) list.push(c);
    session->welcome.set(JSON::Value::object({{"caps", list}}));
    session->running = true;
    return session;
}

}  // namespace

// 300 frames of 30 KB, parity over groups of 4, and 5 % of the host's packets lost: frames
// reach the page whole and in order, nearly all of them, with the lost pieces asked for again.
TEST(ViewSessionDgram, PunchedPathDeliversFramesInOrderThroughLoss) {
    RudpPair pair;
    ASSERT_TRUE(pair.open()) << pair.v.failed << " / " << pair.h.failed;
    auto sink = std::make_shared<Sink>();
    auto session = viewingSession(Link::initOnRudpConn(pair.v.connected, "p2p", kViewerKey, kHostKey), {"dgram1"}, sink);
    test::PeerLink host(pair.h.connected, kHostKey, kViewerKey);
    test::MediaPeer media(host, pair.h.connected, {});
    host.start();
    ReceiveLoop loop;
    loop.start(session, sink);
    ASSERT_TRUE(session->startPunchedDatagrams(true));
    EXPECT_TRUE(session->dgramWire.get());
    EXPECT_EQ(session->dgramAckConn.get(), pair.v.connected);

    pair.host->setTxLoss(0.05);
    constexpr int kFrames = 300;
    auto dealtWith = [&](int64_t frame) {
        {
            std::lock_guard<std::mutex> g(sink->mu);
            if (sink->lastFrame >= frame) return true;
        }
        return media.counts().highestLost >= frame;
    };
    for (int n = 0; n < kFrames; ++n) {
        // A source that stays a few frames ahead of what the viewer has dealt with (shown or
        // given up), so a viewer starved of CPU on a busy machine is not also flooded.
        ASSERT_TRUE(eventually([&] { return dealtWith(n - 4); }, 20'000)) << "frame " << n;
        const bool key = n == 0 || media.takeKeyDue();
        media.sendVideo(uint32_t(n), test::mediaFrame(uint32_t(n), key, 30000), key);
        sleepMs(20);  // the source's frame clock
    }
    // The last frame is shown or given up.
    ASSERT_TRUE(eventually([&] { return dealtWith(kFrames - 1); }, 30'000));

    int delivered = 0;
    int64_t previous = -1;
    for (const auto& [kind, body] : sink->taken()) {
        ASSERT_EQ(kind, Msg::video);
        const auto n = test::mediaFrameNumber(body);
        ASSERT_TRUE(n.has_value()) << "a frame arrived damaged";
        ASSERT_GT(int64_t(*n), previous) << "out of order";
        previous = *n;
        ++delivered;
    }
    // A frame still incomplete half a second after its first piece is given up by design (a
    // remote desktop shows the newest picture), and a machine starved of CPU gives up more: on a
    // quiet one nearly all arrive. That the lost pieces were asked for and resent is checked below.
    EXPECT_GE(delivered, kFrames * 80 / 100);
    EXPECT_EQ(session->frames.load(), delivered);
    const auto c = media.counts();
    EXPECT_GT(c.nacks, 0);
    EXPECT_GT(c.piecesResent, 0) << "requests were answered";
    EXPECT_GT(c.nackDatagrams, 0) << "requests also came as datagrams";
    const JSON::Value stats = session->dgramStats.get();
    EXPECT_GT(JSON::int_(stats, "fec", 0), 0) << "parity rebuilt single losses";

    session->running = false;
    session->endLink();
    EXPECT_FALSE(session->dgramWire.get());
    EXPECT_EQ(session->dgramAckConn.get(), nullptr);
    host.close();
}

// Without a key frame the receiver asks for one once two seconds have passed, on the link only.
// Its clock is scripted: the test moves it on instead of waiting.
TEST(ViewSessionDgram, KeyFrameRequestLeavesAfterTwoSecondsWithoutOne) {
    RudpPair pair;
    ASSERT_TRUE(pair.open()) << pair.v.failed << " / " << pair.h.failed;
    auto link = Link::initOnRudpConn(pair.v.connected, "p2p", kViewerKey, kHostKey);
    test::PeerLink host(pair.h.connected, kHostKey, kViewerKey);
    test::MediaPeer media(host, pair.h.connected, {});
    host.start();

    std::atomic<int64_t> skew{0};
    std::atomic<int64_t> firstPieceAt{-1}, askedAt{-1};
    std::atomic<int> received{0};
    std::atomic<bool> running{true};
    DgramRx rx;
    std::mutex lock;
    DgramRx::LoopIO io = DgramRx::connIO(pair.v.connected, link, [&] { return running.load(); });
    io.now = [&] { return Clock::ms() + skew.load(); };
    auto receiveDatagram = io.receiveDatagram;
    io.receiveDatagram = [&, receiveDatagram](int64_t timeoutMs) {
        auto r = receiveDatagram(timeoutMs);
        if (r.kind == DgramRx::Received::Kind::dgram) {
            int64_t none = -1;
            firstPieceAt.compare_exchange_strong(none, io.now());
            ++received;
        }
        return r;
    };
    auto sendLink = io.sendLink;
    io.sendLink = [&, sendLink](uint8_t kind, const Bytes& body) {
        if (kind == Msg::keyRequest) {
            int64_t none = -1;
            askedAt.compare_exchange_strong(none, io.now());
        }
        sendLink(kind, body);
    };
    std::thread loop([&] { rx.receiveLoop(lock, io); });

    // Whole frames, none of them a key frame.
    int sent = 0;
    for (uint32_t n = 1; n <= 3; ++n) sent += media.sendVideo(n, test::mediaFrame(n, false, 3000), false);
    ASSERT_TRUE(eventually([&] { return received.load() >= sent; }, 20'000));
    skew += 2000;
    ASSERT_TRUE(media.waitFor([](const auto& c) { return c.keyRequests >= 1; }, 20'000));
    EXPECT_GE(askedAt.load() - firstPieceAt.load(), 2000);
    EXPECT_EQ(media.counts().nackDatagrams, 0);
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(rx.video.stats().frames, 0);
        EXPECT_EQ(rx.video.stats().keyAsks, 1);
    }
    running = false;
    loop.join();
    host.close();
}

// On a LAN-direct link both sides list "carrier1": the session offers a carrier, and once the
// host's connection opens, the session asks for datagram media and receives it there.
TEST(ViewSessionDgram, CarrierConnectionCarriesDatagramMedia) {
    auto [dialled, accepted] = test::loopbackTcpPair();
    ASSERT_TRUE(dialled && accepted);
    auto sink = std::make_shared<Sink>();
    auto session = viewingSession(Link::initOnTcpSocket(dialled, "lan", kViewerKey, kHostKey),
                                  {"carrier1", "dgram1"}, sink);
    session->config.set(JSON::Value::object({{"fps", 30}, {"dgram", false}}));
    test::PeerLink host(accepted, kHostKey, kViewerKey);
    host.start();
    ReceiveLoop loop;
    loop.start(session, sink);

    session->startCarrier(nullptr, {"carrier1", "control2"});
    ASSERT_TRUE(session->carrier);
    auto offer = host.nextCarrier(20'000);
    ASSERT_TRUE(offer);
    auto hostUdp = Rudp::initOnPort(0);
    ASSERT_TRUE(hostUdp);
    RudpResult opened = host.openCarrier(*hostUdp, int(JSON::int_(*offer, "port", 0)), "00000000000000d1", 10'000);
    ASSERT_TRUE(opened.ok()) << opened.failed;

    // The new stream request, then "up".
    auto request = host.next(20'000);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, Msg::streamConfig);
    EXPECT_EQ(JSON::parseObject(request->body).value_or(JSON::Value()),
              JSON::Value::object({{"fps", 30}, {"dgram", true}}));
    auto up = host.nextCarrier(20'000);
    ASSERT_TRUE(up);
    EXPECT_EQ(JSON::string(*up, "udp", ""), "up");
    EXPECT_TRUE(session->dgramWire.get());
    EXPECT_EQ(session->dgramAckConn.get(), session->carrier->conn());

    test::MediaPeer media(host, opened.connected, {});
    media.sendVideo(0, test::mediaFrame(0, true, 5000), true);
    Bytes audio{0};
    Data::appendU32BE(audio, 960);
    Data::append(audio, Data::bytes("pcm"));
    media.sendAudio(audio);
    // The cursor's look comes on the link first; its positions then follow as datagrams.
    Bytes look;
    Data::appendU16BE(look, 10);
    Data::appendU16BE(look, 20);
    Data::appendU8(look, 1);
    Data::appendU32BE(look, 0xC0FFEE);
    ASSERT_TRUE(host.send(Msg::cursor, look));
    ASSERT_TRUE(sink->waitUntil([&] { return sink->got.size() >= 3; }, 20'000));
    media.sendCursor(1, 300, 400);
    ASSERT_TRUE(sink->waitUntil([&] { return sink->got.size() >= 4; }, 20'000));

    std::map<uint8_t, std::vector<Bytes>> byKind;
    for (auto& [kind, body] : sink->taken()) byKind[kind].push_back(body);
    ASSERT_EQ(byKind[Msg::video].size(), 1u);
    EXPECT_EQ(test::mediaFrameNumber(byKind[Msg::video][0]), 0u);
    EXPECT_EQ(byKind[Msg::audio], std::vector<Bytes>{audio});
    ASSERT_EQ(byKind[Msg::cursor].size(), 2u);
    Bytes moved;
    Data::appendU16BE(moved, 300);
    Data::appendU16BE(moved, 400);
    Data::appendU8(moved, 1);
    Data::appendU32BE(moved, 0xC0FFEE);
    EXPECT_EQ(byKind[Msg::cursor][1], moved);

    // Ending the link stops the carrier, whose connection closing ends the receive loop.
    session->endLink();
    EXPECT_TRUE(eventually([&] { return !session->dgramWire.get(); }, 20'000));
    EXPECT_EQ(session->dgramAckConn.get(), nullptr);
    // The carrier's datagram thread is not joined: it clears the flag just before it ends. One
    // still ending while the process exits loses its crypto library's per-thread state to the
    // library's own exit clean-up, which the leak check then reports.
    EXPECT_TRUE(eventually([] { return test::threadsNamed("carrier-dgram") == 0; }, 20'000));
    host.close();
    hostUdp->close();
}

// The carrier is set up only on a live LAN-direct link with "carrier1" on both sides, and the
// punched path only on a viewing "p2p" link over reliable UDP with "dgram1".
TEST(ViewSessionDgram, PathsStartOnlyWhereTheyApply) {
    auto [dialled, accepted] = test::loopbackTcpPair();
    ASSERT_TRUE(dialled && accepted);
    struct Case {
        const char* what;
        std::string kind;
        std::vector<std::string> ownCaps, peerCaps;
        bool carrier;
    };
    const Case cases[] = {
        {"relay link", "relay", {"carrier1"}, {"carrier1"}, false},
        {"viewer lacks it", "lan", {"control2"}, {"carrier1"}, false},
        {"host lacks it", "lan", {"carrier1"}, {"dgram1"}, false},
        {"both list it", "lan", {"carrier1"}, {"carrier1"}, true},
    };
    for (const auto& c : cases) {
        auto session = viewingSession(Link::initOnTcpSocket(dialled, c.kind, kViewerKey, kHostKey), c.peerCaps, nullptr);
        session->startCarrier(nullptr, c.ownCaps);
        EXPECT_EQ(session->carrier.get() != nullptr, c.carrier) << c.what;
        if (session->carrier) session->carrier->stop();
        EXPECT_FALSE(session->startPunchedDatagrams(true)) << c.what << ": not over reliable UDP";
    }

    RudpPair pair;
    ASSERT_TRUE(pair.open()) << pair.v.failed << " / " << pair.h.failed;
    auto p2p = viewingSession(Link::initOnRudpConn(pair.v.connected, "p2p", kViewerKey, kHostKey), {"dgram1"}, nullptr);
    EXPECT_FALSE(p2p->startPunchedDatagrams(false)) << "datagrams not allowed";
    p2p->mode = "file";
    EXPECT_FALSE(p2p->startPunchedDatagrams(true)) << "not a viewing session";
    p2p->mode = "view";
    p2p->welcome.set(JSON::Value::object());
    EXPECT_FALSE(p2p->startPunchedDatagrams(true)) << "host without dgram1";
    EXPECT_FALSE(p2p->dgramWire.get());
}

// The run loop replaces the link and ends it while the receive loop hands carrier messages over
// and the carrier's thread compares links: each reads a snapshot (a ThreadSanitizer build
// checks that every one of these reads is ordered against the writes).
TEST(ViewSessionDgram, LinkAndCarrierChangeWhileOtherThreadsReadThem) {
    auto session = viewingSession(nullptr, {"carrier1"}, nullptr);
    auto [otherDialled, otherAccepted] = test::loopbackTcpPair();
    ASSERT_TRUE(otherDialled && otherAccepted);
    const auto elsewhere = Link::initOnTcpSocket(otherDialled, "lan", kViewerKey, kHostKey);
    std::atomic<bool> done{false};
    std::thread receive([&] {
        while (!done) session->takeLinkMessage(Msg::carrier, Data::bytes("{\"op\":\"carrier\"}"));
    });
    std::thread carrierThread([&] {
        while (!done) session->carrierReady(elsewhere, nullptr);
    });
    for (int round = 0; round < 40; ++round) {
        auto [dialled, accepted] = test::loopbackTcpPair();
        ASSERT_TRUE(dialled && accepted);
        session->link = Link::initOnTcpSocket(dialled, "lan", kViewerKey, kHostKey);
        session->startCarrier(nullptr, {"carrier1"});
        EXPECT_TRUE(session->carrier) << round;
        session->endLink();
        EXPECT_FALSE(session->carrier) << round;
        EXPECT_FALSE(session->link->isAlive()) << round;
    }
    done = true;
    receive.join();
    carrierThread.join();
}
