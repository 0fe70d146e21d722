// The routes where the router strings the services together itself for settings, the account and
// its devices: the settings update with the policies each change sets off, sign-out, new identity,
// renaming and removing account devices, the device list and the mobile client's download document.
#include <mutex>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/connect/Access.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/connect/Wake.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Http.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace {

const char* const kRenamePath = "/api/vell/device/rename";
const char* const kRemovePath = "/api/vell/device/remove";
const char* const kAndroidRelease = "/qxvell/android/latest.json";
const char* const kAndroidPackage = "/qxvell/android/QXVell.apk";
constexpr double kAndroidTimeoutSeconds = 20;
// Far enough in the past that the next wake status is computed afresh.
constexpr int64_t kWakeStale = -1000000;

// Another device of the account: what the maker's web API answers reaches the page unchanged.
JSON::Value relayToMaker(VellHost& host, const std::string& makerPath, const JSON::Value& body) {
    auto& account = *host.account();
    const HttpReply answer = account.request("POST", makerPath, body);
    // Refreshes the device list and tells the pages; its error text does not matter here.
    account.hello();
    return Router::relayReply(answer);
}

}  // namespace

void Router::settingsUpdate(const Request& r, const Completion& completion) {
    auto& settings = *host_.settings();
    const JSON::Value before = settings.snapshot();
    // Where the account's requests and its token go is the main window's to decide, not that of
    // a window showing a remote device's pages.
    JSON::Value refused = JSON::Value::object();
    const bool serviceChanged = r.windowId == "main" && host_.account()->applyServiceSettings(r.body, &refused);
    JSON::Value after = settings.applyUpdate(r.body);
    applySettings(before, after);
    if (serviceChanged) serviceSettingsChanged();
    host_.platform()->emit("settings", after);
    // The page shows why a value it sent was not taken beside the field it came from.
    if (refused.size() > 0) after.set("refused", std::move(refused));
    completion(reply(200, after));
}

void Router::serviceSettingsChanged() {
    // Sessions and the rendezvous connection of the old sign-in end with it; the account loop
    // reports in at the new address once signed in there.
    host_.stopControllingPeers();
    host_.viewer()->closeAll();
    host_.agent()->closeAllSessions();
    host_.access()->clear();
    host_.viewer()->clearGuests();
    host_.platform()->emit("account", host_.account()->status());
}

void Router::applySettings(const JSON::Value& before, const JSON::Value& after) {
    auto boolChanged = [&](std::string_view key, bool fallback) {
        return JSON::bool_(before, key, fallback) != JSON::bool_(after, key, fallback);
    };
    auto intChanged = [&](std::string_view key, int64_t fallback) {
        return JSON::int_(before, key, fallback) != JSON::int_(after, key, fallback);
    };
    auto textChanged = [&](std::string_view key, const std::string& fallback) {
        return JSON::string(before, key, fallback) != JSON::string(after, key, fallback);
    };
    auto& agent = *host_.agent();
    auto& account = *host_.account();
    auto platform = host_.platform();

    if (auto hook = host_.onSettingsChanged()) hook(before, after);

    const bool controlChanged = boolChanged("allowControl", true);
    const bool nameChanged = textChanged("deviceName", "");
    if (controlChanged) {
        if (!JSON::bool_(after, "allowControl", true)) agent.closeAllSessions();
        host_.rendezvous()->sendInfo();
    }
    if (boolChanged("allowLan", true) || controlChanged || nameChanged) host_.lan()->settingsChanged();
    if (boolChanged("privacyAuto", false) || controlChanged) {
        agent.updatePrivacy(false);
        platform->emit("display", agent.displayStatus());
    }
    if (boolChanged("noSleep", true)) agent.updateAwake();
    if (boolChanged("audioMute", true)) agent.updateLocalMute();
    if (boolChanged("wakePrep", true)) {
        {
            auto& wake = *host_.wake();
            std::lock_guard<std::mutex> guard(wake.lock);
            wake.cachedAt = kWakeStale;
        }
        // The maker's web API hears the new wake readiness with the next hello.
        host_.workers().start("wake-hello", [account = host_.account().get()](std::stop_token) { account->hello(); });
    }
    if (boolChanged("allowPassword", true) || controlChanged) {
        Access* access = host_.access().get();
        if (access->enabled()) {
            host_.workers().start("access-refresh", [access](std::stop_token) { access->refresh(""); });
        } else {
            host_.workers().start("access-off", [access](std::stop_token) { access->turnOff(); });
        }
    }
    if (boolChanged("clipboard", true)) {
        auto& viewer = *host_.viewer();
        std::lock_guard<std::recursive_mutex> guard(viewer.lock);
        for (auto& session : viewer.sessions) {
            if (session && session->controlled) viewer.syncClipboardMode(*session, true);
        }
    }
    if (intChanged("wheelSpeed", 100)) host_.agentPlatform()->setWheelSpeed(JSON::int_(after, "wheelSpeed", 100));
    if (textChanged("encoder", "auto")) {
        {
            std::lock_guard<std::mutex> guard(agent.lock);
            for (auto& session : agent.sessions) {
                if (session->state == AgentSession::State::live) session->reopen = true;
            }
        }
        platform->emit("media", host_.agentPlatform()->encoderInfo(host_.settings()->string("encoder", "auto")));
    }
    if (boolChanged("autostart", true)) platform->setLaunchAtLogin(JSON::bool_(after, "autostart", true));
    if (nameChanged) {
        account.request("POST", kRenamePath,
                        JSON::Value::object({{"id", account.deviceId()}, {"name", account.deviceName()}}));
        host_.rendezvous()->sendInfo();
        account.expireTicket();
    }
}

void Router::accountLogout(const Request&, const Completion& completion) {
    host_.stopControllingPeers();
    host_.viewer()->closeAll();
    host_.agent()->closeAllSessions();
    host_.account()->logout();
    host_.access()->clear();
    host_.viewer()->clearGuests();
    completion(reply(200, ok()));
}

void Router::accountNewDevice(const Request&, const Completion& completion) {
    host_.stopControllingPeers();
    host_.viewer()->closeAll();
    host_.agent()->closeAllSessions();
    host_.account()->resetIdentity();
    {
        auto& rendezvous = *host_.rendezvous();
        std::lock_guard<std::mutex> guard(rendezvous.lock);
        rendezvous.kicked = false;
    }
    completion(reply(200, host_.account()->status()));
}

void Router::accountRefresh(const Request&, const Completion& completion) {
    const std::string failure = host_.account()->hello();
    if (!failure.empty()) return completion(errorReply(502, "hello", failure));
    completion(reply(200, host_.account()->status()));
}

void Router::deviceRename(const Request& r, const Completion& completion) {
    const std::string id = JSON::string(r.body, "id", "");
    if (id != host_.account()->deviceId()) return completion(relayToMaker(host_, kRenamePath, r.body));
    auto& settings = *host_.settings();
    const JSON::Value before = settings.snapshot();
    const JSON::Value after =
        settings.applyUpdate(JSON::Value::object({{"deviceName", JSON::string(r.body, "name", "")}}));
    applySettings(before, after);
    completion(reply(200, ok()));
}

void Router::deviceRemove(const Request& r, const Completion& completion) {
    host_.viewer()->close(JSON::string(r.body, "id", ""), 0, true);
    completion(relayToMaker(host_, kRemovePath, r.body));
}

void Router::devicesRoute(const Request&, const Completion& completion) {
    completion(reply(200, JSON::Value::object({{"success", true}, {"devices", devices()}})));
}

JSON::Value Router::devices() {
    auto& rendezvous = *host_.rendezvous();
    std::vector<std::string> onlineIds;
    {
        std::lock_guard<std::mutex> guard(rendezvous.lock);
        onlineIds = rendezvous.online;
    }
    std::vector<JSON::Value> sessionInfos;
    {
        auto& viewer = *host_.viewer();
        std::lock_guard<std::recursive_mutex> guard(viewer.lock);
        for (const auto& session : viewer.sessions) {
            if (!session || !session->wanted || session->mode != "view" || session->aux >= 0) continue;
            JSON::Value info = viewer.sessionInfo(*session);
            if (info.isObject()) sessionInfos.push_back(std::move(info));
        }
    }
    bool rendezvousOnline = false;
    {
        std::lock_guard<std::mutex> guard(rendezvous.lock);
        rendezvousOnline = rendezvous.stateValue == "online";
    }
    JSON::Value list = JSON::Value::array();
    for (auto& device : host_.account()->deviceList().elements()) {
        list.push(deviceEntry(std::move(device), rendezvousOnline, onlineIds, sessionInfos));
    }
    return list;
}

JSON::Value Router::deviceEntry(JSON::Value device, bool rendezvousOnline, const std::vector<std::string>& onlineIds,
                                const std::vector<JSON::Value>& sessionInfos) {
    const std::string id = JSON::string(device, "id", "");
    const bool self = JSON::bool_(device, "self", false);
    bool listed = false;
    for (const auto& online : onlineIds) listed = listed || online == id;
    const bool online = (self && rendezvousOnline) || listed;
    device.set("online", online);
    if (!online && !self) device.set("wake", host_.wake()->deviceInfo(id, onlineIds));
    for (const auto& info : sessionInfos) {
        // A number compares as its decimal text, a boolean or anything else as empty text.
        if (JSON::string(info, "peer", "") == id) {
            device.set("session", info);
            break;
        }
    }
    return device;
}

void Router::androidRoute(const Request&, const Completion& completion) { completion(reply(200, androidInfo())); }

JSON::Value Router::androidInfo() {
    auto now = [this] { return now_ ? now_() : Clock::ms(); };
    if (androidCache_ && now() - androidAt_ < kAndroidCacheMs) return *androidCache_;
    const std::string& base = host_.config().downloadBase;
    JSON::Value doc = JSON::Value::object({{"success", true}, {"apk", base + kAndroidPackage}});
    const HttpReply answer = Http::request("GET", base + kAndroidRelease, {}, std::nullopt, kAndroidTimeoutSeconds,
                                           {.stop = host_.workers().token()});
    if (answer.status != 200) return doc;
    JSON::Value release = JSON::parse(answer.body).value_or(JSON::Value::object());
    if (!release.isObject()) release = JSON::Value::object();
    doc.set("version", JSON::string(release, "version", ""));
    doc.set("size", JSON::int_(release, "size", 0));
    doc.set("published", JSON::string(release, "published", ""));
    androidCache_ = doc;
    androidAt_ = now();
    return doc;
}

}  // namespace qxvell
