#include <gtest/gtest.h>

#include <thread>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/HostConfig.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"

namespace qxvell {
namespace {

JSON::Value obj(std::string_view text) { return JSON::parseObjectText(text).value(); }

MonitorInfo display(bool isVirtual, std::string key) {
    return MonitorInfo{2, -1920, 0, 1920, 1080, false, "右边", 144, 77, isVirtual, std::move(key)};
}

TEST(PlatformValues, MonitorJsonCarriesVirtualAndKeyOnlyWhenSet) {
    const JSON::Value plain = display(false, "").json();
    EXPECT_EQ(plain.size(), 10u);
    EXPECT_EQ(plain, obj(R"({"index":2,"x":-1920,"y":0,"w":1920,"h":1080,"primary":false,
        "name":"右边","hz":144,"hdr":false,"sdrWhite":0})"));
    const JSON::Value full = display(true, "k1").json();
    EXPECT_EQ(full.size(), 12u);
    EXPECT_EQ(full.get("virtual"), JSON::Value(true));
    EXPECT_EQ(JSON::string(full, "key", ""), "k1");
    EXPECT_FALSE(full.contains("platformId"));
}

TEST(PlatformValues, PlatformIdTakesPartInEqualityButNotInJson) {
    MonitorInfo a = display(false, ""), b = a;
    b.platformId = 78;
    EXPECT_NE(a, b);
    EXPECT_EQ(a.json(), b.json());
}

TEST(PlatformValues, ConstructionDefaults) {
    const StreamOptions o(display(false, ""));
    EXPECT_EQ(o.codec, "h264");
    EXPECT_EQ(o.render, "video");
    EXPECT_EQ(o.cache, 1024);
    EXPECT_EQ(o.fps, 15);
    EXPECT_EQ(o.hardware, "auto");
    EXPECT_EQ(o.width + o.height + o.bitrate, 0);
    EXPECT_FALSE(o.drawVideo || o.repeatFrames || o.profileHigh);
    EXPECT_EQ(o.monitor, display(false, ""));

    const EncodedFrame f(Bytes{1, 2}, true, false, 640, 480, 99, 3);
    EXPECT_EQ(f.messageKind, 18);
    EXPECT_EQ(f.codecId, 3);

    const HostConfig c("1.0", "https://api.invalid", false, "DAde", "/ui", "", "", "1.10.0");
    EXPECT_TRUE(c.webUI);
    EXPECT_TRUE(c.clipAuto);
    EXPECT_FALSE(c.loginWindow);
}

TEST(PlatformValues, MaskRectIntersectionNeedsPositiveArea) {
    const MaskRect a{0, 0, 10, 10};
    EXPECT_EQ(a.intersection({5, 5, 10, 10}), (MaskRect{5, 5, 5, 5}));
    EXPECT_EQ(a.intersection({10, 0, 5, 5}), std::nullopt);  // touching edges
}

TEST(PlatformTags, ThePlatformsOwnNameCountsAsTheDesktopTag) {
    struct Case {
        std::vector<std::string> tags;
        const char* name;
        bool desktop;
    } cases[] = {
        {{"linux", "lock", "span"}, "linux", true},
        {{"mac"}, "linux", true},
        {{"bsd", "lock"}, "bsd", true},
        {{"linux", "lock"}, "bsd", false},  // the core holds no name of its own
        {{"lock", "span"}, "linux", false},
        {{"lock", ""}, "", false},
        {{}, "linux", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isDesktopPlatform(c.tags, c.name), c.desktop) << c.name;
}

TEST(NoAgentPlatform, RefusesEverything) {
    NoAgentPlatform p;
    EXPECT_FALSE(p.supportsControl());
    EXPECT_TRUE(p.monitors().empty());
    EXPECT_EQ(p.openScreenStream(StreamOptions(display(false, ""))), nullptr);
    EXPECT_EQ(p.streamError(), "这台设备不能被控制");
    for (bool flag : {p.supportsCaret(), p.supportsDraw(), p.supportsHevc(), p.advertisesCaps1(), p.canLockScreen(),
                      p.onACPower(), p.supportsRepeat(), p.supportsPrivacy(), p.supportsText(), p.supportsLocalMute(),
                      p.supportsMask(), p.supportsKeepAwake(), p.supportsVirtualDisplay(), p.supportsHdrOff()})
        EXPECT_FALSE(flag);
    EXPECT_EQ(p.setLocalMute(true, "m"), "unsupported");
    EXPECT_EQ(p.setLocalMute(false, "m"), "off");
    EXPECT_EQ(p.setPrivacyShield(true), (PrivacyResult{false, "这台设备不能防窥屏"}));
    EXPECT_EQ(p.setPrivacyShield(false), (PrivacyResult{false, ""}));
    EXPECT_EQ(p.lockState(), (SecureState{false, true}));

    const JSON::Value enc = p.encoderInfo("gpu");
    EXPECT_EQ(JSON::string(enc, "mode", ""), "gpu");
    EXPECT_EQ(JSON::string(enc, "encode", ""), "cpu");
    EXPECT_EQ(JSON::int_(enc, "fpsMax", 0), 30);
    EXPECT_EQ(JSON::int_(enc, "heightMax", 0), 720);
    EXPECT_EQ(JSON::bool_(enc, "hevc", true), false);
    EXPECT_GE(JSON::int_(enc, "cores", 0), 1);

    p.setWheelSpeed(250);
    int64_t seen = 0;
    p.modifyWheelSpeed([&](int64_t& v) {
        seen = v;
        v = 30;
    });
    EXPECT_EQ(seen, 100);
    EXPECT_EQ(p.wheelSpeed(), 100);
}

TEST(FakeScreenStream, CloseWakesAWaitingReaderAndLaterReadsAreBroken) {
    test::FakeAgentPlatform agent;
    auto stream = agent.openScreenStream(StreamOptions(display(false, "")));
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->nextFrame(10).isTimeout());
    std::static_pointer_cast<test::FakeScreenStream>(stream)->push(EncodedFrame(Bytes{7}, true, false, 1, 1, 5, 1));
    EXPECT_EQ(stream->nextFrame(1000).frame.data, Bytes{7});

    const int64_t start = Clock::ms();
    std::thread closer([&] {
        agent.waitForStream(1, 1000);
        stream->close();
    });
    const StreamRead r = stream->nextFrame(60000);
    closer.join();
    EXPECT_TRUE(r.isBroken());
    EXPECT_LT(Clock::ms() - start, 30000);
    EXPECT_TRUE(stream->nextFrame(60000).isBroken());
}

}  // namespace
}  // namespace qxvell
