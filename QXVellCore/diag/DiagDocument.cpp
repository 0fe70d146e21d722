// The status document: every section read from its owner under the owner's own lock, one lock
// at a time, and the platform's system report merged over it.
#include <cstdlib>
#include <ctime>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/connect/Wake.h"
#include "QXVellCore/diag/Diag.h"
#include "QXVellCore/diag/DiagScrubber.h"
#include "QXVellCore/diag/SystemFacts.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/NetInfo.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/host/UiPack.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/viewer/Pads.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace {

constexpr size_t kSettingTextMax = 80;

// A text as the document may show it: what marks a secret in any text (a user and password in an
// address, a keyword and its value) masked. The live values are masked over the whole document
// afterwards.
std::string shownText(const std::string& text) {
    static const DiagScrubber patterns = DiagScrubber::init({});
    return Data::string(patterns.scrub(Data::view(text)));
}

const char* const kSections[] = {"app", "system", "display", "media", "driver", "service", "network", "sessions"};

std::string lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return text;
}

// Characters, not bytes: a Chinese setting of 80 characters is as long as an English one.
size_t characterCount(const std::string& text) {
    size_t count = 0;
    for (const char c : text) {
        if ((uint8_t(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

int64_t nowUnixMs() { return Clock::unixSeconds() * 1000; }

}  // namespace

std::string Diag::shortPeer(const std::string& peer) {
    constexpr size_t kShown = 8;
    size_t count = 0;
    for (size_t at = 0; at < peer.size(); ++at) {
        // Ids are ASCII; a stray multi-byte character is not cut in half.
        if ((uint8_t(peer[at]) & 0xC0) != 0x80 && count++ == kShown) return peer.substr(0, at);
    }
    return peer;
}

JSON::Value Diag::objectIn(const JSON::Value& document, std::string_view key) {
    return JSON::dict(document, key).value_or(JSON::Value::object());
}

JSON::Value Diag::mergeDocument(const JSON::Value& base, const JSON::Value& overlay) {
    JSON::Value out = base.isObject() ? base : JSON::Value::object();
    if (!overlay.isObject()) return out;
    for (const auto& key : overlay.keys()) {
        JSON::Value value = *overlay.get(key);
        const auto mine = out.get(key);
        if (value.isObject() && mine && mine->isObject()) {
            out.set(key, mergeDocument(*mine, value));
        } else {
            out.set(key, std::move(value));
        }
    }
    return out;
}

JSON::Value Diag::statusDocument(const std::vector<std::string>& errors) {
    JSON::Value report = host_.platform()->systemReport();
    if (!report.isObject()) report = JSON::Value::object();

    JSON::Value document = JSON::Value::object();
    document.set("platform", host_.platform()->platformName());
    document.set("collectedAt", nowUnixMs());
    for (const char* name : kSections) {
        JSON::Value section;
        const std::string_view key = name;
        if (key == "app") section = appSection();
        else if (key == "system") section = systemSection();
        else if (key == "display") section = displaySection();
        else if (key == "media") section = mediaSection();
        else if (key == "driver") section = driverSection();
        else if (key == "service") section = serviceSection();
        else if (key == "network") section = networkSection();
        else section = sessionsSection();
        document.set(key, mergeDocument(section, objectIn(report, key)));
    }
    for (const auto& key : report.keys()) {
        if (!document.contains(key)) document.set(key, *report.get(key));
    }
    JSON::Value list = JSON::Value::array();
    for (const auto& error : errors) list.push(error);
    document.set("errors", list);
    return document;
}

bool Diag::isKnownSetting(const std::string& key) {
    if (key == "apiBase" || key == "apiCaFile" || key == "schema") return true;
    for (const auto& [known, value] : Settings::defaults()) {
        if (known == key) return true;
    }
    return false;
}

JSON::Value Diag::settingsSubsection(const JSON::Value& snapshot) {
    JSON::Value out = JSON::Value::object();
    if (!snapshot.isObject()) return out;
    JSON::Value unlisted = JSON::Value::array();
    for (const auto& key : snapshot.keys()) {
        if (key == "receiveDir" || key == "firewallFor" || key.starts_with("privacyImage")) continue;
        const std::string low = lowered(key);
        bool secret = false;
        for (const char* word : {"token", "password", "code", "secret", "cred", "pair"}) {
            secret = secret || low.find(word) != std::string::npos;
        }
        if (secret) continue;
        // A key the program does not know holds whatever someone put there: its name only.
        if (!isKnownSetting(key)) {
            if (characterCount(key) <= kSettingTextMax) unlisted.push(key);
            continue;
        }
        const JSON::Value value = *snapshot.get(key);
        if (key == "hotkeys" && value.isObject()) {
            out.set(key, value);
        } else if (value.isBool() || value.isNumber()) {
            out.set(key, value);
        } else if (value.isString()) {
            const std::string text = JSON::toString(value, "");
            if (characterCount(text) <= kSettingTextMax && !text.starts_with("/") && !text.starts_with("~")) {
                // An address keeps its server, not the user and password written into it.
                out.set(key, shownText(text));
            }
        }
    }
    if (unlisted.size() > 0) out.set(kUnlistedSettings, std::move(unlisted));
    return out;
}

JSON::Value Diag::appSection() {
    const HostConfig& config = host_.config();
    auto& platform = *host_.platform();
    auto& settings = *host_.settings();
    auto& account = *host_.account();

    JSON::Value app = JSON::Value::object();
    app.set("name", config.appName);
    app.set("version", config.version);
    app.set("dev", config.dev);
    app.set("dataDir", abbreviateHome(platform.dataDirectory().string()));
    app.set("startedAt", startedAt);
    app.set("uptimeSec", (nowUnixMs() - startedAt) / 1000);
    app.set("ui", JSON::Value::object({{"version", host_.uiPack()->version()},
                                       {"bundled", host_.bundledUIVersion()},
                                       {"using", host_.usesOnlineUI() ? "online" : "bundled"},
                                       {"error", host_.uiPack()->error()}}));
    app.set("caps", host_.router()->capabilities());
    app.set("admin", platform.isHeadless());
    app.set("autostart", JSON::Value::object({{"on", settings.bool_("autostart", true)},
                                              {"state", platform.launchAtLoginStatus()}}));

    const JSON::Value status = account.status();
    const JSON::Value user = objectIn(status, "user");
    bool loggedIn = false;
    JSON::Value plan = JSON::Value::object();
    {
        std::lock_guard<std::mutex> guard(account.lock);
        loggedIn = !account.token.empty();
        for (const char* key : {"mbit", "kbps"}) {
            if (auto value = JSON::value(account.plan, key)) plan.set(key, *value);
        }
    }
    app.set("account", JSON::Value::object({{"loggedIn", loggedIn},
                                            {"userId", JSON::int_(user, "id", 0)},
                                            {"nickname", JSON::string(user, "nickname", "")},
                                            {"deviceId", account.deviceId()},
                                            {"deviceName", account.deviceName()},
                                            {"ready", JSON::bool_(status, "ready", false)},
                                            {"error", JSON::string(status, "error", "")},
                                            {"plan", plan}}));

    const JSON::Value update = platform.updaterStatus().value_or(host_.router()->idleUpdateInfo());
    app.set("update", JSON::Value::object({{"hasUpdate", JSON::bool_(update, "hasUpdate", false)},
                                           {"latestVersion", JSON::string(update, "latestVersion", "")},
                                           {"state", JSON::string(update, "state", "")},
                                           {"error", JSON::string(update, "error", "")}}));
    app.set("window", platform.mainWindowState());
    app.set("settings", settingsSubsection(settings.snapshot()));
    return app;
}

JSON::Value Diag::systemSection() {
    auto& platform = *host_.platform();
    JSON::Value system = SystemFacts::read(platform.dataDirectory());
    const std::string osText = platform.osVersionText();
    const size_t blank = osText.find(' ');
    JSON::Value os = objectIn(system, "os");
    os.set("name", osText.substr(0, blank));
    os.set("version", blank == std::string::npos ? "" : osText.substr(blank + 1));
    system.set("os", os);
    system.set("utcOffset", utcOffsetText());
    system.set("computerName", platform.computerName());
    return system;
}

JSON::Value Diag::displaySection() {
    JSON::Value monitors = JSON::Value::array();
    for (const auto& monitor : host_.agentPlatform()->monitors()) monitors.push(monitor.json());
    return JSON::Value::object({{"state", host_.agent()->displayStatus()}, {"monitors", monitors}});
}

JSON::Value Diag::mediaSection() {
    JSON::Value media = host_.agentPlatform()->encoderInfo(host_.settings()->string("encoder", "auto"));
    return media.isObject() ? media : JSON::Value::object();
}

JSON::Value Diag::driverSection() {
    const auto& agentPlatform = *host_.agentPlatform();
    return JSON::Value::object({{"input", host_.router()->serviceStatus()},
                                {"pads", host_.pads()->status()},
                                {"supports", JSON::Value::object({{"control", agentPlatform.supportsControl()},
                                                                   {"privacy", agentPlatform.supportsPrivacy()},
                                                                   {"text", agentPlatform.supportsText()},
                                                                   {"caret", agentPlatform.supportsCaret()},
                                                                   {"repeat", agentPlatform.supportsRepeat()},
                                                                   {"localMute", agentPlatform.supportsLocalMute()},
                                                                   {"mask", agentPlatform.supportsMask()}})}});
}

JSON::Value Diag::serviceSection() {
    const auto hook = host_.lockService();
    std::string lock = hook ? hook() : "";
    if (lock.empty()) lock = "missing";
    const SecureState secure = host_.agentPlatform()->lockState();
    return JSON::Value::object({{"lock", lock},
                                {"lockSetting", host_.settings()->bool_("lockService", true)},
                                {"secure", JSON::Value::object({{"secure", secure.secure}, {"viewable", secure.viewable}})},
                                {"loginWindowHost", host_.config().loginWindow}});
}

JSON::Value Diag::networkSection() {
    JSON::Value ips = JSON::Value::array();
    for (const auto& ip : NetInfo::localIPv4()) ips.push(ip);
    const JSON::Value lan = host_.lan()->status();
    return JSON::Value::object(
        {{"rendezvous", host_.rendezvous()->status()},
         {"localIps", ips},
         {"lan", JSON::Value::object({{"enabled", JSON::bool_(lan, "enabled", false)},
                                      {"listening", JSON::bool_(lan, "listening", false)},
                                      {"port", JSON::int_(lan, "port", 0)},
                                      {"locked", JSON::int_(lan, "locked", 0)},
                                      {"trusted", int64_t(JSON::array(lan, "trusted").size())},
                                      {"known", int64_t(JSON::array(lan, "known").size())},
                                      {"setting", host_.settings()->bool_("allowLan", true)}})},
         {"wake", host_.wake()->status()},
         {"apiBase", shownText(host_.account()->serviceBase())}});
}

JSON::Value Diag::hostPeerEntry(const JSON::Value& viewer) {
    return JSON::Value::object({{"peer", shortPeer(JSON::string(viewer, "peer", ""))},
                                {"name", JSON::string(viewer, "name", "")},
                                {"mode", JSON::string(viewer, "mode", "")},
                                {"path", JSON::string(viewer, "path", "")},
                                {"control", JSON::bool_(viewer, "control", false)},
                                {"guest", JSON::bool_(viewer, "guest", false)},
                                {"lan", JSON::bool_(viewer, "lan", false)}});
}

JSON::Value Diag::streamEntry(AgentSession& session, const std::string& path, bool controlling) {
    JSON::Value entry = JSON::Value::object();
    entry.set("peer", shortPeer(session.peer));
    entry.set("aux", session.aux.load());
    entry.set("path", path);
    entry.set("inflightMs", session.inflightMs.load());
    entry.set("controlling", controlling);
    std::shared_ptr<ScreenStream> stream;
    std::optional<MonitorInfo> monitor;
    {
        std::lock_guard<std::mutex> guard(session.streamLock);
        stream = session.stream;
        monitor = session.monitor;
        entry.set("fps", session.fps);
        entry.set("bitrate", session.bitrate);
        entry.set("targetBitrate", session.targetBitrate);
    }
    entry.set("streaming", stream != nullptr);
    if (stream) {
        entry.set("hardware", stream->usingHardware());
        entry.set("frames", stream->frameCount());
    }
    if (monitor) {
        entry.set("monitor", JSON::Value::object({{"index", monitor->index}, {"w", monitor->w}, {"h", monitor->h}, {"hz", monitor->hz}}));
    }
    return entry;
}

JSON::Value Diag::viewerEntry(const JSON::Value& info) {
    JSON::Value entry = JSON::Value::object({{"peer", shortPeer(JSON::string(info, "peer", ""))},
                                             {"state", JSON::string(info, "state", "")},
                                             {"path", JSON::string(info, "path", "")},
                                             {"error", JSON::string(info, "error", "")},
                                             {"note", JSON::string(info, "note", "")},
                                             {"rtt", JSON::int_(info, "rtt", -1)},
                                             {"controlled", JSON::bool_(info, "controlled", false)},
                                             {"upgrades", JSON::int_(info, "upgrades", 0)},
                                             {"upTries", JSON::int_(info, "upTries", 0)},
                                             {"aux", int64_t(JSON::array(info, "aux").size())}});
    const JSON::Value welcome = objectIn(info, "welcome");
    for (const char* key : {"name", "version", "render", "driver", "os"}) {
        const auto value = JSON::value(welcome, key);
        if (value && value->isString()) entry.set(key, *value);
    }
    if (const auto carrier = JSON::dict(welcome, "carrier")) {
        entry.set("carrier", JSON::string(*carrier, "now", ""));
        entry.set("media", JSON::string(*carrier, "media", ""));
    }
    if (const auto dgram = JSON::dict(info, "dgram")) entry.set("dgram", *dgram);
    return entry;
}

std::vector<Diag::LiveView> Diag::liveViews() {
    std::vector<LiveView> live;
    auto& agent = *host_.agent();
    std::lock_guard<std::mutex> guard(agent.lock);
    for (const auto& session : agent.sessions) {
        if (session && session->state == AgentSession::State::live && session->mode == "view") {
            live.push_back({session, session->path, session->controlling, session->guest || session->lan, session->guestName});
        }
    }
    return live;
}

std::vector<JSON::Value> Diag::viewerInfos() {
    std::vector<JSON::Value> infos;
    auto& viewer = *host_.viewer();
    std::lock_guard<std::recursive_mutex> guard(viewer.lock);
    for (const auto& session : viewer.sessions) {
        if (session && session->wanted && session->mode == "view" && session->aux < 0) {
            infos.push_back(viewer.sessionInfo(*session));
        }
    }
    return infos;
}

JSON::Value Diag::sessionsSection() {
    JSON::Value hosts = JSON::Value::array();
    for (const auto& viewer : host_.agent()->viewerList().elements()) {
        if (viewer.isObject()) hosts.push(hostPeerEntry(viewer));
    }

    JSON::Value streams = JSON::Value::array();
    for (const auto& view : liveViews()) streams.push(streamEntry(*view.session, view.path, view.controlling));

    JSON::Value viewers = JSON::Value::array();
    for (const auto& info : viewerInfos()) {
        if (info.isObject()) viewers.push(viewerEntry(info));
    }
    return JSON::Value::object({{"host", hosts},
                                {"streams", streams},
                                {"viewer", viewers},
                                {"guests", int64_t(host_.viewer()->guestList().size())}});
}

std::string Diag::abbreviateHome(const std::string& path) {
    const char* home = std::getenv("HOME");
    const std::string folder = home ? home : "";
    if (folder.size() <= 1 || !path.starts_with(folder)) return path;
    // "/home/u" is not the home of "/home/user2".
    if (!folder.ends_with("/") && path.size() > folder.size() && path[folder.size()] != '/') return path;
    return "~" + path.substr(folder.size());
}

std::string Diag::utcOffsetText(int64_t offsetSeconds) {
    const int64_t magnitude = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    char text[16];
    std::snprintf(text, sizeof text, "%c%02d%02d", offsetSeconds < 0 ? '-' : '+', int(magnitude / 3600),
                  int(magnitude % 3600 / 60));
    return text;
}

std::string Diag::utcOffsetText() {
    const time_t now = std::time(nullptr);
    struct tm local {};
    // localtime_r reads TZ afresh only after tzset.
    tzset();
    if (!localtime_r(&now, &local)) return utcOffsetText(0);
    return utcOffsetText(int64_t(local.tm_gmtoff));
}

}  // namespace qxvell
