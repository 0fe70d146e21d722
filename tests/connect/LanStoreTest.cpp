// "lan.json": first start, repairs of a damaged store, sealed credentials bound to their entry and
// machine, the status document, revocation and the connection code.
#include <sys/stat.h>

#include <filesystem>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/Settings.h"
#include "connect/LanFixture.h"

namespace qxvell::test {
namespace {

using LanStoreTest = LanFixture;

JSON::Value storeOf(const std::filesystem::path& folder) {
    return JSON::parseText(readFile(folder / "lan.json")).value_or(JSON::Value());
}

size_t eventsNamed(const FakeHostPlatform& platform, const std::string& name) {
    size_t n = 0;
    for (const auto& event : platform.events()) n += event.name == name;
    return n;
}

TEST_F(LanStoreTest, FirstStartWritesAPrivateStoreWithIdAndCode) {
    LanNode& node = make("a");
    const JSON::Value status = node.lan().status();
    const std::filesystem::path file = data / "a" / "lan.json";
    ASSERT_TRUE(std::filesystem::exists(file));
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const JSON::Value stored = storeOf(data / "a");
    const std::string id = JSON::string(stored, "id", "");
    EXPECT_TRUE(LanDirect::isLowerHex(id, 32)) << id;
    EXPECT_TRUE(LanDirect::isValidCode(JSON::string(stored, "code", "")));
    EXPECT_EQ(JSON::string(status, "id", ""), id);
    EXPECT_EQ(JSON::string(status, "code", ""), JSON::string(stored, "code", ""));
    EXPECT_TRUE(JSON::bool_(status, "success", false));
    EXPECT_TRUE(JSON::bool_(status, "enabled", false));
    EXPECT_FALSE(JSON::bool_(status, "listening", true));
    EXPECT_EQ(JSON::int_(status, "locked", -1), 0);
    // A second host on the same folder keeps the identity.
    LanNode& again = make("a");
    EXPECT_EQ(JSON::string(again.lan().status(), "id", ""), id);
}

TEST_F(LanStoreTest, DamagedFieldsAreReplacedAndBadEntriesDropped) {
    const std::string goodId(32, 'a');
    struct Case {
        const char* name;
        std::string stored;
        bool idKept, codeKept;
    };
    const std::string trusted =
        R"("trusted":{"0123456789abcdef":{"cid":"c","name":"ok","cred":"","at":5},"0123456789abcde":{"name":"short"},)"
        R"("0123456789ABCDEF":{"name":"upper"},"1123456789abcdef":3})";
    const Case cases[] = {
        {"upper-case code", R"({"id":")" + goodId + R"(","code":"ABCDEFGH",)" + trusted + "}", true, false},
        {"31-digit id", R"({"id":")" + goodId.substr(1) + R"(","code":"abcdefgh",)" + trusted + "}", false, true},
        {"sound", R"({"id":")" + goodId + R"(","code":"abcdefgh",)" + trusted + "}", true, true},
        {"not JSON", "{{", false, false},
        {"an array", "[1]", false, false},
    };
    int folder = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "f" + std::to_string(folder++);
        std::filesystem::create_directories(data / name);
        writeFile(data / name / "lan.json", c.stored);
        LanNode& node = make(name);
        const JSON::Value status = node.lan().status();
        EXPECT_EQ(JSON::string(status, "id", "") == goodId, c.idKept);
        EXPECT_EQ(JSON::string(status, "code", "") == "abcdefgh", c.codeKept);
        EXPECT_TRUE(LanDirect::isValidCode(JSON::string(status, "code", "")));
        EXPECT_TRUE(LanDirect::isLowerHex(JSON::string(status, "id", ""), 32));
        const JSON::Value stored = storeOf(data / name);
        if (c.idKept && c.codeKept) {
            // Nothing to repair: the file is left as it was.
            EXPECT_EQ(readFile(data / name / "lan.json"), c.stored);
        } else {
            EXPECT_EQ(JSON::string(stored, "code", ""), JSON::string(status, "code", ""));
        }
        if (c.stored[0] == '{' && c.stored[1] == '"') {
            const JSON::Value rows = JSON::array(status, "trusted");
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(JSON::string(rows.at(0), "kid", ""), "0123456789abcdef");
        }
        if ((!c.idKept || !c.codeKept) && c.stored[1] == '"') {
            // Rewritten: only the sound entry survives.
            EXPECT_EQ(JSON::dict(stored, "trusted").value_or(JSON::Value()).keys(),
                      (std::vector<std::string>{"0123456789abcdef"})) << readFile(data / name / "lan.json");
        }
    }
}

TEST_F(LanStoreTest, SealedCredentialsOpenOnlyInTheirEntryAndOnTheirMachine) {
    LanNode& node = make("a", std::string(32, '1'));
    LanDirect& lan = node.lan();
    const std::string cred = Hex::encode(Random::bytes(32));
    const std::string cid(32, 'c');
    const std::string sealed = lan.sealCredential(cred, LanDirect::trustedContext("0123456789abcdef", cid));
    EXPECT_EQ(sealed.size(), 120u);
    EXPECT_EQ(lan.openCredential(sealed, LanDirect::trustedContext("0123456789abcdef", cid)), cred);
    EXPECT_EQ(lan.openCredential(sealed, LanDirect::trustedContext("1123456789abcdef", cid)), "");
    EXPECT_EQ(lan.openCredential(sealed, LanDirect::knownContext("0123456789abcdef", cid)), "");
    EXPECT_EQ(lan.openCredential(sealed.substr(0, 56), LanDirect::trustedContext("0123456789abcdef", cid)), "");
    EXPECT_EQ(lan.sealCredential("zz", "x"), "");

    lan.rememberController("0123456789abcdef", cred, cid, "Desk", true);
    EXPECT_EQ(lan.credentialFor("0123456789abcdef", cid, Clock::unixSeconds() + LanDirect::kAdmittedSeconds), cred);
    const std::string id = JSON::string(lan.status(), "id", "");

    // The same folder on another machine: the entry lists, its credential does not open.
    LanNode& moved = make("a", std::string(32, '2'));
    const JSON::Value status = moved.lan().status();
    EXPECT_EQ(JSON::string(status, "id", ""), id);
    ASSERT_EQ(JSON::array(status, "trusted").size(), 1u);
    EXPECT_EQ(JSON::string(JSON::array(status, "trusted").at(0), "name", ""), "Desk");
    EXPECT_EQ(moved.lan().credentialFor("0123456789abcdef", cid), "");
}

TEST_F(LanStoreTest, StatusRoundsTheLockUpAndOrdersRowsByTime) {
    LanNode& node = make("a");
    LanDirect& lan = node.lan();
    lan.status();
    {
        std::lock_guard<std::mutex> guard(lan.lock);
        lan.trusted["0000000000000002"] = {"c", "later", "", 200};
        lan.trusted["0000000000000001"] = {"c", "earlier", "", 100};
        lan.known[std::string(32, 'b')] = {"k2", "10.0.0.2", 1, "", "", 9};
        lan.known[std::string(32, 'a')] = {"k1", "10.0.0.1", 1, "", "", 10};
    }
    const JSON::Value status = lan.status();
    EXPECT_EQ(JSON::string(JSON::array(status, "trusted").at(0), "name", ""), "earlier");
    EXPECT_EQ(JSON::string(JSON::array(status, "known").at(0), "name", ""), "k2");
    EXPECT_EQ(JSON::string(JSON::array(status, "known").at(0), "id", ""), std::string(32, 'b'));

    const struct {
        int64_t ahead, locked;
    } cases[] = {{1, 1}, {1000, 1}, {1001, 2}, {0, 0}, {-5, 0}};
    for (const auto& c : cases) {
        {
            std::lock_guard<std::mutex> guard(lan.lock);
            lan.lockedUntil = Clock::ms() + c.ahead;
        }
        // The clock moves while the status is built: a larger figure would mean a slow machine.
        const int64_t locked = JSON::int_(lan.status(), "locked", -1);
        EXPECT_LE(locked, c.locked) << c.ahead;
        EXPECT_GE(locked, c.locked - (c.ahead == 1 || c.ahead == 1001 ? 1 : 0)) << c.ahead;
    }
}

TEST_F(LanStoreTest, RevokeRenewAndClearKnown) {
    LanNode& node = make("a");
    LanDirect& lan = node.lan();
    const std::string cred = Hex::encode(Random::bytes(32));
    const std::string cid(32, 'c');
    lan.rememberController("0123456789abcdef", cred, cid, "Desk", true);
    const size_t before = eventsNamed(*node.platform, "lan");

    lan.revoke("0123456789abcdef");
    EXPECT_EQ(eventsNamed(*node.platform, "lan"), before + 1);
    EXPECT_EQ(JSON::array(lan.status(), "trusted").size(), 0u);
    EXPECT_EQ(JSON::dict(storeOf(data / "a"), "trusted").value_or(JSON::Value()).size(), 0u);
    EXPECT_EQ(lan.credentialFor("0123456789abcdef", cid), "");
    EXPECT_TRUE(lan.revoked.count("0123456789abcdef"));
    // Again: nothing removed, nothing emitted; a malformed kid changes nothing.
    lan.revoke("0123456789abcdef");
    lan.revoke("0123456789ABCDEF");
    EXPECT_EQ(eventsNamed(*node.platform, "lan"), before + 1);
    EXPECT_FALSE(lan.revoked.count("0123456789ABCDEF"));

    const std::string oldCode = JSON::string(lan.status(), "code", "");
    const JSON::Value renewed = lan.renewCode();
    EXPECT_NE(JSON::string(renewed, "code", ""), oldCode);
    EXPECT_EQ(JSON::string(storeOf(data / "a"), "code", ""), JSON::string(renewed, "code", ""));
    EXPECT_EQ(eventsNamed(*node.platform, "lan"), before + 2);

    {
        std::lock_guard<std::mutex> guard(lan.lock);
        lan.known[std::string(32, 'a')] = {"k1", "10.0.0.1", 1, "", "", 10};
        lan.saveStore();
    }
    lan.clearKnown();
    EXPECT_EQ(JSON::array(lan.status(), "known").size(), 0u);
    EXPECT_EQ(JSON::dict(storeOf(data / "a"), "known").value_or(JSON::Value()).size(), 0u);
    EXPECT_EQ(eventsNamed(*node.platform, "lan"), before + 3);
}

TEST_F(LanStoreTest, AllowedFollowsPlatformLoginWindowAndSettings) {
    LanNode& node = make("a");
    LanDirect& lan = node.lan();
    EXPECT_TRUE(lan.allowed());
    node.host->settings()->set("allowLan", false);
    EXPECT_FALSE(lan.allowed());
    node.host->settings()->set("allowLan", true);
    node.host->settings()->set("allowControl", false);
    EXPECT_FALSE(lan.allowed());
    node.host->settings()->set("allowControl", true);
    node.agentPlatform->configure([](auto& a) { a.supportsControl = false; });
    EXPECT_FALSE(lan.allowed());
}

TEST(LanCodeTest, NewCodesUseTheAlphabetAndPassTheCheck) {
    for (int i = 0; i < 500; ++i) {
        const std::string code = LanDirect::newCode();
        ASSERT_TRUE(LanDirect::isValidCode(code)) << code;
    }
    for (const char* bad : {"abcdefg", "abcdefghj", "abcdefgi", "abcdefgl", "abcdefg0", "ABCDEFGH", "abcdefg1"}) {
        EXPECT_FALSE(LanDirect::isValidCode(bad)) << bad;
    }
    EXPECT_TRUE(LanDirect::isValidCode("23456789"));
    EXPECT_TRUE(LanDirect::isValidCode("zyxwvuts"));
}

}  // namespace
}  // namespace qxvell::test

namespace qxvell::test {
namespace {

// LAN sessions of the agent: switching LAN direct off closes the adopted ones, revoking a
// controller closes its own.
TEST_F(LanStoreTest, SwitchingOffAndRevokingCloseTheirSessions) {
    LanNode& node = make("a");
    LanDirect& lan = node.lan();
    Agent& agent = *node.host->agent();
    auto session = [&](const std::string& kid, AgentSession::State state) {
        auto s = std::make_shared<AgentSession>();
        s->lan = true;
        s->lanKid = kid;
        s->state = state;
        std::lock_guard<std::mutex> guard(agent.lock);
        agent.sessions.push_back(s);
        return s;
    };
    const auto mine = session("0123456789abcdef", AgentSession::State::pending);
    const auto other = session("1123456789abcdef", AgentSession::State::pending);
    lan.revoke("0123456789abcdef");
    EXPECT_EQ(mine->state, AgentSession::State::closed);
    EXPECT_EQ(other->state, AgentSession::State::pending);

    {
        std::lock_guard<std::mutex> guard(lan.lock);
        lan.adopted = {"1123456789abcdef"};
    }
    const size_t events = node.platform->eventsNamed("lan").size();
    lan.settingsChanged();  // still allowed: nothing closes
    EXPECT_EQ(other->state, AgentSession::State::pending);
    node.host->settings()->set("allowLan", false);
    lan.settingsChanged();
    EXPECT_EQ(other->state, AgentSession::State::closed);
    EXPECT_TRUE(lan.adopted.empty());
    EXPECT_EQ(node.platform->eventsNamed("lan").size(), events + 2);
    std::lock_guard<std::mutex> guard(agent.lock);
    agent.sessions.clear();
}

}  // namespace
}  // namespace qxvell::test
