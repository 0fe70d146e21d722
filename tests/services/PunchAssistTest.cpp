// The punch-assist exchange of the services against the transport's own request builder and reply
// check: receipts, the peer replies with the punching mode each router calls for, the start
// signal, and what is never answered.
#include <gtest/gtest.h>

#include <array>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/transport/RudpWire.h"
#include "QXVellServices/PunchAssist.h"

namespace qxvell::services {
namespace {

using Endpoint = PunchAssist::Endpoint;
namespace Wire = RudpWire;

constexpr uint64_t kConv = 0x1122334455667788;

// One device's punching socket: the public endpoint each probe sees it at.
struct Side {
    std::array<Endpoint, 4> seen;
    uint8_t round = 0;
};

class PunchAssistTest : public ::testing::Test {
protected:
    Bytes token = Random::bytes(PunchAssist::kTokenBytes);
    PunchAssist::Table table;
    int64_t now = 1000;

    void SetUp() override { table.issue(token, now); }

    std::vector<PunchAssist::Reply> send(int probe, Endpoint from, uint8_t kind, uint8_t seq, ByteView receipts = {},
                                         uint8_t round = 0) {
        const auto request = Wire::buildPunchRequest(kConv, token, kind, round, seq, receipts);
        return table.handle(probe, from, request, now);
    }

    // The four receipts a side collects, in probe order, each checked as the client checks it.
    Bytes receipts(const Side& side) {
        Bytes out;
        for (int i = 0; i < 4; ++i) {
            const auto replies = send(i, side.seen[size_t(i)], Wire::kReceiptRequest, uint8_t(i));
            EXPECT_EQ(replies.size(), 1u);
            if (replies.empty()) return {};
            EXPECT_EQ(replies[0].probe, i);
            const auto reply = Wire::checkPunchReply(replies[0].bytes, kConv, token, side.round);
            EXPECT_TRUE(reply && reply->kind == Wire::kReceiptReply && reply->arg == i);
            if (!reply) return {};
            out.insert(out.end(), reply->body.begin(), reply->body.begin() + Wire::kReceiptBytes);
        }
        return out;
    }

    struct Peer {
        uint8_t mode = 0;
        Endpoint address;
        int step = 0;
        int fans = 0;
    };
    static Peer peerOf(const PunchAssist::Reply& r) {
        const auto reply = Wire::checkPunchReply(r.bytes, kConv, ByteView(r.bytes).subspan(9, 40), r.bytes[50]);
        EXPECT_TRUE(reply && reply->kind == Wire::kPeerReply);
        if (!reply) return {};
        return {reply->arg,
                {Data::readU32BE(reply->body, 0), Data::readU16BE(reply->body, 4)},
                int(int16_t(Data::readU16BE(reply->body, 6))),
                int(Data::readU16BE(reply->body, 8))};
    }
};

Side keeping(uint32_t ip, uint16_t port) { return {{Endpoint{ip, port}, {ip, port}, {ip, port}, {ip, port}}}; }
Side changing(uint32_t ip, std::array<uint16_t, 4> ports) {
    return {{Endpoint{ip, ports[0]}, {ip, ports[1]}, {ip, ports[2]}, {ip, ports[3]}}};
}

// What each side is told: plain hellos between two port-keeping routers; facing a router that
// changes ports, a spray (in order when it showed an order) against that side's fan-out.
TEST_F(PunchAssistTest, EachSideIsToldThePunchingItsPeersRouterCallsFor) {
    const uint32_t a = 0xC6336402, b = 0xCB007102;  // 198.51.100.2, 203.0.113.2
    const struct {
        Side first, second;
        Peer forFirst, forSecond;
    } cases[] = {
        {keeping(a, 4000), keeping(b, 5000), {0, {b, 5000}, 0, 0}, {0, {a, 4000}, 0, 0}},
        {keeping(a, 4000), changing(b, {41000, 17, 60001, 2222}), {2, {b, 41000}, -1, 0}, {1, {a, 4000}, 0, 384}},
        {keeping(a, 4000), changing(b, {2222, 60001, 17, 41000}), {2, {b, 2222}, 1, 0}, {1, {a, 4000}, 0, 384}},
        {keeping(a, 4000), changing(b, {30000, 30002, 30004, 30006}), {4, {b, 30000}, 2, 0}, {1, {a, 4000}, 0, 384}},
    };
    for (const auto& c : cases) {
        table.issue(token, now);  // a fresh exchange for each case
        const Bytes first = receipts(c.first), second = receipts(c.second);
        EXPECT_TRUE(send(0, c.first.seen[0], Wire::kRendezvousRequest, 0, first).empty()) << "no peer yet";
        // The second side's request answers both: the first hears of its peer now, not at its
        // next poll, in its own round.
        const auto both = send(0, c.second.seen[0], Wire::kRendezvousRequest, 0, second);
        ASSERT_EQ(both.size(), 2u);
        EXPECT_EQ(both[0].to, c.second.seen[0]);
        EXPECT_EQ(both[1].to, c.first.seen[0]);
        // Asking again is answered again, without telling the other side twice.
        const auto again = send(0, c.first.seen[0], Wire::kRendezvousRequest, 0, first);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again[0].to, c.first.seen[0]);
        EXPECT_EQ(again[0].bytes, both[1].bytes);
        for (const auto& [got, want] : {std::pair(peerOf(both[1]), c.forFirst), std::pair(peerOf(both[0]), c.forSecond)}) {
            EXPECT_EQ(got.mode, want.mode);
            EXPECT_EQ(got.address, want.address);
            EXPECT_EQ(got.step, want.step);
            EXPECT_EQ(got.fans, want.fans);
        }
    }

    // Two routers that both change ports: both refused at once, the one that asked first too, and
    // for good, so both take the relay now.
    table.issue(token, now);
    const Side first = changing(a, {100, 9000, 7, 65000}), second = changing(b, {30000, 30002, 30004, 30006});
    send(0, first.seen[0], Wire::kRendezvousRequest, 0, receipts(first), 3);
    const auto refused = send(0, second.seen[0], Wire::kRendezvousRequest, 0, receipts(second));
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].to, second.seen[0]);
    EXPECT_EQ(refused[1].to, first.seen[0]);
    EXPECT_EQ(Wire::checkPunchReply(refused[0].bytes, kConv, token, 0)->kind, Wire::kRefusalReply);
    EXPECT_EQ(Wire::checkPunchReply(refused[1].bytes, kConv, token, 3)->kind, Wire::kRefusalReply);
    for (const uint8_t kind : {Wire::kRendezvousRequest, Wire::kReadyPoll}) {
        const auto still = send(0, first.seen[0], kind, 0, receipts(first), 3);
        ASSERT_EQ(still.size(), 1u);
        EXPECT_EQ(Wire::checkPunchReply(still[0].bytes, kConv, token, 3)->kind, Wire::kRefusalReply);
    }
}

// Receipts are the service's own: made-up ones count for nothing, so a side cannot pass for one
// whose router keeps its port and steer the other's punching.
TEST_F(PunchAssistTest, MadeUpReceiptsAndUnknownTokensAreNotBelieved) {
    const Side sym = changing(7, {1000, 2000, 3000, 4000});
    const Side cone = keeping(9, 4000);
    Bytes forged = receipts(sym);
    for (int i = 0; i < 4; ++i) Data::writeU16BE(MutableByteView(forged), 1000, size_t(i) * 22 + 5);
    send(0, cone.seen[0], Wire::kRendezvousRequest, 0, receipts(cone));
    const auto reply = send(0, sym.seen[0], Wire::kRendezvousRequest, 0, forged);
    ASSERT_EQ(reply.size(), 2u);
    // Nothing believable: no order to predict, and the other side is told to spray at random.
    const auto toCone = send(0, cone.seen[0], Wire::kRendezvousRequest, 0, receipts(cone));
    ASSERT_EQ(toCone.size(), 1u);
    EXPECT_EQ(peerOf(toCone[0]).mode, 2);
    EXPECT_EQ(peerOf(toCone[0]).step, 0);
    EXPECT_EQ(peerOf(reply[0]).mode, 1) << "it is met with a fan-out of its own";

    const auto request = Wire::buildPunchRequest(kConv, Random::bytes(40), Wire::kReceiptRequest, 0, 0);
    EXPECT_TRUE(table.handle(0, cone.seen[0], request, now).empty()) << "a token nobody issued";
    EXPECT_TRUE(send(1, cone.seen[1], Wire::kReceiptRequest, 2).empty()) << "a receipt asked of another probe";
    EXPECT_TRUE(send(2, cone.seen[2], Wire::kRendezvousRequest, 0, receipts(cone)).empty()) << "only probe 0 pairs";
    const auto shortOne = Bytes(request.begin(), request.begin() + 159);
    EXPECT_TRUE(table.handle(0, cone.seen[0], shortOne, now).empty());
    now += PunchAssist::kTokenMs;
    EXPECT_TRUE(send(0, cone.seen[0], Wire::kReceiptRequest, 0).empty()) << "an expired token";
    EXPECT_EQ(table.tokens(), 0u);
}

// The start signal goes to both sides together once both have polled; a side that went silent
// is replaced by the one that comes back from a fresh socket.
TEST_F(PunchAssistTest, TheStartSignalWaitsForBothSidesAndARestartedSideReplacesItsOldSocket) {
    const Side a = keeping(1, 1000), b = keeping(2, 2000);
    send(0, a.seen[0], Wire::kRendezvousRequest, 0, receipts(a));
    send(0, b.seen[0], Wire::kRendezvousRequest, 0, receipts(b));
    EXPECT_TRUE(send(0, a.seen[0], Wire::kReadyPoll, 0).empty());
    const auto started = send(0, b.seen[0], Wire::kReadyPoll, 0);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].to, b.seen[0]);
    EXPECT_EQ(started[1].to, a.seen[0]);
    for (const auto& r : started) EXPECT_EQ(Wire::checkPunchReply(r.bytes, kConv, token, 0)->kind, Wire::kStartReply);
    const auto polledAgain = send(0, b.seen[0], Wire::kReadyPoll, 0);
    EXPECT_EQ(polledAgain.size(), 1u) << "a start the poller lost is given again, to it alone";

    // b restarts from a new socket after a while: the silent old one gives way.
    now += PunchAssist::kSideSilentMs + 1;
    const Side b2 = keeping(2, 2001);
    send(0, a.seen[0], Wire::kReadyPoll, 0);
    const auto paired = send(0, b2.seen[0], Wire::kRendezvousRequest, 1, receipts(b2), 1);
    ASSERT_FALSE(paired.empty());
    EXPECT_EQ(paired[0].to, b2.seen[0]);
    EXPECT_EQ(peerOf(paired[0]).address, a.seen[0]);
}

// A side that waited alone and restarted is never paired with its own old socket (and so told to
// punch itself): it takes that socket's place, and the real peer finds it there.
TEST_F(PunchAssistTest, ASideThatRestartsAloneIsNotPairedWithItself) {
    const Side a = keeping(1, 1000), a2 = keeping(1, 1001), b = changing(2, {5000, 777, 31000, 12});
    send(0, a.seen[0], Wire::kRendezvousRequest, 0, receipts(a));
    now += 100;
    EXPECT_TRUE(send(0, a2.seen[0], Wire::kRendezvousRequest, 0, receipts(a2), 1).empty());
    const auto paired = send(0, b.seen[0], Wire::kRendezvousRequest, 0, receipts(b));
    ASSERT_EQ(paired.size(), 2u);
    EXPECT_EQ(peerOf(paired[0]).address, a2.seen[0]);
    EXPECT_EQ(paired[1].to, a2.seen[0]);
    EXPECT_EQ(peerOf(paired[1]).address, b.seen[0]);
    EXPECT_EQ(paired[1].bytes[50], 1) << "in the restarted side's round";
}

// A side that releases has given up: the other is refused now (its punching would keep its
// device's one exchange busy for nothing), and so is one that comes only later.
TEST_F(PunchAssistTest, AReleaseRefusesTheOtherSideNowAndLater) {
    const Side a = keeping(1, 1000), b = changing(2, {5000, 777, 31000, 12});
    send(0, a.seen[0], Wire::kRendezvousRequest, 0, receipts(a));
    send(0, b.seen[0], Wire::kRendezvousRequest, 0, receipts(b), 2);
    const auto released = send(0, a.seen[0], Wire::kRelease, 0);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].to, b.seen[0]);
    EXPECT_EQ(Wire::checkPunchReply(released[0].bytes, kConv, token, 2)->kind, Wire::kRefusalReply);

    const Bytes late = Random::bytes(PunchAssist::kTokenBytes);
    table.issue(late, now);
    const auto release = Wire::buildPunchRequest(kConv, late, Wire::kRelease, 0, 0);
    EXPECT_TRUE(table.handle(0, a.seen[0], release, now).empty()) << "nobody to tell yet";
    const Bytes receipts = Bytes(4 * Wire::kReceiptBytes, 0);
    const auto request = Wire::buildPunchRequest(kConv, late, Wire::kRendezvousRequest, 0, 0, receipts);
    const auto refused = table.handle(0, b.seen[0], request, now);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(Wire::checkPunchReply(refused[0].bytes, kConv, late, 0)->kind, Wire::kRefusalReply);
}

}  // namespace
}  // namespace qxvell::services
