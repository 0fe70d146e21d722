// The status document and the device report of a host whose agent platform is a real X display.
#include <gtest/gtest.h>

#include "EnvGuard.h"
#include "QXVell/HeadlessHostPlatform.h"
#include "QXVell/input/LinuxAgentPlatform.h"
#include "QXVellCore/diag/Diag.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/VellHost.h"
#include "support/FakeHostPlatform.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

namespace qxvell {
namespace {

TEST(DiagXvfbSlowTest, TheDocumentDescribesBothMonitorsAndTheEncoder) {
    auto server = test::XvfbServer::start(3840, 1080);
    ASSERT_TRUE(server) << "Xvfb did not start";
    ASSERT_TRUE(server->setMonitors({{"QXT-LEFT", 0, 0, 1920, 1080}, {"QXT-RIGHT", 1920, 0, 1920, 1080}}));
    auto platform = LinuxAgentPlatform::create(server->display());
    ASSERT_TRUE(platform);

    test::TempDir dir;
    auto desktop = std::make_shared<test::FakeHostPlatform>();
    desktop->configure([&](auto& a) { a.dataDirectory = dir.path() / "data"; });
    auto host = VellHost::create(HostConfig("0.1.0", "", true, "QXVell", dir.path() / "ui", "", "", "1.0"), desktop, platform);
    const JSON::Value document = host->diag()->statusDocument({});

    const JSON::Value display = *JSON::dict(document, "display");
    const JSON::Value monitors = JSON::array(display, "monitors");
    ASSERT_EQ(monitors.size(), 2u);
    // The document holds the displays as the platform lists them.
    const std::vector<MonitorInfo> listed = platform->monitors();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(monitors.at(0), listed[0].json());
    EXPECT_EQ(monitors.at(1), listed[1].json());
    EXPECT_TRUE(JSON::bool_(monitors.at(0), "primary", false));
    EXPECT_EQ(JSON::int_(monitors.at(1), "x", 0), 1920);
    EXPECT_EQ(JSON::int_(monitors.at(1), "w", 0), 1920);
    EXPECT_TRUE(JSON::dict(display, "state"));

    const JSON::Value media = *JSON::dict(document, "media");
    EXPECT_EQ(media, platform->encoderInfo("auto"));
    EXPECT_EQ(JSON::string(media, "mode", ""), "auto");

    const std::vector<std::string> lines = host->diag()->deviceReport(document, "启动");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "[设备] 显示器 2 块：" + listed[0].name + " 1920×1080@" + std::to_string(listed[0].hz) + "Hz（主）；" +
                            listed[1].name + " 1920×1080@" + std::to_string(listed[1].hz) + "Hz");
    EXPECT_TRUE(lines[2].starts_with("[设备] 显卡 ")) << lines[2];
    host.reset();
    Log::resetForTesting();
}

TEST(DiagXvfbSlowTest, TheSystemReportDescribesEveryMonitorOfTheServer) {
    auto server = test::XvfbServer::start(3840, 1080);
    ASSERT_TRUE(server) << "Xvfb did not start";
    // The third monitor repeats the first one's rectangle: a mirror.
    ASSERT_TRUE(server->setMonitors({{"QXT-LEFT", 0, 0, 1920, 1080},
                                     {"QXT-RIGHT", 1920, 0, 1920, 1080},
                                     {"QXT-MIRROR", 0, 0, 1920, 1080}}));
    test::EnvGuard display("DISPLAY", server->display().c_str());
    auto agentPlatform = LinuxAgentPlatform::create(server->display());
    ASSERT_TRUE(agentPlatform);
    test::TempDir dir;
    auto platform = std::make_shared<HeadlessHostPlatform>(dir.path() / "data", "", dir.path() / "recv");

    const JSON::Value report = platform->systemReport();
    EXPECT_EQ(report.keys(), (std::vector<std::string>{"app", "display", "media", "network", "service", "system"}));
    const JSON::Value screens = JSON::array(*JSON::dict(report, "display"), "screens");
    ASSERT_EQ(screens.size(), 3u) << report;
    int mirrored = 0, primary = 0;
    for (const auto& screen : screens.elements()) {
        mirrored += JSON::bool_(screen, "mirrored", false);
        primary += JSON::bool_(screen, "primary", false);
        EXPECT_EQ(JSON::int_(screen, "maxFps", 0), 60) << screen;
        EXPECT_EQ(*JSON::dict(screen, "pixels"), JSON::Value::object({{"w", 1920}, {"h", 1080}}));
    }
    EXPECT_EQ(mirrored, 1);
    EXPECT_EQ(primary, 1);
    EXPECT_TRUE(JSON::bool_(screens.at(2), "mirrored", false));
    // The offered monitors carry the ids viewers know them by.
    const std::vector<MonitorInfo> listed = agentPlatform->monitors();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(JSON::int_(screens.at(0), "id", 0), int64_t(listed[0].platformId));
    EXPECT_EQ(JSON::int_(screens.at(1), "id", 0), int64_t(listed[1].platformId));

    const JSON::Value encoders = JSON::array(*JSON::dict(report, "media"), "encoders");
    bool x264 = false;
    for (const auto& encoder : encoders.elements()) {
        if (JSON::string(encoder, "name", "") != "libx264") continue;
        x264 = JSON::string(encoder, "codec", "") == "h264" && !JSON::bool_(encoder, "hardware", true);
    }
    EXPECT_TRUE(x264) << encoders;

    auto host = VellHost::create(HostConfig("0.1.0", "", true, "QXVell", dir.path() / "ui", "", "", "1.0"), platform,
                                 agentPlatform);
    const JSON::Value document = host->diag()->statusDocument({});
    const std::vector<std::string> lines = host->diag()->deviceReport(document, "启动");
    // No permission line: the four lines of the machine, then the program's.
    ASSERT_EQ(lines.size(), 5u);
    const JSON::Value system = *JSON::dict(document, "system");
    const JSON::Value os = *JSON::dict(system, "os");
    EXPECT_TRUE(lines[0].starts_with("[设备] 系统 " + JSON::string(os, "name", "?") + " " + JSON::string(os, "version", "") +
                                     "（" + JSON::string(os, "build", "") + "，" + JSON::string(os, "arch", "") + "）"))
        << lines[0];
    const JSON::Value cpu = *JSON::dict(system, "cpu");
    EXPECT_TRUE(lines[1].starts_with("[设备] 处理器 " + JSON::string(cpu, "name", "?") + "（")) << lines[1];
    EXPECT_NE(lines[1].find(std::to_string(JSON::int_(cpu, "threads", 0)) + " 线程）"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].find("Apple"), std::string::npos);
    EXPECT_TRUE(lines[2].starts_with("[设备] 显卡 ")) << lines[2];
    std::string displays = "[设备] 显示器 3 块：";
    for (size_t i = 0; i < 3; ++i) displays += (i ? "；" : "") + Diag::screenLine(screens.at(i));
    EXPECT_EQ(lines[3], displays);
    EXPECT_TRUE(lines[4].starts_with("[设备] QXVell")) << lines[4];
    for (const auto& line : lines) EXPECT_EQ(line.find("[设备] 权限"), std::string::npos) << line;
    host.reset();
    Log::resetForTesting();
}

}  // namespace
}  // namespace qxvell
