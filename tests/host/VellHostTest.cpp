// The host service with recording platforms and the journalling stand-in services.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/connect/Access.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/diag/Diag.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/TcpListener.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/LocalServer.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/host/UiPack.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/tools/ClipSync.h"
#include "QXVellCore/viewer/Pads.h"
#include "QXVellCore/viewer/Viewer.h"
#include "QXVellCore/viewer/WsBridge.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"
#include "support/MemoryStream.h"
#include "support/RecordingJournal.h"
#include "support/StandInHttpServer.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Makes `version` the active cached pack in the data folder.
void installPack(const fs::path& data, const std::string& version) {
    fs::create_directories(data / "ui" / version);
    test::writeFile(data / "ui" / version / "index.html", "<p>pack</p>");
    test::writeFile(data / "ui" / version / ".qxvell-ok", version);
    test::writeFile(data / "ui" / "current", version);
}

class VellHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform->configure([&](auto& a) { a.dataDirectory = data / "data"; });
        fs::create_directories(data / "app-ui");
        test::writeFile(data / "app-ui" / "index.html", "<p>built in</p>");
    }
    void TearDown() override {
        for (auto& host : hosts) {
            if (host->started()) host->stop();
        }
        hosts.clear();
        Log::resetForTesting();
    }

    HostConfig config(const std::string& manifest = "") const {
        return HostConfig("0.1.0", "", true, "QXVell", data / "app-ui", manifest,
                          manifest.empty() ? "" : manifest.substr(0, manifest.rfind('/') + 1), "1.0");
    }

    VellHost& make(HostConfig cfg) {
        hosts.push_back(VellHost::create(std::move(cfg), platform, agentPlatform, std::make_shared<test::RecordingJournal>()));
        return *hosts.back();
    }

    std::vector<std::string> logLines() const {
        return lines(test::readFile(data / "data" / "logs" / "QXVell.log"));
    }
    bool logHas(const std::string& text) const {
        for (const auto& line : logLines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    test::TempDir data;
    std::shared_ptr<test::FakeHostPlatform> platform = std::make_shared<test::FakeHostPlatform>();
    std::shared_ptr<test::FakeAgentPlatform> agentPlatform = std::make_shared<test::FakeAgentPlatform>();
    std::vector<std::shared_ptr<VellHost>> hosts;
};

TEST_F(VellHostTest, BuildsEveryComponentInOrderAndOpensTheLog) {
    VellHost& host = make(config());
    EXPECT_EQ(test::journalOf(host).entries(),
              (Strings{"Settings.init", "LocalServer.init", "UiPack.init", "Account.init", "Rendezvous.init",
                       "Viewer.init", "Agent.init", "WsBridge.init", "Transfers.init", "ClipSync.init", "Access.init",
                       "LanDirect.init", "Tools.init", "Tunnels.init", "PortMap.init", "Feedback.init", "Wake.init",
                       "Pads.init", "VellMask.init", "ScreenWindows.init", "Diag.init", "Router.init", "AppLock.init",
                       "TerminalWindows.init"}));
    const auto log = logLines();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.front().find("[启动] QXVell 0.1.0（Linux test）"), std::string::npos) << log.front();
    EXPECT_EQ(host.uiPort(), 0);
    EXPECT_FALSE(host.started());
    EXPECT_EQ(host.uiPack()->root(), data / "data" / "ui");
    // Stand-ins answer like a fresh install.
    EXPECT_FALSE(JSON::bool_(host.account()->status(), "loggedIn", true));
    EXPECT_EQ(host.account()->deviceId().size(), 32u);
    EXPECT_EQ(host.account()->deviceName(), "test-box");
}

// The journal without the account worker's web calls, which run beside the start and may land
// between its steps.
Strings componentEntries(VellHost& host) {
    Strings entries = test::journalOf(host).entries();
    std::erase_if(entries, [](const std::string& e) { return e.starts_with("Account.request"); });
    return entries;
}

TEST_F(VellHostTest, StartsOnceInOrder) {
    VellHost& host = make(config());
    test::journalOf(host).clear();
    const int64_t before = Clock::ms();
    host.start();
    EXPECT_EQ(componentEntries(host), (Strings{"Agent.start", "Tools.start", "LanDirect.start", "ClipSync.start",
                                                 "Rendezvous.start", "Pads.start", "PortMap.start", "Diag.start"}));
    EXPECT_TRUE(host.started());
    EXPECT_GE(host.startedAt(), before);
    EXPECT_TRUE(host.access()->running.load());
    EXPECT_TRUE(host.account()->running.load());
    EXPECT_GT(host.uiPort(), 0);
    EXPECT_TRUE(host.server()->isRunning());

    host.start();
    EXPECT_EQ(componentEntries(host).size(), 8u);
}

TEST_F(VellHostTest, StartSkipsWhatTheConfigurationAndPlatformsDoNotOffer) {
    HostConfig cfg = config();
    cfg.webUI = false;
    cfg.clipAuto = false;
    platform->configure([](auto& a) { a.supportsDiagnostics = false; });
    agentPlatform->configure([](auto& a) { a.supportsControl = false; });
    VellHost& host = make(cfg);
    test::journalOf(host).clear();
    host.start();
    EXPECT_EQ(componentEntries(host),
              (Strings{"Agent.start", "Tools.start", "LanDirect.start", "Rendezvous.start", "Pads.start", "PortMap.start"}));
    EXPECT_EQ(host.uiPort(), 0);
    EXPECT_FALSE(host.server()->isRunning());
    EXPECT_EQ(host.settings()->int_("uiPort", -1), -1) << "nothing to remember";
    EXPECT_FALSE(host.access()->running.load());
    EXPECT_TRUE(host.account()->running.load());
}

TEST_F(VellHostTest, AFreePortIsRememberedOnlyWhenNoneWas) {
    int first = 0;
    {
        VellHost& host = make(config());
        host.start();
        first = host.uiPort();
        ASSERT_GT(first, 0);
        EXPECT_EQ(host.settings()->int_("uiPort", 0), first);
        EXPECT_EQ(host.ws()->origin.get(), "http://127.0.0.1:" + std::to_string(first));
        EXPECT_TRUE(logHas("[启动] 界面端口 " + std::to_string(first)));
        host.stop();
    }
    // The next run takes the remembered port again.
    VellHost& again = make(config());
    again.start();
    EXPECT_EQ(again.uiPort(), first);
    EXPECT_EQ(again.settings()->int_("uiPort", 0), first);
}

TEST_F(VellHostTest, ABusyRememberedPortGivesATemporaryOneForThisRun) {
    auto busy = TcpListener::listenIPv4(0, true);
    ASSERT_TRUE(busy);
    const int taken = busy->port();
    VellHost& host = make(config());
    host.settings()->set("uiPort", taken);
    host.start();
    ASSERT_GT(host.uiPort(), 0);
    EXPECT_NE(host.uiPort(), taken);
    EXPECT_EQ(host.settings()->int_("uiPort", 0), taken);
    const std::string was = std::to_string(taken);
    EXPECT_TRUE(logHas("[启动] 界面端口 " + std::to_string(host.uiPort()) + "（记着的 " + was +
                       " 被占着，这次临时用它，下次还用 " + was + "）"));
}

TEST_F(VellHostTest, TheBusyPortLineComesBeforeTheWaitNotAfterIt) {
    auto busy = TcpListener::listenIPv4(0, true);
    ASSERT_TRUE(busy);
    VellHost& host = make(config());
    host.settings()->set("uiPort", busy->port());
    auto started = std::async(std::launch::async, [&] { host.start(); });
    const std::string line = "[启动] 记着的界面端口 " + std::to_string(busy->port()) + " 被占着";
    const int64_t deadline = Clock::ms() + 20000;
    while (!logHas(line) && Clock::ms() < deadline) sleepMs(10);
    // Seen while start still waits out its 3 s for the port.
    EXPECT_EQ(started.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "line came too late";
    started.get();
    EXPECT_TRUE(logHas(line));
}

TEST_F(VellHostTest, ARememberedPortOutsideTheRangeCountsAsNone) {
    for (int64_t stored : {int64_t(99999), int64_t(-5), int64_t(65536)}) {
        VellHost& host = make(config());
        host.settings()->set("uiPort", stored);
        host.start();
        ASSERT_GT(host.uiPort(), 0) << stored;
        EXPECT_EQ(host.settings()->int_("uiPort", 0), host.uiPort()) << "chosen once and saved: " << stored;
        EXPECT_FALSE(logHas("被占着")) << stored;
        host.stop();
        hosts.clear();
        fs::remove(data / "data" / "settings.json");
    }
}

TEST_F(VellHostTest, TheLogFolderAndFileAreOwnerOnly) {
    fs::create_directories(data / "data" / "logs");
    fs::permissions(data / "data" / "logs", fs::perms(0755));
    test::writeFile(data / "data" / "logs" / "QXVell.log", "earlier\n");
    fs::permissions(data / "data" / "logs" / "QXVell.log", fs::perms(0644));
    make(config());
    EXPECT_EQ(fs::status(data / "data" / "logs").permissions() & fs::perms::all, fs::perms(0700));
    EXPECT_EQ(fs::status(data / "data" / "logs" / "QXVell.log").permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(VellHostTest, RefusedWebSocketsSayWhyAtMostOnceASecond) {
    VellHost& host = make(config());
    host.start();
    auto& ws = *host.ws();
    const std::string origin = "http://127.0.0.1:" + std::to_string(host.uiPort());
    const std::string good = "/vell?token=" + ws.token + "&win=main";
    struct Case {
        std::string target, origin;
        WsBridge::Refusal why;
    };
    const Case cases[] = {
        {good, "http://evil.example", WsBridge::Refusal::origin},
        {good, "", WsBridge::Refusal::origin},
        {"/vell?token=wrong&win=main", origin, WsBridge::Refusal::address},
        {"/vell?token=" + ws.token + "&win=", origin, WsBridge::Refusal::address},
        {"/other", origin, WsBridge::Refusal::address},
        {good, origin, WsBridge::Refusal::noChannel},
    };
    for (const auto& c : cases) EXPECT_EQ(ws.check(c.target, c.origin), c.why) << c.target << " " << c.origin;

    // A page retrying in a loop: one line for the burst, not one per try, and not "wrong origin".
    for (int i = 0; i < 50; ++i) ws.accept(good, origin, nullptr);
    size_t refused = 0;
    for (const auto& line : logLines()) {
        if (line.find("拒绝了") != std::string::npos) ++refused;
        EXPECT_EQ(line.find("来路不对"), std::string::npos) << line;
    }
    EXPECT_LE(refused, 2u);
    EXPECT_GE(refused, 1u);
}

TEST_F(VellHostTest, StopsInOrderAndLogsTheNormalExitLast) {
    VellHost& host = make(config());
    host.start();
    auto session = std::make_shared<ViewSession>();
    session->peer = "peer-a";
    session->wanted = true;
    session->controlled = true;
    const Bytes key(32, 7);
    auto [near, far] = test::MemoryStream::pair();
    session->link = Link::init(near, "lan", key, key);
    auto idle = std::make_shared<ViewSession>();
    idle->wanted = false;
    auto [idleNear, idleFar] = test::MemoryStream::pair();
    idle->link = Link::init(idleNear, "lan", key, key);
    host.viewer()->sessions = {session, idle};
    const int64_t generation = host.diag()->generation.get();
    test::journalOf(host).clear();

    host.stop();
    // The account's own workers talk to the web service whenever they are due.
    Strings entries = test::journalOf(host).entries();
    std::erase_if(entries, [](const std::string& e) { return e.starts_with("Account.request"); });
    EXPECT_EQ(entries,
              (Strings{"Viewer.applyControlPeers", "ClipSync.dropDeferredForSession", "Viewer.publishSessions",
                       "Agent.stop", "LanDirect.stop", "PortMap.stop", "Tunnels.stop", "Tools.stop", "Rendezvous.stop",
                       "ClipSync.dropDeferred", "WsBridge.closeAll"}));
    EXPECT_FALSE(session->wanted);
    EXPECT_FALSE(session->controlled);
    EXPECT_FALSE(session->link->isAlive());
    EXPECT_TRUE(idle->link->isAlive()) << "a session nobody wants any more is left alone";
    EXPECT_FALSE(host.started());
    EXPECT_EQ(host.diag()->generation.get(), generation + 1);
    EXPECT_FALSE(host.pads()->running.get());
    EXPECT_FALSE(host.account()->running.load());
    EXPECT_FALSE(host.access()->running.load());
    EXPECT_FALSE(host.clip()->running.load());
    EXPECT_FALSE(host.server()->isRunning());
    EXPECT_EQ(host.controlStatus(), JSON::parseText(R"({"keyboard":false,"peers":[],"relative":false,"speed":100})"));
    const auto log = logLines();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().substr(24), "[退出] 正常退出");
    EXPECT_FALSE(platform->eventsNamed("vell-sessions").empty());
}

// The program attaches no recorder: what the stand-ins are asked, passwords and codes included,
// goes nowhere.
TEST_F(VellHostTest, WithoutARecorderNoCallIsKept) {
    hosts.push_back(VellHost::create(config(), platform, agentPlatform));
    VellHost& host = *hosts.back();
    EXPECT_EQ(host.journal().recorder(), nullptr);
    host.start();
    std::promise<JSON::Value> answered;
    host.router()->handle(JSON::Value::object({{"method", "POST"},
                                               {"path", "/api/vell/guest/connect"},
                                               {"body", R"({"code":"123456","password":"secret-pw"})"}}),
                          [&](JSON::Value reply) { answered.set_value(std::move(reply)); });
    auto reply = answered.get_future();
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(JSON::int_(reply.get(), "status", 0), 200);
}

TEST_F(VellHostTest, QuitRequestAsksThePage) {
    VellHost& host = make(config());
    host.requestQuit();
    EXPECT_TRUE(host.quitPending());
    host.cancelQuit();
    EXPECT_FALSE(host.quitPending());
    const auto events = platform->eventsNamed("quit-request");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, JSON::Value::object({{"open", true}}));
    EXPECT_EQ(events[1].payload, JSON::Value::object({{"open", false}}));
}

TEST_F(VellHostTest, BundledVersionIsATrimmedSafeName) {
    struct Case {
        std::optional<std::string> file;
        std::string version;
    };
    for (const Case& c : std::vector<Case>{{" 1.10.0\r\n", "1.10.0"}, {"../x", ""}, {std::string(41, '1'), ""},
                                           {std::nullopt, ""}}) {
        fs::remove(data / "app-ui" / "ui-version.txt");
        if (c.file) test::writeFile(data / "app-ui" / "ui-version.txt", *c.file);
        VellHost& host = make(config());
        EXPECT_EQ(host.bundledUIVersion(), c.version) << c.file.value_or("(none)");
        test::writeFile(data / "app-ui" / "ui-version.txt", "9.9.9");
        EXPECT_EQ(host.bundledUIVersion(), c.version) << "read once";
    }
}

TEST_F(VellHostTest, PagesComeFromThePackWhenItIsNotOlderInNumericOrder) {
    struct Case {
        std::string pack;
        bool online;
    };
    for (const Case& c : std::vector<Case>{{"", false}, {"1.9.0", false}, {"1.10.0", true}, {"1.11.0", true},
                                           {"2.0", true}}) {
        fs::remove_all(data / "data" / "ui");
        if (!c.pack.empty()) installPack(data / "data", c.pack);
        test::writeFile(data / "app-ui" / "ui-version.txt", "1.10.0");
        VellHost& host = make(config("https://127.0.0.1:1/ui/manifest.json"));
        EXPECT_EQ(host.usesOnlineUI(), c.online) << c.pack;
    }
}

TEST_F(VellHostTest, PageAddressesForBuiltInAndPackUI) {
    VellHost& builtIn = make(config());
    builtIn.start();
    const std::string base = "http://127.0.0.1:" + std::to_string(builtIn.uiPort());
    EXPECT_EQ(builtIn.uiBase(), base);
    EXPECT_EQ(builtIn.uiURL("index.html", "qxWindow=main"), base + "/index.html?qxWindow=main");
    builtIn.stop();

    installPack(data / "data", "2.0.1");
    // Loopback port 1: the update check the host starts fails at once.
    VellHost& pack = make(config("https://127.0.0.1:1/ui/manifest.json"));
    pack.start();
    EXPECT_EQ(pack.uiPort(), builtIn.uiPort());
    EXPECT_EQ(pack.uiURL("index.html", "qxWindow=main"), base + "/ui/2.0.1/index.html?qxWindow=main&ui=2.0.1");
    EXPECT_TRUE(logHas("[界面] 用缓存的线上界面 2.0.1"));
}

TEST_F(VellHostTest, PlainHttpManifestIsNotUsedInReleaseBuilds) {
    HostConfig cfg = config("http://127.0.0.1:1/ui/manifest.json");
    cfg.dev = false;
    VellHost& host = make(cfg);
    EXPECT_FALSE(host.uiPack()->enabled());
    host.start();
    EXPECT_TRUE(logHas("[界面] 界面清单的地址不是 https，不用线上界面"));
}

TEST_F(VellHostTest, PackLoopDownloadsActivatesAndLoadsTheNewUI) {
    test::StandInHttpServer server;
    const std::string page = "<p>2.0.0</p>";
    server.on("/ui/2.0.0/index.html", test::StandInResponse::text(200, page));
    const std::string digest = Hex::encode(Hash::sha256(ByteView(reinterpret_cast<const uint8_t*>(page.data()), page.size())));
    const JSON::Value manifest = JSON::Value::object(
        {{"v", 1}, {"version", "2.0.0"}, {"base", server.url("/ui/2.0.0/")},
         {"files", JSON::Value::array({JSON::Value::object(
                       {{"path", "index.html"}, {"size", int64_t(page.size())}, {"sha256", digest}})})}});
    server.on("/manifest.json", test::StandInResponse::json(200, JSON::text(manifest)));
    test::writeFile(data / "app-ui" / "ui-version.txt", "1.10.0");

    VellHost& host = make(config(server.url("/manifest.json")));
    host.start();
    const int64_t deadline = Clock::ms() + 30000;
    while (platform->callsNamed("loadMainWindow").empty() && Clock::ms() < deadline) sleepMs(50);
    const auto loads = platform->callsNamed("loadMainWindow");
    ASSERT_EQ(loads.size(), 1u);
    const std::string expected =
        "http://127.0.0.1:" + std::to_string(host.uiPort()) + "/ui/2.0.0/index.html?qxWindow=main&ui=2.0.0";
    EXPECT_EQ(loads[0].args, JSON::Value::array({expected}));
    EXPECT_EQ(host.uiPack()->version(), "2.0.0");
    EXPECT_TRUE(logHas("[界面] 线上界面 2.0.0 已下载"));
    EXPECT_TRUE(logHas("[界面] 换到线上界面 2.0.0"));
}

}  // namespace
}  // namespace qxvell
