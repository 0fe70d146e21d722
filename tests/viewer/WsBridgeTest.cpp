// The pages' WebSocket bridge against the real loopback server: which connections it takes, and
// how media goes down and claims, acknowledgements and input come up.
#include "QXVellCore/viewer/NativeAudioSink.h"
#include "QXVellCore/viewer/NativeVideoSink.h"
#include "QXVellCore/viewer/ScreenWindows.h"
#include "QXVellCore/viewer/SendQueue.h"
#include "QXVellCore/viewer/TerminalWindows.h"
#include "QXVellCore/viewer/WsBridge.h"
#include "ViewerFixture.h"
#include "support/WsTestClient.h"

namespace qxvell::test {
namespace {

using Obj = JSON::Value;

class WsBridgeTest : public ViewerFixture {
protected:
    void start() {
        make();
        host->start();
        port = host->uiPort();
        origin = "http://127.0.0.1:" + std::to_string(port);
    }
    WsBridge& bridge() { return *host->ws(); }
    std::string target(const std::string& tail = "") { return "/vell?token=" + bridge().token + tail; }
    std::unique_ptr<WsTestClient> connect(const std::string& tail = "") {
        auto client = WsTestClient::open(port, target(tail), origin);
        EXPECT_TRUE(client);
        return client;
    }
    bool logHas(const std::string& text) {
        return readFile(data / "data" / "logs" / "QXVell.log").find(text) != std::string::npos;
    }
    size_t wsEvents() { return platform->eventsNamed("vell-ws").size(); }
    bool connected(const std::string& name) { return JSON::bool_(bridge().windowInfo(name), "connected", false); }
    std::shared_ptr<ViewSession> live(const std::string& peer) {
        auto session = put(peer);
        session->queue = std::make_shared<SendQueue>();
        session->state = ViewSession::State::live;
        return session;
    }

    int port = 0;
    std::string origin;
};

Bytes slotMessage(uint8_t kind, int64_t slot, Bytes tail = {}) {
    Bytes out{kind, uint8_t(slot >> 8), uint8_t(slot)};
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

TEST_F(WsBridgeTest, AcceptsTheTokenAndKnownWindowsOnlyFromItsOwnOrigin) {
    start();
    ASSERT_EQ(bridge().token.size(), 64u);
    for (const std::string tail : {"", "&win=main"}) {
        SCOPED_TRACE(tail);
        const size_t before = wsEvents();
        auto client = connect(tail);
        ASSERT_TRUE(client);
        ASSERT_TRUE(waitUntil([&] { return wsEvents() == before + 1; }));
        EXPECT_EQ(platform->eventsNamed("vell-ws").back().payload, Obj::object({{"connected", true}}));
    }
    struct Refused {
        std::string target;
        std::string origin;
    };
    const std::string good = target();
    const std::vector<Refused> refused = {
        {target("&win="), origin},
        {target("&win=" + std::string(33, 'a')), origin},
        {target("&win=a.b"), origin},
        {target("&win=\xc3\xa9"), origin},
        {"/vell?token=" + std::string(64, '0'), origin},
        {target("&x=1"), origin},
        {target("&win=main&win=main"), origin},
        {good, "http://evil.example"},
        {good, ""},
        {target("&win=screen-1"), origin},
        {target("&win=stranger"), origin},
        {target("&win=mirror-"), origin},
        {target("&win=mirror-123"), origin},
        {target("&win=mirror-x"), origin},
    };
    const size_t events = wsEvents();
    for (const auto& r : refused) {
        SCOPED_TRACE(r.target + " " + r.origin);
        auto client = WsTestClient::open(port, r.target, r.origin);
        ASSERT_TRUE(client) << "the upgrade itself is answered";
        EXPECT_TRUE(client->waitClosed());
    }
    EXPECT_EQ(wsEvents(), events);
    // Each reason has a line of its own.
    EXPECT_TRUE(logHas("[界面] 拒绝了一条来路不对的 WebSocket 连接（路径不对）"));
    EXPECT_TRUE(logHas("[界面] 拒绝了一条来路不对的 WebSocket 连接（令牌不对）"));
    EXPECT_TRUE(logHas("[界面] 拒绝了一条来路不对的 WebSocket 连接（页面来源不对）"));
    EXPECT_TRUE(logHas("[界面] 窗口 screen-1 没登记过，不收它的画面通道"));
    // A window the program never opened gets no channel.
    EXPECT_FALSE(connected("stranger"));
    EXPECT_FALSE(connected("screen-1"));

    // Once registered, the same screen window is taken.
    {
        std::lock_guard<std::mutex> guard(host->screenWins()->lock);
        host->screenWins()->entries.push_back({"screen-1", kDeviceB, 0, 0, "显示屏 1", true});
    }
    auto screen = connect("&win=screen-1");
    ASSERT_TRUE(waitUntil([&] { return connected("screen-1"); }));
    // A mirror window of the spanned main window, which only the platform keeps.
    auto mirror = connect("&win=mirror-2");
    ASSERT_TRUE(waitUntil([&] { return connected("mirror-2"); }));
    // The line may follow the connection by a moment.
    EXPECT_TRUE(waitUntil([&] { return logHas("[界面] 窗口 screen-1 连上了画面通道"); }));
}

TEST_F(WsBridgeTest, ARetryingPageWritesAboutOneRefusalLineASecond) {
    start();
    const int64_t began = Clock::ms();
    for (int i = 0; i < 30; ++i) {
        auto client = WsTestClient::open(port, "/vell?token=wrong", origin);
        ASSERT_TRUE(client);
        EXPECT_TRUE(client->waitClosed());
    }
    const int64_t seconds = (Clock::ms() - began) / 1000;
    const std::string log = readFile(data / "data" / "logs" / "QXVell.log");
    int64_t lines = 0;
    for (size_t at = log.find("来路不对"); at != std::string::npos; at = log.find("来路不对", at + 1)) ++lines;
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, seconds + 2);
}

TEST_F(WsBridgeTest, PathRulesAloneRefuseWhatTheyMust) {
    const std::string token(64, 'a');
    const std::string base = "/vell?token=" + token;
    EXPECT_EQ(WsBridge::windowFromPath(base, token), std::optional<std::string>(""));
    EXPECT_EQ(WsBridge::windowFromPath(base + "&win=main", token), std::optional<std::string>(""));
    EXPECT_EQ(WsBridge::windowFromPath(base + "&win=term-2_x", token), std::optional<std::string>("term-2_x"));
    EXPECT_EQ(WsBridge::windowFromPath(base + "&win=" + std::string(32, 'z'), token), std::string(32, 'z'));
    for (const std::string& bad : std::vector<std::string>{base + "a", base.substr(0, base.size() - 1), base + "&win=a b", base + "&win=a&",
                                  std::string("/vell?token="), "/vell?token=" + std::string(64, 'b'), "/x" + base}) {
        EXPECT_FALSE(WsBridge::windowFromPath(bad, token)) << bad;
    }
}

TEST_F(WsBridgeTest, MediaGoesToTheOwnerAndOnlyTheOwnerAcknowledges) {
    start();
    auto session = live(kDeviceB);
    auto page = connect();
    ASSERT_TRUE(waitUntil([&] { return connected(""); }));

    // A slot nobody claimed goes to the main window, byte for byte behind its prefix.
    const Bytes body = {1, 2, 3, 4, 5};
    EXPECT_TRUE(bridge().forward(session->slot, 19, body));
    EXPECT_EQ(page->receive(), slotMessage(19, session->slot, body));

    // A live screen window takes the slot; the main window's claim then leaves it there.
    {
        std::lock_guard<std::mutex> guard(host->screenWins()->lock);
        host->screenWins()->entries.push_back({"screen-1", kDeviceB, 0, 0, "显示屏 1", true});
    }
    auto screen = connect("&win=screen-1");
    ASSERT_TRUE(waitUntil([&] { return connected("screen-1"); }));
    // A mirror window of the spanned main window, which only the platform keeps.
    auto mirror = connect("&win=mirror-2");
    ASSERT_TRUE(waitUntil([&] { return connected("mirror-2"); }));
    screen->send(slotMessage(17, session->slot));
    ASSERT_TRUE(waitUntil([&] { return bridge().effectiveOwner(session->slot) == "screen-1"; }));
    // The line is written just after the claim is taken.
    EXPECT_TRUE(waitUntil([&] { return logHas("路画面改由窗口 screen-1画"); }));
    page->send(slotMessage(17, session->slot));
    // The acknowledgement behind the claim is read after it: when it arrives, the claim was handled.
    page->send(slotMessage(21, session->slot, {0, 0, 0, 9}));
    screen->send(slotMessage(21, session->slot, {0, 0, 0, 7}));
    ASSERT_TRUE(waitUntil([&] { return session->queue->count() > 0; }));
    EXPECT_EQ(session->queue->tryPop(), (Bytes{Msg::frameAck, 0, 0, 0, 7}));
    EXPECT_EQ(bridge().effectiveOwner(session->slot), "screen-1");
    EXPECT_FALSE(logHas("路画面改由主窗口画"));

    EXPECT_TRUE(bridge().forward(session->slot, 19, body));
    EXPECT_EQ(screen->receive(), slotMessage(19, session->slot, body));

    // A second connection of the window replaces the first, which ends without unregistering.
    auto again = connect("&win=screen-1");
    EXPECT_TRUE(screen->waitClosed());
    EXPECT_TRUE(waitUntil([&] { return connected("screen-1"); }));
    EXPECT_EQ(bridge().effectiveOwner(session->slot), "screen-1");
    EXPECT_TRUE(bridge().forward(session->slot, 19, body));
    EXPECT_EQ(again->receive(), slotMessage(19, session->slot, body));

    // When the window closes, its slots fall back to the main window.
    bridge().windowClosed("screen-1");
    EXPECT_TRUE(again->waitClosed());
    EXPECT_EQ(bridge().effectiveOwner(session->slot), "");
}

TEST_F(WsBridgeTest, ClosingATerminalWindowDropsItsMediaConnection) {
    start();
    {
        std::lock_guard<std::recursive_mutex> guard(host->termWins()->lock);
        host->termWins()->entries["term-1"] = kDeviceB;
    }
    auto term = connect("&win=term-1");
    ASSERT_TRUE(waitUntil([&] { return connected("term-1"); }));
    host->termWins()->windowClosed("term-1");
    EXPECT_TRUE(term->waitClosed());
    EXPECT_FALSE(connected("term-1"));
    // The name is no longer registered, so the page cannot come back on it.
    auto again = WsTestClient::open(port, target("&win=term-1"), origin);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->waitClosed());
    EXPECT_FALSE(connected("term-1"));
}

TEST_F(WsBridgeTest, PageInputReachesControlledSessionsAndShortBatchesAreDropped) {
    start();
    auto session = live(kDeviceB);
    session->controlled = true;
    auto page = connect();
    ASSERT_TRUE(waitUntil([&] { return connected(""); }));
    Bytes shortInput{32};
    shortInput.resize(12, 2);
    page->send(shortInput);
    Bytes input{32};
    input.resize(13, 0);
    input[1] = 2;
    page->send(input);
    ASSERT_TRUE(waitUntil([&] { return session->queue->count() > 0; }));
    EXPECT_EQ(session->queue->tryPop(), input);
    EXPECT_EQ(session->queue->count(), 0u);
}

TEST_F(WsBridgeTest, APageThatStopsReadingIsDroppedOnceAndMayReconnect) {
    start();
    auto stalled = connect();
    ASSERT_TRUE(waitUntil([&] { return connected(""); }));
    const Bytes frame(1 << 20, 0x5a);
    bool refused = false;
    // A hang guard: under the sanitizers on a busy machine each megabyte takes a while to queue.
    const int64_t due = Clock::ms() + 120000;
    while (!refused && Clock::ms() < due) refused = !bridge().forward(3, 18, frame);
    ASSERT_TRUE(refused) << "a page that never reads was fed for 120 s";
    EXPECT_FALSE(bridge().forward(3, 18, frame));
    const std::string line = "[界面] 画面转发积压，重连并请求关键帧";
    // The writer logs as it gives up, which may land just after the refusal is seen.
    ASSERT_TRUE(waitUntil([&] { return logHas(line); }));
    const std::string log = readFile(data / "data" / "logs" / "QXVell.log");
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "the writer stopped more than once";

    auto fresh = connect();
    ASSERT_TRUE(waitUntil([&] { return connected("") && bridge().forward(3, 19, Bytes{1}); }));
    EXPECT_EQ(fresh->receive(), slotMessage(19, 3, {1}));
}

class FakeSink : public NativeVideoSink {
public:
    bool submit(const std::string& window, int64_t slot, ByteView body) override {
        std::lock_guard<std::mutex> guard(lock);
        frames.push_back({window, slot, Bytes(body.begin(), body.end())});
        return true;
    }
    void setState(const std::string&, int64_t, uint8_t kind, ByteView) override {
        std::lock_guard<std::mutex> guard(lock);
        states.push_back(kind);
    }
    std::optional<JSON::Value> stats(const std::string&, int64_t) override { return Obj::object(); }
    struct Frame {
        std::string window;
        int64_t slot;
        Bytes body;
    };
    std::mutex lock;
    std::vector<Frame> frames;
    std::vector<uint8_t> states;
};

TEST_F(WsBridgeTest, NativeVideoTakesFramesAndThePageGetsTheNotice) {
    start();
    auto sink = std::make_shared<FakeSink>();
    bridge().nativeVideo.set(sink);
    // No page yet: the frame is still taken.
    Bytes frame = {0x01, 3, 0x07, 0x80, 0x04, 0x38, 0, 0, 0, 42, 0xaa, 0xbb};
    EXPECT_TRUE(bridge().forward(5, 18, frame));
    auto page = connect();
    ASSERT_TRUE(waitUntil([&] { return connected(""); }));
    EXPECT_TRUE(bridge().forward(5, 18, frame));
    EXPECT_EQ(page->receive(), (Bytes{18, 0, 5, 0x81, 3, 0x07, 0x80, 0x04, 0x38, 0, 0, 0, 42, 0, 0, 0, 2}));
    // Codec 2 and a short body go to the page whole.
    Bytes other = frame;
    other[1] = 2;
    EXPECT_TRUE(bridge().forward(5, 18, other));
    EXPECT_EQ(page->receive(), slotMessage(18, 5, other));
    EXPECT_TRUE(bridge().forward(5, 18, Bytes(10, 3)));
    EXPECT_EQ(page->receive(), slotMessage(18, 5, Bytes(10, 3)));
    std::lock_guard<std::mutex> guard(sink->lock);
    EXPECT_EQ(sink->frames.size(), 2u);
    EXPECT_EQ(sink->frames[0].body, frame);
    EXPECT_EQ(sink->states, (std::vector<uint8_t>{18, 18}));
}

// Plays the sound of one window and slot, as the program's own player does.
class FakeSound : public NativeAudioSink {
public:
    bool submit(const std::string& window, int64_t slot, ByteView body) override {
        std::lock_guard<std::mutex> guard(lock);
        if (window != playsWindow || slot != playsSlot) return false;
        bodies.emplace_back(body.begin(), body.end());
        return true;
    }
    std::mutex lock;
    std::string playsWindow;
    int64_t playsSlot = 5;
    std::vector<Bytes> bodies;
};

TEST_F(WsBridgeTest, SoundThePlayerTakesNeverReachesThePageAndTheRestDoes) {
    start();
    auto sound = std::make_shared<FakeSound>();
    bridge().nativeAudio.set(sound);
    auto page = connect();
    ASSERT_TRUE(waitUntil([&] { return connected(""); }));
    const Bytes body = {1, 0, 0, 0, 42, 0xff, 0xf1};
    EXPECT_TRUE(bridge().forward(5, 23, body));
    // Another slot's sound, and what is not sound, go to the page.
    EXPECT_TRUE(bridge().forward(6, 23, body));
    EXPECT_EQ(page->receive(), slotMessage(23, 6, body));
    EXPECT_TRUE(bridge().forward(5, 19, Bytes{1}));
    EXPECT_EQ(page->receive(), slotMessage(19, 5, {1}));
    // Once the player is gone the page hears the slot again.
    bridge().nativeAudio.set(nullptr);
    EXPECT_TRUE(bridge().forward(5, 23, body));
    EXPECT_EQ(page->receive(), slotMessage(23, 5, body));
    std::lock_guard<std::mutex> guard(sound->lock);
    EXPECT_EQ(sound->bodies, std::vector<Bytes>{body});
}

}  // namespace
}  // namespace qxvell::test
