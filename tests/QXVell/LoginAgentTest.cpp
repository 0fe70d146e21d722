// The login-window agent on a prepared tree: what root takes from a user's files, the settings it
// prepares, and its ticks between waiting, online and the end of the process.
#include "QXVell/DataFolder.h"
#include "QXVell/login/LoginAgent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QXVell/login/LoginFiles.h"
#include "QXVell/login/LoginSeat.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "support/FakeAgentPlatform.h"
#include "support/LogindMock.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoCredential = "[登录窗口] 没有 QXVell 同步过来的凭证，不上线";
constexpr const char* kInstallId = "0123456789abcdef0123456789abcdef";
constexpr int64_t kNow = 1'800'000'000;

std::string credentialJson(const std::string& token, const std::string& installId, const std::string& rest = "") {
    return R"({"token":")" + token + R"(","installId":")" + installId + "\"" + rest + "}";
}

class LoginAgentTest : public ::testing::Test {
public:  // the cases' planting steps use the fixture's helpers
    void SetUp() override { Log::setPath((dir / "test.log").string()); }
    void TearDown() override {
        agent.reset();
        Log::resetForTesting();
    }

    // Root's record names the user; the user's folder holds what their desktop program wrote.
    void record(uid_t uid, unsigned mode = 0644) {
        fs::create_directories(paths.uidRecord().parent_path());
        test::writeFile(paths.uidRecord(), std::to_string(uid) + "\n");
        ::chmod(paths.uidRecord().c_str(), mode);
    }
    void credential(const std::string& text, unsigned mode = 0600, uid_t uid = ::geteuid()) {
        fs::create_directories(paths.userFolder(uid));
        test::writeFile(paths.credential(uid), text);
        ::chmod(paths.credential(uid).c_str(), mode);
    }
    void heartbeat(const std::string& text, unsigned mode = 0644) {
        fs::create_directories(paths.userFolder(::geteuid()));
        fs::remove(paths.heartbeat(::geteuid()));
        test::writeFile(paths.heartbeat(::geteuid()), text);
        ::chmod(paths.heartbeat(::geteuid()).c_str(), mode);
    }

    LoginAgent::Seams seams() {
        LoginAgent::Seams s;
        s.paths = paths;
        s.self = ::geteuid();
        s.isAtLoginWindow = [this] { return atLogin(); };
        s.nowSeconds = [] { return kNow; };
        s.sleepMs = [this](int64_t ms) { sleeps.push_back(ms); };
        s.agentPlatform = [this] {
            ++platforms;
            return std::make_shared<test::FakeAgentPlatform>();
        };
        s.exit = [this] { ++exits; };
        s.errorLine = [this](const std::string& line) { errors.push_back(line); };
        s.machineId = "machine-1";
        return s;
    }
    bool prepare() {
        agent = LoginAgent::prepare(seams());
        return agent != nullptr;
    }
    // Everything logged: the test's file, then the host's own once a host has set it.
    std::string logText() const {
        std::error_code ec;
        const fs::path hostLog = paths.dataFolder() / "logs" / "QXVell.log";
        return test::readFile(dir / "test.log") + (fs::exists(hostLog, ec) ? test::readFile(hostLog) : "");
    }

    test::TempDir dir;
    LoginPaths paths{dir / "root"};
    std::function<bool()> atLogin = [] { return true; };
    std::vector<int64_t> sleeps;
    std::vector<std::string> errors;
    int platforms = 0;
    int exits = 0;
    std::unique_ptr<LoginAgent> agent;
};

TEST_F(LoginAgentTest, AnUnusableOrUntrustedCredentialGivesTheLineThePauseAndNothingWritten) {
    const std::string good = credentialJson("tok", kInstallId);
    const uid_t me = ::geteuid();
    struct Case {
        const char* name;
        std::function<void(LoginAgentTest&)> plant;
    };
    const Case cases[] = {
        {"installId of 31", [](LoginAgentTest& t) { t.credential(credentialJson("tok", std::string(31, 'a'))); }},
        {"installId of 33", [](LoginAgentTest& t) { t.credential(credentialJson("tok", std::string(33, 'a'))); }},
        {"empty token", [](LoginAgentTest& t) { t.credential(credentialJson("", kInstallId)); }},
        {"array", [](LoginAgentTest& t) { t.credential("[" + credentialJson("tok", kInstallId) + "]"); }},
        {"not JSON", [](LoginAgentTest& t) { t.credential("{\"token\":"); }},
        {"no credential", [](LoginAgentTest&) {}},
        {"readable by others", [&](LoginAgentTest& t) { t.credential(good, 0644); }},
        {"group-writable", [&](LoginAgentTest& t) { t.credential(good, 0620); }},
        {"a link to a good one",
         [&](LoginAgentTest& t) {
             t.credential(good);
             fs::rename(t.paths.credential(me), t.dir / "elsewhere.json");
             fs::create_symlink(t.dir / "elsewhere.json", t.paths.credential(me));
         }},
        {"a pipe", [&](LoginAgentTest& t) {
             fs::create_directories(t.paths.userFolder(me));
             ASSERT_EQ(::mkfifo(t.paths.credential(me).c_str(), 0600), 0);
         }},
        // The record names another user: the file in their folder is not theirs.
        {"owned by another user",
         [&](LoginAgentTest& t) {
             t.record(me + 4242);
             t.credential(good, 0600, me + 4242);
         }},
        {"record writable by others", [&](LoginAgentTest& t) {
             t.credential(good);
             t.record(me, 0666);
         }},
        {"no record", [&](LoginAgentTest& t) {
             t.credential(good);
             fs::remove(t.paths.uidRecord());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(paths.root);
        sleeps.clear();
        errors.clear();
        record(me);
        c.plant(*this);
        EXPECT_FALSE(prepare());
        EXPECT_EQ(errors, std::vector<std::string>{kNoCredential});
        EXPECT_EQ(sleeps, std::vector<int64_t>{LoginAgent::kNoCredentialPauseMs});
        EXPECT_FALSE(fs::exists(paths.dataFolder() / "settings.json"));
        EXPECT_FALSE(fs::exists(paths.dataFolder() / "auth.bin"));
    }
    EXPECT_EQ(logText().find("tok"), std::string::npos);
}

TEST_F(LoginAgentTest, AnUnusableDataFolderEndsTheAgentWithAFailureItLogs) {
    const struct {
        const char* name;
        std::function<void(LoginAgentTest&)> plant;
    } cases[] = {
        {"a file in its place",
         [](LoginAgentTest& t) {
             fs::create_directories(t.paths.dataFolder().parent_path());
             test::writeFile(t.paths.dataFolder(), "x");
         }},
        {"writable by others", [](LoginAgentTest& t) {
             fs::create_directories(t.paths.dataFolder());
             ::chmod(t.paths.dataFolder().c_str(), 0777);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(paths.root);
        c.plant(*this);
        int status = 0;
        agent = LoginAgent::prepare(seams(), &status);
        EXPECT_FALSE(agent);
        EXPECT_EQ(status, DataFolder::kExitUntrusted);
        EXPECT_NE(logText().find("[登录窗口] 用不了自己的数据目录 " + paths.dataFolder().string()), std::string::npos)
            << logText();
        EXPECT_TRUE(sleeps.empty()) << "no pause: the unit sees the failure at once";
    }
    EXPECT_NE(logText().find("（那里有个不是文件夹的东西）"), std::string::npos) << logText();
}

TEST_F(LoginAgentTest, AValidCredentialBecomesTheAgentsSettingsAndSealedAuth) {
    struct Case {
        std::string text;
        bool allowControl;
        std::string version;
    };
    const Case cases[] = {
        {credentialJson("secret-token", kInstallId,
                        R"(,"deviceName":"客厅","allowControl":false,"version":"2.3.4","extra":1)"),
         false, "2.3.4"},
        // Missing fields take their defaults; "1" counts as true.
        {credentialJson("secret-token", kInstallId, R"(,"allowControl":"1")"), true, "1.0.0"},
    };
    for (const auto& c : cases) {
        fs::remove_all(paths.root);
        record(::geteuid());
        credential(c.text);
        ASSERT_TRUE(prepare());
        EXPECT_TRUE(errors.empty());
        EXPECT_TRUE(sleeps.empty());
        EXPECT_EQ(agent->credential().version, c.version);
        struct stat st {};
        ASSERT_EQ(::stat(paths.dataFolder().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        const auto saved = JSON::parseObjectText(test::readFile(paths.dataFolder() / "settings.json"));
        ASSERT_TRUE(saved);
        EXPECT_EQ(JSON::string(*saved, "installId", ""), kInstallId);
        EXPECT_EQ(JSON::bool_(*saved, "allowControl", !c.allowControl), c.allowControl);
        EXPECT_EQ(JSON::string(*saved, "deviceName", "?"), c.allowControl ? "" : "客厅");
        for (const char* off : {"clipboard", "allowTerminal", "allowLan", "privacyAuto"})
            EXPECT_FALSE(JSON::bool_(*saved, off, true)) << off;
        // Sealed under the machine id the agent was given.
        EXPECT_EQ(test::readFile(paths.dataFolder() / "auth.bin").find("secret-token"), std::string::npos);
        agent.reset();
        Settings reopened(paths.dataFolder(), "machine-1");
        EXPECT_EQ(reopened.loadAuth(), "secret-token");
    }
    EXPECT_EQ(logText().find("secret-token"), std::string::npos);
}

TEST_F(LoginAgentTest, TicksGoOnlineOnlyAtTheLoginWindowWithoutAFreshHeartbeat) {
    record(::geteuid());
    credential(credentialJson("tok", kInstallId, R"(,"version":"3.1.0")"));
    ASSERT_TRUE(prepare());

    // Somebody is logged in while the agent waits: nothing happens, nothing is logged.
    bool seat = false;
    atLogin = [&] { return seat; };
    agent->tick();
    EXPECT_FALSE(agent->host());
    EXPECT_EQ(exits, 0);
    EXPECT_EQ(logText().find("[登录窗口]"), std::string::npos);

    seat = true;
    agent->tick();
    ASSERT_TRUE(agent->host());
    const auto first = agent->host();
    EXPECT_TRUE(first->config().loginWindow);
    EXPECT_EQ(first->config().appName, "QXVell（登录窗口）");
    EXPECT_EQ(first->config().version, "3.1.0");
    EXPECT_FALSE(first->config().dev);
    EXPECT_EQ(first->platform()->defaultReceiveDirectory(), paths.receiveFolder());
    EXPECT_EQ(test::occurrences(logText(), "[登录窗口] 上线（没人登录，这台机器停在登录窗口）"), 1u);
    agent->tick();
    EXPECT_EQ(agent->host(), first);

    struct Step {
        std::string heartbeat;
        bool online;
    };
    const Step steps[] = {
        {std::to_string(kNow - 29), false},  // the desktop program lives: offline, the process stays
        {std::to_string(kNow - 29), false},
        {std::to_string(kNow - 30), true},   // stale: online again, with a new host
        {std::to_string(kNow + 61), true},   // too far ahead to be believed
        {" \n" + std::to_string(kNow + 60) + "\r\n", false},
        {"soon", true},
    };
    size_t offline = 0, online = 1;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.heartbeat);
        heartbeat(step.heartbeat);
        const bool was = agent->host() != nullptr;
        agent->tick();
        EXPECT_EQ(agent->host() != nullptr, step.online);
        if (was && !step.online) ++offline;
        if (!was && step.online) ++online;
        EXPECT_EQ(exits, 0);
    }
    EXPECT_EQ(test::occurrences(logText(), "[登录窗口] 下线（有人登录了 / DAde 在跑）"), offline);
    EXPECT_EQ(test::occurrences(logText(), "[登录窗口] 上线"), online);
    EXPECT_EQ(platforms, int(online));

    // Somebody logs in while it is online: offline, and the process ends.
    seat = false;
    agent->tick();
    EXPECT_FALSE(agent->host());
    EXPECT_EQ(exits, 1);
}

// The status line the server on 127.0.0.1 answers a GET of `target` with; empty without an answer.
std::string statusLine(int port, const std::string& target) {
    auto socket = TcpSocket::connect("127.0.0.1", port, 5000);
    if (!socket || !socket->write(Data::view("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                             "\r\nConnection: close\r\n\r\n")))
        return "";
    std::string got;
    while (got.find("\r\n") == std::string::npos) {
        const auto bytes = socket->read(4096, 10000);
        if (!bytes || bytes->empty()) break;
        got += Data::string(*bytes);
    }
    return got.substr(0, got.find("\r\n"));
}

TEST_F(LoginAgentTest, TheOnlineAgentsLocalServerHandsOutNothingOfItsDataFolder) {
    record(::geteuid());
    credential(credentialJson("secret-token", kInstallId));
    ASSERT_TRUE(prepare());
    agent->tick();
    ASSERT_TRUE(agent->host());
    const int port = agent->host()->uiPort();
    ASSERT_GT(port, 0);
    // Any local user reaches this server: the sealed credential with the install id beside it,
    // and root's log, must not be among its files.
    fs::create_directories(paths.receiveFolder());
    test::writeFile(paths.receiveFolder() / "received.txt", "a viewer's file");
    for (const char* target : {"/auth.bin", "/settings.json", "/logs/QXVell.log", "/qxvell.lock",
                               "/DAde%E6%8E%A5%E6%94%B6/received.txt"}) {
        EXPECT_EQ(statusLine(port, target), "HTTP/1.1 404 Not Found") << target;
    }
    // The server itself answers: the refusals above are not a dead port.
    EXPECT_EQ(statusLine(port, "/api/x"), "HTTP/1.1 404 Not Found");
}

TEST_F(LoginAgentTest, AnUntrustedHeartbeatCountsAsNoneAndIsLoggedOnce) {
    record(::geteuid());
    credential(credentialJson("tok", kInstallId));
    ASSERT_TRUE(prepare());
    const fs::path alive = paths.heartbeat(::geteuid());
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* why;
    };
    const Case cases[] = {
        {"writable by others", [&] { heartbeat(std::to_string(kNow), 0666); }, "权限太宽"},
        {"a link", [&] {
             fs::remove(alive);
             test::writeFile(dir / "fresh", std::to_string(kNow));
             fs::create_symlink(dir / "fresh", alive);
         }, "不是普通文件"},
        {"a pipe", [&] {
             fs::remove(alive);
             ASSERT_EQ(::mkfifo(alive.c_str(), 0644), 0);
         }, "不是普通文件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = std::string("心跳文件 ") + alive.string() + " 不可信（" + c.why;
        const size_t before = test::occurrences(logText(), line);
        c.plant();
        EXPECT_FALSE(agent->isMainAppAlive());
        EXPECT_FALSE(agent->isMainAppAlive());
        EXPECT_EQ(test::occurrences(logText(), line), before + 1);
        // A fresh, proper heartbeat clears the reason, so the next refusal is logged again.
        heartbeat(std::to_string(kNow));
        EXPECT_TRUE(agent->isMainAppAlive());
        fs::remove(alive);
    }
}

TEST(LoginFiles, HeartbeatNumbersAndTheirFreshness) {
    struct Case {
        std::string text;
        std::optional<int64_t> value;
    };
    const Case cases[] = {
        {"1800000000", 1800000000},
        {" \t1800000000\r\n", 1800000000},
        {"+5", 5},
        {"-5", -5},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"12 3", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(LoginFiles::parseHeartbeat(c.text), c.value) << c.text;

    const std::pair<int64_t, bool> ages[] = {{0, true},   {29, true},  {30, false}, {-60, true},
                                             {-61, false}, {INT64_MAX, false}};
    for (const auto& [age, fresh] : ages) EXPECT_EQ(LoginFiles::heartbeatFresh(kNow - age, kNow), fresh) << age;
    // Far ends of the range never overflow into freshness.
    EXPECT_FALSE(LoginFiles::heartbeatFresh(INT64_MIN, INT64_MAX));
    EXPECT_FALSE(LoginFiles::heartbeatFresh(INT64_MAX, INT64_MIN));
}

TEST(LoginSeat, OnlyAnActiveUserSessionLeavesTheLoginWindow) {
    using S = Logind::SeatSession;
    struct Case {
        std::vector<S> sessions;
        bool atLogin;
    };
    const Case cases[] = {
        {{}, true},
        {{S{"c1", "greeter", true, ":0", 110}}, true},
        {{S{"c1", "greeter", false, ":0", 110}, S{"2", "user", false, ":1", 1000}}, true},
        {{S{"2", "user", true, ":1", 1000}}, false},
        {{S{"c1", "greeter", true, ":0", 110}, S{"2", "user", true, ":1", 1000}}, false},
        {{S{"3", "lock-screen", true, "", 1000}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(LoginSeat::atLoginWindow(c.sessions), c.atLogin) << c.sessions.size();

    // The active greeter's display; none without a greeter that has one.
    const auto picked = LoginSeat::greeter({S{"c1", "greeter", false, ":0", 110}, S{"c2", "greeter", true, ":2", 111},
                                            S{"2", "user", true, ":1", 1000}});
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->display, ":2");
    EXPECT_FALSE(LoginSeat::greeter({S{"c1", "greeter", true, "", 110}, S{"2", "user", true, ":1", 1000}}));
}

TEST_F(LoginAgentTest, ASessionOfClassUserBecomingActiveEndsTheProcess) {
    std::string why;
    auto mock = test::LogindMock::start(&why);
    ASSERT_TRUE(mock) << why;
    ASSERT_FALSE(mock->addSession("c1", true, false, 110, "greeter-user").empty());
    ASSERT_TRUE(mock->setSessionText("c1", "Class", "greeter"));
    ASSERT_TRUE(mock->setSessionText("c1", "Display", ":7"));
    ASSERT_FALSE(mock->addSession("2", false, false, ::geteuid(), "tester").empty());

    const auto sessions = Logind::shared()->seatSessions(LoginSeat::kSeat);
    ASSERT_TRUE(sessions);
    const auto greeter = LoginSeat::greeter(*sessions);
    ASSERT_TRUE(greeter);
    EXPECT_EQ(greeter->display, ":7");
    EXPECT_EQ(greeter->uid, 110u);

    record(::geteuid());
    credential(credentialJson("tok", kInstallId));
    atLogin = [] { return LoginSeat::isAtLoginWindow(); };
    ASSERT_TRUE(prepare());
    agent->tick();
    ASSERT_TRUE(agent->host());
    ASSERT_TRUE(mock->setActive("2", true));
    agent->tick();
    EXPECT_FALSE(agent->host());
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(test::occurrences(logText(), "下线"), 1u);
}

}  // namespace
}  // namespace qxvell
