// The program's platform layer: the headless host platform answers the shared defaults, the
// system's own names and its wake report.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>

#include "QXVell/HeadlessHostPlatform.h"
#include "QXVell/shell/platform/LinuxHostPlatform.h"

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

// The rest of the requirements answer as a machine without windows, clipboard or updater. Where
// this platform differs from a bare headless host it says so: the system's version and tag are
// Linux's, the wake report and the system report are the machine's own (a machine at the login
// screen can still be woken and diagnosed), and the log sources offer the login agent's log.
TEST(HeadlessHostPlatform, AnswersEveryOtherRequirementAsAMachineWithoutWindows) {
    HeadlessHostPlatform p("/tmp/data", "客厅", "/tmp/recv");
    const JSON::Value state = obj(R"({"maximized":false,"fullscreen":false})");
    EXPECT_EQ(p.computerName(), "客厅");
    EXPECT_EQ(p.doubleClickIntervalMs(), 500);
    EXPECT_FALSE(p.supportsPower());
    EXPECT_FALSE(p.supportsUpdate());
    EXPECT_EQ(p.remoteUpdateProgress(), JSON::Value::object());
    EXPECT_EQ(p.mainWindowCommand("maximize"), state);
    EXPECT_EQ(p.mainWindowState(), state);
    EXPECT_EQ(p.screenWindowCommand("screen-1", "fullscreen"), state);
    std::optional<std::string> picked;
    p.pickFolder("x", [&](std::string path) { picked = path; });
    EXPECT_EQ(picked, "");
    EXPECT_EQ(p.clipboardChangeCount(), 0);
    EXPECT_FALSE(p.supportsClipboardFiles());
    EXPECT_FALSE(p.clipboardKinds());
    EXPECT_FALSE(p.readClipboardText());
    EXPECT_FALSE(p.readClipboardImage());
    EXPECT_TRUE(p.readClipboardFiles().empty());
    EXPECT_FALSE(p.setPointerCapture(true));
    EXPECT_FALSE(p.isMainWindowVisible());
    EXPECT_FALSE(p.startFeedbackCapture("x", nullptr));
    EXPECT_FALSE(p.updaterStatus());
    EXPECT_FALSE(p.checkForUpdate());
    EXPECT_FALSE(p.installUpdate());
    EXPECT_EQ(p.launchAtLoginStatus(), "");
    EXPECT_EQ(p.padSource(), nullptr);
    EXPECT_FALSE(p.supportsMask());
    EXPECT_FALSE(p.maskPlacement());
    EXPECT_FALSE(p.windowMaskPlacement("main"));
    EXPECT_FALSE(p.supportsScreenWindows());
    EXPECT_EQ(p.collectLogFiles(), HeadlessHostPlatform::loginAgentLog(HeadlessHostPlatform::kLoginAgentLogPath));
}

TEST(HeadlessHostPlatform, OffersTheLoginAgentsLogOnlyWhenReadable) {
    const std::string path = ::testing::TempDir() + "qxvell-loginwindow-" + std::to_string(::getpid()) + ".log";
    EXPECT_TRUE(HeadlessHostPlatform::loginAgentLog(path).empty());
    { std::ofstream(path) << "agent\n"; }
    EXPECT_EQ(HeadlessHostPlatform::loginAgentLog(path),
              (std::vector<DiagLogSource>{{path, "", "登录窗口服务日志", 512 * 1024}}));
    std::remove(path.c_str());
}

// The system's facts come from one place, whichever platform answers; tags and headlessness are
// each platform's own.
struct Platform {
    const char* name;
    std::function<std::shared_ptr<HostPlatform>()> make;
    std::vector<std::string> tags;
    bool headless;
};

class OsFacts : public ::testing::TestWithParam<Platform> {};

TEST_P(OsFacts, AreTheSystemsOwnAndTheTagsExact) {
    const auto p = GetParam().make();
    EXPECT_EQ(p->platformName(), "linux");
    EXPECT_EQ(p->platformTags(), GetParam().tags);
    EXPECT_TRUE(isDesktopPlatform(p->platformTags(), p->platformName()));
    EXPECT_EQ(p->isHeadless(), GetParam().headless);
    EXPECT_EQ(p->dataDirectory(), "/tmp/data");
    EXPECT_EQ(p->defaultReceiveDirectory(), "/tmp/recv");
    EXPECT_EQ(p->osVersionText(), HeadlessHostPlatform::shortOsVersionText());
    EXPECT_EQ(p->osVersionText().rfind("Linux ", 0), 0u);
    const std::string id = p->machineId();
    EXPECT_EQ(id, HeadlessHostPlatform::linuxMachineId());
    EXPECT_FALSE(id.empty());
    for (char c : id) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << id;
    EXPECT_FALSE(p->computerName().empty());
    EXPECT_GT(p->doubleClickIntervalMs(), 0);
    EXPECT_TRUE(p->platformReady());
    EXPECT_EQ(p->displayRefreshHz(), 0);
    EXPECT_EQ(p->mainScreenInfo(), std::nullopt);
    EXPECT_TRUE(p->canWakeOthers());
    EXPECT_TRUE(p->supportsDiagnostics());
}

INSTANTIATE_TEST_SUITE_P(
    BothPlatforms, OsFacts,
    ::testing::Values(
        Platform{"headless", [] { return std::make_shared<HeadlessHostPlatform>("/tmp/data", "", "/tmp/recv"); },
                 {"linux"}, true},
        Platform{"desktop",
                 [] { return std::make_shared<LinuxHostPlatform>(nullptr, "/tmp/data", "/tmp/recv"); },
                 {"linux", "lock", "span"}, false}),
    [](const ::testing::TestParamInfo<Platform>& info) { return std::string(info.param.name); });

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
