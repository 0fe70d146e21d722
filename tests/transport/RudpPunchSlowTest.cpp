// The punch-assist exchange on loopback where its own timers decide: the 2.5 s restart and the
// wait for the process-wide lease. Each takes a few seconds of real time.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PunchProbeStandIn.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/transport/Rudp.h"
#include "QXVellCore/transport/RudpPunch.h"
#include "QXVellCore/transport/RudpWire.h"
#include "tests/lab/LabProcess.h"

using namespace qxvell;
using namespace qxvell::RudpWire;
using qxvell::test::PunchProbeStandIn;

namespace {

const Bytes kKey(32, 0x42);

std::shared_ptr<Rudp> endpoint() {
    auto fd = Rudp::openSocket(true, 0, true);
    return fd ? Rudp::init(*fd, true) : nullptr;
}

RudpPlan tokenPlan(const PunchProbeStandIn& probes, const Bytes& token) {
    RudpPlan plan;
    plan.punchToken = token;
    plan.probes = probes.probeTexts();
    return plan;
}

uint64_t convOf(const std::string& hex) { return Data::readU64BE(*Hex::decode(hex), 0); }

// Waits until the stand-in has logged a request that `match` accepts.
template <typename Match>
bool waitForRequest(const PunchProbeStandIn& probes, Match match, int timeoutMs = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& r : probes.requests()) {
            if (match(r)) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

TEST(RudpPunchSlowTest, NoStartWithinTheRoundRestartsFromAFreshSocket) {
    PunchProbeStandIn probes;  // one side only: the service never pairs it
    auto a = endpoint();
    ASSERT_TRUE(a);
    const std::string conv = "c1c1c1c1c1c1c1c1";
    auto result = std::async(std::launch::async,
                             [&] { return a->connect(conv, kKey, tokenPlan(probes, Bytes(40, 1)), 20000); });
    ASSERT_TRUE(waitForRequest(probes, [](const auto& r) { return r.round == 1 && r.kind == kRendezvousRequest; }));
    a->close();
    EXPECT_EQ(result.get().failed, "socket 关了");

    std::optional<PunchProbeStandIn::Request> first0, firstRv0, first1, firstRv1;
    for (const auto& r : probes.requests()) {
        auto& first = r.round == 0 ? first0 : first1;
        auto& rv = r.round == 0 ? firstRv0 : firstRv1;
        if (!first) first = r;
        if (!rv && r.kind == kRendezvousRequest) rv = r;
        EXPECT_LE(r.round, 1);
    }
    ASSERT_TRUE(first0 && firstRv0 && first1 && firstRv1);
    // The new round starts over with the first receipt, from another socket...
    EXPECT_EQ(first1->kind, kReceiptRequest);
    EXPECT_EQ(first1->seq, 0);
    EXPECT_NE(first1->from.port, first0->from.port);
    EXPECT_EQ(firstRv1->from.port, first1->from.port);
    // ...and hands back only receipts of the new round: each names the socket it was given to.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(firstRv0->receipts[size_t(22 * i)], i);
        EXPECT_EQ(Data::readU16BE(firstRv0->receipts, size_t(22 * i + 17)), first0->from.port);
        EXPECT_EQ(Data::readU16BE(firstRv1->receipts, size_t(22 * i + 17)), first1->from.port);
    }
    EXPECT_FALSE(RudpPunch::leaseTaken());
}

TEST(RudpPunchSlowTest, SecondConnectionWaitsForTheLease) {
    PunchProbeStandIn probes;
    auto a = endpoint();
    ASSERT_TRUE(a);
    const std::string convX = "d1d1d1d1d1d1d1d1", convY = "d2d2d2d2d2d2d2d2";
    const Bytes tokenX(40, 2), tokenY(40, 3);
    // X has no partner: it holds the lease until its connect gives up.
    auto x = std::async(std::launch::async, [&] { return a->connect(convX, kKey, tokenPlan(probes, tokenX), 3000); });
    ASSERT_TRUE(waitForRequest(probes, [&](const auto& r) { return r.conv == convOf(convX); }));
    auto y = std::async(std::launch::async, [&] { return a->connect(convY, kKey, tokenPlan(probes, tokenY), 30000); });
    EXPECT_FALSE(x.get().ok());

    // X's release reaches probe 0 before Y's first request.
    ASSERT_TRUE(waitForRequest(probes, [&](const auto& r) { return r.conv == convOf(convY); }));
    const auto log = probes.requests();
    size_t release = log.size(), firstY = log.size();
    for (size_t i = 0; i < log.size(); ++i) {
        if (release == log.size() && log[i].kind == kRelease && log[i].conv == convOf(convX)) release = i;
        if (firstY == log.size() && log[i].conv == convOf(convY)) firstY = i;
    }
    ASSERT_LT(release, log.size());
    EXPECT_LT(release, firstY);
    EXPECT_EQ(log[firstY].kind, kReceiptRequest);

    // Y then opens with a partner in another process (which has a lease of its own).
    std::string list;
    for (const auto& t : probes.probeTexts()) list += (list.empty() ? "" : ",") + t;
    auto peer = lab::spawn("", {QXVELL_PUNCH_PEER, "--conv", convY, "--key", Hex::encode(kKey), "--token",
                                Hex::encode(tokenY), "--probes", list, "--timeout", "30000"});
    ASSERT_TRUE(peer);
    const RudpResult ry = y.get();
    ASSERT_TRUE(ry.ok()) << ry.failed;
    std::string outcome;
    while (auto line = peer->readLine(30000)) {
        if (line->rfind("port ", 0) != 0) {
            outcome = *line;
            break;
        }
    }
    EXPECT_EQ(outcome.rfind("connected ", 0), 0u) << outcome;
    ry.connected->close();
    EXPECT_EQ(peer->wait(30000), 0);
    a->close();
}
