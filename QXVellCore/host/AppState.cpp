// The documents that describe this installation to the web UI: the app state every page loads
// first, the capability tokens, the control service status and the idle update status.
#include <algorithm>
#include <cstdlib>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/VellMask.h"
#include "QXVellCore/connect/Access.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/connect/Wake.h"
#include "QXVellCore/diag/Diag.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/AppLock.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/tunnels/PortMap.h"
#include "QXVellCore/viewer/Pads.h"
#include "QXVellCore/viewer/ScreenWindows.h"
#include "QXVellCore/viewer/TerminalWindows.h"
#include "QXVellCore/viewer/Viewer.h"
#include "QXVellCore/viewer/WsBridge.h"

namespace qxvell {

std::vector<std::string> capabilityList(const CapabilityInputs& in) {
    auto off = [&](const char* token) { return in.capsOff && in.capsOff->find(token) != std::string::npos; };
    std::vector<std::string> caps = {"ack",  "fps240", "warp",      "hotkeycfg",   "relay2", "display",
                                     "fpsauto", "clip", "audio",   "access",      "clipfiles", "privacyauto",
                                     "tools1", "lan1", "fps500",   "wake",        "feedback"};
    if (!in.supportsControl) caps.erase(std::remove(caps.begin(), caps.end(), "privacyauto"), caps.end());
    if (in.maskSupported && !off("mask")) caps.push_back("mask");
    if (in.supportsControl && in.supportsLocalMute && !in.loginWindow) caps.push_back("audiomute");
    if (in.supportsControl) caps.push_back("accesscustom");
    caps.push_back("multiview");
    if (in.padSource) caps.push_back("pad1");
    if (in.emailState == 1 && !off("emaillogin")) caps.push_back("emaillogin");
    if (in.screenWindows) caps.push_back("screenwin");
    if (in.portMap) caps.push_back("portmap");
    if (in.diag) caps.push_back("diag1");
    if (!off("operator")) caps.push_back("operator");
    if (isDesktopPlatform(in.platformTags, in.platformName) && !in.loginWindow) {
        for (const char* token : {"draw", "draw2", "vellpower", "keymap"}) caps.push_back(token);
    }
    if (in.canLockScreen && !in.loginWindow) caps.push_back("leavelock");
    if (in.supportsKeepAwake && !in.loginWindow) caps.push_back("nosleep");
    if (in.appLock) caps.push_back("applock");
    if (in.terminalWindows) caps.push_back("termwin");
    caps.insert(caps.end(), in.platformTags.begin(), in.platformTags.end());
    return caps;
}

JSON::Value Router::capabilities() {
    const auto& agentPlatform = *host_.agentPlatform();
    CapabilityInputs in;
    in.supportsControl = agentPlatform.supportsControl();
    in.maskSupported = host_.mask()->supported();
    in.supportsLocalMute = agentPlatform.supportsLocalMute();
    in.loginWindow = host_.config().loginWindow;
    in.padSource = host_.pads()->source != nullptr;
    {
        std::lock_guard<std::mutex> guard(host_.account()->lock);
        in.emailState = host_.account()->emailState;
    }
    in.screenWindows = host_.screenWins()->enabled();
    in.portMap = host_.portmap()->enabled;
    in.diag = host_.diag()->isEnabled();
    in.platformTags = host_.platform()->platformTags();
    in.platformName = host_.platform()->platformName();
    in.canLockScreen = agentPlatform.canLockScreen();
    in.supportsKeepAwake = agentPlatform.supportsKeepAwake();
    in.appLock = host_.appLock()->enabled();
    in.terminalWindows = host_.termWins() != nullptr && in.screenWindows;
#ifdef QXVELL_DEV
    if (host_.config().dev) {
        if (const char* value = std::getenv("QXVELL_CAPS_OFF")) in.capsOff = value;
    }
#endif
    JSON::Value out = JSON::Value::array();
    for (const auto& token : capabilityList(in)) out.push(token);
    return out;
}

JSON::Value Router::serviceStatus() {
    const bool ready = host_.agentPlatform()->supportsControl();
    return JSON::Value::object({{"enabled", true},
                                {"ready", ready},
                                {"installed", ready},
                                {"phase", ready ? "ready" : "off"},
                                {"error", ""},
                                {"dry", false}});
}

JSON::Value Router::idleUpdateInfo() {
    const std::string& version = host_.config().version;
    return JSON::Value::object({{"hasUpdate", false},
                                {"currentVersion", version},
                                {"latestVersion", version},
                                {"notes", ""},
                                {"size", 0},
                                {"state", "idle"},
                                {"error", ""}});
}

JSON::Value Router::appState() {
    auto& platform = *host_.platform();
    auto& agentPlatform = *host_.agentPlatform();
    auto& settings = *host_.settings();
    auto& appLock = *host_.appLock();

    JSON::Value access = host_.access()->status();
    {
        std::lock_guard<std::recursive_mutex> guard(appLock.mutex());
        if (appLock.isLocked() && access.isObject()) {
            access.set("code", "");
            access.set("password", "");
        }
    }

    JSON::Value state = JSON::Value::object();
    state.set("appLock", appLock.state());
    state.set("quitPending", host_.quitPending());
    state.set("name", host_.config().appName);
    state.set("version", host_.config().version);
    state.set("caps", capabilities());
    state.set("platform", platform.platformName());
    state.set("dev", host_.config().dev);
    state.set("dblclickMs", platform.doubleClickIntervalMs());
    state.set("screenUsable", platform.mainScreenInfo().value_or(JSON::Value()));
    state.set("admin", platform.isHeadless());
    {
        const std::string status = platform.launchAtLoginStatus();
        const bool autostart = settings.bool_("autostart", true);
        state.set("autostartState", autostart ? status : status.empty() ? "" : "off");
    }
    state.set("account", host_.account()->status());
    {
        auto& rendezvous = *host_.rendezvous();
        std::lock_guard<std::mutex> guard(rendezvous.lock);
        state.set("net", JSON::Value::object({{"state", rendezvous.stateValue}}));
    }
    state.set("ws", JSON::Value::object({{"port", host_.uiPort()}, {"token", host_.ws()->token}}));
    state.set("settings", settings.snapshot());
    // "restored" or "reset" when this run's settings file was damaged; the page says so.
    state.set("settingsReset", settings.loadNote());
    state.set("driver", serviceStatus());
    state.set("control", host_.controlStatus());
    state.set("window", platform.mainWindowState());
    state.set("viewers", host_.agent()->viewerList());
    state.set("media", agentPlatform.encoderInfo(settings.string("encoder", "auto")));
    state.set("display", host_.agent()->displayStatus());
    state.set("access", access);
    state.set("guests", host_.viewer()->guestList());
    {
        const auto hook = host_.lockService();
        const std::string service = hook ? hook() : "";
        state.set("lock", JSON::Value::object({{"secure", agentPlatform.lockState().secure},
                                               {"helper", false},
                                               {"why", ""},
                                               {"service", service.empty() ? "missing" : service}}));
    }
    state.set("receiveDir", host_.agent()->receiveDir());
    state.set("wake", host_.wake()->status());
    state.set("pads", host_.pads()->status());
    return state;
}

}  // namespace qxvell
