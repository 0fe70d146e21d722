// Our own account service on its own: the store, the HTTP side, the admin switch and the limits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "QXVellCore/connect/Account.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Http.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellServices/Services.h"
#include "support/TempDir.h"

namespace qxvell::services {
namespace {

using Obj = JSON::Value;
using test::TempDir;

ServiceRequest post(const std::string& path, const std::string& id, const std::string& token, const Obj& body) {
    ServiceRequest r;
    r.method = "POST";
    r.target = r.path = path;
    if (!id.empty()) r.headers["authorization"] = "Vell " + id + "." + token;
    r.body = JSON::encode(body);
    return r;
}

Obj bodyOf(const ServiceAnswer& a) { return JSON::parseObject(a.body).value_or(Obj()); }

TEST(AccountServiceTest, TheStoreKeepsAccountsAcrossRestartsOwnerOnlyAndWithoutSecrets) {
    TempDir dir;
    AccountService::Options options;
    options.storePath = dir / "accounts.json";
    const std::string id(32, '1');
    std::string token, password;
    int64_t user = 0;
    {
        AccountService service(options);
        user = service.createUser("N", "n@example.com", 1500);
        token = service.createDevice(user, id, "Box");
        ASSERT_EQ(token.size(), 64u);
        const Obj access = bodyOf(service.handle(post("/api/vell/access/refresh", id, token, Obj::object({{"ttl", "forever"}}))));
        password = JSON::string(access, "password", "");
        ASSERT_EQ(password.size(), 8u);
    }
    struct stat info {};
    ASSERT_EQ(::stat((dir / "accounts.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string file = Data::string(*FileIO::read(dir / "accounts.json"));
    EXPECT_EQ(file.find(token), std::string::npos);
    EXPECT_EQ(file.find("\"" + password + "\""), std::string::npos);

    AccountService again(options);
    ASSERT_TRUE(again.loaded());
    EXPECT_EQ(again.planKbps(user), 1500);
    const auto hello = again.handle(post("/api/vell/hello", id, token, Obj::object({{"name", "Box 2"}})));
    EXPECT_EQ(hello.status, 200);
    EXPECT_EQ(JSON::string(JSON::array(bodyOf(hello), "devices").at(0), "name", ""), "Box 2");
    EXPECT_EQ(again.handle(post("/api/vell/hello", id, token + "0", Obj::object())).status, 401);

    // Logout ends the token; its tickets go with it.
    const std::string ticket = JSON::string(*JSON::dict(bodyOf(hello), "rendezvous"), "ticket", "");
    EXPECT_TRUE(again.ticket(ticket));
    EXPECT_EQ(again.handle(post("/api/vell/logout", id, token, Obj::object())).status, 200);
    EXPECT_FALSE(again.ticket(ticket));
    EXPECT_EQ(again.handle(post("/api/vell/hello", id, token, Obj::object())).status, 401);

    FileIO::replace(dir / "broken.json", Data::view("[1"), 0600);
    options.storePath = dir / "broken.json";
    EXPECT_FALSE(AccountService(options).loaded());
}

TEST(AccountServiceTest, AReportInThatChangesNothingStoredWritesNothing) {
    TempDir dir;
    int64_t now = 1'000'000;
    AccountService::Options options;
    options.storePath = dir / "accounts.json";
    options.clock = [&] { return now; };
    AccountService service(options);
    const std::string id(32, '2');
    const std::string token = service.createDevice(service.createUser("N", ""), id, "Box");
    const auto writesAfter = [&](const Obj& body) {
        EXPECT_EQ(service.handle(post("/api/vell/hello", id, token, body)).status, 200);
        EXPECT_TRUE(service.flush());
        return service.storeWrites();
    };
    const uint64_t first = writesAfter(Obj::object({{"name", "Box"}}));  // the first last-seen time
    EXPECT_EQ(writesAfter(Obj::object({{"name", "Box"}})), first);
    now += AccountService::kSeenStoreSeconds - 1;
    EXPECT_EQ(writesAfter(Obj::object({{"name", "Box"}})), first);
    now += 1;
    EXPECT_EQ(writesAfter(Obj::object({{"name", "Box"}})), first + 1);
    EXPECT_EQ(writesAfter(Obj::object({{"name", "Box 2"}})), first + 2);
    EXPECT_NE(Data::string(*FileIO::read(dir / "accounts.json")).find("Box 2"), std::string::npos);
}

TEST(AccountServiceTest, RenameRemoveAndTheOtherAccountsDevices) {
    AccountService service({});
    const int64_t u1 = service.createUser("A", ""), u2 = service.createUser("B", "");
    const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
    const std::string ta = service.createDevice(u1, a, "A"), tb = service.createDevice(u1, b, "B");
    service.createDevice(u2, c, "C");
    EXPECT_EQ(service.handle(post("/api/vell/device/rename", a, ta, Obj::object({{"id", c}, {"name", "x"}}))).status, 403);
    EXPECT_EQ(service.handle(post("/api/vell/device/rename", a, ta, Obj::object({{"id", b}, {"name", "Bee"}}))).status, 200);
    EXPECT_EQ(service.handle(post("/api/vell/device/remove", a, ta, Obj::object({{"id", b}}))).status, 200);
    EXPECT_EQ(service.handle(post("/api/vell/hello", b, tb, Obj::object())).status, 401) << "a removed device is signed out";
    EXPECT_EQ(service.devicesOf(u1), std::vector<std::string>{a});
}

TEST(AccountServiceTest, ChatTokensCarryThePrefixAndALifetimeForSignedInDevicesOnly) {
    AccountService service({});
    const std::string a(32, 'a');
    const std::string ta = service.createDevice(service.createUser("A", ""), a, "A");
    const ServiceAnswer granted = service.handle(post("/api/vell/chat/token", a, ta, Obj::object()));
    ASSERT_EQ(granted.status, 200);
    const std::string token = JSON::string(bodyOf(granted), "token", "");
    EXPECT_TRUE(token.starts_with("qxvc_")) << token;
    EXPECT_EQ(token.size(), 5u + 32u);
    EXPECT_EQ(JSON::int_(bodyOf(granted), "expires_in", 0), 86400);
    EXPECT_NE(JSON::string(bodyOf(service.handle(post("/api/vell/chat/token", a, ta, Obj::object()))), "token", ""), token);
    EXPECT_EQ(service.handle(post("/api/vell/chat/token", a, "wrong", Obj::object())).status, 401);
}

TEST(AccountServiceTest, AdminRoutesOnlyWhenAskedAndGuessingIsLimited) {
    AccountService plain({});
    EXPECT_EQ(plain.handle(post("/standin/user", "", "", Obj::object())).status, 404);

    AccountService::Options options;
    options.admin = true;
    AccountService service(options);
    const Obj made = bodyOf(service.handle(post("/standin/user", "", "", Obj::object({{"nickname", "Z"}}))));
    const int64_t user = JSON::int_(made, "id", 0);
    ASSERT_GT(user, 0);
    const std::string id(32, 'd');
    const std::string token = JSON::string(bodyOf(service.handle(post("/standin/device", "", "", Obj::object({{"user", user}, {"id", id}})))), "token", "");
    ASSERT_FALSE(token.empty());
    const Obj access = bodyOf(service.handle(post("/api/vell/access/refresh", id, token, Obj::object({{"ttl", "once"}}))));
    const std::string code = JSON::string(access, "code", "");

    // Wrong passwords from one account for one code: the first few answer at once, then that
    // account's tries wait their turn (the clock here is real: one wait of a second).
    for (int i = 0; i < GuessPace::Rules{}.freeFailures; ++i) {
        EXPECT_EQ(JSON::string(bodyOf(service.handle(post("/api/vell/access/connect", id, token,
                                                          Obj::object({{"code", code}, {"password", "wrong"}})))),
                               "error", ""),
                  "bad_password");
    }
    const int64_t before = Clock::ms();
    EXPECT_EQ(JSON::string(bodyOf(service.handle(post("/api/vell/access/connect", id, token,
                                                      Obj::object({{"code", code}, {"password", JSON::string(access, "password", "")}})))),
                           "error", ""),
              "");
    EXPECT_GE(Clock::ms() - before, GuessPace::Rules{}.firstDelayMs);

    // Answer modes.
    service.handle(post("/standin/mode", "", "", Obj::object({{"unavailable", true}})));
    EXPECT_EQ(service.handle(post("/api/vell/hello", id, token, Obj::object())).status, 503);
    service.handle(post("/standin/mode", "", "", Obj::object({{"unavailable", false}, {"email", "old"}})));
    EXPECT_EQ(service.handle(post("/api/vell/login/email/code", "", "", Obj::object({{"email", "a@b.c"}}))).status, 404);
    service.handle(post("/standin/mode", "", "", Obj::object({{"email", "new"}})));
    EXPECT_EQ(bodyOf(service.handle(post("/api/vell/login/email/code", "", "", Obj::object({{"email", ""}})))),
              Obj::object({{"success", false}, {"error", "bad_email"}, {"message", "邮箱地址不对"}}));
}

// A service that cannot deliver codes answers as a server without e-mail sign-in, so the program
// reports it unsupported and offers the other sign-ins; never a success for a code nobody reads.
TEST(AccountServiceTest, WithoutMailDeliveryEmailSignInIsUnsupported) {
    AccountService::Options options;
    options.emailSignIn = false;
    AccountService service(options);
    for (const auto& body : {Obj::object({{"email", ""}}), Obj::object({{"email", "ann@example.com"}})}) {
        const ServiceAnswer sent = service.handle(post("/api/vell/login/email/code", "", "", body));
        EXPECT_EQ(sent.status, 404);
        EXPECT_EQ(JSON::string(Account::normalizeEmailReply(sent.status, sent.body), "error", ""), "unsupported");
    }
    EXPECT_EQ(service.emailCodesWaiting(), 0u);
    EXPECT_EQ(service.handle(post("/api/vell/login/email", "", "",
                                  Obj::object({{"email", "ann@example.com"}, {"code", "123456"}, {"device_id", std::string(32, 'a')}})))
                  .status,
              404);
}

TEST(AccountServiceTest, RequestParsing) {
    struct Case {
        const char* bytes;
        ServiceHttp::Parse state;
    };
    const Case cases[] = {
        {"GET /a?x=1&y=%41+b HTTP/1.1\r\nHost: h\r\n\r\n", ServiceHttp::Parse::ready},
        {"POST /a HTTP/1.1\r\nContent-Length: 4\r\n\r\nab", ServiceHttp::Parse::incomplete},
        {"POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nabcd", ServiceHttp::Parse::ready},
        {"POST /a HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", ServiceHttp::Parse::invalid},
        {"POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n", ServiceHttp::Parse::invalid},
        {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", ServiceHttp::Parse::invalid},
        {"GET a HTTP/1.1\r\n\r\n", ServiceHttp::Parse::invalid},
        {"GET /a\r\n\r\n", ServiceHttp::Parse::invalid},
        {"GET /a HTTP/1.1\r\n", ServiceHttp::Parse::incomplete},
    };
    for (const Case& c : cases) {
        ServiceRequest r;
        EXPECT_EQ(ServiceHttp::parse(Data::view(c.bytes), r), c.state) << c.bytes;
    }
    ServiceRequest r;
    ASSERT_EQ(ServiceHttp::parse(Data::view(cases[0].bytes), r), ServiceHttp::Parse::ready);
    EXPECT_EQ(r.path, "/a");
    EXPECT_EQ(r.query.at("y"), "A b");
    ASSERT_EQ(ServiceHttp::parse(Data::view(cases[2].bytes), r), ServiceHttp::Parse::ready);
    EXPECT_EQ(Data::string(r.body), "ab");
}

TEST(AccountServiceTest, ServesOverLoopbackHttpAndStopsWithConnectionsOpen) {
    Services::Options options;
    Services services(options);
    ASSERT_TRUE(services.start());
    const HttpReply reply = Http::request("GET", services.apiBase() + "/api/vell/login/start?device_id=" + std::string(32, 'a'),
                                          {}, std::nullopt, 20);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(JSON::string(reply.json(), "session_token", "").size(), 32u);
    // A silent connection does not hold the stop.
    auto idle = TcpSocket::connect("127.0.0.1", services.apiPort(), 5000);
    ASSERT_TRUE(idle);
    auto half = TcpSocket::connect("127.0.0.1", services.apiPort(), 5000);
    ASSERT_TRUE(half);
    half->write(Data::view("POST /api/vell/hello HTTP/1.1\r\nContent-Length: 10\r\n\r\n{"));
    services.stop();
    EXPECT_FALSE(idle->read(10, 5000));
}

}  // namespace
}  // namespace qxvell::services
