#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/transport/Rudp.h"
#include "QXVellCore/transport/RudpConnProbe.h"

using namespace qxvell;

namespace {

constexpr size_t kTotal = 64u << 20;
constexpr size_t kChunk = 256u << 10;

// Pseudo-random but cheap: one random block repeated with the chunk index mixed in.
Bytes chunkAt(const Bytes& seed, size_t index) {
    Bytes c = seed;
    for (size_t i = 0; i < c.size(); i += 4096) c[i] ^= uint8_t(index);
    return c;
}

struct Digest {
    Bytes sent;
    Bytes received;
    bool readOk = false;
};

Digest pump(const std::shared_ptr<RudpConn>& out, const std::shared_ptr<RudpConn>& in, const Bytes& seed) {
    auto reader = std::async(std::launch::async, [&] {
        Bytes all;
        all.reserve(kTotal);
        while (all.size() < kTotal) {
            auto got = in->readSome(kChunk, 30'000);
            if (!got || got->empty()) return std::make_pair(false, Hash::sha256(all));
            all.insert(all.end(), got->begin(), got->end());
        }
        return std::make_pair(true, Hash::sha256(all));
    });
    Bytes all;
    all.reserve(kTotal);
    for (size_t i = 0; i < kTotal / kChunk; ++i) {
        const Bytes c = chunkAt(seed, i);
        all.insert(all.end(), c.begin(), c.end());
        if (!out->write(c)) break;
    }
    auto [ok, digest] = reader.get();
    return Digest{Hash::sha256(all), digest, ok};
}

uint64_t retx(const std::shared_ptr<RudpConn>& c) {
    std::lock_guard<std::mutex> lock(c->mu);
    return rudpState(c).retxPkts;
}

}  // namespace

TEST(RudpStreamSlowTest, SixtyFourMiBEachWayUnderFivePercentLossBothWays) {
    auto a = Rudp::initOnPort(0), b = Rudp::initOnPort(0);
    ASSERT_TRUE(a && b);
    for (auto& r : {a, b}) {
        r->setTxLoss(0.05);
        r->setRxLoss(0.05);
    }
    const Bytes key = Random::bytes(32);
    RudpPlan toB, toA;
    toB.candidates = {"127.0.0.1:" + std::to_string(b->localPort())};
    toA.candidates = {"127.0.0.1:" + std::to_string(a->localPort())};
    auto fb = std::async(std::launch::async, [&] { return b->connect("00112233aabbccdd", key, toA, 10'000); });
    auto ra = a->connect("00112233aabbccdd", key, toB, 10'000);
    auto rb = fb.get();
    ASSERT_TRUE(ra.ok()) << ra.failed;
    ASSERT_TRUE(rb.ok()) << rb.failed;

    const auto t0 = std::chrono::steady_clock::now();
    const Bytes seedAB = Random::bytes(kChunk), seedBA = Random::bytes(kChunk);
    auto ab = std::async(std::launch::async, [&] { return pump(ra.connected, rb.connected, seedAB); });
    auto ba = std::async(std::launch::async, [&] { return pump(rb.connected, ra.connected, seedBA); });
    const Digest d1 = ab.get(), d2 = ba.get();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("64 MiB each way under loss: %.1f s, %llu + %llu retransmitted packets\n", seconds,
                (unsigned long long)retx(ra.connected), (unsigned long long)retx(rb.connected));
    EXPECT_TRUE(d1.readOk);
    EXPECT_TRUE(d2.readOk);
    EXPECT_EQ(d1.sent, d1.received);
    EXPECT_EQ(d2.sent, d2.received);
    EXPECT_GT(a->testTxDroppedCount() + a->testRxDroppedCount(), 0u);
    ra.connected->close();
    rb.connected->close();
    a->close();
    b->close();
}
