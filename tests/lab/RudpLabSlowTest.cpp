// The reliable-UDP transport across the lab's wire: a lossy, rate-limited path with a real
// round trip, where every recovery path (loss detection, probes, timeouts, pacing) runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/transport/Rudp.h"
#include "QXVellCore/transport/RudpConnProbe.h"
#include "tests/lab/NetLab.h"

using namespace qxvell;
using namespace qxvell::lab;
using End = NetLab::End;

namespace {

// 16 MiB from A to B through a lab made of `spec`, checked byte for byte; the sender's timeouts
// through `rtos` and the wire's counters through `stats`.
void sixteenMebibytes(const char* spec, uint64_t* rtos, std::string* summary, std::optional<WireStats>* stats) {
    std::string error;
    auto lab = NetLab::create(spec, &error);
    ASSERT_TRUE(lab) << error;
    std::shared_ptr<Rudp> a, b;
    ASSERT_TRUE(lab->callIn(End::a, [&] { a = Rudp::initOnPort(0); }));
    ASSERT_TRUE(lab->callIn(End::b, [&] { b = Rudp::initOnPort(0); }));
    ASSERT_TRUE(a && b);

    const Bytes key = Random::bytes(32);
    const std::string conv = Random::hex(8);
    RudpPlan toA, toB;
    toA.candidates = {std::string(NetLab::addressA) + ":" + std::to_string(a->localPort())};
    toB.candidates = {std::string(NetLab::addressB) + ":" + std::to_string(b->localPort())};
    auto opening = std::async(std::launch::async, [&] { return b->connect(conv, key, toA, 20'000); });
    const RudpResult sender = a->connect(conv, key, toB, 20'000);
    const RudpResult receiver = opening.get();
    ASSERT_TRUE(sender.ok()) << sender.failed;
    ASSERT_TRUE(receiver.ok()) << receiver.failed;

    const Bytes sent = Random::bytes(16u << 20);
    auto writing = std::async(std::launch::async, [&] {
        for (size_t at = 0; at < sent.size(); at += 256u << 10) {
            if (!sender.connected->write(ByteView(sent).subspan(at, std::min<size_t>(256u << 10, sent.size() - at)))) {
                return false;
            }
        }
        return true;
    });
    // About 3 s at the path's rate; the deadline allows for a slow, busy machine.
    Bytes got;
    got.reserve(sent.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
        auto piece = receiver.connected->readSome(1u << 20, 10'000);
        if (!piece) break;
        got.insert(got.end(), piece->begin(), piece->end());
    }
    EXPECT_TRUE(writing.get());
    ASSERT_EQ(got.size(), sent.size()) << sender.connected->statsText();
    EXPECT_TRUE(std::memcmp(got.data(), sent.data(), sent.size()) == 0);
    {
        std::lock_guard<std::mutex> lock(sender.connected->mu);
        *rtos = rudpState(sender.connected).rtos;
    }
    *summary = sender.connected->statsText();
    *stats = lab->wireStats();

    sender.connected->close();
    receiver.connected->close();
    a->close();
    b->close();
}

}  // namespace

TEST(RudpLabSlowTest, SixteenMebibytesCrossALossyBottleneckIntact) {
    if (auto why = NetLab::unavailable()) GTEST_SKIP() << *why;
    uint64_t rtos = 0;
    std::string summary;
    std::optional<WireStats> stats;
    ASSERT_NO_FATAL_FAILURE(sixteenMebibytes("delay=25ms,loss=1%,rate=50mbit,queue=1bdp", &rtos, &summary, &stats));
    // The path did lose packets on the way: the transfer above went through recovery.
    ASSERT_TRUE(stats);
    EXPECT_GT(stats->a2b.lost, 0u);
}

// Without random loss, slow start still overshoots into the one-BDP queue; recovery from those
// drops needs no retransmission timeout.
TEST(RudpLabSlowTest, SixteenMebibytesThroughAFullQueueNeedNoTimeout) {
    if (auto why = NetLab::unavailable()) GTEST_SKIP() << *why;
    uint64_t rtos = 0;
    std::string summary;
    std::optional<WireStats> stats;
    ASSERT_NO_FATAL_FAILURE(sixteenMebibytes("delay=25ms,rate=50mbit,queue=1bdp", &rtos, &summary, &stats));
    EXPECT_EQ(rtos, 0u) << summary;
}
