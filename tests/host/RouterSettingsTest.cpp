// Settings changes and the policies they set off, the account sequences, the device list and the
// mobile client's download document, with the maker's servers played by a loopback stand-in.
#include <algorithm>
#include <atomic>
#include <functional>
#include <set>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/connect/Wake.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/viewer/Viewer.h"
#include "support/StandInHttpServer.h"
#include "tests/host/HostFixture.h"

namespace qxvell {
namespace {

using test::StandInHttpServer;
using test::StandInResponse;
using Obj = JSON::Value;
using Strings = std::vector<std::string>;

constexpr int64_t kDeadlineMs = 20000;

bool waitUntil(const std::function<bool()>& condition) {
    const int64_t deadline = Clock::ms() + kDeadlineMs;
    while (!condition()) {
        if (Clock::ms() > deadline) return false;
        sleepMs(2);
    }
    return true;
}

size_t countOf(const Strings& list, const std::string& entry) { return size_t(std::count(list.begin(), list.end(), entry)); }

class RouterSettingsTest : public test::HostFixture {
protected:
    void TearDown() override {
        // The workers a settings change starts never keep the host alive.
        for (auto& host : hosts) {
            EXPECT_TRUE(waitUntil([&] { return host.use_count() == 1; })) << "a worker thread still holds the host";
        }
        HostFixture::TearDown();
    }

    VellHost& makeWith(const std::string& apiBase, const std::string& downloadBase) {
        HostConfig cfg("0.1.0", apiBase, true, "QXVell", data / "app-ui", "", "", "1.0");
        cfg.downloadBase = downloadBase;
        hosts.push_back(VellHost::create(std::move(cfg), platform, agentPlatform, std::make_shared<test::RecordingJournal>()));
        return *hosts.back();
    }

    static std::shared_ptr<ViewSession> viewSession(const std::string& peer, bool wanted, bool controlled,
                                                    const std::string& mode = "view", int64_t aux = -1, int64_t slot = 0) {
        auto session = std::make_shared<ViewSession>();
        session->peer = peer;
        session->wanted = wanted;
        session->controlled = controlled;
        session->mode = mode;
        session->aux = aux;
        session->slot = slot;
        return session;
    }
};

// One settings update: the journal lines of the services it reaches, in order ("~" marks a line
// written by a worker thread, whose place among the others is not fixed), and the UI events.
struct SettingsCase {
    const char* update;
    Strings journal;
    Strings events;
    std::optional<int64_t> wheelSpeed = std::nullopt;
    std::optional<bool> launchAtLogin = std::nullopt;
    bool wakeRecomputed = false;
    bool agentSessionsClosed = false;
    bool streamsReopened = false;
};

TEST_F(RouterSettingsTest, EachChangedSettingSetsOffExactlyItsOwnEffects) {
    VellHost& host = make();
    const std::string id = host.account()->deviceId();
    const std::string rename = "Account.request POST /api/vell/device/rename ";
    // The cases run in order, each against the state the one before left.
    const std::vector<SettingsCase> cases = {
        {R"({"wheelSpeed":150})", {}, {"settings"}, 150},
        {R"({"allowControl":false})",
         {"Agent.closeAllSessions", "Rendezvous.sendInfo", "LanDirect.settingsChanged", "Agent.updatePrivacy false",
          "~Access.turnOff"},
         {"display", "settings"}, {}, {}, false, true},
        {R"({"allowControl":true})",
         {"Rendezvous.sendInfo", "LanDirect.settingsChanged", "Agent.updatePrivacy false", "~Access.refresh "},
         {"display", "settings"}},
        {R"({"allowLan":false})", {"LanDirect.settingsChanged"}, {"settings"}},
        {R"({"deviceName":" Desk "})",
         {"LanDirect.settingsChanged", rename + R"({"id":")" + id + R"(","name":"Desk"})", "Rendezvous.sendInfo",
          "Account.expireTicket"},
         {"settings"}},
        {R"({"privacyAuto":true})", {"Agent.updatePrivacy false"}, {"display", "settings"}},
        {R"({"noSleep":false})", {"Agent.updateAwake"}, {"settings"}},
        {R"({"audioMute":false})", {"Agent.updateLocalMute"}, {"settings"}},
        {R"({"wakePrep":false})", {"~Account.hello"}, {"settings"}, {}, {}, true},
        {R"({"allowPassword":false})", {"~Access.turnOff"}, {"settings"}},
        {R"({"allowPassword":true})", {"~Access.refresh "}, {"settings"}},
        {R"({"clipboard":false})", {"Viewer.syncClipboardMode pc true"}, {"settings"}},
        {R"({"encoder":"gpu"})", {}, {"media", "settings"}, {}, {}, false, false, true},
        {R"({"autostart":false})", {}, {"settings"}, {}, false},
        // No policy hangs on these; an unchanged value sets nothing off either.
        {R"({"theme":"night","wheelSpeed":150,"unknown":1})", {}, {"settings"}},
        // Several at once: every step runs at most once.
        {R"({"allowControl":false,"allowLan":true,"privacyAuto":false,"deviceName":"Den"})",
         {"Agent.closeAllSessions", "Rendezvous.sendInfo", "LanDirect.settingsChanged", "Agent.updatePrivacy false",
          "~Access.turnOff", rename + R"({"id":")" + id + R"(","name":"Den"})", "Rendezvous.sendInfo",
          "Account.expireTicket"},
         {"display", "settings"}, {}, {}, false, true},
    };

    std::vector<std::pair<Obj, Obj>> hookCalls;
    std::mutex hookLock;
    host.setOnSettingsChanged([&](const Obj& before, const Obj& after) {
        std::lock_guard<std::mutex> guard(hookLock);
        hookCalls.emplace_back(before, after);
    });
    {
        std::lock_guard<std::recursive_mutex> guard(host.viewer()->lock);
        host.viewer()->sessions = {viewSession("pc", true, true), viewSession("pn", true, false)};
    }
    const std::set<std::string> routerEvents = {"settings", "display", "media"};

    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.update);
        auto live = std::make_shared<AgentSession>();
        live->state = AgentSession::State::live;
        auto pending = std::make_shared<AgentSession>();
        {
            std::lock_guard<std::mutex> guard(host.agent()->lock);
            host.agent()->sessions = {live, pending};
        }
        {
            std::lock_guard<std::mutex> guard(host.wake()->lock);
            host.wake()->cachedAt = 5;
        }
        const Obj before = host.settings()->snapshot();
        const size_t wheelCalls = agentPlatform->callsNamed("setWheelSpeed").size();
        const size_t hooksBefore = hookCalls.size();
        test::journalOf(host).clear();
        platform->clearRecords();

        const Obj reply = call(host, "POST", "/api/settings", *JSON::parseText(c.update));
        EXPECT_EQ(JSON::int_(reply, "status", 0), 200);
        const Obj after = bodyOf(reply);
        EXPECT_EQ(after, host.settings()->snapshot());

        Strings expected, inOrder;
        for (const auto& line : c.journal) {
            if (line.starts_with("~")) {
                expected.push_back(line.substr(1));
            } else {
                expected.push_back(line);
                inOrder.push_back(line);
            }
        }
        EXPECT_TRUE(waitUntil([&] {
            const Strings now = test::journalOf(host).entries();
            return std::all_of(expected.begin(), expected.end(),
                               [&](const auto& line) { return countOf(now, line) >= countOf(expected, line); });
        })) << "a worker thread's call did not come";
        Strings got = test::journalOf(host).entries();
        Strings gotInOrder;
        for (const auto& line : got) {
            if (std::find(inOrder.begin(), inOrder.end(), line) != inOrder.end()) gotInOrder.push_back(line);
        }
        EXPECT_EQ(gotInOrder, inOrder);
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);

        Strings events;
        for (const auto& event : platform->events()) {
            if (routerEvents.count(event.name)) events.push_back(event.name);
        }
        EXPECT_EQ(events, c.events);
        ASSERT_EQ(platform->eventsNamed("settings").size(), 1u);
        EXPECT_EQ(platform->eventsNamed("settings")[0].payload, after);
        if (!platform->eventsNamed("media").empty()) {
            EXPECT_EQ(JSON::string(platform->eventsNamed("media")[0].payload, "mode", ""), "gpu");
        }
        {
            std::lock_guard<std::mutex> guard(hookLock);
            ASSERT_EQ(hookCalls.size(), hooksBefore + 1);
            EXPECT_EQ(hookCalls.back().first, before);
            EXPECT_EQ(hookCalls.back().second, after);
        }

        const auto wheel = agentPlatform->callsNamed("setWheelSpeed");
        EXPECT_EQ(wheel.size(), wheelCalls + (c.wheelSpeed ? 1 : 0));
        if (c.wheelSpeed) {
            EXPECT_EQ(wheel.back().args, Obj::array({*c.wheelSpeed}));
        }
        const auto launch = platform->callsNamed("setLaunchAtLogin");
        EXPECT_EQ(launch.size(), c.launchAtLogin ? 1u : 0u);
        if (c.launchAtLogin && !launch.empty()) {
            EXPECT_EQ(launch[0].args, Obj::array({*c.launchAtLogin}));
        }
        {
            std::lock_guard<std::mutex> guard(host.wake()->lock);
            EXPECT_EQ(host.wake()->cachedAt, c.wakeRecomputed ? -1000000 : 5);
        }
        {
            std::lock_guard<std::mutex> guard(host.agent()->lock);
            EXPECT_EQ(live->state == AgentSession::State::closed, c.agentSessionsClosed);
            EXPECT_EQ(live->reopen, c.streamsReopened);
            EXPECT_FALSE(pending->reopen) << "only live sessions reopen their stream";
        }
    }

    // Whatever a worker thread of an earlier case did has shown up by now.
    test::journalOf(host).clear();
    call(host, "POST", "/api/settings", Obj::object({{"theme", "night"}}));
    EXPECT_TRUE(test::journalOf(host).entries().empty()) << test::journalOf(host).entries().front();
}

TEST_F(RouterSettingsTest, RenameAndRemoveReachTheMakerWebApi) {
    StandInHttpServer maker;
    VellHost& host = makeWith(maker.url(""), "");
    const std::string self = host.account()->deviceId();

    // This device: the local name changes and the maker's web API hears it.
    maker.on("/api/vell/device/rename", StandInResponse::json(500, R"({"success":false})"));
    test::journalOf(host).clear();
    Obj reply = call(host, "POST", "/api/vell/device/rename", Obj::object({{"id", self}, {"name", " Study "}}));
    EXPECT_EQ(JSON::int_(reply, "status", 0), 200);
    EXPECT_EQ(JSON::string(reply, "body", ""), R"({"success":true})") << "the maker's answer does not matter here";
    EXPECT_EQ(host.settings()->string("deviceName", ""), "Study");
    ASSERT_EQ(maker.requests().size(), 1u);
    EXPECT_EQ(maker.requests()[0].method, "POST");
    EXPECT_EQ(JSON::parse(maker.requests()[0].body), Obj::object({{"id", self}, {"name", "Study"}}));
    const Strings journal = test::journalOf(host).entries();
    EXPECT_EQ(countOf(journal, "Rendezvous.sendInfo"), 1u);
    EXPECT_EQ(countOf(journal, "Account.expireTicket"), 1u);

    // Another device: the maker's status and body come back unchanged; the device list is refreshed.
    struct Relay {
        const char* path;
        int status;
        const char* answer;
        const char* body;  // what the page receives
    };
    const Relay relays[] = {
        {"/api/vell/device/rename", 403, R"({"error":"denied","message":"不是你的设备" })", R"({"error":"denied","message":"不是你的设备" })"},
        {"/api/vell/device/rename", 200, R"({"success":true})", R"({"success":true})"},
        {"/api/vell/device/remove", 404, "", "{}"},
        {"/api/vell/device/remove", 200, "[1,2]", "[1,2]"},
    };
    for (const Relay& relay : relays) {
        SCOPED_TRACE(std::string(relay.path) + " " + std::to_string(relay.status));
        maker.on(relay.path, StandInResponse::json(relay.status, relay.answer));
        const size_t seen = maker.requests().size();
        test::journalOf(host).clear();
        const Obj body = Obj::object({{"id", "other-device"}, {"name", "Far"}, {"extra", Obj::array({1})}});
        reply = call(host, "POST", relay.path, body);
        EXPECT_EQ(JSON::int_(reply, "status", 0), relay.status);
        EXPECT_EQ(JSON::string(reply, "body", ""), relay.body);
        ASSERT_EQ(maker.requests().size(), seen + 1);
        EXPECT_EQ(maker.requests().back().path, relay.path);
        EXPECT_EQ(JSON::parse(maker.requests().back().body), body) << "the request goes on unchanged";
        const Strings lines = test::journalOf(host).entries();
        const auto request = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("Account.request"); });
        ASSERT_NE(request, lines.end());
        EXPECT_NE(std::find(request, lines.end(), "Account.hello"), lines.end());
        const bool remove = std::string(relay.path).ends_with("remove");
        const auto closed = std::find(lines.begin(), lines.end(), "Viewer.close other-device 0 true");
        EXPECT_EQ(closed != lines.end(), remove);
        if (remove) {
            EXPECT_TRUE(closed < request) << "the view sessions close first";
        }
    }
    EXPECT_EQ(host.settings()->string("deviceName", ""), "Study");

    // Nobody answers: the page hears about the network.
    maker.stop();
    for (const char* path : {"/api/vell/device/rename", "/api/vell/device/remove"}) {
        reply = call(host, "POST", path, Obj::object({{"id", "other-device"}}));
        EXPECT_EQ(JSON::int_(reply, "status", 0), 503) << path;
        EXPECT_EQ(JSON::string(reply, "body", ""),
                  R"({"error":"network","message":"连不上服务器，请检查网络","success":false})");
    }
}

TEST_F(RouterSettingsTest, AndroidInfoIsKeptTenMinutesAfterASuccessfulFetchOnly) {
    StandInHttpServer downloads;
    VellHost& host = makeWith("", downloads.url(""));
    std::atomic<int64_t> now{1000};
    host.router()->setClock([&] { return now.load(); });
    const std::string apk = downloads.url("/qxvell/android/QXVell.apk");
    const std::string release = "/qxvell/android/latest.json";
    auto fetches = [&] { return downloads.requests().size(); };
    auto ask = [&] { return bodyOf(call(host, "GET", "/api/app/android")); };

    downloads.on(release, StandInResponse::json(503, "{}"));
    EXPECT_EQ(ask(), Obj::object({{"success", true}, {"apk", apk}}));
    EXPECT_EQ(ask(), Obj::object({{"success", true}, {"apk", apk}}));
    ASSERT_EQ(fetches(), 2u) << "a failed fetch is not kept";
    EXPECT_EQ(downloads.requests()[0].method, "GET");
    EXPECT_EQ(downloads.requests()[0].path, release);

    downloads.on(release, StandInResponse::json(200, R"({"version":"2.4.0","size":"5120","published":"2026-11-01","x":1})"));
    const Obj first = ask();
    EXPECT_EQ(first, Obj::object({{"success", true}, {"apk", apk}, {"version", "2.4.0"}, {"size", 5120},
                                  {"published", "2026-11-01"}}));
    EXPECT_EQ(fetches(), 3u);

    downloads.on(release, StandInResponse::json(200, R"([1])"));
    now += Router::kAndroidCacheMs - 1;
    EXPECT_EQ(ask(), first);
    EXPECT_EQ(fetches(), 3u);

    // Ten minutes on, the document is fetched again; a body that is no object gives empty values.
    now += 1;
    EXPECT_EQ(ask(), Obj::object({{"success", true}, {"apk", apk}, {"version", ""}, {"size", 0}, {"published", ""}}));
    EXPECT_EQ(fetches(), 4u);

    // The server gone: the last good document still serves until it ages out.
    downloads.stop();
    now += 10;
    EXPECT_EQ(JSON::string(ask(), "version", "?"), "");
    now += Router::kAndroidCacheMs;
    EXPECT_EQ(ask(), Obj::object({{"success", true}, {"apk", apk}}));
}

TEST_F(RouterSettingsTest, SignOutAndNewIdentityRunTheirSequences) {
    VellHost& host = make();
    call(host, "POST", "/api/vell/control", Obj::object({{"peers", Obj::array({"p1"})}}));
    {
        std::lock_guard<std::mutex> guard(host.account()->lock);
        host.account()->token = "t";
    }
    test::journalOf(host).clear();
    Obj reply = call(host, "POST", "/api/account/logout");
    EXPECT_EQ(JSON::string(reply, "body", ""), R"({"success":true})");
    EXPECT_EQ(test::journalOf(host).entries(),
              (Strings{"Viewer.applyControlPeers", "Viewer.publishSessions", "Viewer.closeAll", "Viewer.publishSessions",
                       "Agent.closeAllSessions", "Account.logout", "Account.request POST /api/vell/logout null", "Access.clear",
                       "Viewer.clearGuests", "Viewer.publishGuests"}));
    EXPECT_EQ(JSON::array(host.controlStatus(), "peers"), Obj::array());

    call(host, "POST", "/api/vell/control", Obj::object({{"peers", Obj::array({"p1"})}}));
    {
        std::lock_guard<std::mutex> guard(host.rendezvous()->lock);
        host.rendezvous()->kicked = true;
    }
    const std::string oldId = host.account()->deviceId();
    test::journalOf(host).clear();
    reply = call(host, "POST", "/api/account/new-device");
    EXPECT_EQ(test::journalOf(host).entries(), (Strings{"Viewer.applyControlPeers", "Viewer.publishSessions", "Viewer.closeAll",
                                                 "Viewer.publishSessions", "Agent.closeAllSessions",
                                                 "Account.resetIdentity"}));
    EXPECT_EQ(JSON::array(host.controlStatus(), "peers"), Obj::array());
    EXPECT_NE(host.account()->deviceId(), oldId);
    EXPECT_EQ(bodyOf(reply), host.account()->status());
    {
        std::lock_guard<std::mutex> guard(host.rendezvous()->lock);
        EXPECT_FALSE(host.rendezvous()->kicked);
    }

    // Signed out: the report-in is refused before any request.
    reply = call(host, "POST", "/api/account/refresh");
    EXPECT_EQ(JSON::int_(reply, "status", 0), 502);
    EXPECT_EQ(JSON::string(reply, "body", ""), R"({"error":"hello","message":"还没有登录","success":false})");

    // Signed in: the service's message on failure, the status document on success.
    StandInHttpServer maker;
    VellHost& signedIn = makeWith(maker.url(""), "");
    {
        std::lock_guard<std::mutex> guard(signedIn.account()->lock);
        signedIn.account()->token = "t";
    }
    maker.on("/api/vell/hello", StandInResponse::json(503, R"({"success":false,"message":"服务器开小差了"})"));
    reply = call(signedIn, "POST", "/api/account/refresh");
    EXPECT_EQ(JSON::int_(reply, "status", 0), 502);
    EXPECT_EQ(JSON::string(reply, "body", ""), R"({"error":"hello","message":"服务器开小差了","success":false})");
    maker.on("/api/vell/hello", StandInResponse::json(200, R"({"success":true,"rendezvous":{"ticket":"tk"}})"));
    reply = call(signedIn, "POST", "/api/account/refresh");
    EXPECT_EQ(JSON::int_(reply, "status", 0), 200);
    EXPECT_EQ(bodyOf(reply), signedIn.account()->status());
    EXPECT_TRUE(JSON::bool_(bodyOf(reply), "ready", false));
}

// The service address and its authority file change only through the main window's settings;
// a change of address ends the old sign-in's sessions with it.
TEST_F(RouterSettingsTest, OnlyTheMainWindowChangesTheServiceAddress) {
    VellHost& host = make();
    {
        std::lock_guard<std::mutex> guard(host.account()->lock);
        host.account()->token = "t";
    }
    const Obj change = Obj::object({{"apiBase", "https://vell.example.org"}, {"apiCaFile", "/etc/vell/ca.pem"}});
    Obj reply = call(host, "POST", "/api/settings", change, "screen-1");
    EXPECT_FALSE(bodyOf(reply).contains("apiBase"));
    EXPECT_EQ(host.account()->serviceBase(), "");
    EXPECT_TRUE(host.account()->signedIn());

    test::journalOf(host).clear();
    reply = call(host, "POST", "/api/settings", change);
    EXPECT_EQ(JSON::string(bodyOf(reply), "apiBase", ""), "https://vell.example.org");
    EXPECT_EQ(JSON::string(bodyOf(reply), "apiCaFile", ""), "/etc/vell/ca.pem");
    EXPECT_FALSE(bodyOf(reply).contains("tokenBase"));
    EXPECT_EQ(host.account()->serviceBase(), "https://vell.example.org");
    EXPECT_FALSE(host.account()->signedIn());
    const Strings entries = test::journalOf(host).entries();
    for (const char* step : {"Viewer.closeAll", "Agent.closeAllSessions", "Access.clear", "Viewer.clearGuests"}) {
        EXPECT_EQ(countOf(entries, step), 1u) << step;
    }
    EXPECT_EQ(JSON::bool_(platform->eventsNamed("account").back().payload, "loggedIn", true), false);
    EXPECT_FALSE(bodyOf(reply).contains("refused"));

    // A value not taken: the main window's page learns why; other windows are not answered on it.
    const Obj plain = Obj::object({{"apiBase", "http://vell.example.org"}});
    EXPECT_FALSE(bodyOf(call(host, "POST", "/api/settings", plain, "screen-1")).contains("refused"));
    reply = call(host, "POST", "/api/settings", plain);
    EXPECT_EQ(JSON::string(bodyOf(reply), "apiBase", ""), "https://vell.example.org");
    EXPECT_EQ(JSON::text(JSON::dict(bodyOf(reply), "refused").value_or(Obj())), R"({"apiBase":"服务地址不是 https 也不是本机"})");
    EXPECT_FALSE(platform->eventsNamed("settings").back().payload.contains("refused"));
}

TEST_F(RouterSettingsTest, DeviceListMarksOnlineDevicesWakeObjectsAndSessions) {
    VellHost& host = make();
    EXPECT_EQ(bodyOf(call(host, "GET", "/api/vell/devices")), *JSON::parseText(R"({"devices":[],"success":true})"));

    {
        std::lock_guard<std::mutex> guard(host.account()->lock);
        host.account()->devices = *JSON::parseText(
            R"([{"id":"me","self":true,"name":"A"},{"id":"up","name":"B"},{"id":"down","name":"C"},{"name":"D"}])");
    }
    {
        std::lock_guard<std::mutex> guard(host.rendezvous()->lock);
        host.rendezvous()->online = {"up"};
        host.rendezvous()->stateValue = "connecting";
    }
    {
        std::lock_guard<std::recursive_mutex> guard(host.viewer()->lock);
        // Only wanted main view sessions count.
        host.viewer()->sessions = {viewSession("down", false, false, "view", -1, 1), viewSession("down", true, false, "file", -1, 2),
                                   viewSession("up", true, false, "view", 0, 3), viewSession("up", true, false, "view", -1, 4),
                                   viewSession("up", true, false, "view", -1, 5)};
    }
    Obj list = JSON::array(bodyOf(call(host, "GET", "/api/vell/devices")), "devices");
    ASSERT_EQ(list.size(), 4u);
    const Obj me = list.at(0), up = list.at(1), down = list.at(2), nameless = list.at(3);
    EXPECT_FALSE(JSON::bool_(me, "online", true)) << "this device is online only with the control connection";
    EXPECT_FALSE(me.contains("wake"));
    EXPECT_TRUE(JSON::bool_(up, "online", false));
    EXPECT_FALSE(up.contains("wake"));
    EXPECT_EQ(JSON::int_(*JSON::dict(up, "session"), "slot", 0), 4) << "the first matching session";
    EXPECT_FALSE(JSON::bool_(down, "online", true));
    EXPECT_EQ(JSON::dict(down, "wake"), host.wake()->deviceInfo("down", {"up"}));
    EXPECT_FALSE(down.contains("session"));
    EXPECT_EQ(JSON::string(down, "name", ""), "C");
    EXPECT_TRUE(nameless.contains("wake"));

    {
        std::lock_guard<std::mutex> guard(host.rendezvous()->lock);
        host.rendezvous()->stateValue = "online";
    }
    list = host.router()->devices();
    EXPECT_TRUE(JSON::bool_(list.at(0), "online", false));

    // A session's peer compares as text: a number by its digits, anything else as empty text.
    const std::vector<Obj> infos = {Obj::object({{"peer", true}, {"slot", 1}}), Obj::object({{"peer", 42}, {"slot", 2}})};
    const Obj numbered = host.router()->deviceEntry(Obj::object({{"id", "42"}}), false, {"42"}, infos);
    EXPECT_EQ(JSON::int_(*JSON::dict(numbered, "session"), "slot", 0), 2);
    const Obj other = host.router()->deviceEntry(Obj::object({{"id", "true"}}), false, {"true"}, infos);
    EXPECT_FALSE(other.contains("session"));
}

}  // namespace
}  // namespace qxvell
