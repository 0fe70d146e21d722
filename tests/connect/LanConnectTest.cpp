// Registering a LAN host with its code: the checks in their order, what a registration keeps, the
// viewer's side (halted sessions, guest rows, preview open), forgetting and dropping a credential.
#include <algorithm>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/viewer/Viewer.h"
#include "connect/LanResponder.h"

namespace qxvell::test {
namespace {

const char* const kBadId = "设备号不对";
const char* const kBadCode = "连接码是 8 位数字和小写字母";
const char* const kNotFound = "没找到这台设备，先扫描一下";
const char* const kNeedCode = "要输对方屏幕上的局域网连接码";

using LanConnectTest = LanPairFixture;

TEST_F(LanConnectTest, ChecksStopAtTheFirstFailureAndChangeNothing) {
    seeB();
    const std::string unseen(32, 'c');
    std::string upper = bId;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const struct {
        std::string id, code, error;
    } cases[] = {
        {upper, bCode, kBadId},
        {bId.substr(1), "bad", kBadId},
        {bId + "0", bCode, kBadId},
        {bId, "abcd234", kBadCode},
        {bId, "abcd2345x", kBadCode},
        {bId, "abcd\t2345", kBadCode},
        {bId, "abcd234i", kBadCode},
        {unseen, "abcd2345", kNotFound},
        {bId, "", kNeedCode},
        {bId, " -- ", kNeedCode},
    };
    for (const auto& c : cases) EXPECT_EQ(a->lan().validateConnect(c.id, c.code, false), c.error) << c.id << " " << c.code;
    {
        std::lock_guard<std::mutex> guard(a->lan().lock);
        EXPECT_TRUE(a->lan().peers.empty());
    }

    // Blanks, dashes and capitals are dropped before the code is judged.
    EXPECT_EQ(a->lan().validateConnect(bId, " AB-CD 23-45\n", true), "");
    LanDirect::Peer peer = peerOf(*a, bId);
    EXPECT_EQ(peer.code, "abcd2345");
    EXPECT_EQ(peer.name, "Desk");
    EXPECT_EQ(peer.ip, "127.0.0.1");
    EXPECT_EQ(peer.tcp, responder->port());
    EXPECT_TRUE(peer.remember);
    EXPECT_TRUE(peer.open);

    // A new code replaces the old one, an empty one keeps it; the registered address serves
    // once the scan no longer lists the host.
    EXPECT_EQ(a->lan().validateConnect(bId, "zzzz2345", false), "");
    EXPECT_EQ(peerOf(*a, bId).code, "zzzz2345");
    {
        std::lock_guard<std::mutex> guard(a->lan().lock);
        a->lan().scanRows.clear();
    }
    EXPECT_EQ(a->lan().validateConnect(bId, "", false), "");
    peer = peerOf(*a, bId);
    EXPECT_EQ(peer.code, "zzzz2345");
    EXPECT_FALSE(peer.remember);
    EXPECT_EQ(peer.tcp, responder->port());
}

TEST_F(LanConnectTest, KnownHostNeedsNoCodeAndGivesItsAddress) {
    const std::string c(32, 'c');
    {
        std::lock_guard<std::mutex> guard(a->lan().lock);
        a->lan().loadStore();
        a->lan().known[c] = LanDirect::Known{"Old Mac", "192.168.7.9", 40123, "0123456789abcdef", "", 100};
        // A known entry whose key id is broken is no proof.
        a->lan().known[std::string(32, 'e')] = LanDirect::Known{"Broken", "192.168.7.10", 40123, "0123", "", 100};
    }
    EXPECT_EQ(a->lan().validateConnect(c, "", false), "");
    const LanDirect::Peer peer = peerOf(*a, c);
    EXPECT_EQ(peer.name, "Old Mac");
    EXPECT_EQ(peer.ip, "192.168.7.9");
    EXPECT_EQ(peer.tcp, 40123);
    EXPECT_TRUE(peer.code.empty());
    EXPECT_EQ(a->lan().validateConnect(std::string(32, 'e'), "", false), kNeedCode);
}

TEST_F(LanConnectTest, ConnectResumesHaltedSessionsListsTheGuestAndOpensAPreview) {
    seeB();
    auto session = [&](const std::string& peer, bool wanted) {
        auto s = std::make_shared<ViewSession>();
        s->peer = peer;
        s->wanted = wanted;
        s->halted = true;
        std::lock_guard<std::recursive_mutex> guard(a->host->viewer()->lock);
        a->host->viewer()->sessions.push_back(s);
        return s;
    };
    const auto waiting = session(bId, true);
    const auto gone = session(bId, false);
    const auto other = session(std::string(32, 'c'), true);

    const JSON::Value refused = a->lan().connect(bId, "abc", false);
    EXPECT_EQ(refused, JSON::Value::object({{"success", false}, {"message", kBadCode}}));
    EXPECT_TRUE(a->platform->eventsNamed("vell-guests").empty());
    EXPECT_TRUE(waiting->halted);

    a->journal->clear();
    const JSON::Value reply = a->lan().connect(bId, bCode, false);
    // The preview is the device's wanted main session, resumed: its slot and the id come back.
    EXPECT_TRUE(JSON::bool_(reply, "success", false));
    EXPECT_EQ(JSON::int_(reply, "slot", -1), waiting->slot);
    EXPECT_EQ(JSON::string(reply, "id", ""), bId);
    const auto entries = a->journal->entries();
    EXPECT_NE(std::find(entries.begin(), entries.end(),
                        "Viewer.open " + bId + R"( {"fps":15,"height":270,"on":true,"width":480})"),
              entries.end());
    EXPECT_FALSE(waiting->halted);
    EXPECT_TRUE(gone->halted);
    EXPECT_TRUE(other->halted);

    const auto guests = a->platform->eventsNamed("vell-guests");
    ASSERT_EQ(guests.size(), 1u);
    const JSON::Value row = JSON::Value::object({{"id", bId}, {"name", "Desk"}, {"code", ""}, {"expires_at", 0}, {"lan", true}});
    EXPECT_EQ(guests[0].payload, JSON::Value::array({row}));
    EXPECT_TRUE(a->lan().peerOpen(bId));
    EXPECT_FALSE(a->lan().peerOpen(bId + "0"));
    EXPECT_FALSE(a->lan().peerOpen(std::string(32, 'c')));

    // Guest rows come by host id, closed peers left out.
    a->lan().registerPeer(std::string(32, '0'), "First", "", 0, "", false);
    {
        std::lock_guard<std::mutex> guard(a->lan().lock);
        a->lan().peers[std::string(32, 'f')] = LanDirect::Peer{"Closed", "", 0, "", "", "", false, false};
    }
    const auto rows = a->lan().guestRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(JSON::string(rows[0], "name", ""), "First");
    EXPECT_EQ(rows[1], row);
    EXPECT_EQ(a->host->viewer()->guestList().size(), 2u);
}

TEST_F(LanConnectTest, ForgetRemovesTheHostEverywhereAndAnswersAgain) {
    seeB();
    ASSERT_EQ(a->lan().validateConnect(bId, bCode, true), "");
    {
        std::lock_guard<std::mutex> guard(a->lan().lock);
        a->lan().known[bId] = LanDirect::Known{"Desk", "127.0.0.1", 1, "0123456789abcdef", "", 5};
        a->lan().saveStore();
    }
    const auto storePath = a->host->settings()->directory() / "lan.json";
    ASSERT_NE(readFile(storePath).find(bId), std::string::npos);

    for (size_t round = 1; round <= 2; ++round) {
        a->journal->clear();
        EXPECT_EQ(a->lan().forget(bId), JSON::Value::object({{"success", true}}));
        EXPECT_EQ(a->platform->eventsNamed("lan").size(), round);
        const auto guests = a->platform->eventsNamed("vell-guests");
        ASSERT_EQ(guests.size(), round);
        EXPECT_EQ(guests.back().payload, JSON::Value::array());
        const auto entries = a->journal->entries();
        EXPECT_NE(std::find(entries.begin(), entries.end(), "Viewer.close " + bId + " -1 true"), entries.end());
    }
    EXPECT_FALSE(a->lan().peerOpen(bId));
    EXPECT_FALSE(a->lan().isKnown(bId));
    EXPECT_EQ(readFile(storePath).find(bId), std::string::npos);
}

TEST_F(LanConnectTest, DroppingACredentialKeepsTheCode) {
    seeB();
    ASSERT_EQ(a->lan().validateConnect(bId, bCode, true), "");
    {
        std::lock_guard<std::mutex> guard(a->lan().lock);
        a->lan().peers[bId].kid = "0123456789abcdef";
        a->lan().peers[bId].cred = std::string(64, 'a');
        a->lan().known[bId] = LanDirect::Known{"Desk", "127.0.0.1", 1, "0123456789abcdef", "", 5};
    }
    ASSERT_TRUE(a->lan().hasCredential(bId));
    a->lan().dropCredential(bId);
    const LanDirect::Peer peer = peerOf(*a, bId);
    EXPECT_TRUE(peer.kid.empty());
    EXPECT_TRUE(peer.cred.empty());
    EXPECT_EQ(peer.code, bCode);
    EXPECT_TRUE(peer.remember);
    EXPECT_TRUE(peer.open);
    EXPECT_FALSE(a->lan().isKnown(bId));
    EXPECT_FALSE(a->lan().hasCredential(bId));
    EXPECT_TRUE(a->platform->eventsNamed("lan").empty());
}

}  // namespace
}  // namespace qxvell::test
