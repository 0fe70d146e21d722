// The program's platform layer: the headless host platform answers the shared defaults, the
// system's own names and its wake report.
#include <gtest/gtest.h>

#include "QXVell/HeadlessHostPlatform.h"

namespace qxvell {
namespace {

JSON::Value obj(std::string_view text) { return JSON::parseObjectText(text).value(); }

TEST(HeadlessHostPlatform, AnswersWithTheSharedDefaults) {
    HeadlessHostPlatform p("/tmp/data", "", "/tmp/recv");
    EXPECT_EQ(p.remoteUpdateCommand("power", "restart"), obj(R"({"ok":false,"why":"unsupported"})"));
    // The machine's own wake report, whatever its cards: the four keys and nothing else.
    const JSON::Value wake = p.wakeReport();
    EXPECT_EQ(wake.size(), 4u);
    EXPECT_TRUE(JSON::array(wake, "nics").size() <= 8 && JSON::value(wake, "gw") && JSON::value(wake, "ready"));
    EXPECT_NE(JSON::string(wake, "why", ""), "这台设备不能被远程开机");
    EXPECT_EQ(p.platformName(), "linux");
    EXPECT_EQ(p.platformTags(), std::vector<std::string>{"linux"});
    EXPECT_TRUE(isDesktopPlatform(p.platformTags(), p.platformName()));
    EXPECT_TRUE(p.isHeadless());
    EXPECT_EQ(p.dataDirectory(), "/tmp/data");
    EXPECT_FALSE(p.machineId().empty());
    EXPECT_EQ(p.machineId(), p.machineId());
    EXPECT_EQ(p.screenWindowState("screen-1"), obj(R"({"maximized":false,"fullscreen":false})"));
    EXPECT_TRUE(p.screenWindowGeometries({"main"}).empty());
    EXPECT_EQ(p.systemReport().keys(), (std::vector<std::string>{"app", "display", "media", "network", "service", "system"}));

    bool called = false;
    p.pickFiles("x", [&](std::vector<std::string> paths) { called = paths.empty(); });
    EXPECT_TRUE(called);
    std::string why;
    p.captureScreenshot([&](std::optional<Bytes> img, bool cancelled, std::string error) {
        why = (!img && !cancelled) ? error : "";
    });
    EXPECT_EQ(why, "这台设备不能截图");
}

// A platform that keeps only what it must write and takes every window-only default.
class MainOnlyPlatform : public HeadlessHostPlatform {
public:
    MainOnlyPlatform() : HeadlessHostPlatform("/tmp", "", "/tmp") {}
    std::vector<std::string> emitted;
    void emit(const std::string& name, const JSON::Value&) override { emitted.push_back(name); }
    std::optional<MaskPlacement> maskPlacement() override { return MaskPlacement{10, 20, 2, true, {}}; }
    std::optional<MaskPlacement> windowMaskPlacement(const std::string& w) override {
        return HostPlatform::windowMaskPlacement(w);
    }
    void emitToWindow(const std::string& w, const std::string& n, const JSON::Value& p) override {
        HostPlatform::emitToWindow(w, n, p);
    }
};

TEST(HostPlatformDefaults, WindowOnlyDefaultsServeTheMainWindowOnly) {
    MainOnlyPlatform p;
    p.emitToWindow("main", "a", JSON::Value::object());
    p.emitToWindow("screen-1", "b", JSON::Value::object());
    EXPECT_EQ(p.emitted, std::vector<std::string>{"a"});
    EXPECT_EQ(p.windowMaskPlacement("main"), p.maskPlacement());
    EXPECT_EQ(p.windowMaskPlacement("screen-1"), std::nullopt);
}

}  // namespace
}  // namespace qxvell
