// The feedback capture tool's stage machine on a fake desktop: pick overlays and their routes,
// the region rules, the watch timer on a test clock, the screenshot's result and the self-test.
#include <gtest/gtest.h>

#include <filesystem>

#include "QXVell/feedback/FeedbackCapture.h"
#include "QXVell/feedback/FeedbackSelfTest.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Log.h"
#include "support/FakeFeedbackDesktop.h"
#include "support/TempDir.h"
#include "tests/QXVell/EnvGuard.h"

namespace qxvell {
namespace {

using Monitor = FeedbackCapture::Monitor;
using Rect = FeedbackCapture::Rect;

using Report = test::CaptureReport;

class FeedbackCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log::setPath((dir / "log.txt").string());
        state->monitors = {{0, 0, 1920, 1080, 1}, {1920, 0, 1920, 1080, 1}};
        make(false);
    }
    void TearDown() override { Log::resetForTesting(); }

    void make(bool dev) {
        tool = std::make_shared<FeedbackCapture>(std::make_unique<test::FakeFeedbackDesktop>(state), dev,
                                                 [this] { return now; });
    }
    FeedbackCapture::Update recordInto(std::vector<Report>& out) {
        return [&out](std::string status, std::optional<Bytes> data, int64_t ms, std::string code) {
            out.push_back({std::move(status), std::move(data), ms, std::move(code)});
        };
    }
    // A shot capture up to its pick overlays.
    void startShot(std::vector<Report>& out) {
        tool->begin("shot", recordInto(out));
        state->runPosted();
    }
    // A bridge call of a page through an overlay's hook: the reply envelope.
    JSON::Value call(size_t overlay, const std::string& path, const JSON::Value& body,
                     std::optional<std::string> windowId = "feedback-region") {
        JSON::Value request = JSON::Value::object({{"method", "POST"}, {"path", path}, {"body", JSON::text(body)}});
        if (windowId) request.set("windowId", *windowId);
        JSON::Value envelope;
        EXPECT_TRUE(state->overlays.at(overlay)->hook(request, [&](JSON::Value v) { envelope = std::move(v); }));
        return envelope;
    }
    static JSON::Value bodyOf(const JSON::Value& envelope) {
        return JSON::parseObjectText(JSON::string(envelope, "body", "")).value_or(JSON::Value());
    }
    JSON::Value region(size_t overlay, const std::string& name, JSON::Value body) {
        if (!JSON::has(body, "id")) body.set("id", tool->id());
        const auto envelope = call(overlay, std::string(FeedbackCapture::kRegionPrefix) + name, body);
        EXPECT_EQ(JSON::int_(envelope, "status", 0), 200);
        return bodyOf(envelope);
    }
    JSON::Value done(size_t overlay, int64_t mon, int64_t x, int64_t y, int64_t w, int64_t h) {
        return region(overlay, "done", JSON::Value::object({{"mon", mon}, {"x", x}, {"y", y}, {"w", w}, {"h", h}}));
    }
    std::string log() const { return test::readFile(dir / "log.txt"); }

    test::TempDir dir;
    int64_t now = 1000000;
    std::shared_ptr<test::FakeFeedbackDesktop::State> state = std::make_shared<test::FakeFeedbackDesktop::State>();
    std::shared_ptr<FeedbackCapture> tool;
};

TEST_F(FeedbackCaptureTest, APickOpensOneOverlayPerMonitorAndAShotReturnsItsBytesOnce) {
    std::vector<Report> reports;
    state->pointer = std::make_pair(2500, 300);
    startShot(reports);
    ASSERT_EQ(tool->stage(), "pick");
    EXPECT_EQ(tool->id().size(), 12u);
    EXPECT_EQ(state->hides, 1);
    ASSERT_EQ(state->overlays.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(state->overlays[i]->monitor, state->monitors[i]);
        EXPECT_EQ(state->overlays[i]->page, "feedback-region.html");
        EXPECT_EQ(state->overlays[i]->query,
                  "qxWindow=feedback-region&mode=shot&id=" + tool->id() + "&mon=" + std::to_string(i));
    }
    // The overlay under the pointer takes the keyboard.
    EXPECT_FALSE(state->overlays[0]->keyboard);
    EXPECT_TRUE(state->overlays[1]->keyboard);

    EXPECT_TRUE(JSON::bool_(region(1, "ready", JSON::Value::object({{"mon", 1}})), "success", false));
    EXPECT_TRUE(tool->ready());
    EXPECT_TRUE(JSON::bool_(done(1, 1, 300, 200, 601, 361), "success", false));
    EXPECT_EQ(tool->stage(), "pick") << "the pick is acted on after the reply";
    state->runPosted();
    EXPECT_EQ(tool->stage(), "shoot");
    EXPECT_EQ(state->openOverlays(), 0u);
    ASSERT_EQ(state->shots.size(), 1u);
    EXPECT_EQ(state->shots[0].rect, (Rect{1920 + 300, 200, 600, 360}));
    EXPECT_FALSE(state->shots[0].dev);
    EXPECT_EQ(state->shots[0].id, tool->id());
    EXPECT_EQ(state->shows, 0) << "the main window stays hidden while the shot is taken";

    const Bytes png(100, 7);
    state->shots[0].done({png, true, ""});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, "ok");
    EXPECT_EQ(reports[0].data, png);
    EXPECT_EQ(tool->stage(), "");
    EXPECT_EQ(state->shows, 1);
    EXPECT_FALSE(state->tick) << "the watch timer is gone";
    // A late second result of the same capture is dropped.
    state->shots[0].done({png, true, ""});
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_NE(log().find("[问题反馈] 框选 600x360 @300,200（第 1 块屏）"), std::string::npos) << log();
}

TEST_F(FeedbackCaptureTest, ApplyRegionClampsToTheMonitorWithEvenSidesAndCapsTheOutput) {
    struct Case {
        Monitor monitor;
        int x, y, w, h;
        Rect region;
        int outW, outH;
    };
    const Case cases[] = {
        // A Retina-like monitor of 1440 × 900 points at scale 2.
        {{0, 0, 1440, 900, 2}, -5, 100, 9, 10000, {0, 100, 16, 1700}, 16, 1700},
        {{0, 0, 3840, 2160, 1}, 0, 0, 3840, 2160, {0, 0, 3840, 2160}, 1920, 1080},
        // At the right and bottom edges the region moves in until 16 pixels fit.
        {{0, 0, 1920, 1080, 1}, 1919, 1079, 5, 5, {1904, 1064, 16, 16}, 16, 16},
        {{0, 0, 1920, 1080, 1}, 10, 20, 301, 201, {10, 20, 300, 200}, 300, 200},
        {{0, 0, 1920, 1080, 1}, 100, 100, 5000, 5000, {100, 100, 1820, 980}, 1820, 980},
        // A tall region: the longer side is capped, the other scaled and kept even.
        {{0, 0, 1200, 4000, 1}, 0, 0, 1001, 3000, {0, 0, 1000, 3000}, 640, 1920},
    };
    for (const Case& c : cases) {
        tool->applyRegion(c.monitor, c.x, c.y, c.w, c.h);
        EXPECT_EQ(tool->region(), c.region) << c.x << "," << c.y << " " << c.w << "x" << c.h;
        EXPECT_EQ(tool->outWidth(), c.outW);
        EXPECT_EQ(tool->outHeight(), c.outH);
    }
    // A monitor right of and above the first: root coordinates are its origin plus the region.
    tool->applyRegion({1920, -500, 1280, 1024, 1}, 0, 600, 400, 300);
    EXPECT_EQ(tool->shotRect(), (Rect{1920, 100, 400, 300}));
    tool->applyRegion({720, 0, 1440, 900, 2}, 16, 16, 16, 16);
    EXPECT_EQ(tool->shotRect(), (Rect{1456, 16, 16, 16})) << "the origin in device pixels";
}

TEST_F(FeedbackCaptureTest, TheBridgeHookAnswersOnlyItsOwnWindowAndItsOwnRoutes) {
    std::vector<Report> reports;
    startShot(reports);
    const JSON::Value body = JSON::Value::object({{"id", tool->id()}, {"mon", 0}});
    struct Case {
        std::string path;
        std::optional<std::string> window;
        int64_t status;
        std::string error;
    };
    const Case cases[] = {
        {"/api/feedback/region/ready", "main", 403, "feedback-region_window_required"},
        {"/api/feedback/region/ready", std::nullopt, 403, "feedback-region_window_required"},
        {"/api/feedback/region/ready", "feedback-recorder", 403, "feedback-region_window_required"},
        {"/api/feedback/recorder/frame", "feedback-region", 404, "not_found"},
        {"/api/feedback/capture/begin", "feedback-region", 404, "not_found"},
        {"/api/feedback/region/other", "feedback-region", 200, "not_found"},
    };
    for (const Case& c : cases) {
        const auto envelope = call(0, c.path, body, c.window);
        EXPECT_EQ(JSON::int_(envelope, "status", 0), c.status) << c.path;
        EXPECT_EQ(JSON::string(envelope, "contentType", ""), "application/json; charset=utf-8");
        const auto reply = bodyOf(envelope);
        EXPECT_FALSE(JSON::bool_(reply, "success", true)) << c.path;
        EXPECT_EQ(JSON::string(reply, "error", ""), c.error) << c.path;
    }
    EXPECT_FALSE(tool->ready()) << "no refused call reached the routes";
    EXPECT_EQ(JSON::string(bodyOf(call(0, "/api/feedback/recorder/frame", body)), "message", ""),
              "/api/feedback/recorder/frame");
    // A body that is no JSON object reads as empty: no id, so not this capture.
    JSON::Value broken = JSON::Value::object(
        {{"path", "/api/feedback/region/ready"}, {"body", "[1,2"}, {"windowId", "feedback-region"}});
    JSON::Value envelope;
    state->overlays[0]->hook(broken, [&](JSON::Value v) { envelope = std::move(v); });
    EXPECT_EQ(JSON::string(bodyOf(envelope), "error", ""), "not_picking");
    EXPECT_NE(log().find("[问题反馈] feedback-region 收到别的窗口的请求 main /api/feedback/region/ready"),
              std::string::npos);
}

TEST_F(FeedbackCaptureTest, RegionRoutesOfAnotherCaptureOrAnEndedOneAnswerNotPicking) {
    std::vector<Report> reports;
    startShot(reports);
    const auto stale = region(0, "done", JSON::Value::object({{"id", "000000000000"}, {"mon", 0}}));
    EXPECT_EQ(JSON::string(stale, "error", ""), "not_picking");
    EXPECT_EQ(JSON::string(stale, "message", ""), "不在框选");
    EXPECT_NE(log().find("[问题反馈] 框选页 done：不在框选（pick）"), std::string::npos);

    // Two "done" before the first is acted on: both succeed, the second region is ignored.
    EXPECT_TRUE(JSON::bool_(done(0, 0, 10, 10, 100, 100), "success", false));
    EXPECT_TRUE(JSON::bool_(done(0, 0, 500, 500, 200, 200), "success", false));
    state->runPosted();
    ASSERT_EQ(state->shots.size(), 1u);
    EXPECT_EQ(state->shots[0].rect, (Rect{10, 10, 100, 100}));
    // Once in the shoot stage the page's calls are refused.
    EXPECT_EQ(JSON::string(done(0, 0, 1, 1, 50, 50), "error", ""), "not_picking");
    state->shots[0].done({std::nullopt, true, "X 显示断了"});
    EXPECT_EQ(JSON::string(region(0, "cancel", JSON::Value::object()), "error", ""), "not_picking");
    EXPECT_NE(log().find("不在框选（已收尾）"), std::string::npos);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, "error");
    EXPECT_EQ(reports[0].code, "截不到画面");
}

TEST_F(FeedbackCaptureTest, AMonitorIndexBeyondTheListPicksTheLastAndNothingLeavesTheMonitor) {
    struct Case {
        int64_t mon, x, y, w, h;
        Rect shot;
    };
    const Case cases[] = {
        {7, 0, 0, 100, 100, {1920, 0, 100, 100}},
        {-3, 0, 0, 100, 100, {0, 0, 100, 100}},
        {1, -100000, -100000, int64_t{1} << 40, int64_t{1} << 40, {1920, 0, 1920, 1080}},
        {0, int64_t{1} << 40, 5000, -20, 0, {1904, 1064, 16, 16}},
    };
    for (const Case& c : cases) {
        std::vector<Report> reports;
        startShot(reports);
        done(0, c.mon, c.x, c.y, c.w, c.h);
        state->runPosted();
        ASSERT_FALSE(state->shots.empty());
        EXPECT_EQ(state->shots.back().rect, c.shot) << "mon " << c.mon << " at " << c.x;
    }
}

TEST_F(FeedbackCaptureTest, TheWatchTimerEndsAStageThatTakesTooLong) {
    struct Case {
        const char* what;
        bool ready;
        bool shoot;
        int64_t after;
        std::string status, code;  // empty: the capture goes on
    };
    const Case cases[] = {
        {"page never ready", false, false, 8001, "error", "region_page_failed"},
        {"page ready in time", false, false, 8000, "", ""},
        {"nothing picked", true, false, 180001, "cancel", ""},
        {"still picking", true, false, 180000, "", ""},
        {"shot never came", false, true, 30001, "error", "截图超时"},
        {"shot still due", false, true, 30000, "", ""},
    };
    for (const Case& c : cases) {
        std::vector<Report> reports;
        startShot(reports);
        if (c.ready) region(0, "ready", JSON::Value::object({{"mon", 0}}));
        if (c.shoot) {
            region(0, "ready", JSON::Value::object({{"mon", 0}}));
            done(0, 0, 0, 0, 100, 100);
            state->runPosted();
            ASSERT_EQ(tool->stage(), "shoot");
        }
        ASSERT_TRUE(state->tick) << c.what;
        now += c.after;
        state->tick();
        if (c.status.empty()) {
            EXPECT_TRUE(reports.empty()) << c.what;
            EXPECT_NE(tool->stage(), "") << c.what;
            tool->finish("cancel", std::nullopt, 0, "");
        } else {
            ASSERT_EQ(reports.size(), 1u) << c.what;
            EXPECT_EQ(reports[0].status, c.status) << c.what;
            EXPECT_EQ(reports[0].code, c.code) << c.what;
            EXPECT_EQ(state->openOverlays(), 0u) << c.what;
        }
        state->shots.clear();
    }
}

TEST_F(FeedbackCaptureTest, ASecondStartCancelsTheFirstAndPicksAnew) {
    std::vector<Report> first, second;
    startShot(first);
    const std::string firstId = tool->id();
    const auto firstOverlays = state->overlays;
    tool->begin("shot", recordInto(second));
    state->runPosted();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].status, "cancel");
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(tool->stage(), "pick");
    EXPECT_NE(tool->id(), firstId);
    for (const auto& o : firstOverlays) EXPECT_FALSE(o->open);
    EXPECT_EQ(state->openOverlays(), 2u);
    // The old pages are now another capture's.
    EXPECT_EQ(JSON::string(region(0, "ready", JSON::Value::object({{"id", firstId}})), "error", ""), "not_picking");
}

TEST_F(FeedbackCaptureTest, EscapeAndTheCancelRouteEndThePickAndRestoreTheMainWindow) {
    for (const bool escape : {true, false}) {
        std::vector<Report> reports;
        startShot(reports);
        if (escape) {
            EXPECT_TRUE(state->overlays.back()->escape());
        } else {
            EXPECT_TRUE(JSON::bool_(region(0, "cancel", JSON::Value::object()), "success", false));
        }
        EXPECT_TRUE(reports.empty()) << "the end comes on a later turn";
        state->runPosted();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].status, "cancel");
        EXPECT_EQ(state->openOverlays(), 0u);
        EXPECT_TRUE(state->mainVisible);
        // Escape outside a pick is left to others.
        EXPECT_FALSE(state->overlays.back()->escape());
    }
    EXPECT_NE(log().find("[问题反馈] 框选时按了 Esc"), std::string::npos);
}

TEST_F(FeedbackCaptureTest, WithoutAnyOverlayThePickFailsAtOnce) {
    state->failOverlays = true;
    std::vector<Report> reports;
    startShot(reports);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, "error");
    EXPECT_EQ(reports[0].code, "region_page_failed");
    EXPECT_TRUE(state->mainVisible);
}

TEST_F(FeedbackCaptureTest, ShotResultsMapToTheirCodes) {
    struct Case {
        std::optional<Bytes> png;
        bool ran;
        std::string status, code;
    };
    const Case cases[] = {
        {Bytes(9, 1), true, "ok", ""},
        {Bytes(8, 1), true, "error", "截不到画面"},
        {std::nullopt, true, "error", "截不到画面"},
        {std::nullopt, false, "error", "截图程序没跑起来"},
    };
    for (const Case& c : cases) {
        std::vector<Report> reports;
        startShot(reports);
        done(0, 0, 0, 0, 100, 100);
        state->runPosted();
        ASSERT_FALSE(state->shots.empty());
        tool->shotDone("another", {Bytes(100, 1), true, ""});
        EXPECT_TRUE(reports.empty()) << "a result for another capture is dropped";
        state->shots.back().done({c.png, c.ran, ""});
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].status, c.status);
        EXPECT_EQ(reports[0].code, c.code);
        EXPECT_EQ(reports[0].data.has_value(), c.status == "ok");
    }
}

TEST_F(FeedbackCaptureTest, TheDeveloperRegionSkipsTheOverlaysAndLeavesTheMainWindow) {
    struct Case {
        bool devBuild;
        const char* value;
        std::optional<Rect> shot;  // none: overlays instead
    };
    const Case cases[] = {
        {true, "10,20,300,200", Rect{10, 20, 300, 200}},
        {true, " 10 ,\t20,, 300 , 200,9", Rect{10, 20, 300, 200}},
        {true, "10,20,300", Rect{0, 0, 320, 240}},
        {true, "x,20,300,200", Rect{0, 20, 300, 200}},
        {true, "1e400,20,300,200", Rect{0, 20, 300, 200}},
        {true, "", std::nullopt},
        {false, "10,20,300,200", std::nullopt},
    };
    for (const Case& c : cases) {
        make(c.devBuild);
        state->overlays.clear();
        state->shots.clear();
        state->hides = state->shows = 0;
        test::EnvGuard env("QXVELL_FEEDBACK_REGION", c.value);
        std::vector<Report> reports;
        startShot(reports);
        if (!c.shot) {
            EXPECT_EQ(state->overlays.size(), 2u) << c.value;
            tool->finish("cancel", std::nullopt, 0, "");
            continue;
        }
        EXPECT_TRUE(state->overlays.empty()) << c.value;
        ASSERT_EQ(state->shots.size(), 1u) << c.value;
        EXPECT_EQ(state->shots[0].rect, *c.shot) << c.value;
        EXPECT_TRUE(state->shots[0].dev) << "no pause before a developer's shot";
        state->shots[0].done({Bytes(20, 1), true, ""});
        EXPECT_EQ(state->hides + state->shows, 0) << c.value;
    }
}

TEST_F(FeedbackCaptureTest, TheDriveScriptRunsOnceInTheFirstPageWhenItIsReady) {
    std::vector<Report> reports;
    tool->setDriveScript("drive()");
    startShot(reports);
    region(1, "ready", JSON::Value::object({{"mon", 1}}));
    EXPECT_TRUE(state->overlays[0]->scripts.empty()) << "another monitor's page is not the first";
    region(0, "ready", JSON::Value::object({{"mon", 0}}));
    region(0, "ready", JSON::Value::object({{"mon", 0}}));
    EXPECT_EQ(state->overlays[0]->scripts, std::vector<std::string>{"drive()"});
    EXPECT_TRUE(state->overlays[1]->scripts.empty());
}

TEST(FeedbackSelfTestSettings, TheVariableGivesModeUiAndSeconds) {
    struct Case {
        const char* value;
        FeedbackSelfTest::Settings settings;
    };
    const Case cases[] = {
        {"record-ui:5", {"record", true, 5.0}},
        {"record", {"record", false, 3.0}},
        {"recording-ui", {"record", true, 3.0}},
        {":", {"shot", false, 3.0}},
        {"", {"shot", false, 3.0}},
        {"shot-ui:abc", {"shot", true, 3.0}},
        {"::record::2.5", {"record", false, 2.5}},
        {"shot:-4", {"shot", false, 3.0}},
        {"record:inf", {"record", false, 3.0}},
        {"anything", {"shot", false, 3.0}},
    };
    for (const Case& c : cases) EXPECT_EQ(FeedbackSelfTest::parse(c.value), c.settings) << c.value;
}

TEST_F(FeedbackCaptureTest, TheSelfTestWritesTheResultAndLogsItsEnd) {
    std::vector<std::pair<int64_t, std::function<void()>>> later;
    std::string armed;
    int stops = 0;
    bool starts = true;
    FeedbackCapture::Update update;
    auto hooks = [&] {
        FeedbackSelfTest::Hooks h;
        h.start = [&](const std::string&, FeedbackCapture::Update u) {
            update = std::move(u);
            return starts;
        };
        h.arm = [&](std::string script) { armed = std::move(script); };
        h.stop = [&] { ++stops; };
        h.later = [&](int64_t ms, std::function<void()> work) { later.emplace_back(ms, std::move(work)); };
        h.clock = [this] { return now; };
        return h;
    };
    const auto png = dir / "feedback-selftest.png";
    ASSERT_TRUE(FileIO::replace(png, Bytes{1}, 0600));
    FeedbackSelfTest::run(FeedbackSelfTest::parse("shot-ui"), dir.path(), hooks());
    EXPECT_FALSE(std::filesystem::exists(png)) << "an old result goes first";
    EXPECT_EQ(armed, FeedbackSelfTest::driveScript());
    update("ok", Bytes(40, 9), 0, "");
    EXPECT_EQ(FileIO::read(png), Bytes(40, 9));
    EXPECT_NE(log().find("[问题反馈] 自测结束 ok 40 字节 0 ms  → " + png.string()), std::string::npos) << log();

    // A recording is stopped the given time after it began.
    FeedbackSelfTest::run(FeedbackSelfTest::parse("record:5"), dir.path(), hooks());
    update("recording", std::nullopt, 0, "");
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].first, 5000);
    EXPECT_EQ(stops, 0);
    later[0].second();
    EXPECT_EQ(stops, 1);

    // A capture that cannot start ends the run with its own line.
    starts = false;
    FeedbackSelfTest::run(FeedbackSelfTest::parse("record"), dir.path(), hooks());
    EXPECT_NE(log().find("[问题反馈] 自测结束 error 0 字节 0 ms 不能开始截取 → " +
                         (dir / "feedback-selftest.webm").string()),
              std::string::npos);
}

}  // namespace
}  // namespace qxvell
