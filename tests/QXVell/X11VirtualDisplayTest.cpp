// The virtual display's rules on a stand-in server: the limits a request is held to, the reuse of
// an equal display, the failure texts, and the headless policy.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>

#include "QXVell/capture/X11VirtualDisplay.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/SerialQueue.h"
#include "support/FakeVirtualBackend.h"
#include "support/TempDir.h"
#include "tests/QXVell/Eventually.h"

namespace qxvell {
namespace {

using Settings = X11VirtualDisplay::Settings;
using World = test::FakeVirtualBackend::World;

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class VirtualDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        Log::setPath((dir / "log.txt").string());
        world->monitors["A"] = {0, 0, 1920, 1080};
        world->monitors["B"] = {1920, 0, 1920, 1080};
    }
    void TearDown() override {
        vdd.reset();
        Log::resetForTesting();
    }

    X11VirtualDisplay& make(bool dev = true) {
        vdd = std::make_unique<X11VirtualDisplay>(
            std::make_unique<test::FakeVirtualBackend>(world), dev,
            [this](const char* name) -> std::optional<std::string> {
                if (std::string(name) == "QXVELL_FAKE_NODISPLAY" && fakeNoDisplay.load()) return "1";
                return std::nullopt;
            });
        return *vdd;
    }

    std::string log() const { return test::readFile(dir / "log.txt"); }
    std::optional<test::FakeVirtualBackend::Monitor> ours() {
        std::lock_guard<std::mutex> guard(world->lock);
        for (const auto& [name, m] : world->monitors)
            if (name.rfind(X11VirtualDisplay::kNamePrefix, 0) == 0) return m;
        return std::nullopt;
    }
    size_t monitorCount() {
        std::lock_guard<std::mutex> guard(world->lock);
        return world->monitors.size();
    }

    test::TempDir dir;
    std::shared_ptr<World> world = std::make_shared<World>();
    std::atomic<bool> fakeNoDisplay{false};
    std::unique_ptr<X11VirtualDisplay> vdd;
};

TEST(VirtualDisplayNormalise, RequestsAreHeldToTheLimits) {
    struct Case {
        int64_t w, h, hz, scale;
        Settings want;
    };
    const Case cases[] = {
        {1001, 301, 0, 100, {1000, 480, 60, 100, false, 1000, 480}},
        {9000, 5000, 60, 100, {7680, 4320, 60, 100, false, 7680, 4320}},
        {3000, 2000, 144, 200, {3000, 2000, 120, 200, true, 1500, 1000}},
        {1279, 900, 60, 200, {1278, 900, 60, 100, false, 1278, 900}},
        {1200, 1000, 60, 200, {1200, 1000, 60, 100, false, 1200, 1000}},
        {1280, 899, 60, 200, {1280, 898, 60, 100, false, 1280, 898}},
        {1280, 900, 60, 175, {1280, 900, 60, 200, true, 640, 450}},
        {2560, 1440, 10, 174, {2560, 1440, 30, 100, false, 2560, 1440}},
        {2560, 1440, -5, 100, {2560, 1440, 60, 100, false, 2560, 1440}},
        {INT64_MIN, INT64_MAX, INT64_MAX, INT64_MIN, {640, 4320, 120, 100, false, 640, 4320}},
        {INT64_MAX, INT64_MIN, INT64_MIN, INT64_MAX, {7680, 480, 60, 100, false, 7680, 480}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(X11VirtualDisplay::normalise(c.w, c.h, c.hz, c.scale), c.want)
            << c.w << "×" << c.h << "@" << c.hz << " scale " << c.scale;
}

TEST_F(VirtualDisplay, ARequestPlacesAMonitorRightOfTheOthersAndRepeatingItChangesNothing) {
    auto& v = make();
    ASSERT_EQ(v.create(JSON::Value::object({{"width", 2560}, {"height", 1440}, {"hz", 60}, {"scale", 100}})), "");
    auto m = ours();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->x, 3840);
    EXPECT_EQ(m->w, 2560);
    EXPECT_EQ(m->h, 1440);
    const auto state = v.active();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->autoReason, "manual");
    EXPECT_NE(state->displayID, 0u);
    const std::string ready = "[虚拟屏] 已就绪 id=" + std::to_string(state->displayID) +
                              " 2560×1440@60Hz 100%（逻辑 2560×1440，reason=manual）";
    EXPECT_EQ(count(log(), ready), 1u) << log();
    const auto status = v.status();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, JSON::Value::object({{"vdd", "active"},
                                                   {"mode", "virtual"},
                                                   {"auto", ""},
                                                   {"width", 2560},
                                                   {"height", 1440},
                                                   {"hz", 60},
                                                   {"scale", 100},
                                                   {"layout", "extend"}}));

    ASSERT_EQ(v.create(JSON::Value::object({{"width", 2561}, {"height", 1441}})), "") << "the same after the limits";
    EXPECT_EQ(world->places, 1);
    EXPECT_EQ(count(log(), "已就绪"), 1u);

    // Other numbers resize the same monitor.
    ASSERT_EQ(v.apply(3000, 2000, 144, 200, ""), "");
    EXPECT_EQ(world->places, 2);
    EXPECT_EQ(monitorCount(), 3u);
    EXPECT_EQ(v.active()->displayID, state->displayID);
    EXPECT_EQ(count(log(), "3000×2000@120Hz 200%（逻辑 1500×1000，reason=manual）"), 1u);
    m = ours();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->w, 3000) << "drawn at 1:1";

    v.remove();
    EXPECT_FALSE(ours());
    EXPECT_FALSE(v.active());
    EXPECT_EQ(*v.status(), JSON::Value::object({{"vdd", "ready"}, {"mode", "native"}, {"auto", ""}}));
}

TEST_F(VirtualDisplay, ArgumentsThatAreMissingOrNotNumbersTakeTheDefaults) {
    auto& v = make();
    struct Case {
        const char* request;
        int64_t w, h, hz, scale;
    };
    const Case cases[] = {
        {R"({})", 1920, 1080, 60, 100},
        {R"({"width":"wide","height":null,"hz":[1],"scale":{}})", 1920, 1080, 60, 100},
        {R"({"width":"2000","height":1200.9,"hz":1e300,"scale":-1e300})", 2000, 1200, 120, 100},
        {R"({"width":true,"height":false,"hz":false,"scale":200})", 640, 480, 60, 100},
        {R"({"width":1e400})", 1920, 1080, 60, 100},
    };
    for (const Case& c : cases) {
        const auto request = JSON::parseObject(ByteView(reinterpret_cast<const uint8_t*>(c.request), strlen(c.request)));
        const JSON::Value value = request ? *request : JSON::Value::object();
        EXPECT_EQ(v.create(value), "") << c.request;
        const auto state = v.active();
        ASSERT_TRUE(state) << c.request;
        EXPECT_EQ((std::array<int64_t, 4>{state->width, state->height, state->hz, state->scale}),
                  (std::array<int64_t, 4>{c.w, c.h, c.hz, c.scale}))
            << c.request;
    }

    world->supported = false;
    auto& unsupported = make();
    EXPECT_EQ(unsupported.create(JSON::Value::object()), "当前系统不支持虚拟显示器");
    EXPECT_FALSE(unsupported.status());
    unsupported.remove();
}

TEST_F(VirtualDisplay, EveryRefusalLeavesNoMonitorBehind) {
    auto& v = make();
    world->maxW = 6400;
    world->maxH = 1440;
    EXPECT_EQ(v.apply(4000, 2000, 60, 100, ""), "虚拟显示器不支持该分辨率（4000×2000@60Hz）");
    EXPECT_FALSE(ours());
    EXPECT_FALSE(v.active());
    world->refuse = true;
    EXPECT_EQ(v.apply(1920, 1080, 60, 100, ""), "系统未能创建虚拟显示器");
    EXPECT_FALSE(ours());
    world->refuse = false;
    world->noId = true;
    EXPECT_EQ(v.apply(1920, 1080, 60, 100, ""), "虚拟显示器分配 ID 失败");
    EXPECT_FALSE(ours());
    EXPECT_FALSE(v.active());
    EXPECT_EQ(count(log(), "已就绪"), 0u);

    // A size the server cannot take keeps the display that is there.
    world->noId = false;
    ASSERT_EQ(v.apply(1920, 1080, 60, 100, ""), "");
    const auto before = v.active();
    EXPECT_EQ(v.apply(2600, 1440, 60, 100, ""), "虚拟显示器不支持该分辨率（2600×1440@60Hz）");
    EXPECT_EQ(v.active(), before);
    ASSERT_TRUE(ours());
    EXPECT_EQ(ours()->w, 1920);
}

TEST_F(VirtualDisplay, AMachineWithoutAMonitorGetsOneByItselfUntilOneIsPluggedIn) {
    world->monitors.clear();
    world->monitors["tiny"] = {0, 0, 32, 32};
    auto& v = make();
    std::atomic<int> reconfigured{0};
    v.startWatching([&] { ++reconfigured; });
    // Not headless yet: the first check does nothing.
    EXPECT_FALSE(v.headlessCheck());
    EXPECT_FALSE(v.active());

    fakeNoDisplay = true;
    EXPECT_EQ(JSON::string(*v.status(), "auto", ""), "nodisplay");
    test::FakeVirtualBackend::fire(*world);
    ASSERT_TRUE(test::eventually([&] { return reconfigured.load() == 1; }));
    auto state = v.active();
    ASSERT_TRUE(state);
    EXPECT_EQ((std::array<int64_t, 3>{state->width, state->height, state->hz}), (std::array<int64_t, 3>{1920, 1080, 60}));
    EXPECT_EQ(state->autoReason, "nodisplay");
    EXPECT_EQ(count(log(), "[虚拟屏] 检测到无头 Mac 且无可用显示缓冲，创建 1920×1080@60 初始虚拟屏"), 1u);
    EXPECT_EQ(JSON::string(*v.status(), "layout", ""), "only");
    // Reports that change nothing call nobody.
    test::FakeVirtualBackend::fire(*world);
    EXPECT_FALSE(v.headlessCheck());

    // Removing it with no usable display left brings it back at once, without the log line.
    v.remove();
    ASSERT_TRUE(v.active());
    EXPECT_EQ(v.active()->autoReason, "nodisplay");
    EXPECT_EQ(count(log(), "检测到无头"), 1u);

    fakeNoDisplay = false;
    test::FakeVirtualBackend::fire(*world);
    ASSERT_TRUE(test::eventually([&] { return reconfigured.load() == 2; }));
    EXPECT_FALSE(v.active());
    EXPECT_FALSE(ours());
    EXPECT_EQ(count(log(), "[虚拟屏] 检测到接入物理显示器，自动收起无头虚拟屏"), 1u);
    vdd->headlessCheck();  // the queue has run every report
    EXPECT_EQ(reconfigured.load(), 2);
}

TEST_F(VirtualDisplay, TheHeadlessRulesKeepWhatAUserAskedFor) {
    auto& v = make();
    // A usable display on a headless machine: nothing is made.
    world->physical = false;
    EXPECT_FALSE(v.headlessCheck());
    EXPECT_FALSE(v.active());
    // A request while headless counts as made for the missing monitor and goes when one comes.
    ASSERT_EQ(v.apply(1280, 720, 60, 100, ""), "");
    EXPECT_EQ(v.active()->autoReason, "nodisplay");
    world->physical = true;
    EXPECT_TRUE(v.headlessCheck());
    EXPECT_FALSE(v.active());
    // One asked for with a monitor present stays when monitors come and go.
    ASSERT_EQ(v.apply(1280, 720, 60, 100, ""), "");
    world->physical = false;
    EXPECT_FALSE(v.headlessCheck());
    world->physical = true;
    EXPECT_FALSE(v.headlessCheck());
    EXPECT_EQ(v.active()->autoReason, "manual");

    // Outside developer builds the variable means nothing.
    fakeNoDisplay = true;
    auto& release = make(false);
    EXPECT_FALSE(release.noPhysicalDisplay());
    EXPECT_TRUE(make(true).noPhysicalDisplay());
}

}  // namespace
}  // namespace qxvell
