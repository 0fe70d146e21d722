// The app state and the capability tokens.
#include "QXVellCore/host/AppLock.h"
#include "tests/host/HostFixture.h"

namespace qxvell {
namespace {

using Obj = JSON::Value;
using Strings = std::vector<std::string>;

const Strings kFixed = {"ack",     "fps240", "warp",  "hotkeycfg", "relay2", "display",   "fpsauto",
                        "clip",    "audio",  "access", "clipfiles", "privacyauto", "tools1", "lan1",
                        "fps500",  "wake",   "feedback"};

Strings join(Strings head, const Strings& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(CapabilityListTest, ExactListsPerKindOfInstallation) {
    CapabilityInputs desktop;
    desktop.supportsControl = true;
    desktop.supportsLocalMute = true;
    desktop.maskSupported = true;
    desktop.padSource = true;
    desktop.emailState = 1;
    desktop.screenWindows = true;
    desktop.diag = true;
    desktop.platformTags = {"linux", "lock", "span"};
    desktop.platformName = "linux";
    desktop.canLockScreen = true;
    desktop.supportsKeepAwake = true;
    desktop.appLock = true;
    desktop.terminalWindows = true;
    EXPECT_EQ(capabilityList(desktop),
              join(kFixed, {"mask", "audiomute", "accesscustom", "multiview", "pad1", "emaillogin", "screenwin",
                            "diag1", "operator", "draw", "draw2", "vellpower", "keymap", "leavelock", "nosleep",
                            "applock", "termwin", "linux", "lock", "span"}));

    CapabilityInputs agent = desktop;
    agent.loginWindow = true;
    agent.platformTags = {"linux"};
    agent.maskSupported = false;
    agent.screenWindows = false;
    agent.terminalWindows = false;
    agent.appLock = false;
    agent.diag = false;
    agent.padSource = false;
    agent.emailState = 0;
    EXPECT_EQ(capabilityList(agent), join(kFixed, {"accesscustom", "multiview", "operator", "linux"}));

    CapabilityInputs noControl = desktop;
    noControl.supportsControl = false;
    Strings fixedWithoutPrivacy = kFixed;
    fixedWithoutPrivacy.erase(std::find(fixedWithoutPrivacy.begin(), fixedWithoutPrivacy.end(), "privacyauto"));
    EXPECT_EQ(capabilityList(noControl),
              join(fixedWithoutPrivacy, {"mask", "multiview", "pad1", "emaillogin", "screenwin", "diag1", "operator",
                                         "draw", "draw2", "vellpower", "keymap", "leavelock", "nosleep", "applock",
                                         "termwin", "linux", "lock", "span"}));

    CapabilityInputs switchedOff = desktop;
    switchedOff.capsOff = "nomask,operator,emaillogin,termwin";
    EXPECT_EQ(capabilityList(switchedOff),
              join(kFixed, {"audiomute", "accesscustom", "multiview", "pad1", "screenwin", "diag1", "draw", "draw2",
                            "vellpower", "keymap", "leavelock", "nosleep", "applock", "termwin", "linux", "lock",
                            "span"}));
}

class AppStateTest : public test::HostFixture {};

TEST_F(AppStateTest, HoldsEveryKeyAndHidesTheAccessPasswordWhileLocked) {
    VellHost& host = make();
    JSON::Value state = host.router()->appState();
    EXPECT_EQ(state.keys(), (Strings{"access", "account", "admin", "appLock", "autostartState", "caps", "control",
                                     "dblclickMs", "dev", "display", "driver", "guests", "lock", "media", "name",
                                     "net", "pads", "platform", "quitPending", "receiveDir", "screenUsable",
                                     "settings", "settingsReset", "version", "viewers", "wake", "window", "ws"}));
    EXPECT_EQ(JSON::string(state, "platform", ""), "linux");
    EXPECT_EQ(JSON::string(state, "settingsReset", "?"), "");
    EXPECT_EQ(JSON::string(*JSON::dict(state, "lock"), "service", ""), "missing");
    EXPECT_TRUE(JSON::value(state, "screenUsable")->isNull());
    EXPECT_FALSE(JSON::bool_(state, "admin", true));
    const Strings caps = JSON::strings(state, "caps");
    EXPECT_EQ(Strings(caps.end() - 3, caps.end()), (Strings{"linux", "lock", "span"}));
    EXPECT_NE(std::find(caps.begin(), caps.end(), "draw"), caps.end());
    EXPECT_NE(std::find(caps.begin(), caps.end(), "applock"), caps.end());

    host.appLock()->handle(Obj::object({{"action", "set"}, {"password", "abcd1"}}), "POST");
    host.appLock()->lockNow();
    state = host.router()->appState();
    const JSON::Value access = *JSON::dict(state, "access");
    EXPECT_EQ(JSON::string(access, "code", "x"), "");
    EXPECT_EQ(JSON::string(access, "password", "x"), "");
    EXPECT_TRUE(JSON::bool_(*JSON::dict(state, "appLock"), "locked", false));

    host.setLockService([] { return "running"; });
    EXPECT_EQ(JSON::string(*JSON::dict(host.router()->appState(), "lock"), "service", ""), "running");
}

// A damaged settings file that had control off: the host starts with control off, from the last
// good copy or with every let-in permission off, and the page is told.
TEST_F(AppStateTest, DamagedSettingsStartWithControlOffAndThePageIsTold) {
    const std::filesystem::path dir = data / "data";
    std::filesystem::create_directories(dir);
    const std::string truncated = R"({"allowControl":false,"allowTerminal":true,"theme":"da)";
    struct Case {
        const char* what;
        bool goodCopy;
        std::string note;
    };
    for (const Case& c : {Case{"last good copy", true, "restored"}, Case{"no copy", false, "reset"}}) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        if (c.goodCopy) {
            // The copy a save wrote beside the file while it was good.
            Settings(dir, "m").applyUpdate(Obj::object({{"allowControl", false}, {"theme", "dark"}}));
            ASSERT_TRUE(std::filesystem::exists(dir / "settings.json.good")) << c.what;
        }
        test::writeFile(dir / "settings.json", truncated);
        VellHost& host = make();
        const JSON::Value state = host.router()->appState();
        EXPECT_EQ(JSON::string(state, "settingsReset", ""), c.note) << c.what;
        const JSON::Value settings = *JSON::dict(state, "settings");
        EXPECT_FALSE(JSON::bool_(settings, "allowControl", true)) << c.what;
        EXPECT_FALSE(host.settings()->bool_("allowControl", true)) << c.what;
        EXPECT_EQ(JSON::bool_(settings, "allowTerminal", false), c.goodCopy) << c.what;
        EXPECT_EQ(JSON::string(settings, "theme", ""), c.goodCopy ? "dark" : "tide") << c.what;
        EXPECT_EQ(JSON::bool_(settings, "allowPassword", false), c.goodCopy) << c.what;
        hosts.clear();
    }
}

// The name and the desktop tag come from the platform layer, not from the core.
TEST_F(AppStateTest, PlatformNameAndDesktopTagComeFromThePlatform) {
    platform->configure([](auto& a) {
        a.platformName = "bsd";
        a.platformTags = {"bsd", "lock"};
    });
    VellHost& host = make();
    const JSON::Value state = host.router()->appState();
    EXPECT_EQ(JSON::string(state, "platform", ""), "bsd");
    const Strings caps = JSON::strings(state, "caps");
    EXPECT_NE(std::find(caps.begin(), caps.end(), "draw"), caps.end());
    EXPECT_TRUE(host.appLock()->enabled());
}

TEST_F(AppStateTest, AutostartStateFollowsTheSettingAndThePlatform) {
    platform->configure([](auto& a) { a.launchAtLoginStatus = ""; });
    VellHost& host = make();
    host.settings()->set("autostart", false);
    EXPECT_EQ(JSON::string(host.router()->appState(), "autostartState", "x"), "");
    platform->configure([](auto& a) { a.launchAtLoginStatus = "ok"; });
    EXPECT_EQ(JSON::string(host.router()->appState(), "autostartState", ""), "off");
    host.settings()->set("autostart", true);
    EXPECT_EQ(JSON::string(host.router()->appState(), "autostartState", ""), "ok");
}

TEST_F(AppStateTest, AHostWithoutControlReportsItsServiceOff) {
    agentPlatform->configure([](auto& a) { a.supportsControl = false; });
    VellHost& host = make();
    EXPECT_EQ(host.router()->serviceStatus(), *JSON::parseText(
        R"({"dry":false,"enabled":true,"error":"","installed":false,"phase":"off","ready":false})"));
    const JSON::Value list = host.router()->capabilities();
    for (const auto& token : list.elements()) {
        EXPECT_NE(JSON::toString(token, ""), "privacyauto");
        EXPECT_NE(JSON::toString(token, ""), "accesscustom");
    }
}

}  // namespace
}  // namespace qxvell
