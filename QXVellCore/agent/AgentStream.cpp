// Opening a session's screen stream from the viewer's request, the bitrate it starts with, and
// the document in which the host describes itself to the viewer.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tunnels/Tunnels.h"

namespace qxvell {

namespace {

constexpr int64_t kMaxMonitor = 15;
constexpr int64_t kMaxWidth = 7680;
constexpr int64_t kMaxHeight = 4320;
constexpr int64_t kMinStreamBitrate = 120;
constexpr int64_t kMaxBitrate = 500000;
constexpr int64_t kLanBitrateMax = 150000;
constexpr int64_t kRelayStartKbps = 1200;
constexpr int64_t kRelayGrantMinKbps = 4804;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

void Agent::openStream(AgentSession& s, const JSON::Value& request) {
    if (s.mode != "view") return;

    const int64_t requestedMonitor = JSON::int_(request, "monitor", 0);
    bool wasStreamed = false, becameAux = false, hadEffects = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        wasStreamed = s.streamed;
        s.streamed = true;
        if (JSON::bool_(request, "aux", false) && !s.aux.load()) {
            s.aux = true;
            hadEffects = s.controlling;
            s.controlling = false;
            hadEffects = s.privacy.exchange(false) || hadEffects;
            s.clipWant = false;
            hadEffects = s.audioWant.exchange(false) || hadEffects;
            becameAux = true;
        }
    }
    if (becameAux) {
        Log::write("[被控] 副会话：只看第 " + std::to_string(requestedMonitor) + " 块屏（" + s.path + "）");
        if (hadEffects) {
            updatePrivacy(false);
            updateAudio();
        }
    }
    if (becameAux || !wasStreamed) publishSessions();

    const bool off = JSON::has(request, "on") && !JSON::bool_(request, "on", true);
    const int64_t rawWidth = JSON::int_(request, "width", 0);
    const bool watching = off ? false : JSON::bool_(request, "focus", rawWidth == 0 || rawWidth >= 1280);
    {
        std::lock_guard<std::mutex> guard(lock);
        if (watching != s.watching.load()) {
            s.activeAt = Clock::ms();
            s.watching = watching;
        }
    }
    updateAwake();

    bool renderChanged = false, displayChanged = false;
    int64_t announced = -1;
    MonitorInfo chosen;
    {
        std::lock_guard<std::mutex> guard(s.streamLock);
        s.config = request;
        if (off) {
            if (s.stream) s.stream->close();
            s.stream.reset();
            return;
        }
        const auto display = monitorAt(std::clamp<int64_t>(requestedMonitor, 0, kMaxMonitor));
        if (!display) return;
        chosen = *display;
        int64_t width = std::clamp<int64_t>(JSON::int_(request, "width", 0), 0, kMaxWidth);
        int64_t height = std::clamp<int64_t>(JSON::int_(request, "height", 0), 0, kMaxHeight);

        auto& platform = *host.agentPlatform();
        const std::string render =
            platform.supportsDraw() && JSON::string(request, "render", "") == "draw" ? "draw" : "video";
        if (render != s.render) {
            s.ackTs = 0;
            s.ackSeen = 0;
            s.ackReset = true;
            renderChanged = true;
        }
        s.render = render;
        const bool draw = render == "draw";

        const JSON::Value encoder = encoderInfo();
        const int64_t heightMax = JSON::int_(encoder, "heightMax", 0);
        if (!draw && heightMax >= 1 && (height == 0 || height > heightMax)) {
            const int64_t limited = heightMax * 16 / 9;
            width = width > 0 ? std::min(limited, width) : limited;
            height = heightMax;
        }
        s.fps = std::min(JSON::int_(encoder, "fpsMax", 60), std::max<int64_t>(JSON::int_(request, "fps", 15), 1));
        const bool ack = JSON::bool_(request, "ack", false);
        if (ack != s.ackOn.load()) {
            s.ackOn = ack;
            s.ackReset = true;
        }
        const bool focus = JSON::bool_(request, "focus", width == 0 || width >= 1280);
        const std::string asked = lower(JSON::string(request, "codec", "h264"));
        const std::string codec = platform.supportsHevc() && (asked == "h265" || asked == "hevc") ? "h265" : "h264";
        int64_t bitrate = draw ? 0 : JSON::int_(request, "bitrate", 0);
        if (bitrate >= 1) bitrate = std::clamp<int64_t>(bitrate, kMinStreamBitrate, kMaxBitrate);
        const bool drawVideo = JSON::bool_(request, "drawVideo", false);
        const int64_t cache = JSON::int_(request, "cache", 1024);

        const std::string shape = render + "|" + (drawVideo ? "true" : "false") + "|" + std::to_string(cache) + "|" +
                                  codec + "|" + std::to_string(chosen.index) + "|" + std::to_string(chosen.w) + "x" +
                                  std::to_string(chosen.h) + "|" + std::to_string(width) + "|" +
                                  std::to_string(height) + "|" + (focus ? "true" : "false");
        if (s.stream && shape == s.shape) {
            s.stream->reconfigure(s.fps, bitrate >= 1 ? std::optional<int64_t>(bitrate) : std::nullopt);
        } else {
            if (s.stream) s.stream->close();
            StreamOptions options(chosen);
            options.codec = codec;
            options.render = render;
            options.cache = std::clamp<int64_t>(cache, 1, 1024);
            options.drawVideo = drawVideo;
            options.width = width;
            options.height = height;
            options.fps = s.fps;
            options.bitrate = bitrate;
            const std::string encode = JSON::string(encoder, "encode", "gpu");
            options.hardware = encode != "gpu" ? "off" : JSON::string(encoder, "mode", "") == "gpu" ? "on" : "auto";
            options.repeatFrames = platform.supportsRepeat() && focus;
            options.profileHigh = focus;
            s.stream = platform.openScreenStream(options);
            if (!s.stream) Log::write("[被控] 屏幕流打不开：" + platform.streamError());
            s.shape = shape;
            s.ackReset = true;
        }

        displayChanged = !(s.monitor && s.monitor->index == chosen.index);
        s.monitor = chosen;

        if (s.stream) {
            const int64_t target = bitrate >= 1 ? bitrate : chooseBitrate(s, s.stream->defaultBitrate(), focus);
            s.targetBitrate = target;
            s.bitrate = target;
            if (s.path == "relay") {
                int64_t cap = kRelayStartKbps;
                if (s.relayGrant) {
                    auto& account = *host.account();
                    std::lock_guard<std::mutex> accountGuard(account.lock);
                    if (account.relayRateKbps >= kRelayGrantMinKbps) cap = account.relayRateKbps / 4;
                }
                if (cap < target) s.bitrate = cap;
            }
            s.stream->reconfigure(std::nullopt, s.bitrate);
        }
        announced = s.monitorSent;
    }
    if (renderChanged || (displayChanged && announced >= 0 && announced != chosen.index)) {
        s.link->sendJSON(Msg::config, hostInfo(s));
    }
}

int64_t Agent::chooseBitrate(AgentSession& s, int64_t d, bool focus) {
    if (focus && s.isGenuineLan()) return std::min(d * 6, kLanBitrateMax);
    if (focus && (s.path == "p2p" || s.path == "lan")) {
        const std::string os = lower(host.account()->deviceField(s.peer, "os"));
        return startsWith(os, "android") || startsWith(os, "ios") ? d * 2 : d * 3;
    }
    if (s.path == "relay") {
        int64_t rate = 0;
        {
            auto& account = *host.account();
            std::lock_guard<std::mutex> guard(account.lock);
            rate = account.relayRateKbps;
        }
        if (rate > 0) return std::min(d, rate * 8 / 10);
    }
    return d;
}

std::vector<std::string> Agent::capabilityList(const CapabilityInputs& in) {
    if (!in.supportsControl) return {"ack"};
    const auto off = [&](const char* token) { return in.capsOff && in.capsOff->find(token) != std::string::npos; };
    std::vector<std::string> caps = {"ack",   "fps240", "hw",   "fg1", "mon1", "mon2", "clip1",
                                     "audio1", "lock1", "clip2", "fs1", "term1", "apps1"};
    const auto add = [&](std::initializer_list<const char*> tokens) { caps.insert(caps.end(), tokens.begin(), tokens.end()); };
    const auto addDisplay1 = [&] {
        if (std::find(caps.begin(), caps.end(), "display1") == caps.end()) caps.push_back("display1");
    };
    if (in.clipboardFiles) add({"clip3", "clip4"});
    if (in.power) add({"power1"});
    if (in.update && !in.loginWindow) add({"update1"});
    if (in.draw) add({"draw1"});
    if (in.hevc && !off("hevc1")) add({"hevc1"});
    if (in.caps1) add({"caps1"});
    if (in.caret) add({"caret1"});
    if (in.privacy) add({"display1", "privacy1", "privacy2"});
    if (in.virtualDisplay && !in.loginWindow) {
        addDisplay1();
        add({"display2", "display3", "macvdd1"});
    }
    if (in.hdrOff && !in.loginWindow && !off("hdroff1")) {
        addDisplay1();
        add({"hdroff1"});
    }
    if (in.repeat) add({"repeat1"});
    if (in.text) add({"text1"});
    if (!in.loginWindow && !in.tunnelsOff) add({"tunnel1"});
    if (in.loginWindow) {
        std::erase_if(caps, [](const std::string& token) {
            return token == "fs1" || token == "term1" || token == "apps1" || token == "privacy1" ||
                   token == "privacy2" || token == "clip2";
        });
    }
    return caps;
}

std::vector<std::string> Agent::capabilities() {
    const auto& platform = *host.agentPlatform();
    const auto& desktop = *host.platform();
    CapabilityInputs in;
    in.supportsControl = platform.supportsControl();
    in.clipboardFiles = desktop.supportsClipboardFiles();
    in.power = desktop.supportsPower();
    in.update = desktop.supportsUpdate();
    in.loginWindow = host.config().loginWindow;
    in.draw = platform.supportsDraw();
    in.hevc = platform.supportsHevc();
    in.caps1 = platform.advertisesCaps1();
    in.caret = platform.supportsCaret();
    in.privacy = platform.supportsPrivacy();
    in.virtualDisplay = platform.supportsVirtualDisplay();
    in.hdrOff = platform.supportsHdrOff();
    in.repeat = platform.supportsRepeat();
    in.text = platform.supportsText();
    in.tunnelsOff = host.tunnels()->agentOff.load();
#ifdef QXVELL_DEV
    if (host.config().dev) {
        if (const char* value = std::getenv("QXVELL_CAPS_OFF")) in.capsOff = value;
    }
#endif
    return capabilityList(in);
}

JSON::Value Agent::hostInfo(AgentSession& s) {
    const auto list = refreshMonitors();
    int64_t announced = 0;
    std::string render;
    std::optional<MonitorInfo> described;
    auto& platform = *host.agentPlatform();
    const SecureState state = platform.lockState();
    {
        std::lock_guard<std::mutex> guard(s.streamLock);
        if (s.monitor) {
            announced = s.monitor->index;
            if (announced >= 0 && size_t(announced) < list.size()) described = list[size_t(announced)];
        }
        if (!described && !list.empty()) described = list.front();
        s.monitorSent = announced;
        s.secureSent = state;
        render = s.render;
    }
    JSON::Value monitors = JSON::Value::array();
    for (const auto& m : list) monitors.push(m.json());
    JSON::Value caps = JSON::Value::array();
    for (const auto& token : capabilities()) caps.push(token);
    auto& desktop = *host.platform();
    return JSON::Value::object(
        {{"name", host.account()->deviceName()},
         {"version", host.config().version},
         {"monitor", announced},
         {"screen", JSON::Value::object({{"w", described ? described->w : 0}, {"h", described ? described->h : 0}})},
         {"monitors", std::move(monitors)},
         {"driver", "ready"},
         {"caps", std::move(caps)},
         {"fg", platform.foregroundApp()},
         {"secure", state.secure},
         {"lockView", state.secure && state.viewable},
         {"lockWhy", state.secure && !state.viewable ? "unsupported" : ""},
         {"render", render},
         {"drawCarrier", "stream"},
         {"update", desktop.remoteUpdateProgress()},
         {"encoder", encoderInfo()},
         {"control", host.settings()->bool_("allowControl", true)},
         {"os", desktop.osVersionText()},
         {"display", displayStatus()},
         {"pad", "unsupported"}});
}

}  // namespace qxvell
