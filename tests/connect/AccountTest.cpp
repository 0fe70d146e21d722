// The account component against our own account service: report-in, the request frame, the
// sign-in flows and the e-mail probe; scripted answers where only a status or body matters.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <tuple>

#include "QXVellCore/connect/EmailProbe.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/viewer/Viewer.h"
#include "support/StandInHttpServer.h"
#include "tests/connect/ConnectFixture.h"

namespace qxvell {
namespace {

using test::ConnectFixture;
using test::StandInHttpServer;
using test::StandInResponse;
using test::waitFor;
using Obj = JSON::Value;

bool isHex32(const std::string& id) {
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class AccountTest : public ConnectFixture {
protected:
    std::filesystem::path authFile() { return data / "data" / "auth.bin"; }
    std::string logText() { return test::readFile(data / "data" / "logs" / "QXVell.log"); }
    static size_t count(const std::string& text, const std::string& part) { return test::occurrences(text, part); }
};

TEST_F(AccountTest, StoredCredentialReportsInAndTheServiceSeesExactHeadersAndBody) {
    std::string token;
    VellHost& host = makeSignedIn(nullptr, &token);
    Account& account = *host.account();
    startAccountLoop(host);
    ASSERT_TRUE(waitFor([&] { return JSON::bool_(account.status(), "ready", false); }));
    stopLoops(host);

    const Obj status = account.status();
    EXPECT_TRUE(JSON::bool_(status, "loggedIn", false));
    EXPECT_EQ(JSON::string(status, "error", "?"), "");
    EXPECT_TRUE(isHex32(JSON::string(status, "deviceId", "")));
    EXPECT_EQ(JSON::string(*JSON::dict(status, "user"), "nickname", ""), "Ann");
    EXPECT_EQ(platform->eventsNamed("account").back().payload, status);
    EXPECT_EQ(platform->eventsNamed("vell-devices").back().payload, Obj::object());
    {
        std::lock_guard<std::mutex> guard(account.lock);
        EXPECT_EQ(account.channelKeyHex.size(), 64u);
        EXPECT_EQ(account.ticketTtlMs, 86'400'000);
        EXPECT_EQ(account.devices.size(), 1u);
    }
    EXPECT_TRUE(account.ticketFresh());

    const auto seen = service->account().recorded();
    ASSERT_FALSE(seen.empty());
    const auto& hello = seen.front();
    EXPECT_EQ(hello.method, "POST");
    EXPECT_EQ(hello.path, "/api/vell/hello");
    EXPECT_EQ(hello.headers.at("content-type"), "application/json");
    EXPECT_EQ(hello.headers.at("x-client-type"), "qxvell");
    EXPECT_EQ(hello.headers.at("x-client-version"), "0.1.0");
    EXPECT_EQ(hello.headers.at("authorization"), "Vell " + account.deviceId() + "." + token);
    const Obj body = *JSON::parseObject(hello.body);
    EXPECT_EQ(JSON::string(body, "name", ""), "test-box");
    EXPECT_EQ(JSON::string(body, "os", ""), "Linux test");
    EXPECT_EQ(JSON::string(body, "version", ""), "0.1.0");
    EXPECT_TRUE(JSON::dict(body, "wake").has_value());
    EXPECT_EQ(logText().find(token), std::string::npos) << "the token never reaches the log";

    // The service forgets the token (signed out elsewhere): the next report-in signs out here.
    ASSERT_TRUE(std::filesystem::exists(authFile()));
    EXPECT_EQ(service->account().handle(signedRequest("/api/vell/logout", account.deviceId(), token, Obj::object())).status, 200);
    EXPECT_EQ(account.hello(), Account::kCredentialInvalid);
    EXPECT_FALSE(account.signedIn());
    EXPECT_FALSE(std::filesystem::exists(authFile()));
    EXPECT_FALSE(JSON::bool_(account.status(), "ready", true));
}

TEST_F(AccountTest, ReportsInOverHttpsToASelfHostedService) {
    const auto files = test::writeTestCertificate(data.path().string());
    services::Services::Options options;
    options.certificateFile = files.certificateFile;
    options.keyFile = files.keyFile;
    options.everyAddress = true;
    services::Services secure(options);
    ASSERT_TRUE(secure.start());
    ASSERT_TRUE(secure.apiBase().starts_with("https://127.0.0.1:"));
    Http::setDevCaFile(files.caFile);

    const int64_t user = secure.account().createUser("S", "");
    const std::string token = secure.account().createDevice(user, expectedDeviceId(), "b");
    Settings(data / "data", platform->machineId()).saveAuth(token);
    VellHost& host = makeHost(secure.apiBase());
    EXPECT_EQ(host.account()->hello(), "");
    EXPECT_TRUE(JSON::bool_(host.account()->status(), "ready", false));
    Http::setDevCaFile("");
    EXPECT_EQ(host.account()->hello(), Account::kUnreachableHello) << "an unknown authority is refused";
    // What the user asked for names the certificate as the fault, not the network.
    const std::string untrusted = Http::tlsReasonText(HttpTls::untrusted);
    const JSON::Value answers[] = {host.account()->loginStart(), host.account()->loginApp("123456"),
                                   host.account()->sendEmailCode("ann@example.com"),
                                   host.account()->loginEmail("ann@example.com", "123456"),
                                   host.viewer()->connectGuest("123456789", "abcd1234")};
    for (const auto& answer : answers) EXPECT_EQ(JSON::string(answer, "message", ""), untrusted) << JSON::text(answer);
    EXPECT_EQ(Account::unreachable(HttpReply{}), Account::kUnreachableInteractive);

    options.certificateFile.clear();
    options.keyFile.clear();
    EXPECT_FALSE(services::Services(options).start()) << "plain http only on the loopback address";
}

TEST_F(AccountTest, RequestFrameSendsTheBodyRulesAndNoAuthorizationWhenSignedOut) {
    VellHost& host = makeHost();
    Account& account = *host.account();
    struct Case {
        const char* method;
        Obj body;
        const char* sent;  // nullptr: no body at all
    };
    const Case cases[] = {
        {"POST", Obj(), "{}"},
        {"POST", Obj(R"({"email":""})"), R"({"email":""})"},
        {"POST", Obj(""), "{}"},
        {"POST", Obj::object({{"b", 1}, {"a", "x"}}), R"({"a":"x","b":1})"},
        {"GET", Obj::object({{"a", 1}}), nullptr},
    };
    for (const Case& c : cases) {
        service->account().clearRecorded();
        const HttpReply reply = account.request(c.method, "/api/vell/nowhere", c.body);
        EXPECT_EQ(reply.status, 404);
        const auto seen = service->account().recorded();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, c.method);
        EXPECT_EQ(Data::string(seen[0].body), c.sent ? c.sent : "");
        EXPECT_FALSE(seen[0].headers.contains("authorization"));
        EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
    }
}

TEST_F(AccountTest, OnlyHttpsOrLoopbackBasesAreSentTo) {
    struct Case {
        const char* base;
        bool ok;
    };
    const Case cases[] = {
        {"https://accounts.example.com", true}, {"http://127.0.0.1:8690", true}, {"http://127.1.2.3", true},
        {"http://localhost:1/x", true},        {"http://[::1]:80", true},       {"http://example.com", false},
        {"http://127.0.0.1.example.com", false}, {"http://127.0.0.1@evil.example", false},
        {"http://10.0.0.1:8690", false},       {"http://127.0.0.1:80x", false}, {"", false},
        {"ftp://127.0.0.1", false},            {"https://", false},             {"http://256.0.0.1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Account::isAcceptableBase(c.base), c.ok) << c.base;

    // A refused base sends nothing, not even the token: status 0 as for no network.
    StandInHttpServer stand;
    VellHost& host = makeHost("http://localhost.invalid:" + std::to_string(stand.port()));
    {
        std::lock_guard<std::mutex> guard(host.account()->lock);
        host.account()->token = "secret";
    }
    EXPECT_EQ(host.account()->hello(), Account::kUnreachableHello);
    EXPECT_TRUE(stand.requests().empty());
}

// The service address as the setting of a program built without one: nothing goes out while it
// is empty, only valid addresses are taken, and a token never goes to another address than the
// one that issued it, whether the setting changed through the page or by hand.
TEST_F(AccountTest, TheServiceAddressIsASettingAndATokenStaysWithItsIssuer) {
    VellHost& host = makeHost("");
    Account& account = *host.account();
    auto& settings = *host.settings();
    service->account().clearRecorded();
    account.noteServiceBase();
    account.noteServiceBase();
    account.startEmailProbe(false);
    EXPECT_EQ(account.request("POST", "/api/vell/hello").status, 0);
    EXPECT_FALSE(account.emailProbing);
    EXPECT_TRUE(service->account().recorded().empty()) << "no account, access or probe request without an address";
    EXPECT_EQ(count(logText(), "没有设置服务地址"), 1u);
    EXPECT_EQ(count(logText(), "不是 https 也不是本机"), 0u);

    // Each case: the update, whether it changed anything, the address after it, and the reasons
    // the page is given for what was not taken.
    const struct {
        Obj update;
        bool changed;
        std::string base;
        std::string refused;
    } cases[] = {
        {Obj::object({{"apiBase", "http://example.com"}}), false, "", R"({"apiBase":"服务地址不是 https 也不是本机"})"},
        {Obj::object({{"apiBase", "https://vell.example.org/\n"}}), true, "https://vell.example.org", "{}"},
        {Obj::object({{"apiBase", "https://a b.example.org"}}), false, "https://vell.example.org",
         R"({"apiBase":"服务地址里不能有空格或控制字符，也不能太长"})"},
        {Obj::object({{"apiBase", "https://" + std::string(600, 'a')}}), false, "https://vell.example.org",
         R"({"apiBase":"服务地址里不能有空格或控制字符，也不能太长"})"},
        {Obj::object({{"apiCaFile", "relative.pem"}, {"apiBase", "http://[::1]:8690"}}), true, "http://[::1]:8690",
         R"({"apiCaFile":"证书文件要写完整路径（以 \/ 开头）"})"},
        {Obj::object({{"apiBase", service->apiBase() + "/"}}), true, service->apiBase(), "{}"},
        {Obj::object({{"apiBase", service->apiBase()}}), false, service->apiBase(), "{}"},
    };
    for (const auto& c : cases) {
        Obj refused = Obj::object();
        EXPECT_EQ(account.applyServiceSettings(c.update, &refused), c.changed) << JSON::text(c.update);
        EXPECT_EQ(account.serviceBase(), c.base) << JSON::text(c.update);
        EXPECT_EQ(JSON::text(refused), c.refused) << JSON::text(c.update);
    }

    // Signed in there, the token goes there.
    const int64_t user = service->account().createUser("Ann", "");
    const std::string token = service->account().createDevice(user, account.deviceId(), "box");
    EXPECT_EQ(JSON::string(account.finishLogin(Obj::object({{"status", "login_ready"}, {"device_token", token}})), "status", ""),
              "login_ready");
    EXPECT_TRUE(JSON::bool_(account.status(), "ready", false));

    // The address changed by hand while signed in: the other service never sees the token.
    services::Services::Options options;
    options.account.admin = true;
    services::Services other(options);
    ASSERT_TRUE(other.start());
    settings.set("apiBase", other.apiBase());
    account.request("POST", "/api/vell/hello");
    ASSERT_EQ(other.account().recorded().size(), 1u);
    EXPECT_FALSE(other.account().recorded()[0].headers.contains("authorization"));
    EXPECT_FALSE(account.signedIn());

    // Through the page: the change itself signs out.
    settings.set("apiBase", service->apiBase());
    EXPECT_EQ(JSON::string(account.finishLogin(Obj::object({{"status", "login_ready"}, {"device_token", token}})), "status", ""),
              "login_ready");
    EXPECT_TRUE(account.applyServiceSettings(Obj::object({{"apiBase", other.apiBase()}})));
    EXPECT_FALSE(account.signedIn());
    EXPECT_FALSE(std::filesystem::exists(authFile()));
    EXPECT_TRUE(account.applyServiceSettings(Obj::object({{"apiBase", ""}})));
    EXPECT_EQ(count(logText(), "没有设置服务地址"), 2u) << "said again when the address is cleared";
}

// A self-hosted service under a private authority: trusted through the authority setting, and a
// refusal says why once per run of failures.
TEST_F(AccountTest, APrivateAuthorityIsASettingAndTlsRefusalsAreLoggedOncePerEpisode) {
    const auto files = test::writeTestCertificate(data.path().string());
    services::Services::Options options;
    options.certificateFile = files.certificateFile;
    options.keyFile = files.keyFile;
    services::Services secure(options);
    ASSERT_TRUE(secure.start());
    const int64_t user = secure.account().createUser("S", "");
    const std::string token = secure.account().createDevice(user, expectedDeviceId(), "b");
    Settings(data / "data", platform->machineId()).saveAuth(token);
    VellHost& host = makeHost("");
    Account& account = *host.account();
    ASSERT_TRUE(account.applyServiceSettings(Obj::object({{"apiBase", secure.apiBase()}})));
    // The change signed out; the stored sign-in of this address comes back.
    {
        std::lock_guard<std::mutex> guard(account.lock);
        account.token = token;
    }
    for (int i = 0; i < 2; ++i) EXPECT_EQ(account.hello(), Account::kUnreachableHello);
    EXPECT_EQ(count(logText(), "证书不受信任"), 1u);
    EXPECT_TRUE(account.applyServiceSettings(Obj::object({{"apiCaFile", files.caFile}})));
    EXPECT_TRUE(account.signedIn()) << "the authority alone does not sign out";
    EXPECT_EQ(account.hello(), "");
    ASSERT_TRUE(account.applyServiceSettings(Obj::object({{"apiCaFile", ""}})));
    EXPECT_EQ(account.hello(), Account::kUnreachableHello);
    EXPECT_EQ(count(logText(), "证书不受信任"), 2u) << "a new episode after an answer";
}

TEST_F(AccountTest, UnauthorizedSignsOutOnlyOnAuthenticatedPaths) {
    StandInHttpServer stand;
    stand.on("/api/vell/hello", StandInResponse::json(401, "{}"));
    stand.on("/api/vell/login/check", StandInResponse::json(401, "{}"));
    VellHost& host = makeHost(stand.url(""));
    Account& account = *host.account();
    auto signIn = [&] {
        std::lock_guard<std::mutex> guard(account.lock);
        account.token = "tok";
        host.settings()->saveAuth("tok");
    };

    signIn();
    EXPECT_EQ(account.loginCheck("s").size(), 0u) << "an empty answer passes through";
    EXPECT_TRUE(account.signedIn());
    EXPECT_TRUE(std::filesystem::exists(authFile()));

    EXPECT_EQ(account.hello(), Account::kCredentialInvalid);
    EXPECT_FALSE(account.signedIn());
    EXPECT_FALSE(std::filesystem::exists(authFile()));
    EXPECT_EQ(JSON::string(account.status(), "error", ""), Account::kCredentialInvalid);
    EXPECT_EQ(platform->eventsNamed("account").back().payload, account.status());

    // Signed out already: the 401 changes nothing.
    const int64_t generation = account.generation;
    EXPECT_EQ(account.request("POST", "/api/vell/hello").status, 401);
    EXPECT_EQ(account.generation, generation);
}

TEST_F(AccountTest, ReportInAnswersAreTakenAsTheServiceSendsThem) {
    Obj lastStatus;
    StandInHttpServer stand;
    VellHost& host = makeHost(stand.url(""));
    Account& account = *host.account();
    {
        std::lock_guard<std::mutex> guard(account.lock);
        account.token = "tok";
    }
    struct Case {
        const char* name;
        int status;
        const char* body;
        const char* error;
        bool ready;
        int64_t ttlMs;
        size_t devices;
    };
    const Case cases[] = {
        {"full", 200, R"({"success":true,"user":{"id":7,"nickname":"N"},"devices":[{"id":"a"}],"rendezvous":{"hosts":["h:1",2],"ticket":"t","channel_key":"k","expires_in":60},"plan":{"kbps":800}})",
         "", true, 60000, 1},
        {"no rendezvous, no devices", 200, R"({"success":true})", "", false, 86'400'000, 1},
        {"mixed devices", 200, R"({"success":true,"devices":["x",{"id":1},{"id":"b"}]})", "", false, 86'400'000, 2},
        {"huge lifetime", 200, R"({"success":true,"rendezvous":{"ticket":"t","expires_in":9.0e18}})", "", true,
         Account::kMaxTicketSeconds * 1000, 2},
        {"negative lifetime", 200, R"({"success":true,"rendezvous":{"ticket":"t","expires_in":-5}})", "", true, 0, 2},
        {"503 without message", 503, "", "服务暂时不可用（503）", true, 0, 2},
        {"refusal with message", 200, R"({"success":false,"message":"不行"})", "不行", true, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stand.on("/api/vell/hello", StandInResponse::json(c.status, c.body));
        EXPECT_EQ(account.hello(), c.error);
        std::lock_guard<std::mutex> guard(account.lock);
        EXPECT_EQ(!account.ticketText.empty(), c.ready);
        EXPECT_EQ(account.ticketTtlMs, c.ttlMs);
        EXPECT_EQ(account.devices.size(), c.devices);
    }
    EXPECT_EQ(account.relayRateKbps, 0) << "the last good answer had no plan";
    EXPECT_EQ(account.deviceField("1", "id"), "1") << "a numeric id is compared as its decimal text";
    EXPECT_FALSE(account.ticketFresh()) << "a lifetime of 0 is never fresh";
    account.expireTicket();
    EXPECT_FALSE(account.ticketFresh());

    stand.stop();
    EXPECT_EQ(account.hello(), Account::kUnreachableHello);
}

TEST_F(AccountTest, AnExpiredTicketIsFetchedAtOnceEvenInThePauseAfterAFailedReportIn) {
    // A rendezvous service that refused the ticket (it restarted and forgot it) is up again: the
    // report-in loop must not sit out its pause after the report-in that failed while it was away.
    StandInHttpServer stand;
    stand.on("/api/vell/hello", StandInResponse::json(503, ""));
    VellHost& host = makeHost(stand.url(""));
    Account& account = *host.account();
    {
        std::lock_guard<std::mutex> guard(account.lock);
        account.token = "tok";
    }
    startAccountLoop(host);
    ASSERT_TRUE(stand.waitForRequests(1, 30000));
    stand.on("/api/vell/hello", StandInResponse::json(200, R"({"success":true,"rendezvous":{"ticket":"t2","expires_in":600}})"));
    account.expireTicket();
    // The pause is 15 s; the report-in follows the ticket's expiry within a step of the loop.
    ASSERT_TRUE(stand.waitForRequests(2, Account::kFailPauseMs / 3));
    EXPECT_TRUE(waitFor([&] { return account.ticketFresh(); }));
    stopLoops(host);
}

TEST_F(AccountTest, PairKeysAreTheSameFromBothEnds) {
    auto& svc = service->account();
    const int64_t user = svc.createUser("U", "");
    const std::string a(32, 'a'), b(32, 'b');
    const std::string ta = svc.createDevice(user, a, "A"), tb = svc.createDevice(user, b, "B");
    auto keyFor = [&](const std::string& self, const std::string& token, const std::string& other) {
        const auto answer = svc.handle(signedRequest("/api/vell/hello", self, token, Obj::object()));
        EXPECT_EQ(answer.status, 200);
        for (const auto& d : JSON::array(*JSON::parseObject(answer.body), "devices").elements()) {
            if (JSON::string(d, "id", "") == other) return JSON::string(d, "pair_key", "");
        }
        return std::string();
    };
    const std::string ab = keyFor(a, ta, b), ba = keyFor(b, tb, a);
    EXPECT_EQ(ab.size(), 64u);
    EXPECT_EQ(ab, ba);
    EXPECT_NE(keyFor(a, ta, a), ab);

    // Another account's pair keys differ for the same two ids.
    const int64_t other = svc.createUser("V", "");
    const std::string tc = svc.createDevice(other, std::string(32, 'c'), "C");
    EXPECT_EQ(keyFor(std::string(32, 'c'), tc, a), "") << "devices of other accounts are not listed";
}

TEST_F(AccountTest, QrSignInEndToEnd) {
    VellHost& host = makeHost();
    Account& account = *host.account();
    const int64_t user = service->account().createUser("Qi", "");

    const Obj start = account.loginStart();
    const std::string session = JSON::string(start, "session_token", "");
    ASSERT_FALSE(session.empty()) << start;
    EXPECT_EQ(JSON::string(account.loginCheck(session), "status", ""), "pending");
    EXPECT_EQ(JSON::string(account.loginCheck("nope"), "status", ""), "expired");

    ASSERT_TRUE(service->account().approveLogin(session, user));
    const Obj done = account.loginCheck(session);
    EXPECT_EQ(JSON::string(done, "status", ""), "login_ready");
    EXPECT_TRUE(JSON::bool_(done, "success", false));
    EXPECT_TRUE(JSON::bool_(*JSON::dict(done, "account"), "ready", false)) << "the report-in followed";
    EXPECT_FALSE(done.contains("device_token"));

    struct stat info {};
    ASSERT_EQ(::stat(authFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A new process signs in from the file.
    EXPECT_TRUE(Settings(data / "data", platform->machineId()).loadAuth().size() > 0);
    stopLoops(host);  // joins the e-mail probe that the start set off
    const auto seen = service->account().recorded();
    const auto check = std::find_if(seen.begin(), seen.end(), [](auto& r) { return r.path == "/api/vell/login/check"; });
    ASSERT_NE(check, seen.end());
    EXPECT_NE(std::find_if(check, seen.end(), [](auto& r) { return r.path == "/api/vell/hello"; }), seen.end());
    EXPECT_EQ(check->query.at("device_id"), account.deviceId());
    EXPECT_EQ(check->query.at("name"), "test-box");
    EXPECT_EQ(check->query.at("os"), "Linux test");
}

TEST_F(AccountTest, AppCodeAndEmailSignIn) {
    VellHost& host = makeHost();
    Account& account = *host.account();
    const int64_t user = service->account().createUser("Al", "al@example.com");

    EXPECT_EQ(JSON::string(account.loginApp("000"), "error", ""), "bad_code");
    EXPECT_FALSE(account.signedIn());
    const std::string code = service->account().issueAppCode(user);
    EXPECT_EQ(JSON::string(account.loginApp(code), "status", ""), "login_ready");
    EXPECT_TRUE(account.signedIn());
    account.logout();
    EXPECT_FALSE(account.signedIn());
    EXPECT_EQ(service->account().recorded().back().path, "/api/vell/logout");

    // E-mail: blanks and line breaks around the address and the code are not sent.
    EXPECT_TRUE(JSON::bool_(account.sendEmailCode(" \tal@example.com\n"), "success", false));
    EXPECT_EQ(JSON::string(*JSON::parseObject(service->account().recorded().back().body), "email", ""), "al@example.com");
    const auto mailed = service->account().emailCode("al@example.com");
    ASSERT_TRUE(mailed);
    const Obj done = account.loginEmail("al@example.com \n", " " + *mailed + "\r\n");
    EXPECT_EQ(JSON::string(done, "status", ""), "login_ready") << done;
    EXPECT_EQ(JSON::int_(*JSON::dict(*JSON::dict(done, "account"), "user"), "id", 0), user);

    // Logout while signed out sends nothing and still clears.
    account.signOut("");
    service->account().clearRecorded();
    account.logout();
    EXPECT_TRUE(service->account().recorded().empty());
}

TEST_F(AccountTest, EmailProbeFollowsOldAndNewServers) {
    VellHost& host = makeHost();
    Account& account = *host.account();

    service->account().setOldEmailServer(true);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(account.sendEmailCode("a@b.c"),
                  Obj::object({{"success", false}, {"error", "unsupported"}, {"message", "服务器还不支持邮箱登录"}}));
    }
    EXPECT_EQ(account.emailState, -1);
    EXPECT_EQ(count(logText(), "[账号] 账号服务不支持邮箱登录，它的版本较旧"), 1u) << "repeated outcomes are logged once";
    EXPECT_TRUE(platform->eventsNamed("caps").empty());

    service->account().setOldEmailServer(false);
    account.runEmailProbe();  // the empty address is refused with an error: supported
    account.sendEmailCode("a@b.c");
    EXPECT_EQ(account.emailState, 1);
    ASSERT_EQ(platform->eventsNamed("caps").size(), 1u);
    EXPECT_EQ(platform->eventsNamed("caps")[0].payload, Obj::object({{"emaillogin", true}}));
    EXPECT_EQ(count(logText(), "[账号] 账号服务支持邮箱登录（"), 2u) << "two outcomes: the probe's bad_email and the real send";
    EXPECT_EQ(logText().find("9093"), std::string::npos);

    // A server error with an HTML body: "server" to the page, undecided for the probe.
    StandInHttpServer stand;
    stand.on("/api/vell/login/email/code", StandInResponse::text(500, "<html></html>", "text/html"));
    VellHost& other = makeHost(stand.url(""));
    EXPECT_EQ(other.account()->sendEmailCode("x@y.z"),
              Obj::object({{"success", false}, {"error", "server"}, {"message", "服务暂时不可用（500）"}}));
    EXPECT_EQ(other.account()->emailState, 0);
}

TEST(AccountEmailProbe, TheLineSaysWhatTheServiceAnsweredInWords) {
    const std::vector<std::tuple<int64_t, int, std::string, std::string>> cases = {
        {1, 200, "bad_email", "[账号] 账号服务支持邮箱登录（探测，HTTP 200 bad_email）"},
        {-1, 404, "", "[账号] 账号服务不支持邮箱登录，它的版本较旧（探测，HTTP 404）"},
        {0, 0, "", "[账号] 还不知道账号服务支不支持邮箱登录：连不上或回答不对，过一会儿再问（探测，HTTP 0）"},
    };
    for (const auto& [verdict, status, err, line] : cases)
        EXPECT_EQ(EmailProbe::line(verdict, status, err, "探测"), line);
}

TEST_F(AccountTest, EmailProbeIntervalAndItsDeveloperOverride) {
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    };
    const Case cases[] = {{"5000", 5000}, {"+5000", 5000}, {"-7", -7}, {"5000 ", std::nullopt}, {"", std::nullopt},
                          {"+", std::nullopt}, {"12a", std::nullopt}, {"99999999999999999999", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(Account::parseProbeOverride(c.text), c.value) << c.text;

    VellHost& host = makeHost();
    Account& account = *host.account();
    EXPECT_EQ(account.emailProbeInterval(true), Account::kProbeAfterAnswerMs);
    EXPECT_EQ(account.emailProbeInterval(false), Account::kProbeEveryMs);
    account.emailState = -1;
    EXPECT_EQ(account.emailProbeInterval(true), Account::kProbeUnsupportedMs);
    setenv("QXVELL_EMAIL_PROBE_MS", "150", 1);
    EXPECT_EQ(account.emailProbeInterval(true), Account::kProbeUnsupportedMs) << "below 200 is ignored";
    setenv("QXVELL_EMAIL_PROBE_MS", "+5000", 1);
    EXPECT_EQ(account.emailProbeInterval(true), 5000);
    unsetenv("QXVELL_EMAIL_PROBE_MS");
}

TEST_F(AccountTest, DeveloperDeviceIdOverrideAndNewIdentity) {
    setenv("QXVELL_DEVICE_ID", "  0123456789ABCDEF0123456789ABCDEF\t", 1);
    VellHost& host = makeHost();
    Account& account = *host.account();
    EXPECT_EQ(account.deviceId(), "0123456789abcdef0123456789abcdef");
    account.resetIdentity();
    const std::string renewed = account.deviceId();
    EXPECT_TRUE(isHex32(renewed));
    EXPECT_NE(renewed, "0123456789abcdef0123456789abcdef") << "the override is not used after a new identity";

    setenv("QXVELL_DEVICE_ID", std::string(31, 'a').c_str(), 1);
    VellHost& second = makeHost();
    EXPECT_NE(second.account()->deviceId(), std::string(31, 'a'));
    EXPECT_TRUE(isHex32(second.account()->deviceId()));
    unsetenv("QXVELL_DEVICE_ID");

    // Outside developer builds the variable is ignored.
    setenv("QXVELL_DEVICE_ID", std::string(32, 'e').c_str(), 1);
    HostConfig cfg("0.1.0", "", false, "QXVell", data / "app-ui", "", "", "1.0");
    hosts.push_back(VellHost::create(std::move(cfg), platform, agentPlatform));
    EXPECT_NE(hosts.back()->account()->deviceId(), std::string(32, 'e'));
    unsetenv("QXVELL_DEVICE_ID");
}

TEST_F(AccountTest, StopEndsTheLoopPromptlyAndFailuresPause) {
    StandInHttpServer stand;
    stand.on("/api/vell/hello", StandInResponse::json(503, "{}"));
    VellHost& host = makeHost(stand.url(""));
    Account& account = *host.account();
    {
        std::lock_guard<std::mutex> guard(account.lock);
        account.token = "tok";
    }
    startAccountLoop(host);
    ASSERT_TRUE(waitFor([&] { return logText().find("[账号] 报到没成：服务暂时不可用（503）") != std::string::npos; }));
    const int64_t before = Clock::ms();
    stopLoops(host);
    EXPECT_LT(Clock::ms() - before, 5000) << "the 15 s pause after a failure ends at stop";
    EXPECT_FALSE(account.running.load());
    EXPECT_EQ(stand.requests().size(), 1u) << "a failed report-in is not retried at once";

    // A service that never answers: the stop ends the report-in in flight, not its 20 s time-out.
    StandInHttpServer silent;
    StandInResponse never;
    never.neverAnswer = true;
    silent.on("/api/vell/hello", never);
    VellHost& stuck = makeHost(silent.url(""));
    {
        std::lock_guard<std::mutex> guard(stuck.account()->lock);
        stuck.account()->token = "tok";
    }
    startAccountLoop(stuck);
    ASSERT_TRUE(silent.waitForRequests(1, 20000));
    const int64_t cancelAt = Clock::ms();
    stopLoops(stuck);
    EXPECT_LT(Clock::ms() - cancelAt, 5000);
}

}  // namespace
}  // namespace qxvell
