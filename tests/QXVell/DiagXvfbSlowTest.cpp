// The status document and the device report of a host whose agent platform is a real X display.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qxvell
