// The status document of a host on fake platforms, and the device and session reports built on it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "QXVell/EnvGuard.h"
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/diag/Diag.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "QXVellCore/viewer/Viewer.h"
#include "host/HostFixture.h"

namespace qxvell {
namespace {

using test::EnvGuard;

// A stream whose frame count the test sets.
class CountingStream : public ScreenStream {
public:
    std::atomic<int64_t> frames{0};
    std::atomic<bool> hardware{false};

    StreamRead nextFrame(int64_t) override { return StreamRead::ofTimeout(); }
    void reconfigure(std::optional<int64_t>, std::optional<int64_t>) override {}
    void requestKeyframe() override {}
    void repairRegions(const std::vector<MaskPixels>&) override {}
    int64_t defaultBitrate() const override { return 4000; }
    bool usingHardware() const override { return hardware.load(); }
    int64_t frameCount() const override { return frames.load(); }
    JSON::Value stats() const override { return JSON::Value::object(); }
    void close() override {}
    void setMask(const std::vector<MaskRect>&) override {}
};

class DiagReportTest : public test::HostFixture {
protected:
    void TearDown() override {
        for (const auto& host : hosts) {
            std::lock_guard<std::mutex> guard(host->agent()->lock);
            host->agent()->sessions.clear();
        }
        for (const auto& host : hosts) {
            std::lock_guard<std::recursive_mutex> guard(host->viewer()->lock);
            host->viewer()->sessions.clear();
        }
        HostFixture::TearDown();
    }

    // A live session of the agent, as admission and the stream request leave it.
    std::shared_ptr<AgentSession> addLive(VellHost& host, const std::string& sid, const std::string& peer,
                                          const std::string& mode, std::shared_ptr<ScreenStream> stream,
                                          int64_t createdAt) {
        auto session = std::make_shared<AgentSession>();
        session->sid = sid;
        session->peer = peer;
        session->mode = mode;
        session->path = "relay";
        session->createdAt = createdAt;
        session->state = AgentSession::State::live;
        {
            std::lock_guard<std::mutex> guard(session->streamLock);
            session->stream = std::move(stream);
            session->monitor = MonitorInfo{0, 0, 0, 1920, 1080, true, "Test display", 60, 1, false, ""};
            session->fps = 30;
            session->bitrate = 6000;
            session->targetBitrate = 8000;
        }
        std::lock_guard<std::mutex> guard(host.agent()->lock);
        host.agent()->sessions.push_back(session);
        return session;
    }

    std::shared_ptr<ViewSession> addViewer(VellHost& host, const std::string& peer, int64_t aux, ViewSession::State state) {
        std::lock_guard<std::recursive_mutex> guard(host.viewer()->lock);
        auto session = ViewSession::init(int64_t(host.viewer()->sessions.size()), peer, "view", JSON::Value::object(), aux);
        session->state = state;
        host.viewer()->sessions.push_back(session);
        return session;
    }
};

TEST_F(DiagReportTest, DocumentHasTheCoreSectionsWithThePlatformReportMergedIn) {
    platform->configure([](auto& a) {
        a.systemReport = JSON::Value::object(
            {{"system", JSON::Value::object({{"cpu", JSON::Value::object({{"name", "Test CPU"}, {"threads", 99}})}})},
             {"extra", JSON::Value::object({{"k", "v"}})},
             {"errors", JSON::Value::array({"from the platform"})}});
    });
    VellHost& host = make();
    host.settings()->set("deviceToken", "s3cret");
    host.settings()->set("theme", "dark");
    const JSON::Value document = host.diag()->statusDocument({"[错误] 一行"});

    std::vector<std::string> keys = document.keys();
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "collectedAt", "display", "driver", "errors", "extra", "media", "network",
                                              "platform", "service", "sessions", "system"}));
    EXPECT_EQ(JSON::string(document, "platform", ""), "linux");
    EXPECT_EQ(*document.get("errors"), JSON::Value::array({"[错误] 一行"}));
    EXPECT_EQ(*document.get("extra"), JSON::Value::object({{"k", "v"}}));

    const JSON::Value system = *JSON::dict(document, "system");
    const JSON::Value cpu = *JSON::dict(system, "cpu");
    EXPECT_EQ(JSON::string(cpu, "name", ""), "Test CPU");
    EXPECT_EQ(JSON::int_(cpu, "threads", 0), 99) << "the platform wins";
    EXPECT_GT(JSON::int_(cpu, "active", 0), 0) << "the core's entry stays";
    EXPECT_EQ(JSON::string(*JSON::dict(system, "os"), "name", ""), "Linux");
    EXPECT_EQ(JSON::string(*JSON::dict(system, "os"), "version", ""), "test");
    EXPECT_EQ(JSON::string(system, "computerName", ""), "test-box");

    const JSON::Value app = *JSON::dict(document, "app");
    EXPECT_EQ(JSON::string(app, "name", ""), "QXVell");
    EXPECT_TRUE(JSON::bool_(app, "dev", false));
    EXPECT_EQ(JSON::int_(app, "startedAt", 0), host.diag()->startedAt);
    const JSON::Value settings = *JSON::dict(app, "settings");
    EXPECT_EQ(JSON::string(settings, "theme", ""), "dark");
    EXPECT_FALSE(settings.contains("deviceToken"));
    EXPECT_EQ(JSON::text(document).find("s3cret"), std::string::npos);
    const JSON::Value account = *JSON::dict(app, "account");
    EXPECT_FALSE(JSON::bool_(account, "loggedIn", true));
    EXPECT_EQ(JSON::int_(account, "userId", -1), 0);
    EXPECT_EQ(JSON::string(account, "nickname", "x"), "");
    EXPECT_EQ(JSON::string(*JSON::dict(app, "update"), "state", ""), "idle");
    EXPECT_TRUE(JSON::array(app, "caps").size() > 0);

    const JSON::Value display = *JSON::dict(document, "display");
    EXPECT_EQ(JSON::array(display, "monitors").size(), 1u);
    EXPECT_TRUE(JSON::dict(display, "state"));
    EXPECT_EQ(JSON::string(*JSON::dict(*JSON::dict(document, "service"), "secure"), "secure", "x"), "x")
        << "flags, not texts";
    EXPECT_EQ(JSON::string(*JSON::dict(document, "service"), "lock", ""), "missing");
    EXPECT_TRUE(JSON::dict(*JSON::dict(document, "driver"), "supports"));
    EXPECT_TRUE(JSON::bool_(*JSON::dict(*JSON::dict(document, "network"), "lan"), "setting", false));
}

TEST_F(DiagReportTest, AnEmptyPlatformReportGivesOnlyTheCoreSections) {
    VellHost& host = make();
    const JSON::Value document = host.diag()->statusDocument({});
    EXPECT_EQ(document.keys(), (std::vector<std::string>{"app", "collectedAt", "display", "driver", "errors", "media", "network",
                                                         "platform", "service", "sessions", "system"}));
    EXPECT_EQ(*document.get("errors"), JSON::Value::array());
}

TEST_F(DiagReportTest, SessionsSectionTakesLiveViewSessionsOnly) {
    VellHost& host = make();
    auto stream = std::make_shared<CountingStream>();
    stream->frames = 77;
    addLive(host, "s1", "aaaaaaaabbbbbbbb", "view", stream, 0);
    addLive(host, "s2", "ccccccccdddddddd", "file", nullptr, 0);
    auto pending = addLive(host, "s3", "eeeeeeeeffffffff", "view", nullptr, 0);
    pending->state = AgentSession::State::pending;
    auto main = addViewer(host, "1111111122222222", -1, ViewSession::State::live);
    addViewer(host, "1111111122222222", 0, ViewSession::State::live);
    main->welcome.set(JSON::Value::object({{"name", "书房"}, {"os", 5}, {"carrier", JSON::Value::object({{"now", "udp"}})}}));

    const JSON::Value sessions = host.diag()->sessionsSection();
    const JSON::Value streams = JSON::array(sessions, "streams");
    ASSERT_EQ(streams.size(), 1u);
    const JSON::Value entry = streams.at(0);
    EXPECT_EQ(JSON::string(entry, "peer", ""), "aaaaaaaa");
    EXPECT_TRUE(JSON::bool_(entry, "streaming", false));
    EXPECT_EQ(JSON::int_(entry, "frames", 0), 77);
    EXPECT_EQ(JSON::int_(entry, "targetBitrate", 0), 8000);
    EXPECT_EQ(*JSON::dict(entry, "monitor"), JSON::Value::object({{"index", 0}, {"w", 1920}, {"h", 1080}, {"hz", 60}}));

    const JSON::Value viewers = JSON::array(sessions, "viewer");
    ASSERT_EQ(viewers.size(), 1u) << "the auxiliary screen is not a session of its own";
    const JSON::Value viewer = viewers.at(0);
    EXPECT_EQ(JSON::string(viewer, "peer", ""), "11111111");
    EXPECT_EQ(JSON::string(viewer, "name", ""), "书房");
    EXPECT_FALSE(viewer.contains("os")) << "not a text";
    EXPECT_EQ(JSON::string(viewer, "carrier", "x"), "udp");
    EXPECT_EQ(JSON::string(viewer, "media", "x"), "");
    EXPECT_EQ(JSON::int_(viewer, "aux", 0), 1);
    EXPECT_EQ(JSON::int_(sessions, "guests", -1), 0);

    EXPECT_EQ(Diag::viewerEntry(JSON::Value::object({{"peer", "p"}})).get("rtt"), JSON::Value(-1));
}

TEST_F(DiagReportTest, DeviceReportOfTheFakePlatformsHasFiveLines) {
    VellHost& host = make();
    Diag& diag = *host.diag();
    const std::vector<std::string> lines = diag.deviceReport(diag.statusDocument({}), "启动");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[0].starts_with("[设备] 系统 Linux test")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("[设备] 处理器 ?（")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("[设备] 显卡 ")) << lines[2];
    EXPECT_EQ(lines[3], "[设备] 显示器 1 块：Test display 1920×1080@60Hz（主）");
    EXPECT_EQ(lines[4], "[设备] QXVell 0.1.0（开发版） · 界面 ?（App 里带的） · 启动");
}

TEST_F(DiagReportTest, DeviceReportReadsWhatTheDocumentHolds) {
    VellHost& host = make(false);
    const JSON::Value document = JSON::Value::object(
        {{"system", JSON::Value::object(
                        {{"os", JSON::Value::object({{"name", "Linux"}, {"version", "Debian 12"}, {"arch", "x86_64"}})},
                         {"model", "ThinkPad"},
                         {"locale", "zh_CN"},
                         {"timezone", "Asia/Shanghai"},
                         {"utcOffset", "+0800"},
                         {"uptimeSec", 90061},
                         {"cpu", JSON::Value::object({{"name", "Ryzen"}, {"cores", 0}, {"threads", 16}})},
                         {"rosetta", true},
                         {"memory", JSON::Value::object({{"totalMb", 16384}, {"availMb", 8192}})},
                         {"disk", JSON::Value::object({{"totalMb", 1024000}, {"freeMb", 512000}})},
                         {"permissions", JSON::Value::object({{"screenRecording", false},
                                                              {"screenRecordingTicked", true},
                                                              {"accessibility", true},
                                                              {"inputMonitoring", "granted"},
                                                              {"microphone", "notDetermined"}})}})},
         {"media", JSON::Value::object({{"gpuName", ""},
                                        {"gpuModels", JSON::Value::array({"Intel UHD", "NVIDIA RTX"})},
                                        {"gpu", "intel"},
                                        {"integrated", true},
                                        {"hardware", true},
                                        {"h264Hardware", false},
                                        {"hevcHardware", true}})},
         {"display", JSON::Value::object({{"monitors", JSON::Value::array({MonitorInfo{0, 0, 0, 1920, 1080, true, "A", 60, 1, false, ""}.json(),
                                                                           MonitorInfo{1, 1920, 0, 1920, 1080, false, "B", 75, 2, false, ""}.json()})}})},
         {"service", JSON::Value::object({{"loginWindow", JSON::Value::object({{"installed", true}})}})},
         {"app", JSON::Value::object({{"ui", JSON::Value::object({{"using", "online"}, {"version", "2.3.4"}})}})}});
    const std::vector<std::string> lines = host.diag()->deviceReport(document, "日志轮转");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[设备] 系统 Linux Debian 12（x86_64） · 机型 ThinkPad · 地区 zh_CN · 时区 Asia/Shanghai（+0800） · 开机 1 天 1 小时",
                         "[设备] 处理器 Ryzen（16 线程，在 Rosetta 下跑） · 内存 16.0 GB（可用 8.0 GB） · 数据目录所在盘 剩 500.0 GB / 1000.0 GB",
                         "[设备] 显卡 Intel UHD（intel，集成） · 全部显卡 NVIDIA RTX · 硬件编码 H.264 没有（用处理器编码） · HEVC 有",
                         "[设备] 显示器 2 块：A 1920×1080@60Hz（主）；B 1920×1080@75Hz",
                         "[设备] 权限 屏幕录制 没有（勾上了，重开 DAde 才生效） · 辅助功能 有 · 输入监控 有 · 麦克风 没问过 · 登录窗口服务 装了",
                         "[设备] QXVell 0.1.0 · 界面 2.3.4（线上界面包） · 日志轮转"}));

    const std::vector<std::string> bare = host.diag()->deviceReport(JSON::Value::object(), "启动");
    ASSERT_EQ(bare.size(), 5u);
    EXPECT_EQ(bare[0], "[设备] 系统 ?  · 地区  · 时区 （） · 开机 0 分钟");
    EXPECT_EQ(bare[1], "[设备] 处理器 ?（0 线程） · 内存 0.0 GB");
    EXPECT_EQ(bare[2], "[设备] 显卡 ?（none） · 硬件编码 H.264 没有（用处理器编码）");
    EXPECT_EQ(bare[3], "[设备] 显示器 0 块：");

    // A machine looked over and found without a display controller says so.
    const std::vector<std::string> none = host.diag()->deviceReport(
        JSON::Value::object({{"media", JSON::Value::object({{"gpuModels", JSON::Value::array()}})}}), "启动");
    ASSERT_EQ(none.size(), 5u);
    EXPECT_EQ(none[2], "[设备] 显卡 没有（没找到显示控制器） · 硬件编码 H.264 没有（用处理器编码）");
}

TEST_F(DiagReportTest, SessionReportMeasuresFrameRatesBetweenReports) {
    VellHost& host = make();
    std::atomic<int64_t> clock{1'000'000};
    host.diag()->setClock([&clock] { return clock.load(); });
    {
        std::lock_guard<std::mutex> guard(host.account()->lock);
        host.account()->devices = JSON::Value::array({JSON::Value::object({{"id", "aaaaaaaabbbbbbbb"}, {"name", "书房\n电脑"}})});
    }
    auto stream = std::make_shared<CountingStream>();
    auto session = addLive(host, "s1", "aaaaaaaabbbbbbbb", "view", stream, clock.load());
    session->controlling = true;
    Diag& diag = *host.diag();

    clock += 600000;
    stream->frames = 18000;
    EXPECT_EQ(diag.sessionReport(),
              "[状态] 被控：书房 电脑（relay，1920×1080 软件编码，平均 30 帧/秒，要 30 帧/秒、6000 kbps，在操作本机）");
    ASSERT_EQ(diag.statusFrames().count("s1"), 1u);
    EXPECT_EQ(diag.statusFrames().at("s1").frames, 18000);

    clock += 600000;
    stream->frames = 36000 + 299;  // 30.498 rounds down, 30.5 would round up
    stream->hardware = true;
    EXPECT_NE(diag.sessionReport().find("硬件编码，平均 30 帧/秒"), std::string::npos);

    // A new stream starts counting from zero: no average this time, its count kept for the next.
    stream->frames = 10;
    clock += 1000;
    const std::string restarted = diag.sessionReport();
    EXPECT_EQ(restarted.find("平均"), std::string::npos) << restarted;
    EXPECT_EQ(diag.statusFrames().at("s1").frames, 10);
    clock += 1000;
    stream->frames = 40;
    EXPECT_NE(diag.sessionReport().find("平均 30 帧/秒"), std::string::npos);

    {
        std::lock_guard<std::mutex> guard(session->streamLock);
        session->stream = nullptr;
    }
    EXPECT_EQ(diag.sessionReport(), "[状态] 被控：书房 电脑（relay，没在推画面，在操作本机）");
    EXPECT_TRUE(diag.statusFrames().empty());
}

TEST_F(DiagReportTest, SessionReportNamesGuestsAndTheHostsThisDeviceViews) {
    VellHost& host = make();
    auto guest = addLive(host, "g1", "9999999988888888", "view", nullptr, 0);
    guest->guest = true;
    guest->guestName = "小王";
    addLive(host, "f1", "7777777766666666", "file", nullptr, 0);
    auto aux = addLive(host, "a1", "5555555544444444", "view", nullptr, 0);
    aux->aux = true;

    auto viewer = addViewer(host, "1111111122222222", -1, ViewSession::State::live);
    viewer->welcome.set(JSON::Value::object({{"carrier", JSON::Value::object({{"now", "udp"}, {"media", "dgram"}})}}));
    viewer->rttMs = 23;
    viewer->controlled = true;
    {
        std::lock_guard<std::mutex> guard(viewer->fieldLock);
        viewer->pathValue = "direct";
    }
    addViewer(host, "3333333344444444", -1, ViewSession::State::connecting);

    EXPECT_EQ(host.diag()->sessionReport(),
              "[状态] 被控：访客 小王（relay，没在推画面） · 控制：11111111（direct，承载 udp（画面走数据报），往返 23ms，在操作它）");

    {
        std::lock_guard<std::mutex> guard(host.agent()->lock);
        host.agent()->sessions.clear();
    }
    EXPECT_EQ(host.diag()->sessionReport(), "[状态] 控制：11111111（direct，承载 udp（画面走数据报），往返 23ms，在操作它）");
    viewer->state = ViewSession::State::closed;
    EXPECT_EQ(host.diag()->sessionReport(), "");
}

TEST_F(DiagReportTest, OfferedOnlyToAWebUIOutsideTheLoginWindowAndNotSwitchedOff) {
    EnvGuard off("QXVELL_CAPS_OFF", nullptr);
    EXPECT_TRUE(make().diag()->isEnabled());
    EXPECT_TRUE(make(false).diag()->isEnabled());
    EXPECT_FALSE(make(true, true).diag()->isEnabled());
    {
        EnvGuard words("QXVELL_CAPS_OFF", "mask,nodiag1s");
        EXPECT_FALSE(make().diag()->isEnabled()) << "a plain substring";
        EXPECT_TRUE(make(false).diag()->isEnabled()) << "only developer builds read it";
    }
    platform->configure([](auto& a) { a.supportsDiagnostics = false; });
    EXPECT_FALSE(make().diag()->isEnabled());
}

TEST_F(DiagReportTest, ReportIntervalComesFromTheEnvironmentInDeveloperBuildsOnly) {
    VellHost& dev = make();
    VellHost& release = make(false);
    const std::vector<std::pair<const char*, int64_t>> cases = {
        {nullptr, 600000}, {"", 600000},      {"50", 200},           {"word", 600000},  {"+5000", 5000},
        {"-5", 200},       {"99999999", 3600000}, {" 5000", 600000}, {"+", 600000},     {"99999999999999999999", 600000},
    };
    for (const auto& [text, interval] : cases) {
        EnvGuard env("QXVELL_STATUS_MS", text);
        EXPECT_EQ(dev.diag()->reportIntervalMs(), interval) << (text ? text : "unset");
        EXPECT_EQ(release.diag()->reportIntervalMs(), 600000) << (text ? text : "unset");
    }
    EXPECT_EQ(Diag::stepFor(200), 100);
    EXPECT_EQ(Diag::stepFor(1999), 999);
    EXPECT_EQ(Diag::stepFor(2000), 1000);
    EXPECT_EQ(Diag::stepFor(600000), 1000);
}

}  // namespace
}  // namespace qxvell
