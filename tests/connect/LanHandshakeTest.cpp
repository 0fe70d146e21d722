// The "QXL1" handshake between two hosts over loopback TCP, and the host side's answers to
// malformed or hostile messages over an in-memory stream.
#include <future>
#include <thread>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Ecdh.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/Settings.h"
#include "connect/LanFixture.h"
#include "support/LoopbackTcp.h"
#include "support/MemoryStream.h"

namespace qxvell::test {
namespace {

class LanHandshakeTest : public LanFixture {
protected:
    void SetUp() override {
        controller = &make("c", std::string(32, '1'), "Laptop");
        host = &make("h", std::string(32, '2'), "Desk");
    }

    struct Run {
        LanDirect::HandshakeResult result;
        std::optional<LanDirect::Accepted> accepted;
        std::string hostId;
    };

    // One handshake over a fresh loopback pair; the host side reads the 8-byte start itself.
    Run pair(const std::string& code, const std::string& kid, const std::string& cred, bool remember,
             const std::string& expectHost = "") {
        auto [dialled, accepted] = loopbackTcpPair();
        EXPECT_TRUE(dialled && accepted);
        Run run;
        if (!dialled || !accepted) return run;
        auto hostSide = std::async(std::launch::async, [this, stream = accepted]() -> std::optional<LanDirect::Accepted> {
            const auto start = stream->readExactly(8, 5000);
            if (!start || Data::readU32BE(*start, 0) != 0x51584C31) return std::nullopt;
            return host->lan().acceptHandshake(stream, Data::readU32BE(*start, 4));
        });
        run.result = controller->lan().handshake(*dialled, expectHost, Random::hex(8), "view", code, kid, cred, remember,
                                                 [&run](const std::string& id) { run.hostId = id; });
        // The controller closes after a failure; the host must not wait out its read for that.
        if (!run.result.ok) dialled->close();
        run.accepted = hostSide.get();
        dialled->close();
        return run;
    }

    std::string hostCode() { return JSON::string(host->lan().status(), "code", ""); }

    LanNode* controller = nullptr;
    LanNode* host = nullptr;
};

TEST_F(LanHandshakeTest, CodeThenCredential) {
    const Run first = pair(hostCode(), "", "", true);
    ASSERT_TRUE(first.result.ok) << first.result.text;
    ASSERT_TRUE(first.accepted);
    EXPECT_EQ(first.result.c2a, first.accepted->c2a);
    EXPECT_EQ(first.result.a2c, first.accepted->a2c);
    EXPECT_EQ(first.result.c2a.size(), 32u);
    EXPECT_NE(first.result.c2a, first.result.a2c);
    EXPECT_EQ(first.result.name, "Desk");
    EXPECT_EQ(first.accepted->name, "Laptop");
    EXPECT_EQ(first.accepted->mode, "view");
    EXPECT_EQ(first.accepted->cid, JSON::string(controller->lan().status(), "id", ""));
    EXPECT_EQ(first.hostId, JSON::string(host->lan().status(), "id", ""));
    EXPECT_TRUE(first.result.keep);
    EXPECT_EQ(first.result.kid, first.accepted->kid);
    EXPECT_TRUE(LanDirect::isLowerHex(first.result.cred, 64));
    // Remembered: a trusted entry, saved.
    const JSON::Value trusted = JSON::array(host->lan().status(), "trusted");
    ASSERT_EQ(trusted.size(), 1u);
    EXPECT_EQ(JSON::string(trusted.at(0), "kid", ""), first.result.kid);
    EXPECT_EQ(JSON::string(trusted.at(0), "name", ""), "Laptop");

    // The credential alone pairs again, and issues nothing new.
    const Run second = pair("", first.result.kid, first.result.cred, false, first.hostId);
    ASSERT_TRUE(second.result.ok) << second.result.text;
    ASSERT_TRUE(second.accepted);
    EXPECT_EQ(second.result.c2a, second.accepted->c2a);
    EXPECT_NE(second.result.c2a, first.result.c2a);
    EXPECT_EQ(second.accepted->kid, first.result.kid);
    EXPECT_TRUE(second.result.kid.empty());
    EXPECT_TRUE(second.result.cred.empty());
    EXPECT_FALSE(second.result.keep);

    // Another expected host id: the controller refuses the answer.
    const Run wrongHost = pair("", first.result.kid, first.result.cred, false, std::string(32, 'f'));
    EXPECT_FALSE(wrongHost.result.ok);
    EXPECT_EQ(wrongHost.result.text, "对方回的东西不对");
    EXPECT_EQ(wrongHost.result.why, "bad");

    // Revoked: refused until restart.
    host->lan().revoke(first.result.kid);
    const Run revoked = pair("", first.result.kid, first.result.cred, false);
    EXPECT_EQ(revoked.result.text, "对方断开了你的连接");
    EXPECT_TRUE(revoked.result.halt);
    EXPECT_FALSE(revoked.accepted);
}

TEST_F(LanHandshakeTest, WrongCodesLockButACredentialStillPairs) {
    const Run admitted = pair(hostCode(), "", "", false);
    ASSERT_TRUE(admitted.result.ok) << admitted.result.text;
    EXPECT_FALSE(admitted.result.keep);
    EXPECT_EQ(JSON::array(host->lan().status(), "trusted").size(), 0u);

    std::string wrong = hostCode();
    wrong[0] = wrong[0] == '2' ? '3' : '2';
    const std::vector<std::string> texts = {"连接码不对（还能试 4 次）", "连接码不对（还能试 3 次）", "连接码不对（还能试 2 次）",
                                            "连接码不对（还能试 1 次）", "连接码错太多次，对方锁住了，10 分钟后再试"};
    for (const std::string& text : texts) {
        const Run run = pair(wrong, "", "", false);
        EXPECT_FALSE(run.result.ok);
        EXPECT_TRUE(run.result.halt);
        EXPECT_EQ(run.result.text, text);
        EXPECT_FALSE(run.accepted);
    }
    EXPECT_EQ(JSON::int_(host->lan().status(), "locked", 0), 600);
    // Locked: even the right code is refused at once, with the seconds left.
    const Run locked = pair(hostCode(), "", "", false);
    EXPECT_EQ(locked.result.why, "locked");
    EXPECT_EQ(locked.result.text, "连接码错太多次，对方锁住了，10 分钟后再试");
    EXPECT_GE(JSON::int_(locked.result.extra, "wait", 0), 590);
    // The admitted credential still pairs during the lock.
    const Run byCred = pair("", admitted.result.kid, admitted.result.cred, false);
    EXPECT_TRUE(byCred.result.ok) << byCred.result.text;
    EXPECT_TRUE(byCred.accepted);
}

TEST_F(LanHandshakeTest, OffAndUnknownCredential) {
    const Run unknown = pair("", "0123456789abcdef", Random::hex(32), false);
    EXPECT_EQ(unknown.result.why, "nocred");
    EXPECT_EQ(unknown.result.text, "要重新输对方屏幕上的局域网连接码");
    host->host->settings()->set("allowLan", false);
    const Run off = pair(hostCode(), "", "", false);
    EXPECT_EQ(off.result.why, "off");
    EXPECT_EQ(off.result.text, "对方没开「允许局域网直连」");
}

// The host side fed by hand: malformed offers get "bad", a broken proof counts as a wrong code,
// and a bad first length gets no answer at all.
TEST_F(LanHandshakeTest, HostAnswersMalformedMessages) {
    // The one test at the count a host names outside tests: over memory, no read deadline hangs
    // on how long the derivation takes.
    host->lan().iterations = LanDirect::kIterations;
    const auto ecdh = Ecdh::create();
    auto offer = [&](const std::function<void(JSON::Value&)>& change) {
        JSON::Value m1 = JSON::Value::object({{"v", 1},
                                              {"sid", Random::hex(8)},
                                              {"cid", Random::hex(16)},
                                              {"name", "  x  "},
                                              {"mode", "view"},
                                              {"pub", Hex::encode(ecdh->publicKey())},
                                              {"nc", Random::hex(16)}});
        change(m1);
        return JSON::encode(m1);
    };
    // The host's first answer (after the payload of `m1`, then `m3` if given), and whether it closed.
    auto answer = [&](const Bytes& m1, std::optional<Bytes> m3) {
        auto [mine, theirs] = MemoryStream::pair();
        Bytes input = m1;
        if (m3) {
            Data::appendU32BE(input, m3->size());
            Data::append(input, *m3);
        }
        mine->write(input);
        auto result = host->lan().acceptHandshake(theirs, uint32_t(m1.size()));
        EXPECT_FALSE(result);
        EXPECT_TRUE(theirs->isClosed());
        std::vector<JSON::Value> frames;
        for (const Bytes& w : theirs->writes()) frames.push_back(JSON::parse(ByteView(w).subspan(4)).value_or(JSON::Value()));
        return frames;
    };
    const struct {
        const char* name;
        std::function<void(JSON::Value&)> change;
    } bad[] = {
        {"empty kid", [](JSON::Value& m) { m.set("kid", ""); }},
        {"upper-case sid", [](JSON::Value& m) { m.set("sid", "ABCDEF0123456789"); }},
        {"upper-case cid", [](JSON::Value& m) { m.set("cid", std::string(32, 'A')); }},
        {"v 0", [](JSON::Value& m) { m.set("v", 0); }},
        {"short pub", [](JSON::Value& m) { m.set("pub", "04"); }},
        {"mode", [](JSON::Value& m) { m.set("mode", "shell"); }},
        {"point off the curve", [](JSON::Value& m) { m.set("pub", "04" + std::string(128, '1')); }},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        const auto frames = answer(offer(c.change), std::nullopt);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(JSON::text(frames[0]), R"({"error":"bad"})");
    }
    // A null kid is no offer: the code is asked for; a proof that is not JSON is a wrong code.
    const auto frames = answer(offer([](JSON::Value& m) { m.set("kid", JSON::Value()); }), Data::bytes("xx"));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(JSON::string(frames[0], "auth", ""), "code");
    EXPECT_EQ(JSON::int_(frames[0], "iter", 0), 200000);
    EXPECT_EQ(JSON::text(frames[1]), R"({"error":"code","left":4})");

    for (uint32_t length : {1u, 4097u}) {
        auto [mine, theirs] = MemoryStream::pair();
        EXPECT_FALSE(host->lan().acceptHandshake(theirs, length));
        EXPECT_TRUE(theirs->writes().empty());
        EXPECT_TRUE(theirs->isClosed());
    }
}

// The controller side fed by hand: answers it must refuse before proving anything.
TEST_F(LanHandshakeTest, ControllerChecksTheAnswer) {
    const auto ecdh = Ecdh::create();
    auto m2 = [&](const std::function<void(JSON::Value&)>& change) {
        JSON::Value doc = JSON::Value::object({{"v", 1},
                                               {"id", Random::hex(16)},
                                               {"name", "Desk"},
                                               {"pub", Hex::encode(ecdh->publicKey())},
                                               {"na", Random::hex(16)},
                                               {"auth", "code"},
                                               {"iter", 100000}});
        change(doc);
        return doc;
    };
    auto run = [&](const JSON::Value& answer, const std::string& kid, const std::string& cred) {
        auto [mine, theirs] = MemoryStream::pair();
        LanDirect::writeFrame(*theirs, false, answer);
        auto result = controller->lan().handshake(*mine, "", Random::hex(8), "view", "abcdefgh", kid, cred, false);
        return std::make_pair(result, mine->writes().size());
    };
    const struct {
        const char* name;
        JSON::Value answer;
        std::string text;
        bool halt;
    } cases[] = {
        {"iter 99999", m2([](JSON::Value& d) { d.set("iter", 99999); }), "对方回的东西不对", true},
        {"iter 2000001", m2([](JSON::Value& d) { d.set("iter", 2000001); }), "对方回的东西不对", true},
        {"auth cred after a code offer", m2([](JSON::Value& d) { d.set("auth", "cred"); }), "对方回的东西不对", true},
        {"upper-case id", m2([](JSON::Value& d) { d.set("id", std::string(32, 'A')); }), "对方回的东西不对", true},
        {"busy", JSON::Value::object({{"error", "busy"}}), "对方连着的人太多了", false},
        {"locked, no wait", JSON::Value::object({{"error", "locked"}}), "连接码错太多次，对方锁住了，10 分钟后再试", true},
        {"locked 61", JSON::Value::object({{"error", "locked"}, {"wait", 61}}), "连接码错太多次，对方锁住了，2 分钟后再试", true},
        {"locked 60", JSON::Value::object({{"error", "locked"}, {"wait", 60}}), "连接码错太多次，对方锁住了，1 分钟后再试", true},
        {"code, left 0", JSON::Value::object({{"error", "code"}, {"left", 0}}), "连接码不对", true},
        {"code, no left", JSON::Value::object({{"error", "code"}}), "连接码不对", true},
        {"unknown", JSON::Value::object({{"error", "what"}}), "对方拒绝了连接", true},
        {"not an object", JSON::Value::array({1}), "对方回的东西不对", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [result, writes] = run(c.answer, "", "");
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(result.halt, c.halt);
        EXPECT_EQ(writes, 1u);  // only message 1 left this side
    }
    // A credential offer answered with "auth" "code": refused, nothing more is sent.
    auto [mine, theirs] = MemoryStream::pair();
    LanDirect::writeFrame(*theirs, false, m2([](JSON::Value&) {}));
    const auto result = controller->lan().handshake(*mine, "", Random::hex(8), "view", "", "0123456789abcdef",
                                                    Random::hex(32), false);
    EXPECT_EQ(result.text, "对方回的东西不对");
    EXPECT_EQ(mine->writes().size(), 1u);
    // Nothing comes back at all.
    auto [quiet, other] = MemoryStream::pair();
    other->close();
    EXPECT_EQ(controller->lan().handshake(*quiet, "", Random::hex(8), "view", "abcdefgh", "", "", false).text,
              "连不上这台电脑");
}

}  // namespace
}  // namespace qxvell::test
