// The access password and guest seals against our own account service, and the upkeep's rules.
#include <sys/stat.h>

#include <thread>

#include "QXVellCore/connect/Access.h"
#include "QXVellCore/connect/ServiceLabels.h"
#include "QXVellCore/foundation/Base64URL.h"
#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Random.h"
#include "support/StandInHttpServer.h"
#include "tests/connect/ConnectFixture.h"

namespace qxvell {
namespace {

using test::ConnectFixture;
using test::StandInHttpServer;
using test::StandInResponse;
using Obj = JSON::Value;

class AccessTest : public ConnectFixture {
protected:
    size_t sent(const std::string& path) {
        size_t n = 0;
        for (const auto& r : service->account().recorded()) n += r.path == path;
        return n;
    }
    Obj block(Access& access) {
        std::lock_guard<std::mutex> guard(access.lock);
        return access.state;
    }
    // A seal for this host as the service makes them, with a payload of our choosing.
    static std::string seal(ByteView key, const Obj& payload) {
        const Bytes nonce = Random::bytes(Cipher::nonceSize);
        Bytes out = nonce;
        Data::append(out, *Cipher::create(key)->seal(JSON::encode(payload), nonce, Data::view(kGuestSealLabel)));
        return Base64URL::encode(out);
    }
};

TEST_F(AccessTest, RenewalStoresTheBlockOwnerOnlyAndTheUpkeepFollowsTheSettings) {
    VellHost& host = makeSignedIn();
    Access& access = *host.access();
    EXPECT_EQ(access.status(), Obj::object({{"enabled", true}, {"custom", false}, {"loggedIn", true}, {"error", ""},
                                            {"ttlSetting", "once"}, {"retired", ""}}));

    const Obj answer = access.refresh("");
    ASSERT_TRUE(JSON::bool_(answer, "success", false)) << answer;
    Obj state = block(access);
    EXPECT_EQ(JSON::string(state, "code", "").size(), 9u);
    EXPECT_EQ(JSON::string(state, "password", "").size(), 8u);
    EXPECT_EQ(JSON::string(state, "ttl", ""), "once");
    EXPECT_TRUE(JSON::bool_(state, "on", false));
    struct stat info {};
    ASSERT_EQ(::stat((data / "data" / "access.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(*JSON::parseObject(*FileIO::read(data / "data" / "access.json")), state);
    EXPECT_EQ(JSON::string(platform->eventsNamed("access").back().payload, "password", ""),
              JSON::string(state, "password", ""));

    // Nothing due: a once-only password that was not used stays.
    service->account().clearRecorded();
    access.upkeep();
    EXPECT_EQ(sent("/api/vell/access/refresh"), 0u);

    // A ttl change makes the next upkeep renew with the setting.
    host.settings()->applyUpdate(Obj::object({{"accessTtl", "1h"}}));
    access.upkeep();
    ASSERT_EQ(sent("/api/vell/access/refresh"), 1u);
    EXPECT_EQ(JSON::string(*JSON::parseObject(service->account().recorded().back().body), "ttl", ""), "1h");
    EXPECT_GT(JSON::int_(block(access), "expires_at", 0), 0);

    // A used once-only password is renewed at the next upkeep.
    {
        std::lock_guard<std::mutex> guard(access.lock);
        access.rotate = true;
    }
    access.upkeep();
    EXPECT_EQ(sent("/api/vell/access/refresh"), 2u);
    EXPECT_FALSE(access.rotate);

    // Password access switched off in the settings: the upkeep switches it off at the service.
    host.settings()->applyUpdate(Obj::object({{"allowPassword", false}}));
    access.upkeep();
    EXPECT_EQ(sent("/api/vell/access/off"), 1u);
    state = block(access);
    EXPECT_EQ(JSON::string(state, "password", "?"), "");
    EXPECT_FALSE(JSON::bool_(state, "on", true));
    EXPECT_EQ(JSON::string(state, "code", "").size(), 9u) << "other keys stay";
    access.upkeep();
    EXPECT_EQ(sent("/api/vell/access/off"), 1u) << "already off";

    access.clear();
    EXPECT_EQ(*FileIO::read(data / "data" / "access.json"), Data::bytes("{}"));
}

TEST(AccessUpkeepTest, EachStepFollowsTheBlockTheSettingsAndTheClock) {
    using Step = Access::Step;
    const Obj live = Obj::object({{"password", "p"}, {"on", true}, {"ttl", "1h"}, {"expires_at", 1000}});
    const Obj forever = Obj::object({{"password", "p"}, {"on", true}, {"ttl", "forever"}, {"expires_at", 0}});
    struct Case {
        const char* name;
        Obj block;
        bool rotate;
        int64_t failAt;
        bool enabled;
        const char* wanted;
        int64_t now;
        Step step;
    };
    const int64_t t = 100'000;  // the monotonic clock
    const Case cases[] = {
        {"in force", live, false, 0, true, "1h", 999, Step::nothing},
        {"expired at the second", live, false, 0, true, "1h", 1000, Step::renew},
        {"no expiry", forever, false, 0, true, "forever", 1 << 30, Step::nothing},
        {"other ttl", live, false, 0, true, "1d", 0, Step::renew},
        {"used once", live, true, 0, true, "1h", 0, Step::renew},
        {"no password", Obj::object({{"on", true}, {"ttl", "1h"}}), false, 0, true, "1h", 0, Step::renew},
        {"switched off", Obj::object({{"password", "p"}, {"on", false}, {"ttl", "1h"}}), false, 0, true, "1h", 0, Step::renew},
        {"empty block", Obj::object(), false, 0, true, "once", 0, Step::renew},
        {"failure 59.999 s ago", Obj::object(), false, t - 59'999, true, "once", 0, Step::nothing},
        {"failure 60 s ago", Obj::object(), false, t - 60'000, true, "once", 0, Step::renew},
        {"not allowed, on", live, false, 0, false, "1h", 0, Step::turnOff},
        {"not allowed, off", Obj::object({{"on", false}}), false, 0, false, "1h", 0, Step::nothing},
        {"not allowed, on, after a failure", live, false, t - 1, false, "1h", 0, Step::nothing},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Access::upkeepStep(c.block, c.rotate, c.failAt, t, c.enabled, c.wanted, c.now), c.step) << c.name;
    }
}

TEST_F(AccessTest, AFailedRenewalHoldsTheUpkeepForAMinute) {
    VellHost& host = makeSignedIn();
    Access& access = *host.access();
    service->account().setUnavailable(true);
    access.upkeep();  // nothing stored yet: renews, and fails
    EXPECT_EQ(JSON::string(access.status(), "error", ""), "换密码没成功，过一会儿再试");
    EXPECT_GT(access.failAt, 0);
    service->account().setUnavailable(false);
    service->account().clearRecorded();
    access.upkeep();
    EXPECT_EQ(sent("/api/vell/access/refresh"), 0u) << "held for 60 s after a failure";
    // The route is always sent.
    EXPECT_TRUE(JSON::bool_(access.refresh(""), "success", false));
    EXPECT_EQ(access.failAt, 0);
    EXPECT_EQ(JSON::string(access.status(), "error", "?"), "");
}

TEST_F(AccessTest, APasswordTheServiceRetiredIsRenewedAndThePageToldWhy) {
    VellHost& host = makeSignedIn();
    Access& access = *host.access();
    ASSERT_TRUE(JSON::bool_(access.refresh("forever"), "success", false));
    const std::string code = JSON::string(block(access), "code", ""), password = JSON::string(block(access), "password", "");
    // Wrong passwords from many accounts, each within its free tries, up to the retirement bound.
    int wrong = 0;
    for (int account = 0; wrong < services::AccountService::kRetireAfterFailures; ++account) {
        const std::string id = Hex::encode(Random::bytes(16));
        const std::string token = service->account().createDevice(service->account().createUser("M", ""), id, "M");
        for (int i = 0; i < services::GuessPace::Rules{}.freeFailures && wrong < services::AccountService::kRetireAfterFailures; ++i, ++wrong) {
            service->account().handle(signedRequest("/api/vell/access/connect", id, token, Obj::object({{"code", code}, {"password", "nope" + std::to_string(wrong)}})));
        }
    }
    EXPECT_EQ(JSON::string(access.status(), "retired", "?"), "");
    // The host hears of it at its next report-in, takes a new password, and says why.
    ASSERT_EQ(host.account()->hello(), "");
    EXPECT_EQ(JSON::string(access.status(), "retired", ""), Access::retiredText("guessed"));
    access.upkeep();
    const Obj fresh = block(access);
    EXPECT_EQ(JSON::string(fresh, "code", ""), code);
    EXPECT_NE(JSON::string(fresh, "password", ""), password);
    EXPECT_TRUE(JSON::bool_(fresh, "on", false));
    EXPECT_EQ(JSON::string(access.status(), "retired", ""), Access::retiredText("guessed"));
    // A later report-in no longer speaks of it; a password set by hand clears the note.
    service->account().clearRecorded();
    ASSERT_EQ(host.account()->hello(), "");
    access.upkeep();
    EXPECT_EQ(sent("/api/vell/access/refresh"), 0u);
    EXPECT_TRUE(JSON::bool_(access.setCustom("mine-1234"), "success", false));
    EXPECT_EQ(JSON::string(access.status(), "retired", "?"), "");
}

TEST_F(AccessTest, SignedOutDoesNothingAndAnswersSo) {
    VellHost& host = makeHost();
    Access& access = *host.access();
    {
        std::lock_guard<std::mutex> guard(access.lock);
        access.state = Obj::object({{"on", true}, {"password", "p"}});
        access.loaded = true;
    }
    access.upkeep();
    EXPECT_EQ(access.refresh("1d"), Obj::object({{"success", false}, {"message", "还没登录"}}));
    EXPECT_EQ(access.setCustom("abcd"),
              Obj::object({{"success", false}, {"error", "not_logged_in"}, {"message", "还没登录"}}));
    EXPECT_TRUE(service->account().recorded().empty());
}

TEST_F(AccessTest, CustomPasswordAnswers) {
    VellHost& host = makeSignedIn();
    Access& access = *host.access();
    const size_t events = platform->eventsNamed("access").size();
    Obj answer = access.setCustom("hunter22");
    EXPECT_TRUE(JSON::bool_(answer, "success", false));
    EXPECT_TRUE(JSON::bool_(answer, "custom", false));
    EXPECT_EQ(platform->eventsNamed("access").size(), events + 1);
    EXPECT_FALSE(block(access).contains("password")) << "the password itself is not kept";
    access.setCustom("hunter23");
    EXPECT_EQ(platform->eventsNamed("access").size(), events + 1) << "no change, no event";
    EXPECT_EQ(test::journalOf(host).entries().back().find("hunter"), std::string::npos);

    service->account().setCustomPasswords(false);
    EXPECT_EQ(access.setCustom("abcd"),
              Obj::object({{"success", false}, {"error", "unsupported"}, {"message", "服务器还不支持固定密码，过一阵再试"}}));
    service->account().setCustomPasswords(true);
    EXPECT_EQ(JSON::string(access.setCustom("ab"), "error", ""), "bad_password");
}

TEST_F(AccessTest, GuestSealsFromTheServiceOpenForTheRightViewerOnly) {
    std::string hostToken;
    VellHost& host = makeSignedIn(nullptr, &hostToken);
    Access& access = *host.access();
    ASSERT_TRUE(JSON::bool_(access.refresh("1d"), "success", false));
    const Obj state = block(access);

    // A viewer of another account asks the service with the code and password.
    auto& svc = service->account();
    const int64_t guestUser = svc.createUser("Guest", "");
    const std::string viewer(32, 'f');
    const std::string viewerToken = svc.createDevice(guestUser, viewer, "Laptop");
    const Obj request = Obj::object({{"code", JSON::string(state, "code", "")}, {"password", JSON::string(state, "password", "")}});
    const auto answer = svc.handle(signedRequest("/api/vell/access/connect", viewer, viewerToken, request));
    ASSERT_EQ(answer.status, 200);
    const Obj grant = *JSON::parseObject(answer.body);
    ASSERT_TRUE(JSON::bool_(grant, "success", false)) << grant;
    EXPECT_EQ(JSON::string(grant, "did", ""), host.account()->deviceId());

    const auto payload = access.openGuestSeal(JSON::string(grant, "grant", ""), viewer);
    ASSERT_TRUE(payload);
    EXPECT_EQ(JSON::string(*payload, "k", ""), JSON::string(grant, "key", ""));
    EXPECT_EQ(JSON::string(*payload, "cn", ""), "Laptop");
    EXPECT_EQ(JSON::string(*payload, "nick", ""), "Guest");
    EXPECT_FALSE(JSON::bool_(*payload, "once", true));
    EXPECT_EQ(JSON::int_(*payload, "exp", 0), JSON::int_(state, "expires_at", 1));
    EXPECT_FALSE(access.openGuestSeal(JSON::string(grant, "grant", ""), std::string(32, 'e')));
    EXPECT_FALSE(access.openGuestSeal(JSON::string(grant, "grant", ""), std::string(32, 'F'))) << "letter case counts";

    // Wrong password, no sign-in, a foreign token.
    Obj wrong = request;
    wrong.set("password", "nope");
    EXPECT_EQ(JSON::string(*JSON::parseObject(svc.handle(signedRequest("/api/vell/access/connect", viewer, viewerToken, wrong)).body),
                           "error", ""),
              "bad_password");
    auto unsigned_ = signedRequest("/api/vell/access/connect", viewer, viewerToken, request);
    unsigned_.headers.clear();
    EXPECT_EQ(JSON::string(*JSON::parseObject(svc.handle(unsigned_).body), "error", ""), "login");
    EXPECT_EQ(svc.handle(signedRequest("/api/vell/access/connect", viewer, "forged", request)).status, 401);

    // The checks on a seal made with this host's key.
    const Bytes key = *host.account()->guestSealKey();
    EXPECT_EQ(key, Hash::hmacLabel(Hash::sha256(Data::view(hostToken)), kGuestSealLabel));
    const int64_t now = 1'800'000'000;
    const std::string k64(64, 'k');
    struct Case {
        const char* name;
        Obj payload;
        bool opens;
    };
    const Case cases[] = {
        {"valid", Obj::object({{"cd", viewer}, {"exp", now + 1}, {"k", k64}}), true},
        {"exp == now", Obj::object({{"cd", viewer}, {"exp", now}, {"k", k64}}), false},
        {"63-character k", Obj::object({{"cd", viewer}, {"exp", now + 1}, {"k", std::string(63, 'k')}}), false},
        {"no cd", Obj::object({{"exp", now + 1}, {"k", k64}}), false},
        {"not an object", Obj::array({1}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Access::openSealWith(seal(key, c.payload), key, viewer, now).has_value(), c.opens) << c.name;
    }
    const Bytes otherKey = Hash::sha256(Data::view("other"));
    EXPECT_FALSE(Access::openSealWith(seal(otherKey, cases[0].payload), key, viewer, now));
    EXPECT_FALSE(Access::openSealWith("", key, viewer, now));

    // Signed out: no key, no seal opens.
    host.account()->signOut("");
    EXPECT_FALSE(access.openGuestSeal(JSON::string(grant, "grant", ""), viewer));
}

TEST_F(AccessTest, RevokedGrantsCountUntilTheirTime) {
    VellHost& host = makeHost();
    Access& access = *host.access();
    const int64_t now = Clock::unixSeconds();
    {
        std::lock_guard<std::mutex> guard(access.lock);
        access.revoked["later"] = now + 100;
        access.revoked["past"] = now - 1;
    }
    EXPECT_TRUE(access.isRevoked("later"));
    EXPECT_FALSE(access.isRevoked("past"));
    EXPECT_FALSE(access.isRevoked("unknown"));
    EXPECT_FALSE(access.isRevoked(""));
}

TEST_F(AccessTest, TwoRenewalsAtOnceSendOneRequest) {
    StandInHttpServer stand;
    stand.on("/api/vell/access/refresh",
             [] {
                 auto r = StandInResponse::json(200, R"({"success":true,"code":"123456789","password":"abcdefgh","ttl":"once"})");
                 r.delayMs = 2000;
                 return r;
             }());
    VellHost& host = makeHost(stand.url(""));
    {
        std::lock_guard<std::mutex> guard(host.account()->lock);
        host.account()->token = "tok";
    }
    Access& access = *host.access();
    Obj first, second;
    std::thread a([&] { first = access.refresh(""); });
    ASSERT_TRUE(stand.waitForRequests(1, 20000));
    std::thread b([&] { second = access.refresh("1d"); });
    a.join();
    b.join();
    EXPECT_EQ(stand.requests().size(), 1u);
    EXPECT_TRUE(JSON::bool_(first, "success", false));
    EXPECT_EQ(first, second);
}

TEST_F(AccessTest, TheUpkeepLoopRunsAndStopJoinsIt) {
    VellHost& host = makeSignedIn();
    Access& access = *host.access();
    startAccessLoop(host);
    ASSERT_TRUE(test::waitFor([&] { return !JSON::string(block(access), "password", "").empty(); }));
    const int64_t before = Clock::ms();
    stopLoops(host);
    EXPECT_LT(Clock::ms() - before, 3000);
    EXPECT_FALSE(access.running.load());
}

}  // namespace
}  // namespace qxvell
