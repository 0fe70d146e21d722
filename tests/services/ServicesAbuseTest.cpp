// The services as an attacker meets them: idle connections held from one address and reopened as
// soon as they are closed, floods of e-mail code requests, and wrong guesses from other sources.
// Each case checks that the right user is still served, and that what the flood could grow stays
// under a fixed bound.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <vector>

#include "QXVellCore/foundation/Thread.h"
#include "QXVellServices/Services.h"
#include "RendezvousClient.h"

namespace qxvell::services {
namespace {

using namespace rvclient;

// Connections from this machine that never send a byte. Whenever the service closes one, it is
// opened again, up to 20 every tenth of a second: the crowd stays about as large as it began.
class IdleCrowd {
public:
    IdleCrowd(int port, size_t count) : port_(port) {
        for (size_t i = 0; i < count; ++i) {
            if (auto s = TcpSocket::connect("127.0.0.1", port_, kWaitMs)) sockets_.push_back(s);
        }
        thread_ = NamedThread("idle-crowd", [this] { loop(); });
    }
    ~IdleCrowd() {
        running_ = false;
        thread_.join();
    }
    size_t size() const { return sockets_.size(); }
    uint64_t reopened() const { return reopened_.load(); }

private:
    void loop() {
        while (running_.load()) {
            std::vector<pollfd> fds;
            for (const auto& s : sockets_) fds.push_back({s->fd(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            int budget = 20;
            for (size_t i = 0; i < fds.size() && budget > 0; ++i) {
                if (!fds[i].revents) continue;
                --budget;
                if (sockets_[i]->read(4096, 0)) continue;  // not closed; nothing is ever sent to it
                if (auto again = TcpSocket::connect("127.0.0.1", port_, kWaitMs)) {
                    sockets_[i] = again;
                    ++reopened_;
                }
            }
            sleepMs(100);
        }
    }

    const int port_;
    std::vector<std::shared_ptr<TcpSocket>> sockets_;
    std::atomic<bool> running_{true};
    std::atomic<uint64_t> reopened_{0};
    NamedThread thread_;
};

// One request over loopback HTTP, as the program sends it; the answer's status and JSON body.
std::pair<int, Obj> call(int port, const std::string& path, const Obj& body, const std::string& auth = "") {
    auto s = TcpSocket::connect("127.0.0.1", port, kWaitMs);
    if (!s) return {0, Obj()};
    const Bytes content = JSON::encode(body);
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    if (!auth.empty()) head += "Authorization: " + auth + "\r\n";
    head += "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n";
    Bytes request = Data::bytes(head);
    Data::append(request, content);
    if (!s->write(request)) return {0, Obj()};
    Bytes answer;
    while (auto chunk = s->read(65536, kWaitMs)) {
        if (chunk->empty()) break;
        Data::append(answer, *chunk);
    }
    const std::string text = Data::string(answer);
    const size_t blank = text.find("\r\n\r\n");
    if (!text.starts_with("HTTP/1.1 ") || blank == std::string::npos) return {0, Obj()};
    return {std::stoi(text.substr(9, 3)), JSON::parseObject(Data::view(text.substr(blank + 4))).value_or(Obj())};
}

Grant grantOf(const Obj& hello) {
    const Obj rv = JSON::dict(hello, "rendezvous").value_or(Obj());
    return {JSON::string(rv, "ticket", ""), Hex::decode(JSON::string(rv, "channel_key", "")).value_or(Bytes{})};
}

TEST(ServicesAbuseTest, IdleConnectionsFromOneAddressLockNoDeviceOut) {
    for (const size_t crowd : {size_t(70), size_t(600)}) {
        SCOPED_TRACE(crowd);
        Services services(Services::Options{});
        ASSERT_TRUE(services.start());
        auto& account = services.account();
        auto& rv = services.rendezvous();
        const int64_t user = account.createUser("N", "n@example.com");
        const std::string idA(32, 'a'), idB(32, 'b');
        const std::string tokenB = account.createDevice(user, idB, "B");
        const std::string code = account.issueAppCode(user);

        // Every port of the services is crowded, each crowd above every limit the service has
        // for one address.
        IdleCrowd api(services.apiPort(), crowd), control(rv.port(), crowd), relay(rv.relayPort(), crowd);
        ASSERT_EQ(api.size() + control.size() + relay.size(), 3 * crowd);

        // A device signs in with an app code, reports in, keys its control connection.
        const auto [signedStatus, signedIn] =
            call(services.apiPort(), "/api/vell/login/app", Obj::object({{"code", code}, {"device_id", idA}, {"name", "A"}}));
        ASSERT_EQ(signedStatus, 200);
        const std::string tokenA = JSON::string(signedIn, "device_token", "");
        ASSERT_FALSE(tokenA.empty()) << JSON::text(signedIn);
        const auto [helloStatus, hello] = call(services.apiPort(), "/api/vell/hello", Obj::object(), "Vell " + idA + "." + tokenA);
        ASSERT_EQ(helloStatus, 200);
        const auto [helloStatusB, helloB] = call(services.apiPort(), "/api/vell/hello", Obj::object(), "Vell " + idB + "." + tokenB);
        ASSERT_EQ(helloStatusB, 200);
        Client a, b;
        ASSERT_TRUE(a.open(rv.port(), grantOf(hello)));
        ASSERT_TRUE(b.open(rv.port(), grantOf(helloB)));

        // It connects to its other device and both ends attach to the relay, both ways.
        ASSERT_TRUE(a.send(Obj::object({{"t", "connect"}, {"to", idB}, {"sid", "s"}, {"pub", "p"}, {"mode", "view"}})));
        const Obj incoming = b.nextOf("incoming");
        ASSERT_TRUE(b.send(Obj::object({{"t", "accept"}, {"sid", "s"}, {"pub", "q"}})));
        const Obj ok = a.nextOf("connect_ok");
        ASSERT_TRUE(JSON::dict(ok, "relay"));
        std::shared_ptr<TcpSocket> one, two, host, viewer;
        int ack1 = -1, ack2 = -1, hostAck = -1, viewerAck = -1;
        {
            NamedThread first("attach", [&] {
                ack1 = attach(rv.port(), Rec::kRelayAttach,
                              Obj::object({{"mac", Rec::relayMac(a.connKey, "s")}, {"probe", JSON::string(a.welcome, "probe", "")}, {"sid", "s"}}), one);
            });
            ack2 = attach(rv.port(), Rec::kRelayAttach,
                          Obj::object({{"mac", Rec::relayMac(b.connKey, "s")}, {"probe", JSON::string(b.welcome, "probe", "")}, {"sid", "s"}}), two);
        }
        EXPECT_EQ(ack1, 1);
        EXPECT_EQ(ack2, 1);
        const auto grantBody = [](const Obj& grant) {
            return Obj::object({{"grant", JSON::string(grant, "grant", "")}, {"mac", JSON::string(grant, "mac", "")},
                                {"side", JSON::int_(grant, "side", -1)}, {"sid", "s"}});
        };
        {
            NamedThread first("attach", [&] { hostAck = attach(rv.relayPort(), Rec::kGrantAttach, grantBody(*JSON::dict(incoming, "relay")), host); });
            viewerAck = attach(rv.relayPort(), Rec::kGrantAttach, grantBody(*JSON::dict(ok, "relay")), viewer);
        }
        EXPECT_EQ(hostAck, 1);
        EXPECT_EQ(viewerAck, 1);
        ASSERT_TRUE(host && viewer && host->write(Data::bytes("through")));
        EXPECT_EQ(viewer->readExact(7, kWaitMs), Data::bytes("through"));

        // The control connections are still up: a ping is answered.
        ASSERT_TRUE(a.send(Obj::object({{"t", "ping"}})));
        EXPECT_EQ(JSON::string(a.nextOf("pong"), "t", ""), "pong");

        // The crowds were there all along, and what they hold of the services is bounded: one
        // address's unsettled connections, beside the devices' own.
        EXPECT_GT(api.reopened() + control.reopened() + relay.reopened(), 0u);
        EXPECT_LE(services.http().openConnections(), ServiceHttp::kUnsettledPerSource + 1);
        EXPECT_LE(rv.openConnections(), RendezvousService::kUnsettledPerSource + 2 + 4);
    }
}

ServiceRequest request(const std::string& path, const Obj& body, const std::string& source, const std::string& auth = "") {
    ServiceRequest r;
    r.method = "POST";
    r.target = r.path = path;
    r.body = JSON::encode(body);
    r.source = source;
    if (!auth.empty()) r.headers["authorization"] = auth;
    return r;
}

std::string field(const ServiceAnswer& answer, const std::string& key) {
    return JSON::string(JSON::parseObject(answer.body).value_or(Obj()), key, "");
}

std::string address(size_t i) { return "10." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) + ".1"; }

TEST(ServicesAbuseTest, EmailCodeFloodsLeaveAFixedBoundAndTheRightUserGetsTheirCode) {
    int64_t now = 1'000'000;
    AccountService::Options options;
    options.clock = [&] { return now; };
    AccountService service(options);
    const auto ask = [&](const std::string& email, const std::string& source) {
        return service.handle(request("/api/vell/login/email/code", Obj::object({{"email", email}}), source));
    };
    // From one address: only its share goes out.
    int sent = 0;
    for (int i = 0; i < 12000; ++i) sent += JSON::bool_(JSON::parseObject(ask("a" + std::to_string(i) + "@x.example", "10.0.0.1").body).value_or(Obj()), "success", false);
    EXPECT_EQ(sent, AccountService::kSendsPerSource);
    // From many addresses: the tables stay within their bounds.
    for (size_t i = 0; i < 12000; ++i) ask("b" + std::to_string(i) + "@x.example", address(i));
    EXPECT_LE(service.emailCodesWaiting(), AccountService::kEmailCodesMax);
    EXPECT_LE(service.tryKeys(), 6 * AccountService::kTryKeysMax);

    // Meanwhile the right user asks for a code and signs in with it.
    EXPECT_EQ(field(ask("me@example.com", "192.0.2.7"), "error"), "");
    const auto code = service.emailCode("me@example.com");
    ASSERT_TRUE(code);
    const auto login = service.handle(request("/api/vell/login/email",
                                              Obj::object({{"email", "me@example.com"}, {"code", *code}, {"device_id", std::string(32, 'e')}}),
                                              "192.0.2.7"));
    EXPECT_EQ(field(login, "status"), "login_ready");
    // One mailbox is not flooded either, whatever the sources.
    for (size_t i = 0; i < 10; ++i) ask("victim@example.com", address(20000 + i));
    EXPECT_EQ(field(ask("victim@example.com", "192.0.2.8"), "error"), "too_many");

    // Codes expire: once their time is over, the table empties as new requests come.
    now += AccountService::kCodeSeconds + 600;
    EXPECT_EQ(field(ask("late@example.com", "192.0.2.9"), "error"), "");
    EXPECT_EQ(service.emailCodesWaiting(), 1u);
}

TEST(ServicesAbuseTest, WrongGuessesFromOthersDoNotBlockTheRightAnswer) {
    int64_t now = 1'000'000;
    AccountService::Options options;
    options.clock = [&] { return now; };
    AccountService service(options);
    const int64_t owner = service.createUser("Owner", "o@example.com");

    // App codes: ten wrong ones from one address shut that address out, not the right code.
    const std::string code = service.issueAppCode(owner);
    const auto app = [&](const std::string& c, const std::string& source) {
        return service.handle(request("/api/vell/login/app", Obj::object({{"code", c}, {"device_id", std::string(32, '1')}}), source));
    };
    for (int i = 0; i < AccountService::kFailuresPerMinute; ++i) EXPECT_EQ(field(app("00000000", "10.0.0.66"), "error"), "bad_code");
    EXPECT_EQ(field(app(code, "10.0.0.66"), "error"), "too_many");
    EXPECT_EQ(field(app(code, "192.0.2.1"), "status"), "login_ready");

    // Access passwords: ten wrong ones from one account shut that account out of that code only.
    const std::string hostId(32, 'f'), rightId(32, 'e');
    const std::string hostToken = service.createDevice(owner, hostId, "Host");
    const auto refreshed = service.handle(request("/api/vell/access/refresh", Obj::object({{"ttl", "forever"}}), "", "Vell " + hostId + "." + hostToken));
    const std::string accessCode = field(refreshed, "code"), password = field(refreshed, "password");
    ASSERT_EQ(accessCode.size(), 9u);
    const std::string rightToken = service.createDevice(service.createUser("Friend", ""), rightId, "Friend");
    std::vector<std::pair<std::string, std::string>> attackers;
    for (int i = 0; i < 20; ++i) {
        const std::string device = Hex::encode(Random::bytes(16));
        attackers.emplace_back(device, service.createDevice(service.createUser("Mallory", ""), device, "M"));
    }
    const auto connect = [&](const std::string& id, const std::string& token, const std::string& pw) {
        return service.handle(request("/api/vell/access/connect", Obj::object({{"code", accessCode}, {"password", pw}}), "", "Vell " + id + "." + token));
    };
    const auto& [mallory, malloryToken] = attackers[0];
    for (int i = 0; i < AccountService::kFailuresPerMinute; ++i) EXPECT_EQ(field(connect(mallory, malloryToken, "wrongpw1"), "error"), "bad_password");
    EXPECT_EQ(field(connect(mallory, malloryToken, password), "error"), "too_many");
    EXPECT_EQ(field(connect(rightId, rightToken, password), "error"), "");

    // A crowd of accounts still meets the bound per code: past it, nobody's guess is looked at,
    // until the window has passed.
    int wrong = AccountService::kFailuresPerMinute;
    for (size_t i = 1; wrong < AccountService::kTargetFailuresPerWindow; i = i % (attackers.size() - 1) + 1) {
        if (field(connect(attackers[i].first, attackers[i].second, "wrongpw" + std::to_string(wrong)), "error") == "bad_password") ++wrong;
        else now += 61;  // that account's minute is used up
        ASSERT_LT(now, 1'000'000 + AccountService::kTargetWindowSeconds) << "the crowd took too long for the test";
    }
    EXPECT_EQ(field(connect(rightId, rightToken, password), "error"), "too_many");
    now += AccountService::kTargetWindowSeconds + 1;
    EXPECT_EQ(field(connect(rightId, rightToken, password), "error"), "");
}

}  // namespace
}  // namespace qxvell::services
