// View sessions run by the viewer's own run loop against a scripted host: a host another device
// controls, an auxiliary screen, and the punched datagram path.
#include <future>

#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/transport/Rudp.h"
#include "QXVellCore/transport/RudpConn.h"
#include "QXVellCore/transport/RudpPlan.h"
#include "support/ForeignHost.h"
#include "support/LoopbackTcp.h"
#include "support/MediaPeer.h"
#include "viewer/ViewerFixture.h"

namespace qxvell::test {
namespace {

struct Page : ViewSession::MediaSink {
    void media(uint8_t kind, const Bytes& body) override {
        std::lock_guard<std::mutex> guard(lock);
        if (kind == Msg::video) video.push_back(body);
    }
    std::vector<Bytes> frames() {
        std::lock_guard<std::mutex> guard(lock);
        return video;
    }
    std::mutex lock;
    std::vector<Bytes> video;
};

class ForeignHostTest : public ViewerFixture {
protected:
    // The host's service is stopped (joining the session threads) before the scripted host goes.
    void TearDown() override {
        ViewerFixture::TearDown();
        foreign.reset();
    }
    ForeignHost& script(const char* welcome) {
        foreign = std::make_unique<ForeignHost>(*JSON::parseText(welcome));
        make();
        foreign->attach(viewer());
        viewer().testSink.set(page);
        return *foreign;
    }
    std::shared_ptr<ViewSession> openLive(const JSON::Value& config = JSON::Value::object()) {
        const int64_t slot = JSON::int_(viewer().open(kDeviceB, config), "slot", -1);
        auto session = viewer().sessionAt(slot);
        if (session) waitUntil([&] { return session->state == ViewSession::State::live; });
        return session;
    }
    // Kinds the host got up to (not including) the first ping.
    std::vector<uint8_t> kindsBeforeFirstPing() {
        std::vector<uint8_t> kinds;
        while (auto m = foreign->next(10000)) {
            if (m->kind == Msg::ping) break;
            kinds.push_back(m->kind);
        }
        return kinds;
    }
    std::unique_ptr<ForeignHost> foreign;
    std::shared_ptr<Page> page = std::make_shared<Page>();
};

TEST_F(ForeignHostTest, AHostControlledByAnotherDeviceComesUpLiveButBlocked) {
    auto& host = script(R"({"caps":["control2","audio1"],"operator":{"name":"office","you":false}})");
    host.beforeWelcome([&] {
        if (auto s = viewer().sessionAt(0)) s->controlled = true;
    });
    auto session = openLive();
    ASSERT_TRUE(session);
    ASSERT_EQ(session->state.load(), ViewSession::State::live) << session->error();
    const auto request = foreign->next(10000);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, Msg::streamConfig) << "the first message on the link";
    EXPECT_TRUE(session->controlBlocked.get());
    EXPECT_FALSE(session->controlled);
    {
        std::lock_guard<std::mutex> guard(session->fieldLock);
        EXPECT_EQ(JSON::text(session->takenValue), R"({"name":"office"})");
    }
    EXPECT_EQ(JSON::text(JSON::value(viewer().sessionInfo(*session), "taken").value_or(JSON::Value())),
              R"({"name":"office"})");
    session->syncControl();
    EXPECT_EQ(kindsBeforeFirstPing(), std::vector<uint8_t>{}) << "no kind 25 leaves";
    EXPECT_EQ(JSON::strings(host.hello(), "caps"), (std::vector<std::string>{"carrier1", "control2"}));
}

TEST_F(ForeignHostTest, OurOwnOperatorOrAnOldHostLeavesControlAlone) {
    const struct {
        const char* welcome;
        std::vector<uint8_t> kinds;
    } cases[] = {
        {R"({"caps":["control2"],"operator":{"name":"me","you":true}})", {Msg::control, Msg::streamConfig}},
        {R"({"caps":[],"operator":{"name":"office"}})", {Msg::streamConfig, Msg::control}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.welcome);
        auto& host = script(c.welcome);
        host.beforeWelcome([&] {
            if (auto s = viewer().sessionAt(0)) s->controlled = true;
        });
        auto session = openLive();
        ASSERT_TRUE(session);
        EXPECT_FALSE(session->controlBlocked.get());
        EXPECT_TRUE(session->controlled);
        EXPECT_EQ(kindsBeforeFirstPing(), c.kinds) << "control2 hosts get it on the link first, others queued";
        ViewerFixture::TearDown();
        foreign.reset();
    }
}

TEST_F(ForeignHostTest, AnAuxiliaryScreenSendsOnlyItsStreamRequest) {
    script(R"({"caps":["control2","audio1","clip2"]})");
    auto session = put(kDeviceB, "view", 1);
    session->config.set(Viewer::auxConfig(JSON::Value::object(), 1));
    session->owner = host->viewer();
    session->controlled = true;
    session->audioOn = true;
    std::weak_ptr<Viewer> weak = host->viewer();
    NamedThread runner("view-aux", [session, weak] { Viewer::run(session, weak); });
    const auto kinds = kindsBeforeFirstPing();
    EXPECT_EQ(kinds, std::vector<uint8_t>{Msg::streamConfig});
    viewer().closeAll();
    runner.join();
    EXPECT_EQ(session->state.load(), ViewSession::State::closed);
}

TEST_F(ForeignHostTest, ThePunchedDatagramPathRunsThroughTheRunLoop) {
    auto viewerUdp = Rudp::initOnPort(0);
    auto hostUdp = Rudp::initOnPort(0);
    ASSERT_TRUE(viewerUdp && hostUdp);
    const std::string conv = Random::hex(8);
    const Bytes key = Random::bytes(32);
    RudpPlan toHost, toViewer;
    toHost.candidates = {"127.0.0.1:" + std::to_string(hostUdp->localPort())};
    toViewer.candidates = {"127.0.0.1:" + std::to_string(viewerUdp->localPort())};
    auto hostSide = std::async(std::launch::async, [&] { return hostUdp->connect(conv, key, toViewer, 10000); });
    RudpResult v = viewerUdp->connect(conv, key, toHost, 10000);
    RudpResult h = hostSide.get();
    ASSERT_TRUE(v.ok() && h.ok()) << v.failed << " / " << h.failed;

    auto& host = script(R"({"caps":["dgram1"]})");
    host.useStreams(v.connected, h.connected, "p2p");
    auto session = openLive(JSON::Value::object({{"fps", 30}}));
    ASSERT_TRUE(session);
    ASSERT_EQ(session->state.load(), ViewSession::State::live) << session->error();
    EXPECT_EQ(session->path(), "p2p");
    auto request = host.nextOf(Msg::streamConfig, 10000);
    ASSERT_TRUE(request);
    EXPECT_TRUE(session->dgramWire.get());
    EXPECT_TRUE(JSON::bool_(*JSON::parse(request->body), "dgram", false));

    auto link = host.waitLink(10000);
    ASSERT_TRUE(link);
    {
        MediaPeer media(*link, h.connected, MediaPeer::Options{});
        for (uint32_t i = 0; i < 30; ++i) media.sendVideo(i, mediaFrame(i, i == 0, 3000), i == 0);
        ASSERT_TRUE(waitUntil([&] { return page->frames().size() >= 30; })) << page->frames().size();
    }
    const auto got = page->frames();
    for (uint32_t i = 0; i < 30; ++i) EXPECT_EQ(mediaFrameNumber(got[i]), std::optional<uint32_t>(i));
    EXPECT_EQ(session->frames.load(), 30);
    viewer().closeAll();
    EXPECT_TRUE(waitUntil([&] { return !session->busy; }));
    viewerUdp->close();
    hostUdp->close();
}

TEST_F(ForeignHostTest, APreparedLinkIsAdoptedAtOnceWhenTheOldOneEnds) {
    auto& host = script(R"({"caps":["control2"]})");
    auto session = openLive();
    ASSERT_TRUE(session);
    ASSERT_TRUE(host.nextOf(Msg::streamConfig, 10000));
    const int64_t gen = session->linkGen.load();

    // A second link to the same host, as a move to a direct path would prepare it.
    auto [dialled, accepted] = loopbackTcpPair();
    ASSERT_TRUE(dialled && accepted);
    PeerLink better(accepted, host.agentToController, host.controllerToAgent);
    better.start();
    {
        std::lock_guard<std::mutex> guard(session->upLock);
        session->upLink = Link::init(dialled, "p2p", host.controllerToAgent, host.agentToController);
        session->upReady = true;
        session->upPath = "p2p";
        session->upSid = "00000000000000aa";
        session->upWelcome = JSON::Value::object({{"caps", JSON::Value::array()}, {"fg", JSON::Value::object({{"game", 1}})}});
    }
    const int64_t endedAt = Clock::ms();
    host.waitLink(0)->close();
    auto request = better.next(10000);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, Msg::streamConfig);
    // A reconnect would pause 3 s once the old link had ended, and this is timed from before it
    // ended: anything shorter proves the prepared link was taken without the pause, however busy
    // the machine.
    EXPECT_LT(Clock::ms() - endedAt, 3000) << "no reconnect pause";
    EXPECT_EQ(session->state.load(), ViewSession::State::live);
    EXPECT_EQ(session->upgrades.load(), 1);
    EXPECT_EQ(session->linkGen.load(), gen + 1);
    EXPECT_EQ(session->path(), "p2p");
    EXPECT_EQ(session->sid(), "00000000000000aa");
    EXPECT_EQ(session->error(), "");
    EXPECT_FALSE(session->peerHas("control2")) << "the new link's welcome";
    std::lock_guard<std::mutex> guard(session->fieldLock);
    EXPECT_EQ(JSON::text(session->fgValue), R"({"game":1})");
}

}  // namespace
}  // namespace qxvell::test
