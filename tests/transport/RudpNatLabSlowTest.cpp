// Reliable-UDP connections between two hosts behind NAT routers (network namespaces the test
// makes): endpoint-independent NATs open with the hello rounds alone; an endpoint-independent
// and a symmetric NAT need the probe servers, with the symmetric side opening many sockets and
// the other spraying the ports of its router. Each run prints its time to connect.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "tests/lab/NatLab.h"
#include "tests/transport/RudpPunchLab.h"

using namespace qxvell;
using qxvell::lab::NatLab;
using qxvell::test::PunchProbeStandIn;
using Nat = NatLab::Nat;
using Node = NatLab::Node;

namespace {

std::optional<NatLab> makeLab(NatLab::Config config) {
    std::string error;
    auto lab = NatLab::create(config, &error);
    EXPECT_TRUE(lab) << error;
    return lab;
}

}  // namespace

TEST(RudpNatLabSlowTest, EndpointIndependentNatsOpenWithHelloRoundsOnly) {
    if (auto why = NatLab::unavailable()) GTEST_SKIP() << "no NAT lab here: " << *why;
    auto lab = makeLab({Nat::eim, Nat::eim});
    ASSERT_TRUE(lab);
    const auto r = test::connectByHellos(*lab, "e1e1e1e1e1e1e1e1");
    std::printf("eim/eim, hello rounds: %s after %lld ms (%s)\n", r.ok ? "open" : "failed",
                static_cast<long long>(r.ms), r.text.c_str());
    ASSERT_TRUE(r.ok) << r.text;
    // A sees B at its router's public address: the packets did cross both NATs.
    EXPECT_EQ(r.text.rfind(std::string(NatLab::address(Node::natB)) + ":", 0), 0u) << r.text;
}

TEST(RudpNatLabSlowTest, EndpointIndependentAndSymmetricNatsOpenThroughSpraying) {
    if (auto why = NatLab::unavailable()) GTEST_SKIP() << "no NAT lab here: " << *why;
    auto lab = makeLab({Nat::eim, Nat::symmetric});
    ASSERT_TRUE(lab);
    std::unique_ptr<PunchProbeStandIn> probes;
    lab->callIn(Node::pub, [&] { probes = std::make_unique<PunchProbeStandIn>(NatLab::server1); });
    ASSERT_TRUE(probes);
    // The service tells the symmetric side to open many sockets towards A, and A to spray B's
    // router from the next predicted port on; one of A's hellos meets one of B's mappings.
    probes->setModeFor(NatLab::address(Node::natA), 2);
    probes->setModeFor(NatLab::address(Node::natB), 1);
    probes->step = 1;
    probes->fanCount = 384;
    // A spray of 1280 ports meets one of 385 random mappings in all but about 1 run in 2000; a
    // second attempt (as the program's retry would make) keeps that chance out of the result.
    test::LabConnect r;
    for (int attempt = 0; attempt < 2 && !r.ok; ++attempt) {
        r = test::connectThroughProbes(*lab, *probes, QXVELL_PUNCH_PEER, attempt == 0 ? "f1f1f1f1f1f1f1f1"
                                                                                   : "f2f2f2f2f2f2f2f2");
        std::printf("eim/symmetric, spraying (attempt %d): %s after %lld ms (%s)\n", attempt + 1,
                    r.ok ? "open" : "failed", static_cast<long long>(r.ms), r.text.c_str());
    }
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text.rfind(std::string(NatLab::address(Node::natB)) + ":", 0), 0u) << r.text;
    EXPECT_NE(r.stats.find(R"("strategy":2)"), std::string::npos) << r.stats;
}
