// Connect requests as the rendezvous service hands them over, with no service behind the host:
// the checks in their order and the refusal each one answers, guests and their grants, and the
// session an admitted request leaves behind when its answer cannot be sent.
#include "QXVellCore/connect/Access.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/connect/ServiceLabels.h"
#include "QXVellCore/foundation/Base64URL.h"
#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Ecdh.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "agent/AgentFixture.h"

namespace qxvell::test {
namespace {

using State = AgentSession::State;
using Obj = JSON::Value;
const std::string kViewer(32, 'c');
const std::string kPairKey(64, '7');
const std::string kToken = "host-token";

class AgentConnectTest : public AgentFixture {
protected:
    VellHost& makeHost(bool loginWindow = false) {
        make(loginWindow);
        auto& account = *host->account();
        std::lock_guard<std::mutex> guard(account.lock);
        account.token = kToken;
        account.devices = Obj::array();
        account.devices.push(Obj::object({{"id", kViewer}, {"name", "Desk"}, {"pair_key", kPairKey}}));
        return *host;
    }

    // A guest seal for this host, as the account service makes one.
    static std::string seal(const Obj& payload) {
        const Bytes key = Hash::hmacLabel(Hash::sha256(Data::view(kToken)), kGuestSealLabel);
        const Bytes nonce = Random::bytes(Cipher::nonceSize);
        Bytes out = nonce;
        Data::append(out, *Cipher::create(key)->seal(JSON::encode(payload), nonce, Data::view(kGuestSealLabel)));
        return Base64URL::encode(out);
    }
    static Obj grant(const std::string& device, const std::string& aid = "grant-1") {
        return Obj::object({{"aid", aid},
                            {"k", std::string(64, '9')},
                            {"cd", device},
                            {"cn", "Laptop"},
                            {"nick", "Guest"},
                            {"exp", Clock::unixSeconds() + 3600},
                            {"once", true}});
    }

    static Obj request(const std::string& sid, const std::string& mode = "view", const std::string& guest = "",
                       const std::string& from = kViewer) {
        const auto viewerKey = Ecdh::create();
        return Obj::object({{"t", "incoming"},
                            {"sid", sid},
                            {"from", from},
                            {"pub", Hex::encodeData(viewerKey->publicKey())},
                            {"mode", mode},
                            {"guest", guest},
                            {"net", "relay"}});
    }

    // What the host sent the rendezvous service about this session.
    std::vector<Obj> sentFor(const std::string& sid) {
        std::vector<Obj> out;
        const std::string prefix = "Rendezvous.send ";
        for (const auto& e : journalOf(*host).entries()) {
            if (e.rfind(prefix, 0) != 0) continue;
            const std::string text = e.substr(prefix.size());
            auto m = JSON::parseObject(Data::view(text));
            if (m && JSON::string(*m, "sid", "") == sid) out.push_back(*m);
        }
        return out;
    }
    std::string answerTo(const std::string& sid) {
        const auto sent = sentFor(sid);
        if (sent.empty()) return "none";
        const std::string t = JSON::string(sent.front(), "t", "");
        return t == "reject" ? JSON::string(sent.front(), "reason", "") : t;
    }
    std::shared_ptr<AgentSession> sessionOf(const std::string& sid) {
        std::lock_guard<std::mutex> guard(agent().lock);
        for (const auto& s : agent().sessions) {
            if (s->sid == sid) return s;
        }
        return nullptr;
    }
};

TEST_F(AgentConnectTest, EachCheckAnswersItsRefusalInOrder) {
    struct Case {
        const char* name;
        std::function<Obj(const std::string& sid)> request;
        std::function<void(VellHost&)> setUp;
        bool loginWindow;
        std::string answer;  // "none": nothing sent at all
        const char* log;
    };
    const auto none = [](VellHost&) {};
    const Case cases[] = {
        {"a sid of 15 characters", [](auto& sid) { return request(sid.substr(0, 15)); }, none, false, "none", ""},
        {"a sid of 17 characters", [](auto& sid) { return request(sid + "0"); }, none, false, "none", ""},
        {"a viewer id of 31 characters", [](auto& sid) { return request(sid, "view", "", kViewer.substr(1)); }, none,
         false, "none", ""},
        {"control not allowed", [](auto& sid) { return request(sid); },
         [](VellHost& h) { h.settings()->set("allowControl", false); }, false, "disabled", ""},
        {"a login-window host asked for files", [](auto& sid) { return request(sid, "file"); }, none, true,
         "disabled", ""},
        {"a login-window host asked to view", [](auto& sid) { return request(sid); }, none, true, "accept", ""},
        {"guest access off", [](auto& sid) { return request(sid, "view", seal(grant(kViewer))); },
         [](VellHost& h) { h.settings()->set("allowPassword", false); }, false, "disabled", ""},
        {"a guest seal issued for another device",
         [](auto& sid) { return request(sid, "view", seal(grant(std::string(32, 'e')))); }, none, false, "disabled",
         "[被控] 有人拿识别码 + 密码来连，凭证不对或过期了，拒绝"},
        {"a revoked guest grant", [](auto& sid) { return request(sid, "view", seal(grant(kViewer, "gone"))); },
         [](VellHost& h) {
             std::lock_guard<std::mutex> guard(h.access()->lock);
             h.access()->revoked["gone"] = Clock::unixSeconds() + 600;
         },
         false, "revoked", ""},
        {"a device of the account without a pair key",
         [](auto& sid) { return request(sid, "view", "", std::string(32, 'd')); }, none, false, "disabled", ""},
        {"a viewer key that is not hexadecimal",
         [](auto& sid) {
             Obj r = request(sid);
             r.set("pub", "zz" + std::string(128, '0'));
             return r;
         },
         none, false, "disabled", ""},
        {"a viewer key off the curve",
         [](auto& sid) {
             Obj r = request(sid);
             r.set("pub", "04" + std::string(128, '0'));
             return r;
         },
         none, false, "disabled", ""},
        {"twelve sessions already",
         [](auto& sid) { return request(sid, "file"); },
         [this](VellHost&) {
             for (int i = 0; i < 12; ++i) addPending("1111111111111" + std::to_string(100 + i), std::string(32, 'f'));
         },
         false, "busy", "[被控] 会话满了（12 条），拒绝"},
        {"a controller with displays + 2 views",
         [](auto& sid) { return request(sid); },
         [this](VellHost&) {
             for (int i = 0; i < 3; ++i) addPending("2222222222222" + std::to_string(100 + i), kViewer);
         },
         false, "busy", "[被控] 同一台控制端看画面的会话太多了（已经 3 条，屏数 + 2 = 3），拒绝"},
        {"a plain request", [](auto& sid) { return request(sid); }, none, false, "accept", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        makeHost(c.loginWindow);
        // The settings file outlives the host of the case before.
        host->settings()->set("allowControl", true);
        host->settings()->set("allowPassword", true);
        c.setUp(*host);
        const std::string sid = "abcdef01234567" + std::to_string(10 + n++);
        const size_t helloBefore = journalCount("Account.hello");
        agent().handleConnect(c.request(sid));
        if (c.answer == "none") {
            for (const auto& e : journalOf(*host).entries()) EXPECT_EQ(e.rfind("Rendezvous.send", 0), std::string::npos) << e;
        } else {
            EXPECT_EQ(answerTo(sid), c.answer);
            EXPECT_EQ(sentFor(sid).size(), 1u);
        }
        if (*c.log) {
            EXPECT_NE(logText().find(c.log), std::string::npos) << logText();
        }
        // Only a request from an account device with no pair key reports in again, once.
        EXPECT_EQ(journalCount("Account.hello") - helloBefore, std::string(c.name).find("pair key") != std::string::npos);
        if (c.answer != "accept") {
            auto s = sessionOf(sid);
            EXPECT_TRUE(!s || stateOf(s) == State::closed) << "a refused request holds no place";
        }
    }
}

TEST_F(AgentConnectTest, AnAcceptThatCannotBeSentClosesTheSessionAndStartsNothing) {
    makeHost();
    const std::string sid = "0011223344556677";
    agent().handleConnect(request(sid));
    EXPECT_EQ(answerTo(sid), "accept");
    auto session = sessionOf(sid);
    ASSERT_TRUE(session);
    EXPECT_EQ(stateOf(session), State::closed);
    // Keyed as the viewer would key it: the agent's send key is the viewer's receive key.
    EXPECT_EQ(session->sendKey.size(), 32u);
    EXPECT_EQ(session->recvKey.size(), 32u);
    EXPECT_NE(session->sendKey, session->recvKey);
    EXPECT_EQ(host->workers().count(), 0u);
    // A later request prunes it.
    agent().handleConnect(request("8899aabbccddeeff"));
    EXPECT_FALSE(sessionOf(sid));
}

TEST_F(AgentConnectTest, AGuestSessionCarriesItsGrantAndAOneTimePasswordIsRotated) {
    makeHost();
    struct Case {
        const char* name;
        std::string cn, nick;
        bool once;
        std::string shown;
    };
    const Case cases[] = {
        {"name and nickname", "Laptop", "Guest", true, "Laptop（Guest）"},
        {"the same nickname", "Laptop", "Laptop", false, "Laptop"},
        {"nickname only", "", "Guest", false, "（Guest）"},
        {"neither", "", "", false, "别的账号的设备"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> guard(host->access()->lock);
            host->access()->rotate = false;
        }
        Obj g = grant(kViewer, "aid-" + std::to_string(n));
        g.set("cn", c.cn);
        g.set("nick", c.nick);
        g.set("once", c.once);
        const std::string sid = "feedfacefeedfa0" + std::to_string(n++);
        agent().handleConnect(request(sid, "file", seal(g)));
        EXPECT_EQ(answerTo(sid), "accept");
        auto s = sessionOf(sid);
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->guest);
        EXPECT_EQ(s->guestName, c.shown);
        EXPECT_EQ(s->guestAid, "aid-" + std::to_string(n - 1));
        EXPECT_EQ(s->guestExp, JSON::int_(g, "exp", 0));
        EXPECT_NE(logText().find("[被控] " + c.shown + " 用识别码 + 临时密码连进来了（file）"), std::string::npos);
        std::lock_guard<std::mutex> guard(host->access()->lock);
        EXPECT_EQ(host->access()->rotate, c.once);
    }
}

TEST_F(AgentConnectTest, AKickedGuestOrLanControllerCannotComeStraightBack) {
    makeHost();
    const int64_t exp = Clock::unixSeconds() + 3600;
    auto guest = addPending("1111111111111111", kViewer);
    guest->guest = true;
    guest->guestAid = "kicked-grant";
    guest->guestExp = exp;
    const std::string kid = "0123456789abcdef";
    auto lan = addPending("2222222222222222", std::string(32, 'd'));
    lan->lan = true;
    lan->lanKid = kid;

    EXPECT_TRUE(agent().kickViewer("1111111111111111"));
    EXPECT_TRUE(agent().kickViewer("2222222222222222"));
    EXPECT_EQ(stateOf(guest), State::closed);
    EXPECT_EQ(stateOf(lan), State::closed);

    // The same grant is refused until it would have expired anyway; another grant still works.
    agent().handleConnect(request("3333333333333333", "view", seal(grant(kViewer, "kicked-grant"))));
    EXPECT_EQ(answerTo("3333333333333333"), "revoked");
    agent().handleConnect(request("4444444444444444", "view", seal(grant(kViewer, "fresh-grant"))));
    EXPECT_EQ(answerTo("4444444444444444"), "accept");
    {
        std::lock_guard<std::mutex> guard(host->access()->lock);
        EXPECT_EQ(host->access()->revoked["kicked-grant"], exp);
    }
    // The LAN handshake refuses a revoked key with "revoked".
    std::lock_guard<std::mutex> guard(host->lan()->lock);
    EXPECT_TRUE(host->lan()->revoked.count(kid));
}

}  // namespace
}  // namespace qxvell::test
