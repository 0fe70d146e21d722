// The admin channel of the services: an owner-only Unix socket that takes one command per
// connection, the sign-in approval through it, and a log that names devices and accounts but
// never a token, ticket, key or sign-in session.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellServices/AdminSocket.h"
#include "QXVellServices/Services.h"
#include "support/TempDir.h"

namespace qxvell::services {
namespace {

using Obj = JSON::Value;

class ServicesAdminTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log::setPath((dir / "services.log").string());
        Services::Options options;
        options.account.storePath = dir / "accounts.json";
        services = std::make_unique<Services>(options);
        ASSERT_TRUE(services->start());
        admin = std::make_unique<AdminSocket>(socketPath, [this](const Obj& r) { return services->admin(r); });
        std::string error;
        ASSERT_TRUE(admin->start(error)) << error;
    }
    void TearDown() override {
        admin.reset();
        services.reset();
        Log::resetForTesting();
    }

    Obj call(const Obj& request) { return AdminSocket::call(socketPath, request).value_or(Obj()); }

    ServiceAnswer get(const std::string& path, std::map<std::string, std::string> query) {
        ServiceRequest r;
        r.method = "GET";
        r.target = r.path = path;
        r.query = std::move(query);
        return services->account().handle(r);
    }
    ServiceAnswer hello(const std::string& id, const std::string& token) {
        ServiceRequest r;
        r.method = "POST";
        r.target = r.path = "/api/vell/hello";
        r.headers["authorization"] = "Vell " + id + "." + token;
        r.body = Data::bytes("{}");
        return services->account().handle(r);
    }

    test::TempDir dir;
    std::filesystem::path socketPath = dir / "admin.sock";
    std::unique_ptr<Services> services;
    std::unique_ptr<AdminSocket> admin;
};

TEST_F(ServicesAdminTest, ASignInApprovedThroughTheSocketAndAKickEndIt) {
    struct stat st {};
    ASSERT_EQ(::stat(socketPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const Obj created = call(Obj::object({{"cmd", "create-user"}, {"nickname", "Ann"}, {"email", "ann@example.com"}, {"plan_kbps", 2000}}));
    ASSERT_TRUE(JSON::bool_(created, "success", false)) << JSON::text(created);
    const int64_t user = JSON::int_(created, "id", 0);
    EXPECT_EQ(services->account().planKbps(user), 2000);

    // The device shows its QR code; the admin approves it by the code's text.
    const std::string id = "0123456789abcdef0123456789abcdef";
    const Obj started = JSON::parseObject(get("/api/vell/login/start", {{"device_id", id}}).body).value_or(Obj());
    const std::string session = JSON::string(started, "session_token", "");
    ASSERT_FALSE(session.empty());
    const auto check = [&] {
        return JSON::parseObject(get("/api/vell/login/check", {{"session_token", session}, {"device_id", id}, {"name", "desk"}}).body)
            .value_or(Obj());
    };
    EXPECT_EQ(JSON::string(check(), "status", ""), "pending");
    EXPECT_EQ(JSON::string(call(Obj::object({{"cmd", "approve"}, {"session", session}, {"user", user + 5}})), "error", ""),
              "no_such_sign_in_or_user");
    EXPECT_TRUE(JSON::bool_(call(Obj::object({{"cmd", "approve"}, {"session", JSON::string(started, "qr", "")}, {"user", user}})),
                            "success", false));
    const Obj ready = check();
    ASSERT_EQ(JSON::string(ready, "status", ""), "login_ready");
    const std::string token = JSON::string(ready, "device_token", "");
    const Obj answer = JSON::parseObject(hello(id, token).body).value_or(Obj());
    ASSERT_TRUE(JSON::bool_(answer, "success", false));
    EXPECT_EQ(JSON::int_(JSON::dict(answer, "plan").value_or(Obj()), "kbps", 0), 2000);

    const Obj listed = call(Obj::object({{"cmd", "devices"}}));
    const auto devices = JSON::array(listed, "devices").elements();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(JSON::string(devices[0], "id", ""), id);
    EXPECT_EQ(JSON::string(devices[0], "name", ""), "desk");
    EXPECT_EQ(JSON::int_(devices[0], "user", 0), user);
    EXPECT_TRUE(JSON::bool_(devices[0], "signed_in", false));
    EXPECT_FALSE(JSON::bool_(devices[0], "online", true));

    EXPECT_EQ(JSON::string(call(Obj::object({{"cmd", "kick"}, {"device", std::string(32, 'f')}})), "error", ""), "no_such_device");
    const Obj kicked = call(Obj::object({{"cmd", "kick"}, {"device", id}}));
    EXPECT_TRUE(JSON::bool_(kicked, "success", false));
    EXPECT_FALSE(JSON::bool_(kicked, "was_online", true));
    EXPECT_EQ(hello(id, token).status, 401);
    EXPECT_FALSE(JSON::bool_(JSON::array(call(Obj::object({{"cmd", "devices"}})), "devices").elements()[0], "signed_in", true));

    // The guess pacing as the admin reads it: calm, nobody waits.
    const Obj guesses = call(Obj::object({{"cmd", "guesses"}}));
    EXPECT_TRUE(JSON::bool_(guesses, "success", false));
    for (const char* kind : {"app", "access"}) {
        const Obj pace = JSON::dict(guesses, kind).value_or(Obj());
        EXPECT_EQ(JSON::int_(pace, "delay_ms", -1), 0) << kind;
        EXPECT_FALSE(JSON::bool_(pace, "surging", true)) << kind;
    }
    EXPECT_EQ(JSON::string(call(Obj::object({{"cmd", "format-disk"}})), "error", ""), "unknown_command");

    // The log tells what happened without a secret in it.
    const std::string log = test::readFile(dir / "services.log");
    EXPECT_NE(log.find("批准设备 " + id + " 登录到账号 " + std::to_string(user)), std::string::npos) << log;
    EXPECT_NE(log.find("管理员让设备 " + id + " 下线"), std::string::npos) << log;
    const Obj rv = JSON::dict(answer, "rendezvous").value_or(Obj());
    for (const std::string& secret : {token, session, JSON::string(rv, "ticket", "?"), JSON::string(rv, "channel_key", "?")}) {
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

// A raw connection to the socket, for requests the command line never sends.
std::string rawExchange(const std::filesystem::path& path, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0) {
        ::shutdown(fd, SHUT_WR);
        timeval wait{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, size_t(n));
    }
    ::close(fd);
    return out;
}

TEST_F(ServicesAdminTest, TheSocketRefusesGarbageASecondDaemonAndAFileItDidNotMake) {
    EXPECT_EQ(rawExchange(socketPath, "not json\n"), "{\"error\":\"bad_request\",\"success\":false}\n");
    EXPECT_EQ(rawExchange(socketPath, "{\"cmd\":\"devices\"}"), "") << "no line, no command";
    EXPECT_EQ(rawExchange(socketPath, std::string(AdminSocket::kRequestMax + 10000, 'x')), "");
    EXPECT_TRUE(JSON::bool_(call(Obj::object({{"cmd", "devices"}})), "success", false)) << "still serving";

    // A second daemon on the same socket stays out; the first one keeps it.
    AdminSocket second(socketPath, [](const Obj&) { return Obj::object({{"success", true}}); });
    std::string error;
    EXPECT_FALSE(second.start(error));
    EXPECT_NE(error.find("another qxvell-services"), std::string::npos) << error;
    EXPECT_TRUE(JSON::bool_(call(Obj::object({{"cmd", "devices"}})), "success", false));

    // Once the first is gone, a socket it left behind is taken over; a plain file never is.
    admin.reset();
    const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(stale);
    EXPECT_TRUE(second.start(error)) << error;
    second.stop();
    EXPECT_FALSE(std::filesystem::exists(socketPath));

    test::writeFile(socketPath, "precious");
    EXPECT_FALSE(second.start(error));
    EXPECT_EQ(test::readFile(socketPath), "precious");
}

// A command that keeps the daemon past its bound for a request (a busy machine) still gets its
// answer to the client that waits for it.
TEST(ServicesAdminSocketTest, ACommandSlowerThanTheRequestBoundStillAnswers) {
    test::TempDir dir;
    const auto path = dir / "admin.sock";
    AdminSocket slow(path, [](const Obj&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(AdminSocket::kRequestMs + 500));
        return Obj::object({{"success", true}});
    });
    std::string error;
    ASSERT_TRUE(slow.start(error)) << error;
    const auto answer = AdminSocket::call(path, Obj::object({{"cmd", "devices"}}));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(JSON::bool_(*answer, "success", false));
}

}  // namespace
}  // namespace qxvell::services
