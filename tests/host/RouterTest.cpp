// The local web API: every row of the route table, its order, the gate and the reply builders.
#include <algorithm>

#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/foundation/Http.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/AppLock.h"
#include "QXVellCore/viewer/TerminalWindows.h"
#include "tests/host/HostFixture.h"

namespace qxvell {
namespace {

using test::HostFixture;
using Obj = JSON::Value;

const char* const kWrongId = R"({"message":"设备号不对","success":false})";
const char* const kNotConnected = R"({"message":"还没连上这台","success":false})";
const char* const kNotFound = R"({"error":"not_found","message":"没有这个接口","success":false})";
const char* const kOk = R"({"success":true})";
// The account routes with no account service to reach.
const char* const kNoServer = R"({"message":"连不上服务器，请检查网络","success":false})";
const char* const kNoNetwork = R"({"error":"network","message":"连不上服务器，请检查网络","success":false})";

struct Row {
    const char* method;
    const char* path;
    const char* body;
    const char* window;
    const char* call;      // the journal line of the service call, "" for none
    int64_t status;
    const char* reply;     // the exact body
};

const Row kRows[] = {
    {"POST", "/api/app/term-window", R"({"action":"open"})", "main", R"(TerminalWindows.handle {"action":"open"})", 200, R"({"error":"unsupported","success":false})"},
    {"GET", "/api/account/login/start", "{}", "main", "Account.loginStart", 200, kNoServer},
    {"POST", "/api/account/login/app", R"({"code":"c1"})", "main", "Account.loginApp c1", 200, kNoNetwork},
    {"POST", "/api/account/login/email/code", R"({"email":"e@x"})", "main", "Account.sendEmailCode e@x", 200, kNoNetwork},
    {"POST", "/api/account/login/email", R"({"email":"e@x","code":"9"})", "main", "Account.loginEmail e@x 9", 200, kNoNetwork},
    {"GET", "/api/vell/sessions", "{}", "main", "", 200, R"({"sessions":[],"success":true})"},
    {"GET", "/api/vell/guests", "{}", "main", "", 200, R"({"guests":[],"success":true})"},
    {"POST", "/api/debug/video", R"({"peer":"p","datagrams":true})", "main", "Viewer.videoDebug p 1", 200,
     R"({"streams":[],"success":true})"},
    {"GET", "/api/debug/video", R"({"peer":"p","datagrams":true})", "main", "Viewer.videoDebug p 2", 200,
     R"({"streams":[],"success":true})"},
    {"POST", "/api/vell/open", R"({"id":"d1","config":{"on":true}})", "main", R"(Viewer.open d1 {"on":true})", 200, kWrongId},
    {"POST", "/api/vell/open", R"({"id":"d1","config":3})", "main", "Viewer.open d1 {}", 200, kWrongId},
    {"POST", "/api/vell/display", R"({"id":"d1"})", "main", "Viewer.selectDisplay d1 {}", 200, kNotConnected},
    {"POST", "/api/vell/mask", R"({"dpr":2})", "main", R"(VellMask.setRects {"dpr":2} main)", 200, R"({"rects":0,"success":true})"},
    {"POST", "/api/vell/mask", R"({"dpr":2})", "screen-1", R"(VellMask.setRects {"dpr":2} screen-1)", 200, R"({"rects":0,"success":true})"},
    {"POST", "/api/debug/mask", R"({"peer":"p2"})", "main", "VellMask.status p2", 200,
     R"({"main":{"dpr":2.0,"rects":[]},"reported":true,"screen":[],"screens":[],"streams":[],"supported":false,"viewingOk":false})"},
    {"POST", "/api/access/refresh", "{}", "main", "Access.refresh ", 200, R"({"message":"还没登录","success":false})"},
    {"POST", "/api/access/custom", "{}", "main", "", 200, R"({"error":"bad_request","message":"缺少 password","success":false})"},
    {"POST", "/api/access/custom", R"({"password":""})", "main", "Access.setCustom ", 200,
     R"({"error":"not_logged_in","message":"还没登录","success":false})"},
    {"POST", "/api/lan/connect", R"({"id":"i","code":"c","remember":true})", "main", "LanDirect.connect i c true", 200, R"({"message":"设备号不对","success":false})"},
    {"POST", "/api/lan/forget", R"({"id":"i"})", "main", "LanDirect.forget i", 200, kOk},
    {"POST", "/api/vell/guest/connect", R"({"code":"c","password":"p"})", "main", "Viewer.connectGuest c", 200,
     R"({"code":"wrong","message":"识别码是 9 位数字，密码 8 位","success":false})"},
    {"POST", "/api/vell/guest/forget", R"({"id":"g"})", "main", "Viewer.forgetGuest g", 200, kOk},
    {"POST", "/api/vell/viewer/kick", R"({"sid":"s"})", "main", "Agent.kickViewer s", 200, R"({"kicked":false,"success":true})"},
    {"POST", "/api/vell/power", R"({"id":"i","op":"power","action":"restart"})", "main", "Tools.handlePowerRoute i power restart", 200, R"({"success":false,"why":"guest"})"},
    {"POST", "/api/vell/audio", R"({"id":"i","on":true})", "main", "Viewer.setAudio i true", 200, kNotConnected},
    {"POST", "/api/vell/takeover", R"({"id":"i"})", "main", "Viewer.takeover i", 200, kNotConnected},
    {"POST", "/api/vell/resume", "{}", "main", "", 200, kOk},
    {"POST", "/api/vell/wake", R"({"id":"i"})", "main", "Wake.wake i", 200,
     R"({"error":"no_nics","message":"没有这台电脑的网卡信息：它要先装好 QXVell 并开机登录一次","success":false})"},
    {"GET", "/api/files", "{}", "main", "Transfers.list", 200, R"({"success":true,"transfers":[]})"},
    {"POST", "/api/files/send", R"({"targets":["a",1,"b"],"paths":["p"]})", "main", "Transfers.send [a,b] [p] ", 200, R"({"message":"没有可以发的文件","success":false})"},
    {"POST", "/api/files/cancel", R"({"id":7})", "main", "Transfers.cancel 7", 200, kOk},
    {"POST", "/api/files/clear", "{}", "main", "Transfers.clear", 200, kOk},
    {"POST", "/api/vell/fs/pull", R"({"id":"i","paths":["x"]})", "main", "Tools.handlePullRoute i [x]", 200, R"({"message":"设备号不对","success":false})"},
    {"POST", "/api/vell/fs/upload", R"({"id":"i","dest":"d","paths":["x"]})", "main", "Tools.handleUploadRoute i d [x]", 200, R"({"message":"设备号不对","success":false})"},
    {"POST", "/api/vell/term/input", R"({"tid":"t","data":"AA=="})", "main", "Tools.handleTermInputRoute t AA==", 200, R"({"message":"终端已经关了","success":false})"},
    {"POST", "/api/vell/term/resize", R"({"tid":"t"})", "main", "Tools.handleTermResizeRoute t 120 30", 200, R"({"message":"终端已经关了","success":false})"},
    {"POST", "/api/vell/term/close", R"({"tid":"t"})", "main", "Tools.closeTerm t", 200, kOk},
    {"GET", "/api/driver", "{}", "main", "", 200,
     R"({"dry":false,"enabled":true,"error":"","installed":true,"phase":"ready","ready":true})"},
    {"GET", "/api/display/restore", "{}", "main", "Agent.restoreDisplay", 200,
     R"({"admin":false,"closeGen":1,"confirmMs":0,"error":"","hdrOff":false,"hdrSupported":false,"height":1080,)"
     R"("hz":60,"mode":"native","native":{"h":1080,"hz":60,"scale":0,"w":1920},"pending":false,)"
     R"("privacy":{"active":false,"auto":false,"by":"","error":"","on":false},"saved":{},"scale":0,"scaleMax":0,)"
     R"("scaleMin":0,"vdd":"unsupported","width":1920})"},
    {"POST", "/api/vell/pad", R"({"op":"remove","id":"i"})", "main", "", 200, R"({"message":"不认识的操作","success":false})"},
    {"POST", "/api/vell/pad", R"({"id":"i"})", "main", "Viewer.installPadDriver i", 200, kNotConnected},
    {"GET", "/api/pad", "{}", "main", "", 200, R"({"pad":"unsupported","plugged":0})"},
    {"POST", "/api/pad/install", "{}", "main", "", 409,
     R"({"error":"unsupported","message":"这台设备装不了虚拟手柄（只有 x64 的 Windows 能当被控端插手柄）","pad":"unsupported","plugged":0,"success":false})"},
    {"GET", "/api/update", "{}", "main", "", 200,
     R"({"currentVersion":"0.1.0","error":"","hasUpdate":false,"latestVersion":"0.1.0","notes":"","size":0,"state":"idle"})"},
    {"POST", "/api/update/check", "{}", "main", "", 200,
     R"({"currentVersion":"0.1.0","error":"","hasUpdate":false,"latestVersion":"0.1.0","notes":"","size":0,"state":"idle"})"},
    {"POST", "/api/update/install", "{}", "main", "", 409,
     R"({"error":"update","message":"这一版还不能在软件里更新，请到官网下载新版","success":false})"},
    {"GET", "/api/portmap", "{}", "main", "", 200, R"({"maps":[],"success":true})"},
    {"GET", "/api/debug/tunnel", "{}", "main", "", 200,
     R"({"agent":{"bytesIn":0,"bytesOut":0,"conns":0,"opened":0},"chans":[],"closed":0,"opened":0,"udpIdleMs":60000})"},
    {"GET", "/api/feedback/diag/read", "{}", "main", "Feedback.handleDiagRoute /api/feedback/diag/read {} main", 200,
     R"({"error":"bad_request","message":"不认识的 id","success":false})"},
    {"POST", "/api/feedback/chat", R"({"m":1})", "main", R"(Feedback.handleRoute POST /api/feedback/chat {} {"m":1})", 200, kNotFound},
    {"POST", "/api/app/open-url", R"({"url":"ftp://x"})", "main", "", 200, kOk},
    {"GET", "/api/nothing/here", "{}", "main", "", 404, kNotFound},
};

class RouterTest : public HostFixture {};

// The LAN routes answer a status with this host's own id and code, so their replies are checked
// by their keys.
TEST_F(RouterTest, LanRoutesCallTheirServiceAndReply) {
    VellHost& host = make();
    // Any scan stays on loopback.
    host.lan()->setInterfaces({});
    host.lan()->setScanTargetsForTesting(std::vector<std::string>{"127.0.0.1"});
    const struct {
        const char* method;
        const char* path;
        const char* body;
        const char* call;
        std::vector<std::string> keys;
    } rows[] = {
        {"GET", "/api/lan", "{}", "", {"code", "enabled", "id", "known", "listening", "locked", "port", "success", "trusted"}},
        {"GET", "/api/lan/code/refresh", "{}", "LanDirect.renewCode",
         {"code", "enabled", "id", "known", "listening", "locked", "port", "success", "trusted"}},
        {"POST", "/api/lan/untrust", R"({"kid":"k"})", "LanDirect.revoke k",
         {"code", "enabled", "id", "known", "listening", "locked", "port", "success", "trusted"}},
        {"GET", "/api/lan/devices", "{}", "LanDirect.scanStatus", {"devices", "scanning", "success"}},
        {"GET", "/api/lan/scan", "{}", "LanDirect.scan", {"devices", "scanning", "success"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        test::journalOf(host).clear();
        const JSON::Value reply = call(host, row.method, row.path, *JSON::parseText(row.body));
        EXPECT_EQ(JSON::int_(reply, "status", 0), 200);
        EXPECT_EQ(bodyOf(reply).keys(), row.keys);
        if (*row.call) {
            const auto entries = test::journalOf(host).entries();
            EXPECT_NE(std::find(entries.begin(), entries.end(), row.call), entries.end());
        }
    }
    EXPECT_TRUE(JSON::bool_(bodyOf(call(host, "GET", "/api/lan/scan")), "scanning", false));
}

TEST_F(RouterTest, EveryRowCallsItsServiceAndReplies) {
    VellHost& host = make();
    for (const Row& row : kRows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path + " " + row.body + " from " + row.window);
        test::journalOf(host).clear();
        const JSON::Value reply = call(host, row.method, row.path, *JSON::parseText(row.body), row.window);
        EXPECT_EQ(JSON::int_(reply, "status", 0), row.status);
        EXPECT_EQ(JSON::string(reply, "contentType", ""), "application/json; charset=utf-8");
        EXPECT_EQ(reply.size(), 3u);
        EXPECT_EQ(JSON::string(reply, "body", ""), row.reply);
        const auto entries = test::journalOf(host).entries();
        if (*row.call) {
            EXPECT_NE(std::find(entries.begin(), entries.end(), row.call), entries.end())
                << "journal: " << (entries.empty() ? "(empty)" : entries.back());
        }
    }
}

TEST_F(RouterTest, RowsThatTalkToThePlatform) {
    VellHost& host = make();
    call(host, "POST", "/api/app/relay", Obj::object({{"x", 1}}));
    ASSERT_EQ(platform->eventsNamed("ui-relay").size(), 1u);
    EXPECT_EQ(platform->eventsNamed("ui-relay")[0].payload, Obj::object({{"x", 1}}));

    call(host, "POST", "/api/app/mirror", *JSON::parseText(R"({"cells":[{"a":1},2,"x"]})"));
    ASSERT_EQ(platform->callsNamed("setMirrorScreens").size(), 1u);
    EXPECT_EQ(platform->callsNamed("setMirrorScreens")[0].args, *JSON::parseText(R"([{"a":1}])"));

    call(host, "POST", "/api/app/mirror/ready", Obj::object(), "mirror-2");
    EXPECT_EQ(platform->callsNamed("mirrorWindowUpdate")[0].args, Obj::array({"mirror-2"}));

    call(host, "POST", "/api/app/open-url", Obj::object({{"url", "file:///etc/passwd"}}));
    EXPECT_TRUE(platform->callsNamed("openURL").empty());
    call(host, "POST", "/api/app/open-url", Obj::object({{"url", "https://example.invalid/x"}}));
    EXPECT_EQ(platform->callsNamed("openURL").size(), 1u);

    // The session token of the login check comes from the query, not the body.
    test::journalOf(host).clear();
    call(host, "GET", "/api/account/login/check", Obj::object({{"session", "body"}}), "main",
         Obj::object({{"session", "q1"}}));
    EXPECT_EQ(test::journalOf(host).entries().front(), "Account.loginCheck q1");

    const JSON::Value display = call(host, "GET", "/api/display");
    EXPECT_EQ(call(host, "GET", "/api/display/install"), display);

    const JSON::Value status = bodyOf(call(host, "GET", "/api/app/state"));
    EXPECT_EQ(status.size(), 28u);
}

TEST_F(RouterTest, ControlRouteClampsSpeedAndKeepsItWhenAbsent) {
    VellHost& host = make();
    JSON::Value doc = bodyOf(call(host, "POST", "/api/vell/control", *JSON::parseText(R"({"peers":["a",2,"b"],"speed":5})")));
    EXPECT_EQ(doc, *JSON::parseText(R"({"keyboard":false,"peers":["a","b"],"relative":false,"speed":10})"));
    doc = bodyOf(call(host, "POST", "/api/vell/control", *JSON::parseText(R"({"peers":["a"],"speed":1000})")));
    EXPECT_EQ(JSON::int_(doc, "speed", 0), 400);
    doc = bodyOf(call(host, "POST", "/api/vell/control", *JSON::parseText(R"({"peers":["a"]})")));
    EXPECT_EQ(JSON::int_(doc, "speed", 0), 400);
    // A warp point with a negative coordinate does not move the pointer.
    call(host, "POST", "/api/vell/control", *JSON::parseText(R"({"peers":["a"],"warp":{"x":-1,"y":5}})"));
    EXPECT_TRUE(platform->callsNamed("warpCursorToWindowPoint").empty());
    call(host, "POST", "/api/vell/control", *JSON::parseText(R"({"peers":["a"],"warp":{"x":3,"y":5}})"));
    EXPECT_EQ(platform->callsNamed("warpCursorToWindowPoint").size(), 1u);
}

TEST_F(RouterTest, AnEmptyRequestIsAGetOfTheRootAndFindsNothing) {
    VellHost& host = make();
    const JSON::Value reply = callRaw(host, Obj::object());
    EXPECT_EQ(JSON::int_(reply, "status", 0), 404);
    EXPECT_EQ(JSON::string(reply, "body", ""), kNotFound);
}

TEST_F(RouterTest, DeveloperRowsExistOnlyInDeveloperBuilds) {
    VellHost& host = make(false);
    for (const char* path : {"/api/debug/video", "/api/debug/mask", "/api/debug/tunnel"}) {
        test::journalOf(host).clear();
        const JSON::Value reply = call(host, "POST", path);
        EXPECT_EQ(JSON::int_(reply, "status", 0), 404) << path;
        EXPECT_EQ(JSON::string(reply, "body", ""), kNotFound) << path;
        EXPECT_TRUE(test::journalOf(host).entries().empty()) << path;
    }
}

TEST_F(RouterTest, DiagnosticPathsNeverFallThroughToTheFeedbackRoute) {
    // Diagnostics not offered: the router answers itself.
    platform->configure([](auto& a) { a.supportsDiagnostics = false; });
    VellHost& host = make();
    test::journalOf(host).clear();
    const JSON::Value reply = call(host, "POST", "/api/feedback/diag/read");
    EXPECT_EQ(JSON::int_(reply, "status", 0), 404);
    EXPECT_TRUE(test::journalOf(host).entries().empty());

    // Offered: the bundle routes get them, never the general feedback route.
    platform->configure([](auto& a) { a.supportsDiagnostics = true; });
    VellHost& offered = make();
    test::journalOf(offered).clear();
    call(offered, "POST", "/api/feedback/diag/read");
    EXPECT_EQ(test::journalOf(offered).entries(), (std::vector<std::string>{"Feedback.handleDiagRoute /api/feedback/diag/read {} main"}));
}

TEST_F(RouterTest, TerminalWindowsMeetTheirRulesBeforeAnyOtherRow) {
    VellHost& host = make();
    // An unregistered terminal window: every path but the lock and the terminal-window route.
    for (const char* path : {"/api/app/state", "/api/vell/sessions", "/api/app/window"}) {
        const JSON::Value reply = call(host, "POST", path, Obj::object(), "term-9");
        EXPECT_EQ(JSON::int_(reply, "status", 0), 404) << path;
        EXPECT_EQ(JSON::string(bodyOf(reply), "error", ""), "window") << path;
    }
    EXPECT_EQ(JSON::int_(call(host, "GET", "/api/applock", Obj::object(), "term-9"), "status", 0), 200);
    EXPECT_EQ(JSON::int_(call(host, "POST", "/api/app/term-window", Obj::object(), "term-9"), "status", 0), 200);

    {
        std::lock_guard<std::recursive_mutex> guard(host.termWins()->lock);
        host.termWins()->entries["term-1"] = "peer1";
    }
    JSON::Value reply = call(host, "POST", "/api/vell/term/open", Obj::object({{"id", "other"}}), "term-1");
    EXPECT_EQ(JSON::int_(reply, "status", 0), 400);
    EXPECT_EQ(JSON::string(bodyOf(reply), "error", ""), "peer");
    reply = call(host, "POST", "/api/app/window", Obj::object({{"action", "minimize"}}), "term-1");
    EXPECT_EQ(JSON::int_(reply, "status", 0), 200);
    EXPECT_EQ(platform->callsNamed("screenWindowCommand").size(), 1u);
    EXPECT_TRUE(platform->callsNamed("mainWindowCommand").empty());
    // Registered and on another path: the general rows answer.
    EXPECT_EQ(JSON::int_(call(host, "GET", "/api/app/state", Obj::object(), "term-1"), "status", 0), 200);
    reply = call(host, "POST", "/api/app/window", Obj::object({{"action", "close"}}), "term-1");
    EXPECT_EQ(JSON::string(reply, "body", ""), kOk);
    EXPECT_EQ(platform->callsNamed("closeScreenWindow").size(), 1u);
    EXPECT_FALSE(host.termWins()->owns("term-1"));
}

TEST_F(RouterTest, GateAnswersLockedBeforeAnyRowAndTheLockRouteComesFirst) {
    VellHost& host = make();
    JSON::Value reply = call(host, "POST", "/api/applock", Obj::object({{"action", "set"}, {"password", "abcd1"}}));
    ASSERT_TRUE(JSON::bool_(bodyOf(reply), "success", false)) << reply;
    host.appLock()->lockNow();
    test::journalOf(host).clear();

    for (const char* path : {"/api/vell/sessions", "/api/app/term-window", "/api/nothing", "/api/debug/video"}) {
        reply = call(host, "POST", path);
        EXPECT_EQ(JSON::int_(reply, "status", 0), 423) << path;
        EXPECT_EQ(JSON::string(reply, "body", ""), R"({"error":"app_locked","message":"请先解锁应用","success":false})");
    }
    // Even a terminal window's requests meet the gate first.
    EXPECT_EQ(JSON::int_(call(host, "GET", "/api/vell/sessions", Obj::object(), "term-x"), "status", 0), 423);
    EXPECT_TRUE(test::journalOf(host).entries().empty());
    EXPECT_EQ(JSON::int_(call(host, "GET", "/api/app/state"), "status", 0), 200);

    reply = call(host, "POST", "/api/applock", Obj::object({{"action", "unlock"}, {"password", "abcd1"}}));
    EXPECT_TRUE(JSON::bool_(bodyOf(reply), "success", false));
    EXPECT_EQ(JSON::int_(call(host, "POST", "/api/vell/sessions"), "status", 0), 200);
}

TEST_F(RouterTest, APageCannotQuitWithoutThePassword) {
    VellHost& host = make();
    // Unlocked and without a password: the direct command is refused all the same.
    JSON::Value reply = call(host, "POST", "/api/app/window", Obj::object({{"action", "quitConfirmed"}}));
    EXPECT_EQ(JSON::int_(reply, "status", 0), 400);
    EXPECT_TRUE(platform->callsNamed("mainWindowCommand").empty());

    call(host, "POST", "/api/applock", Obj::object({{"action", "set"}, {"password", "abcd1"}}));
    reply = call(host, "POST", "/api/app/window", Obj::object({{"action", "quitConfirmed"}}));
    EXPECT_EQ(JSON::int_(reply, "status", 0), 400);
    host.appLock()->lockNow();
    reply = call(host, "POST", "/api/app/window", Obj::object({{"action", "quitConfirmed"}}));
    EXPECT_EQ(JSON::int_(reply, "status", 0), 423);
    // Locked, the window route serves only the lock page's actions.
    EXPECT_EQ(JSON::int_(call(host, "POST", "/api/app/window", Obj::object({{"action", "maximize"}})), "status", 0), 423);
    EXPECT_TRUE(platform->callsNamed("mainWindowCommand").empty());

    reply = call(host, "POST", "/api/app/window",
                 Obj::object({{"action", "quit"}, {"confirm", true}, {"password", "wrong"}}));
    EXPECT_EQ(JSON::string(bodyOf(reply), "error", ""), "bad_password");
    EXPECT_TRUE(platform->callsNamed("mainWindowCommand").empty());

    reply = call(host, "POST", "/api/app/window",
                 Obj::object({{"action", "quit"}, {"confirm", true}, {"password", "abcd1"}}));
    EXPECT_EQ(JSON::int_(reply, "status", 0), 200);
    const auto commands = platform->callsNamed("mainWindowCommand");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].args, Obj::array({"quitConfirmed"}));
}

TEST_F(RouterTest, QuitWithoutConfirmAsksThePage) {
    VellHost& host = make(false);
    const JSON::Value reply = call(host, "POST", "/api/app/window", Obj::object({{"action", "quit"}}));
    EXPECT_EQ(JSON::string(reply, "body", ""), R"({"pending":true,"success":true})");
    EXPECT_TRUE(host.quitPending());
    EXPECT_EQ(platform->callsNamed("mainWindowCommand")[0].args, Obj::array({"show"}));
    call(host, "POST", "/api/app/window", Obj::object({{"action", "quit"}, {"confirm", true}}));
    EXPECT_FALSE(host.quitPending());
    EXPECT_EQ(platform->callsNamed("mainWindowCommand").back().args, Obj::array({"quitConfirmed"}));
}

TEST_F(RouterTest, ReplyBuilders) {
    EXPECT_EQ(Router::reply(201, JSON::Value("raw text")),
              Obj::object({{"status", 201}, {"contentType", "application/json; charset=utf-8"}, {"body", "raw text"}}));
    EXPECT_EQ(JSON::string(Router::errorReply(409, "busy", "忙"), "body", ""),
              R"({"error":"busy","message":"忙","success":false})");
    const JSON::Value none = Router::relayReply(0, ByteView());
    EXPECT_EQ(JSON::int_(none, "status", 0), 503);
    EXPECT_EQ(JSON::string(none, "body", ""), R"({"error":"network","message":"连不上服务器，请检查网络","success":false})");
    const JSON::Value empty = Router::relayReply(404, ByteView());
    EXPECT_EQ(JSON::int_(empty, "status", 0), 404);
    EXPECT_EQ(JSON::string(empty, "body", ""), "{}");
    const Bytes broken{'{', 0xff, '}'};
    EXPECT_EQ(JSON::string(Router::relayReply(200, broken), "body", ""), "{\xEF\xBF\xBD}");
}

TEST_F(RouterTest, ARequestQueuedBeforeTheRouterIsGoneIsDropped) {
    VellHost& host = make();
    auto router = std::make_shared<Router>(host);
    std::atomic<bool> replied{false};
    router->queue().async([] { sleepMs(50); });
    router->handle(Obj::object(), [&](JSON::Value) { replied = true; });
    router.reset();
    EXPECT_FALSE(replied.load());
}

}  // namespace
}  // namespace qxvell
