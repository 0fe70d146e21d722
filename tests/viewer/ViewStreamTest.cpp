// A view session's stream settings and commands to its host, and how it handles each message
// kind a host sends: driven on one session whose link's far end and send queue the test reads.
#include <cstdlib>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/tools/ToolRecords.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/viewer/SendQueue.h"
#include "viewer/ViewerFixture.h"

namespace qxvell::test {
namespace {

struct Recorder : ViewSession::MediaSink {
    void media(uint8_t kind, const Bytes& body) override {
        std::lock_guard<std::mutex> guard(lock);
        got.emplace_back(kind, body);
    }
    std::vector<std::pair<uint8_t, Bytes>> all() {
        std::lock_guard<std::mutex> guard(lock);
        return got;
    }
    std::mutex lock;
    std::vector<std::pair<uint8_t, Bytes>> got;
};

JSON::Value obj(const char* text) { return *JSON::parseText(text); }

class ViewStreamTest : public ViewerFixture {
protected:
    // A live session with a link whose far end the test reads, and a queue nothing drains.
    std::shared_ptr<ViewSession> live(const char* welcome, int64_t aux = -1) {
        auto session = put(kDeviceB, "view", aux);
        auto [near, far] = MemoryStream::pair();
        session->link = Link::init(near, "p2p", Bytes(32, 1), Bytes(32, 2));
        hostEnd = Link::init(far, "p2p", Bytes(32, 2), Bytes(32, 1));
        session->welcome.set(obj(welcome));
        session->queue = queue;
        session->mediaSink = sink;
        session->state = ViewSession::State::live;
        return session;
    }
    std::vector<Bytes> queued() {
        std::vector<Bytes> out;
        while (auto m = queue->tryPop()) out.push_back(*m);
        return out;
    }
    // What the session sent on its link so far: everything the host's end reads before a marker
    // the test sends after it.
    std::vector<Link::Message> onLink(ViewSession& session) {
        constexpr uint8_t kMarker = 250;
        std::vector<Link::Message> out;
        if (!session.link.get()->send(kMarker, {}, {})) return out;
        while (auto m = hostEnd->receive(10000)) {
            if (m->kind == kMarker) break;
            out.push_back(*m);
        }
        return out;
    }
    std::shared_ptr<SendQueue> queue = std::make_shared<SendQueue>();
    std::shared_ptr<Recorder> sink = std::make_shared<Recorder>();
    std::shared_ptr<Link> hostEnd;
};

TEST_F(ViewStreamTest, DefaultBitrateTable) {
    const struct {
        int64_t w, h, fps, kbps;
    } cases[] = {{1280, 720, 30, 2500},  {1920, 1080, 30, 4000}, {1920, 1080, 60, 6063},
                 {0, 0, 30, 150},        {2560, 1440, 60, 9334}, {640, 360, 30, 625},
                 {100000, 100000, 240, 200000}};
    for (const auto& c : cases) {
        EXPECT_EQ(Viewer::defaultBitrate(c.w, c.h, c.fps), c.kbps) << c.w << "x" << c.h << "@" << c.fps;
    }
}

TEST_F(ViewStreamTest, FocusBitrateCapOnlyForLargeFocusStreamsOverInternetPunchedPaths) {
    make();
    const struct {
        const char* what;
        const char* screen;
        const char* config;
        const char* path;
        std::optional<int64_t> cap;
    } cases[] = {
        {"4K at 60 on p2p", R"({"w":3840,"h":2160})", R"({"focus":true,"fps":60})", "p2p", 24000},
        {"720p at 30", R"({"w":1280,"h":720})", R"({"focus":true,"fps":30})", "p2p", std::nullopt},
        {"relay path", R"({"w":3840,"h":2160})", R"({"focus":true,"fps":60})", "relay", std::nullopt},
        {"lan path", R"({"w":3840,"h":2160})", R"({"focus":true,"fps":60})", "lan", std::nullopt},
        {"user bitrate", R"({"w":3840,"h":2160})", R"({"focus":true,"bitrate":5000})", "p2p", std::nullopt},
        {"not focus", R"({"w":3840,"h":2160})", R"({"fps":60})", "p2p", std::nullopt},
        {"focus off", R"({"w":3840,"h":2160})", R"({"focus":true,"on":false})", "p2p", std::nullopt},
        {"draw mode", R"({"w":3840,"h":2160})", R"({"focus":true,"render":"draw2"})", "p2p", std::nullopt},
        {"no size", R"({})", R"({"focus":true})", "p2p", std::nullopt},
    };
    for (const auto& c : cases) {
        auto session = live("{}");
        session->welcome.set(JSON::Value::object({{"screen", obj(c.screen)}}));
        {
            std::lock_guard<std::mutex> guard(session->fieldLock);
            session->pathValue = c.path;
        }
        EXPECT_EQ(viewer().focusBitrateCap(*session, obj(c.config)), c.cap) << c.what;
        const JSON::Value wire = viewer().wireConfig(*session, obj(c.config));
        if (c.cap) {
            EXPECT_EQ(JSON::int_(wire, "bitrate", 0), *c.cap) << c.what;
        }
    }
}

TEST_F(ViewStreamTest, FitSizeScalesTheHostScreenDownIntoTheBox) {
    const struct {
        const char* welcome;
        const char* config;
        std::optional<std::pair<int64_t, int64_t>> size;
    } cases[] = {
        {R"({"screen":{"w":2560,"h":1440}})", R"({"width":1280,"height":1000})", std::make_pair(1280, 720)},
        {R"({"screen":{"w":2560,"h":1440}})", R"({"width":0,"height":720})", std::make_pair(1280, 720)},
        {R"({"screen":{"w":1280,"h":720}})", R"({"width":3840,"height":2160})", std::make_pair(1280, 720)},
        {R"({})", R"({"width":800,"height":600})", std::make_pair(800, 600)},
        {R"({})", R"({})", std::nullopt},
        {R"({"screen":"big"})", R"({"width":800})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto session = ViewSession::init(0, kDeviceB, "view", JSON::Value::object(), -1);
        session->welcome.set(obj(c.welcome));
        EXPECT_EQ(session->fitSize(obj(c.config)), c.size) << c.welcome << " " << c.config;
    }
}

TEST_F(ViewStreamTest, AuxIndexAndAuxConfig) {
    const struct {
        const char* config;
        std::optional<int64_t> index;
    } cases[] = {{R"({"aux":0})", 0},           {R"({"aux":3})", 3},           {R"({"aux":-1})", std::nullopt},
                 {R"({"aux":true})", std::nullopt}, {R"({"aux":"1"})", std::nullopt}, {R"({})", std::nullopt},
                 {R"({"aux":null})", std::nullopt}, {R"({"aux":{}})", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(Viewer::auxIndex(obj(c.config)), c.index) << c.config;
    EXPECT_EQ(JSON::text(Viewer::auxConfig(obj(R"({"fps":30,"aux":1})"), 2)), R"({"aux":true,"fps":30,"monitor":2})");
}

TEST_F(ViewStreamTest, RefreshRateIsAddedFromTheHighestMonitorAndCachedForThirtySeconds) {
    const auto monitorsAt = [&](std::vector<int64_t> rates) {
        agentPlatform->configure([&](auto& a) {
            a.monitors.clear();
            for (size_t i = 0; i < rates.size(); ++i) {
                a.monitors.push_back(MonitorInfo{int64_t(i), 0, 0, 1920, 1080, i == 0, "d", rates[i], 1, false, ""});
            }
        });
    };
    make();
    const struct {
        std::vector<int64_t> rates;
        std::optional<int64_t> hz;
    } cases[] = {{{}, std::nullopt}, {{24}, std::nullopt}, {{60, 144}, 144}, {{1000}, 500}, {{30}, 30}};
    for (const auto& c : cases) {
        monitorsAt(c.rates);
        viewer().localHzAt = -1000000;
        const JSON::Value out = viewer().addRefreshHz(obj(R"({"fps":30})"));
        if (c.hz) {
            EXPECT_EQ(JSON::int_(out, "hz", 0), *c.hz);
        } else {
            EXPECT_FALSE(JSON::value(out, "hz")) << JSON::text(out);
        }
    }
    // Read again within 30 s: the cached rate, whatever the displays say now.
    monitorsAt({60});
    viewer().localHzAt = -1000000;
    EXPECT_EQ(JSON::int_(viewer().addRefreshHz(obj("{}")), "hz", 0), 60);
    monitorsAt({120});
    EXPECT_EQ(JSON::int_(viewer().addRefreshHz(obj("{}")), "hz", 0), 60);
    EXPECT_EQ(JSON::int_(viewer().addRefreshHz(obj(R"({"hz":75})")), "hz", 0), 75) << "the page's own rate stays";
    // The platform's own figure wins when it has one.
    platform->configure([](auto& a) { a.displayRefreshHz = 90; });
    viewer().localHzAt = -1000000;
    EXPECT_EQ(JSON::int_(viewer().addRefreshHz(obj("{}")), "hz", 0), 90);
}

TEST_F(ViewStreamTest, ControlAudioAndClipboardImagesGoOutOnlyWhenTheyChange) {
    make();
    auto session = live(R"({"caps":["audio1","clip2"]})");
    session->syncControl();
    session->syncControl();
    session->controlled = true;
    session->syncControl();
    session->syncAudio();  // audio not wanted, none sent yet: no change
    session->audioOn = true;
    session->syncAudio();
    session->syncAudio();
    const Bytes image = Data::bytes("PNG image one");
    session->sendClipImage(image);
    session->sendClipImage(image);
    session->sendClipImage(Data::bytes("PNG image two"));
    std::vector<Bytes> expected = {{Msg::control, 0}, {Msg::control, 1}, {Msg::audioOn, 1}};
    Bytes first{Msg::clipImage};
    first.insert(first.end(), image.begin(), image.end());
    expected.push_back(first);
    Bytes second = Data::bytes("BPNG image two");
    second[0] = Msg::clipImage;
    expected.push_back(second);
    EXPECT_EQ(queued(), expected);

    auto plain = live(R"({"caps":[]})");
    plain->audioOn = true;
    plain->syncAudio();
    plain->sendClipImage(image);
    EXPECT_TRUE(queued().empty()) << "a host without audio1 or clip2 gets neither";
    session->state = ViewSession::State::connecting;
    session->controlled = false;
    session->syncControl();
    EXPECT_TRUE(queued().empty()) << "nothing between links";
}

TEST_F(ViewStreamTest, DisplayRequestsAnswerAndRememberPrivacyAndHdr) {
    make();
    auto session = live(R"({"caps":["display1"]})");
    EXPECT_EQ(JSON::text(session->displayRequest(obj(R"({"op":"privacy","auto":false})"))), R"({"success":true})");
    EXPECT_TRUE(session->autoOff);
    session->displayRequest(obj(R"({"op":"privacy"})"));
    EXPECT_TRUE(session->autoOff) << "no auto: unchanged";
    session->displayRequest(obj(R"({"op":"hdr","off":true})"));
    EXPECT_TRUE(session->hdrOff);
    const auto sent = onLink(*session);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].kind, Msg::display);

    auto old = live(R"({"caps":[]})");
    EXPECT_EQ(JSON::string(old->displayRequest(obj("{}")), "message", ""), "对方的版本太老，先更新");
    old->state = ViewSession::State::connecting;
    EXPECT_EQ(JSON::string(old->displayRequest(obj("{}")), "message", ""), "还没连上这台");
    session->link.get()->close();
    EXPECT_EQ(JSON::string(session->displayRequest(obj("{}")), "message", ""), "发不出去");
}

TEST_F(ViewStreamTest, PadRecordsReachControlledMainSessionsWhoseHostHasPad1) {
    make();
    auto pad = live(R"({"caps":["pad1"]})");
    pad->controlled = true;
    auto missing = live(R"({"caps":[],"pad":"missing"})");
    missing->controlled = true;
    auto idle = live(R"({"caps":["pad1"]})");
    auto screen = live(R"({"caps":["pad1"]})", 1);
    screen->controlled = true;
    EXPECT_EQ(viewer().padStatus(), std::make_pair(int64_t(1), int64_t(1)));
    EXPECT_EQ(viewer().sendPadRecord(Bytes(11, 10)), 0) << "shorter than one record";
    EXPECT_EQ(viewer().sendPadRecord(Bytes(24, 10)), 1);
}

TEST_F(ViewStreamTest, ClipOffersFollowTheirOperationOnlyToControlledLiveSessions) {
    make();
    auto session = live("{}");
    viewer().sendClipOffer(*session, obj(R"({"op":"cancel"})"), obj(R"({"id":1})"));
    EXPECT_TRUE(queued().empty()) << "not controlled";
    session->controlled = true;
    viewer().sendClipOffer(*session, obj(R"({"op":"cancel"})"), obj(R"({"id":1})"));
    viewer().sendClipOffer(*session, std::nullopt, obj(R"({"id":2})"));
    const auto out = queued();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0][0], Msg::clipOp);
    EXPECT_EQ(out[1][0], Msg::clipFiles);
    EXPECT_EQ(out[2], Data::bytes("C{\"id\":2}")) << "C is kind 67";
}

// ---- The receive dispatcher ----

TEST_F(ViewStreamTest, StateDocumentsReplaceTheWelcomeOnlyWhenTheyAreObjects) {
    make();
    auto session = live(R"({"caps":["x"]})");
    for (const char* body : {"[1,2]", "not json", ""}) {
        platform->clearRecords();
        session->handleMessage(viewer(), Msg::welcome, Data::bytes(body));
        session->handleMessage(viewer(), Msg::config, Data::bytes(body));
        EXPECT_EQ(JSON::text(session->welcome.get()), R"({"caps":["x"]})") << body;
        EXPECT_EQ(platform->eventsNamed("vell-sessions").size(), 2u) << "published all the same";
    }
    session->handleMessage(viewer(), Msg::welcome, Data::bytes(R"({"caps":["y"],"fg":{"game":true}})"));
    EXPECT_TRUE(session->peerHas("y"));
    {
        std::lock_guard<std::mutex> guard(session->fieldLock);
        EXPECT_EQ(JSON::text(session->fgValue), R"({"game":true})");
    }
    session->handleMessage(viewer(), Msg::foreground, Data::bytes(R"({"game":null})"));
    session->handleMessage(viewer(), Msg::foreground, Data::bytes(R"({})"));
    std::lock_guard<std::mutex> guard(session->fieldLock);
    EXPECT_EQ(JSON::text(session->fgValue), R"({"game":true})") << "a null game is no foreground";
}

TEST_F(ViewStreamTest, AConfigThatMovesTheBitrateSendsOneNewStreamRequest) {
    make();
    auto session = live(R"({"screen":{"w":1280,"h":720}})");
    session->config.set(obj(R"({"focus":true,"fps":60})"));
    {
        std::lock_guard<std::mutex> guard(session->fieldLock);
        session->pathValue = "p2p";
    }
    session->handleMessage(viewer(), Msg::config, Data::bytes(R"({"screen":{"w":1280,"h":720},"x":1})"));
    EXPECT_TRUE(onLink(*session).empty()) << "bitrate unchanged";
    session->handleMessage(viewer(), Msg::config, Data::bytes(R"({"screen":{"w":3840,"h":2160}})"));
    auto sent = onLink(*session);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, Msg::streamConfig);
    EXPECT_EQ(JSON::int_(ViewSession::parseWelcome(sent[0].body), "bitrate", 0), 24000);
    session->handleMessage(viewer(), Msg::config, Data::bytes(R"({"screen":{"w":3840,"h":2160},"y":2})"));
    EXPECT_TRUE(onLink(*session).empty());
    // The datagram switch counts too.
    session->dgramWire.set(true);
    session->handleMessage(viewer(), Msg::config, Data::bytes(R"({"screen":{"w":3840,"h":2160}})"));
    EXPECT_TRUE(onLink(*session).empty()) << "dgram already in force before and after";
    session->welcome.set(obj("{}"));
    session->dgramWire.set(false);
    session->handleMessage(viewer(), Msg::welcome, Data::bytes(R"({"screen":{"w":1280,"h":720}})"));
    EXPECT_TRUE(onLink(*session).empty()) << "a welcome never resends";
}

TEST_F(ViewStreamTest, PongsFileAcksAndMedia) {
    make();
    auto session = live("{}");
    Bytes pong;
    Data::appendU32BE(pong, uint32_t(Clock::ms() + 5000));
    session->handleMessage(viewer(), Msg::pong, pong);
    EXPECT_GT(session->rttMs.load(), int64_t(4294967295LL - 6000)) << "ahead of the clock: wrapped, not negative";
    session->handleMessage(viewer(), Msg::pong, Bytes(3, 0));
    EXPECT_GT(session->rttMs.load(), int64_t(4294967295LL - 6000)) << "short pong ignored";

    Bytes ack = {0, 0, 0, 7, 2, 0, 0, 0, 1, 0, 0, 0, 5};
    session->handleMessage(viewer(), Msg::fileAck, Bytes(ack.begin(), ack.begin() + 12));
    EXPECT_EQ(session->ackId, 0u) << "12 bytes ignored";
    session->ackText = "old";
    session->handleMessage(viewer(), Msg::fileAck, ack);
    EXPECT_EQ(session->ackId, 7u);
    EXPECT_EQ(session->ackState, 2);
    EXPECT_EQ(session->ackBytes, (uint64_t(1) << 32) + 5);
    EXPECT_EQ(session->ackText, "");
    ack.push_back('o');
    ack.push_back('k');
    session->handleMessage(viewer(), Msg::fileAck, ack);
    EXPECT_EQ(session->ackText, "ok");

    session->handleMessage(viewer(), Msg::video, Bytes(20, 1));
    session->handleMessage(viewer(), Msg::cursor, Bytes(5, 2));
    session->handleMessage(viewer(), Msg::drawBatch, Bytes(7, 3));
    session->handleMessage(viewer(), Msg::cursorImage, Bytes(9, 4));
    session->handleMessage(viewer(), Msg::caret, Bytes(9, 5));
    session->handleMessage(viewer(), 200, Bytes(9, 6));
    const auto got = sink->all();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].first, Msg::pong);
    EXPECT_EQ(got[1], std::make_pair(Msg::video, Bytes(20, 1)));
    EXPECT_EQ(got[2].first, Msg::cursor);
    EXPECT_EQ(got[3].first, Msg::drawBatch);
    EXPECT_EQ(got[4].first, Msg::cursorImage);
    EXPECT_EQ(session->frames.load(), 2);
    EXPECT_EQ(session->bytesIn.load(), 21 + 8);
}

TEST_F(ViewStreamTest, TakenBlocksControlOnlyWhenThisViewerSpeaksControl2) {
    make();
    auto session = live("{}");
    session->controlled = true;
    session->handleMessage(viewer(), Msg::taken, Data::bytes("garbage"));
    EXPECT_TRUE(session->controlBlocked.get());
    EXPECT_FALSE(session->controlled);
    EXPECT_EQ(session->controlSent.get(), std::optional<bool>(false));
    {
        std::lock_guard<std::mutex> guard(session->fieldLock);
        EXPECT_EQ(JSON::text(session->takenValue), R"({"name":"另一台设备"})");
    }
    host->stop();
    host.reset();
    setenv("QXVELL_CAPS_OFF", "operator", 1);
    make();
    auto old = live("{}");
    old->controlled = true;
    old->handleMessage(viewer(), Msg::taken, Data::bytes(R"({"name":"pc"})"));
    unsetenv("QXVELL_CAPS_OFF");
    EXPECT_FALSE(old->controlBlocked.get());
    EXPECT_TRUE(old->controlled);
}

TEST_F(ViewStreamTest, ToolRepliesReachToolsFromMainSessionsOnly) {
    make();
    auto main = live("{}");
    auto screen = live("{}", 1);
    auto& tools = *host->tools();
    auto onMain = tools.addWait(main, Msg::files, 5);
    auto onScreen = tools.addWait(screen, Msg::files, 6);
    main->handleMessage(viewer(), Msg::files, Data::bytes(R"({"rid":5,"ok":true})"));
    screen->handleMessage(viewer(), Msg::files, Data::bytes(R"({"rid":6,"ok":true})"));
    EXPECT_TRUE(tools.awaitReply(onMain, 5000));
    EXPECT_FALSE(tools.awaitReply(onScreen, 100)) << "tool kinds on an auxiliary screen are dropped";
    tools.removeWait(onMain);
    tools.removeWait(onScreen);
}

}  // namespace
}  // namespace qxvell::test
