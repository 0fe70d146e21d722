// The display mask: the UI's reports, where they land on the screen and on one display, and a
// viewing session's stream receiving them.
#include <future>

#include "QXVellCore/agent/MaskMath.h"
#include "QXVellCore/agent/VellMask.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/foundation/SerialQueue.h"
#include "agent/AgentFixture.h"

namespace qxvell::test {
namespace {

constexpr const char* kPeer = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
using Rects = std::vector<MaskRect>;

JSON::Value report(const std::string& json) { return *JSON::parseText(json); }

JSON::Value rect(const std::string& id, double x, double y, double w, double h) {
    return JSON::Value::object({{"id", id}, {"x", x}, {"y", y}, {"w", w}, {"h", h}});
}

TEST(VellMaskReport, KeepsWhatTheUiCanShow) {
    struct Case {
        const char* name;
        const char* body;
        VellMask::Report kept;
    } cases[] = {
        {"dpr too small", R"({"dpr":0.1})", {1, {}}},
        {"dpr too large", R"({"dpr":9})", {1, {}}},
        {"dpr at the low end", R"({"dpr":0.25})", {0.25, {}}},
        {"dpr at the high end", R"({"dpr":8})", {8, {}}},
        {"dpr as text", R"({"dpr":"2"})", {2, {}}},
        {"dpr not a number", R"({"dpr":"x"})", {1, {}}},
        {"trimmed at the left edge", R"({"rects":[{"id":"d","x":-10,"y":5,"w":30,"h":10}]})", {1, {{"d", {0, 5, 20, 10}}}}},
        {"too thin after trimming", R"({"rects":[{"id":"d","x":-10,"y":5,"w":10.5,"h":10}]})", {1, {}}},
        {"trimmed at the top edge", R"({"rects":[{"id":"d","x":1,"y":-4,"w":3,"h":5}]})", {1, {{"d", {1, 0, 3, 1}}}}},
        {"numbers as text, missing ones 0", R"({"rects":[{"id":7,"x":"12.5","w":"3","h":4}]})", {1, {{"7", {12.5, 0, 3, 4}}}}},
        {"bad entries skipped",
         R"({"rects":[1,"x",{"x":1,"w":5,"h":5},{"id":"","w":5,"h":5},{"id":true,"w":5,"h":5},{"id":"ok","w":"inf","h":5},{"id":"e","w":5,"h":5}]})",
         {1, {{"e", {0, 0, 5, 5}}}}},
        {"rects not a list", R"({"rects":{"id":"d","w":5,"h":5}})", {1, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(VellMask::parseReport(report(c.body)), c.kept) << c.name;

    JSON::Value ids = JSON::Value::object({{"rects", JSON::Value::array({rect(std::string(64, 'i'), 0, 0, 5, 5),
                                                                         rect(std::string(65, 'i'), 0, 0, 5, 5),
                                                                         rect(std::string(64, 'i') + "é", 0, 0, 5, 5)})}});
    EXPECT_EQ(VellMask::parseReport(ids).rects.size(), 1u);

    JSON::Value many = JSON::Value::object({{"rects", JSON::Value::array()}});
    JSON::Value list = JSON::Value::array();
    for (int i = 0; i < 100; ++i) list.push(rect("d", i, 0, 5, 5));
    many.set("rects", list);
    const auto kept = VellMask::parseReport(many).rects;
    ASSERT_EQ(kept.size(), 96u);
    EXPECT_EQ(kept.front().rect.x, 0);
    EXPECT_EQ(kept.back().rect.x, 95);
}

class VellMaskTest : public AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        platform->configure([](auto& a) {
            a.supportsMask = true;
            a.maskPlacement = MaskPlacement{0, 0, 1, true, {}};
        });
        agentPlatform->configure([](auto& a) {
            a.supportsMask = true;
            a.displayBounds = MaskRect{0, 0, 1920, 1080};
        });
    }
    VellMask& mask() { return *host->mask(); }

    // A report through the local web API, from the named window.
    JSON::Value post(const JSON::Value& body, const std::string& window) {
        JSON::Value request = JSON::Value::object(
            {{"method", "POST"}, {"path", "/api/vell/mask"}, {"body", JSON::text(body)}, {"windowId", window}});
        auto promise = std::make_shared<std::promise<JSON::Value>>();
        auto future = promise->get_future();
        host->router()->handle(request, [promise](JSON::Value reply) { promise->set_value(std::move(reply)); });
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return JSON::parseText(JSON::string(future.get(), "body", "")).value_or(JSON::Value());
    }
    static JSON::Value rects(std::initializer_list<JSON::Value> list) {
        return JSON::Value::object({{"dpr", 2}, {"rects", JSON::Value::array(list)}});
    }
};

TEST_F(VellMaskTest, SupportedNeedsTheWebUiAndBothPlatforms) {
    struct Case {
        const char* name;
        std::function<void(HostConfig&)> change;
        bool supported;
    } cases[] = {
        {"everything there", [](HostConfig&) {}, true},
        {"no web UI", [](HostConfig& c) { c.webUI = false; }, false},
        {"login window", [](HostConfig& c) { c.loginWindow = true; }, false},
        {"host platform", [&](HostConfig&) { platform->configure([](auto& a) { a.supportsMask = false; }); }, false},
        {"agent platform", [&](HostConfig&) { agentPlatform->configure([](auto& a) { a.supportsMask = false; }); }, false},
        {"no control", [&](HostConfig&) { agentPlatform->configure([](auto& a) { a.supportsControl = false; }); }, false},
    };
    for (const auto& c : cases) {
        host.reset();
        SetUp();
        agentPlatform->configure([](auto& a) { a.supportsControl = true; });
        HostConfig cfg("0.1.0", "", true, "QXVell", data / "app-ui", "", "", "1.0");
        c.change(cfg);
        host = VellHost::create(std::move(cfg), platform, agentPlatform);
        EXPECT_EQ(mask().supported(), c.supported) << c.name;
        mask().setRects(rects({rect(kPeer, 0, 0, 100, 100)}), "main");
        EXPECT_EQ(mask().active(), c.supported) << c.name;
        EXPECT_EQ(mask().displayRects(kPeer, MonitorInfo{}).empty(), !c.supported) << c.name;
    }
}

TEST_F(VellMaskTest, EachWindowKeepsItsOwnReport) {
    make();
    EXPECT_FALSE(mask().reported());
    EXPECT_EQ(post(rects({rect(kPeer, 10, 10, 20, 20), rect("other", 0, 0, 5, 5)}), "main"),
              report(R"({"rects":2,"success":true})"));
    EXPECT_TRUE(mask().active());
    EXPECT_EQ(post(rects({rect(kPeer, 1, 2, 3, 4)}), "screen-b"), report(R"({"rects":1,"success":true})"));
    EXPECT_EQ(post(rects({rect(kPeer, 5, 6, 7, 8)}), "screen-a"), report(R"({"rects":1,"success":true})"));

    auto [main, windows] = mask().rectsWithId(kPeer);
    EXPECT_EQ(main, (Rects{{10, 10, 20, 20}}));
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0], (std::pair<std::string, Rects>{"screen-a", {{5, 6, 7, 8}}}));
    EXPECT_EQ(windows[1].first, "screen-b");

    // The detached windows lie on the screen by their own placements; one that is hidden shows nothing.
    platform->configure([](auto& a) {
        a.maskPlacement = MaskPlacement{100, 0, 2, true, {}};
        a.windowPlacements["screen-a"] = MaskPlacement{1000, 500, 1, true, {}};
        a.windowPlacements["screen-b"] = MaskPlacement{0, 0, 1, false, {}};
    });
    EXPECT_EQ(mask().screenRects(kPeer), (Rects{{120, 20, 40, 40}, {1005, 506, 7, 8}}));
    EXPECT_TRUE(mask().screenRects("").empty());
    EXPECT_EQ(mask().displayRects(kPeer, MonitorInfo{})[0], (MaskRect{120 / 1920.0, 20 / 1080.0, 40 / 1920.0, 40 / 1080.0}));

    // An empty report clears the main list, or removes a detached window's entry.
    EXPECT_EQ(post(rects({}), "screen-a"), report(R"({"rects":0,"success":true})"));
    EXPECT_EQ(post(rects({}), "main"), report(R"({"rects":0,"success":true})"));
    std::tie(main, windows) = mask().rectsWithId(kPeer);
    EXPECT_TRUE(main.empty());
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].first, "screen-b");
    mask().clearWindow("screen-b");
    EXPECT_TRUE(mask().rectsWithId(kPeer).second.empty());
    EXPECT_TRUE(mask().reported());
}

TEST_F(VellMaskTest, StatusShowsReportsPlacementsAndSessions) {
    make();
    platform->configure([](auto& a) {
        a.maskPlacement = MaskPlacement{10.006, 20, 1.5, true, {{1, 2, 3, 4}}};
        a.windowPlacements["screen-1"] = MaskPlacement{7, 8, 1, false, {}};
    });
    agent().running = true;
    post(rects({rect(kPeer, 1.234, 2.345, 10, 10)}), "main");
    post(rects({rect(kPeer, 3, 3, 3, 3)}), "screen-1");
    auto session = addPending("0123456789abcdef", kPeer);
    live(session);
    {
        std::lock_guard<std::mutex> guard(session->streamLock);
        session->monitor = agentPlatform->monitors()[0];
    }
    const std::string peer = kPeer;
    EXPECT_EQ(JSON::text(mask().status(kPeer)),
              R"({"main":{"dpr":2.0,"rects":[{"h":10.0,"id":")" + peer + R"(","w":10.0,"x":1.23,"y":2.35}]},)"
              R"("reported":true,"screen":[[11.86,23.52,26.86,38.52]],)"
              R"("screens":[{"rects":[{"h":3.0,"id":")" + peer + R"(","w":3.0,"x":3.0,"y":3.0}],"win":"screen-1",)"
              R"("window":{"scale":1.0,"visible":false,"x":7.0,"y":8.0}}],)"
              R"("streams":[{"aux":false,"mask":[],"monitor":0,"peer":")" + peer + R"(","sid":"0123456789abcdef","stream":false}],)"
              R"("supported":true,"viewingOk":true,"window":{"covers":[[1.0,2.0,4.0,6.0]],"scale":1.5,"visible":true,"x":10.01,"y":20.0}})");
    // Without a peer there is no "screen"; a session without a display shows no monitor.
    {
        std::lock_guard<std::mutex> guard(session->streamLock);
        session->monitor.reset();
    }
    const JSON::Value bare = mask().status("");
    EXPECT_FALSE(bare.contains("screen"));
    EXPECT_EQ(JSON::text(bare.get("streams")->at(0)),
              R"({"aux":false,"mask":[],"peer":")" + peer + R"(","sid":"0123456789abcdef","stream":false})");
}

// The pump's share of the mask, as its loop runs it.
class MaskPump {
public:
    MaskPump(Agent& agent, std::shared_ptr<AgentSession> session) : session_(std::move(session)) {
        thread_ = NamedThread("test-maskpump", [this, &agent] {
            while (!stop_.load()) {
                std::shared_ptr<ScreenStream> stream;
                {
                    std::lock_guard<std::mutex> guard(session_->streamLock);
                    stream = session_->stream;
                }
                if (stream && Agent::maskDue(*session_, Clock::ms())) agent.applyMask(*session_, stream);
                sleepMs(5);
            }
        });
    }
    ~MaskPump() {
        stop_ = true;
        thread_.join();
    }

private:
    std::shared_ptr<AgentSession> session_;
    std::atomic<bool> stop_{false};
    NamedThread thread_;
};

bool waitFor(const std::function<bool()>& done, int64_t timeoutMs = 10000) {
    const int64_t due = Clock::ms() + timeoutMs;
    while (!done()) {
        if (Clock::ms() >= due) return false;
        sleepMs(2);
    }
    return true;
}

TEST(MaskCadence, EvaluatesAtMostEvery120Ms) {
    AgentSession session;
    EXPECT_TRUE(Agent::maskDue(session, 1000));
    EXPECT_FALSE(Agent::maskDue(session, 1119));
    EXPECT_TRUE(Agent::maskDue(session, 1120));
    EXPECT_FALSE(Agent::maskDue(session, 1200));
    EXPECT_TRUE(Agent::maskDue(session, 1240));
}

TEST_F(VellMaskTest, AReportedRectangleReachesTheViewersStream) {
    make();
    agent().running = true;
    auto session = addPending("0123456789abcdef", kPeer);
    live(session);
    const MonitorInfo monitor = agentPlatform->monitors()[0];
    auto first = std::static_pointer_cast<FakeScreenStream>(agentPlatform->openScreenStream(StreamOptions(monitor)));
    {
        std::lock_guard<std::mutex> guard(session->streamLock);
        session->monitor = monitor;
        session->stream = first;
    }
    MaskPump pump(agent(), session);
    const std::string shown = "[被控] 发给 " + std::string(kPeer) + " 的画面遮掉本机显示着它的那几块：[[192,108,960,540]]";
    const std::string cleared = "[被控] 发给 " + std::string(kPeer) + " 的画面不再遮挡";

    // A detached screen window shows this viewer at 2x zoom.
    platform->configure([](auto& a) { a.windowPlacements["screen-1"] = MaskPlacement{192, 108, 2, true, {}}; });
    const int64_t reportedAt = Clock::ms();
    post(rects({rect(kPeer, 0, 0, 480, 270), rect("someone-else", 0, 0, 10, 10)}), "screen-1");
    ASSERT_TRUE(waitFor([&] { return first->mask() == Rects{{0.1, 0.1, 0.5, 0.5}}; }));
    const int64_t tookMs = Clock::ms() - reportedAt;
    RecordProperty("reportToStreamMs", std::to_string(tookMs));
    // The pump may have handed the stream its empty mask before the report came, on a slow start.
    const int64_t callsWhenShown = first->setMaskCalls();
    EXPECT_LE(callsWhenShown, 2);
    EXPECT_TRUE(waitFor([&] { return logText().find(shown) != std::string::npos; }));

    // Unchanged rectangles are not handed over again; a reopened stream gets them without a log line.
    sleepMs(300);
    EXPECT_EQ(first->setMaskCalls(), callsWhenShown);
    auto second = std::static_pointer_cast<FakeScreenStream>(agentPlatform->openScreenStream(StreamOptions(monitor)));
    {
        std::lock_guard<std::mutex> guard(session->streamLock);
        session->stream = second;
    }
    ASSERT_TRUE(waitFor([&] { return second->mask() == Rects{{0.1, 0.1, 0.5, 0.5}}; }));

    // The window hidden: the mask goes, with one line.
    platform->configure([](auto& a) { a.windowPlacements["screen-1"].visible = false; });
    ASSERT_TRUE(waitFor([&] { return second->setMaskCalls() == 2 && second->mask().empty(); }));
    EXPECT_TRUE(waitFor([&] { return logText().find(cleared) != std::string::npos; }));
    sleepMs(300);
    const std::string log = logText();
    size_t lines = 0;
    for (size_t at = log.find("[被控] 发给 "); at != std::string::npos; at = log.find("[被控] 发给 ", at + 1)) ++lines;
    EXPECT_EQ(lines, 2u) << log;
    EXPECT_EQ(second->setMaskCalls(), 2);
}

}  // namespace
}  // namespace qxvell::test
