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
    // The right user asked first and waits for their mail.
    EXPECT_EQ(field(ask("me@example.com", "192.0.2.7"), "error"), "");
    const auto code = service.emailCode("me@example.com");
    ASSERT_TRUE(code);
    // From one address: only its share goes out.
    int sent = 0;
    for (int i = 0; i < 12000; ++i) sent += JSON::bool_(JSON::parseObject(ask("a" + std::to_string(i) + "@x.example", "10.0.0.1").body).value_or(Obj()), "success", false);
    EXPECT_EQ(sent, AccountService::kSendsPerSource);
    // From 300 addresses, each its share: more than the table holds. Once it is full, new codes
    // are refused; none waiting is pushed out.
    size_t refused = 0;
    for (size_t i = 0; i < 300; ++i) {
        for (int k = 0; k < AccountService::kSendsPerSource; ++k) {
            refused += field(ask("b" + std::to_string(i) + "-" + std::to_string(k) + "@x.example", address(i)), "error") == "too_many";
        }
    }
    EXPECT_EQ(service.emailCodesWaiting(), AccountService::kEmailCodesMax);
    EXPECT_EQ(refused, 300 * AccountService::kSendsPerSource + 1 + AccountService::kSendsPerSource - AccountService::kEmailCodesMax);
    EXPECT_EQ(field(ask("late@example.com", "192.0.2.10"), "error"), "too_many");
    EXPECT_LE(service.tryKeys(), 6 * AccountService::kTryKeysMax);
    EXPECT_EQ(service.emailCode("me@example.com"), code);
    const auto login = service.handle(request("/api/vell/login/email",
                                              Obj::object({{"email", "me@example.com"}, {"code", *code}, {"device_id", std::string(32, 'e')}}),
                                              "192.0.2.7"));
    EXPECT_EQ(field(login, "status"), "login_ready");
    // One mailbox is not flooded either, whatever the sources.
    now += AccountService::kCodeSeconds + 600;
    for (size_t i = 0; i < 10; ++i) ask("victim@example.com", address(20000 + i));
    EXPECT_EQ(field(ask("victim@example.com", "192.0.2.8"), "error"), "too_many");

    // Codes expire: once their time is over, the table empties as new requests come.
    now += AccountService::kCodeSeconds + 600;
    EXPECT_EQ(field(ask("late@example.com", "192.0.2.9"), "error"), "");
    EXPECT_EQ(service.emailCodesWaiting(), 1u);
}

// The guess pacing on a clock of its own: every wait a request is held moves the clock on and is
// remembered, so a test sees how long each try waited without waiting itself.
struct PacedService {
    int64_t nowMs = 1'000'000'000;
    int64_t lastWait = 0;
    bool clockMoves = true;  // off: many requests held side by side, as from many connections
    std::vector<std::string> retired;
    std::unique_ptr<AccountService> service;
    PacedService() {
        AccountService::Options options;
        options.clock = [this] { return nowMs / 1000; };
        options.clockMs = [this] { return nowMs; };
        options.wait = [this](int64_t ms) {
            if (clockMoves) nowMs += ms;
            lastWait += ms;
            return true;
        };
        options.onAccessRetired = [this](const std::string& id) { retired.push_back(id); };
        service = std::make_unique<AccountService>(options);
    }
    // The answer, with how long it was held in lastWait.
    ServiceAnswer handle(const ServiceRequest& r) {
        lastWait = 0;
        return service->handle(r);
    }
};

constexpr int64_t kSurgeMaxMs = GuessPace::Rules{}.surgeMaxMs;

TEST(ServicesAbuseTest, OneSourcesWrongAppCodesSlowOnlyThatSource) {
    PacedService paced;
    AccountService& service = *paced.service;
    const int64_t owner = service.createUser("Owner", "o@example.com");
    const auto app = [&](const std::string& c, const std::string& source) {
        return paced.handle(request("/api/vell/login/app", Obj::object({{"code", c}, {"device_id", std::string(32, '1')}}), source));
    };
    // The first wrong codes answer at once; then each try waits longer, in line behind the last.
    const int64_t expectedWaits[] = {0, 0, 0, 1000, 2000, 4000};
    for (int64_t wait : expectedWaits) {
        EXPECT_EQ(field(app("00000000", "10.0.0.66"), "error"), "bad_code");
        EXPECT_EQ(paced.lastWait, wait);
    }
    // Its next turn is further off than a request is held: that source comes back later.
    EXPECT_EQ(field(app("00000000", "10.0.0.66"), "error"), "too_many");
    // Another source meanwhile: no wait at all, and its right code signs in.
    EXPECT_EQ(field(app("00000001", "10.0.0.67"), "error"), "bad_code");
    EXPECT_EQ(paced.lastWait, 0);
    EXPECT_EQ(field(app(service.issueAppCode(owner), "192.0.2.1"), "status"), "login_ready");
    EXPECT_EQ(paced.lastWait, 0);
    // The guesser's own right code still gets in once its turn comes: slowed, not locked out.
    paced.nowMs += 8000;
    EXPECT_EQ(field(app(service.issueAppCode(owner), "10.0.0.66"), "status"), "login_ready");
    // A right answer forgets that source's failures.
    EXPECT_EQ(field(app("00000000", "10.0.0.66"), "error"), "bad_code");
    EXPECT_EQ(paced.lastWait, 0);
}

// Nine wrong tries from each of 13 sources, each source as fast as its pacing lets it.
template <typename Try>
void crowdOfThirteen(PacedService& paced, Try tryOnce) {
    int wrong = 0;
    std::vector<int> left(13, 9);
    while (wrong < 13 * 9) {
        bool any = false;
        for (int i = 0; i < 13; ++i) {
            if (left[size_t(i)] == 0) continue;
            const std::string error = tryOnce(i);
            if (error == "too_many") continue;  // its turn is later
            ASSERT_NE(error, "") << "a wrong guess was taken";
            --left[size_t(i)];
            ++wrong;
            any = true;
        }
        if (!any) paced.nowMs += 1000;
    }
}

TEST(ServicesAbuseTest, AfterACrowdsWrongAppCodesTheRightOneGetsInAfterTheSurgeWait) {
    PacedService paced;
    AccountService& service = *paced.service;
    const int64_t owner = service.createUser("Owner", "o@example.com");
    const int64_t start = paced.nowMs;
    const auto app = [&](const std::string& c, const std::string& source) {
        return paced.handle(request("/api/vell/login/app", Obj::object({{"code", c}, {"device_id", std::string(32, '1')}}), source));
    };
    crowdOfThirteen(paced, [&](int i) { return field(app("0000000" + std::to_string(i % 10), "10.0.1." + std::to_string(i)), "error"); });
    ASSERT_LT(paced.nowMs - start, 600'000) << "all 117 failures fall in one window";

    // Everyone's failures past the bound slow every try a little, and the admin sees the alarm.
    const Obj status = JSON::dict(service.guessStatus(), "app").value_or(Obj());
    EXPECT_EQ(JSON::int_(status, "failures", 0), 117);
    EXPECT_TRUE(JSON::bool_(status, "surging", false));
    const int64_t surge = JSON::int_(status, "delay_ms", 0);
    EXPECT_GT(surge, 0);
    EXPECT_LE(surge, kSurgeMaxMs);

    // The right code from a fresh source and device: accepted after that wait, never refused.
    EXPECT_EQ(field(app(service.issueAppCode(owner), "192.0.2.50"), "status"), "login_ready");
    EXPECT_EQ(paced.lastWait, surge);

    // However large the crowd grows, the wait stays bounded and the right code gets in.
    paced.clockMoves = false;
    for (int i = 0; i < 2000; ++i) app("00000000", "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    paced.clockMoves = true;
    EXPECT_EQ(field(app(service.issueAppCode(owner), "192.0.2.51"), "status"), "login_ready");
    EXPECT_EQ(paced.lastWait, kSurgeMaxMs);
}

TEST(ServicesAbuseTest, AfterACrowdsWrongPasswordsTheRightOneOrTheOwnersFreshOneGetsIn) {
    PacedService paced;
    AccountService& service = *paced.service;
    const int64_t owner = service.createUser("Owner", "o@example.com");
    const std::string hostId(32, 'f'), rightId(32, 'e');
    const std::string hostAuth = "Vell " + hostId + "." + service.createDevice(owner, hostId, "Host");
    const auto refresh = [&] { return paced.handle(request("/api/vell/access/refresh", Obj::object({{"ttl", "forever"}}), "", hostAuth)); };
    const auto refreshed = refresh();
    const std::string accessCode = field(refreshed, "code"), password = field(refreshed, "password");
    ASSERT_EQ(accessCode.size(), 9u);
    const std::string rightAuth = "Vell " + rightId + "." + service.createDevice(service.createUser("Friend", ""), rightId, "Friend");
    std::vector<std::string> attackers;
    for (int i = 0; i < 13; ++i) {
        const std::string device = Hex::encode(Random::bytes(16));
        attackers.push_back("Vell " + device + "." + service.createDevice(service.createUser("Mallory", ""), device, "M"));
    }
    const auto connect = [&](const std::string& auth, const std::string& pw) {
        return paced.handle(request("/api/vell/access/connect", Obj::object({{"code", accessCode}, {"password", pw}}), "10.9.9.9", auth));
    };
    const auto hello = [&] {
        return JSON::parseObject(paced.handle(request("/api/vell/hello", Obj::object(), "", hostAuth)).body).value_or(Obj());
    };

    // Five wrong passwords from each of the 13 accounts: the right password is still taken at once.
    int wrong = 0;
    for (int round = 0; round < 5; ++round) {
        for (const auto& auth : attackers) wrong += field(connect(auth, "wrongpw" + std::to_string(wrong)), "error") == "bad_password";
    }
    ASSERT_EQ(wrong, 65);
    EXPECT_EQ(field(connect(rightAuth, password), "error"), "");
    EXPECT_EQ(paced.lastWait, 0);
    EXPECT_FALSE(JSON::has(hello(), "access"));

    // 117 in all: at the retirement bound the password goes, and its owner is told at once.
    crowdOfThirteen(paced, [&](int i) {
        if (wrong >= 117) return std::string("bad_password");
        const std::string e = field(connect(attackers[size_t(i)], "wrongpw" + std::to_string(wrong)), "error");
        wrong += e == "bad_password";
        return e;
    });
    EXPECT_EQ(paced.retired, std::vector<std::string>{hostId});
    EXPECT_EQ(JSON::string(JSON::dict(hello(), "access").value_or(Obj()), "retired", ""), AccountService::kRetiredGuessed);
    // The retired password is nobody's any more, not even the right viewer's.
    EXPECT_EQ(field(connect(rightAuth, password), "error"), "bad_password");

    // The owner's fresh password (same code) gets the right viewer in, after at most the surge wait.
    const auto fresh = refresh();
    EXPECT_EQ(field(fresh, "code"), accessCode);
    ASSERT_NE(field(fresh, "password"), password);
    EXPECT_FALSE(JSON::has(hello(), "access"));
    EXPECT_EQ(field(connect(rightAuth, field(fresh, "password")), "error"), "");
    EXPECT_LE(paced.lastWait, kSurgeMaxMs);
    EXPECT_TRUE(JSON::bool_(JSON::dict(service.guessStatus(), "access").value_or(Obj()), "surging", false));
}

TEST(ServicesAbuseTest, AHeldGuessWaitsOnItsOwnConnectionAndEndsWithTheServer) {
    Services::Options options;
    options.account.admin = true;
    Services services(options);
    ASSERT_TRUE(services.start());
    const int port = services.apiPort();
    // Three free failures, then the fourth try is held for a second on its own connection.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(JSON::string(call(port, "/api/vell/login/app", Obj::object({{"code", "0"}, {"device_id", std::string(32, '1')}})).second, "error", ""), "bad_code");
    std::atomic<int> status{-1};
    std::atomic<int64_t> heldDone{0};
    NamedThread held("held-guess", [&] {
        status = call(port, "/api/vell/login/app", Obj::object({{"code", "0"}, {"device_id", std::string(32, '1')}})).first;
        heldDone = Clock::ms();
    });
    while (services.http().openConnections() == 0) sleepMs(5);
    // Meanwhile the service answers others at once.
    const auto other = call(port, "/api/vell/devices", Obj::object());
    const int64_t otherDone = Clock::ms();
    EXPECT_EQ(other.first, 404);
    held.join();
    EXPECT_EQ(status.load(), 200);
    EXPECT_LT(otherDone, heldDone.load());
    // A guess held when the server stops (this source's next turn is 2 s off) is let go at once.
    std::atomic<int> late{-1};
    NamedThread lateGuess("late-guess", [&] { late = call(port, "/api/vell/login/app", Obj::object({{"code", "0"}, {"device_id", std::string(32, '1')}})).first; });
    while (services.http().openConnections() == 0) sleepMs(10);
    const int64_t before = Clock::ms();
    services.stop();
    EXPECT_LT(Clock::ms() - before, 3000);
    lateGuess.join();
    EXPECT_NE(late.load(), 200);
}

}  // namespace
}  // namespace qxvell::services
