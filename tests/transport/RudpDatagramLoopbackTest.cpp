#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/transport/Rudp.h"
#include "QXVellCore/transport/RudpConnProbe.h"

using namespace qxvell;

namespace {

constexpr int kDatagrams = 300;
constexpr size_t kStreamBytes = 8u << 20;

// Datagram `i`: its number, then bytes that depend on it.
Bytes datagramBytes(uint32_t i) {
    Bytes d(200 + i % 1000);
    Data::writeU32BE(d, i, 0);
    for (size_t k = 4; k < d.size(); ++k) d[k] = uint8_t(i * 31 + k);
    return d;
}

struct Received {
    std::set<uint32_t> numbers;
    bool allIntact = true;
};

// Reads datagrams until `stop` is set and nothing more arrives for a while.
Received readDatagrams(const std::shared_ptr<RudpConn>& c, const std::atomic<bool>& stop) {
    Received r;
    for (;;) {
        auto got = c->receiveDatagram(500);
        if (got.kind == RudpDgramRecv::Kind::dgram) {
            const uint32_t i = Data::readU32BE(got.data, 0);
            if (got.channel != int(i % 256) || got.data != datagramBytes(i) || !r.numbers.insert(i).second)
                r.allIntact = false;
            continue;
        }
        if (got.kind == RudpDgramRecv::Kind::closed || stop) return r;
    }
}

// One datagram every millisecond, beside whatever else the connection carries.
std::vector<int> sendDatagrams(const std::shared_ptr<RudpConn>& c) {
    std::vector<int> answers;
    for (uint32_t i = 0; i < kDatagrams; ++i) {
        answers.push_back(c->sendDatagram(int(i % 256), datagramBytes(i)));
        sleepMs(1);
    }
    return answers;
}

struct Counts {
    uint64_t sent, acked, lost, stale, full, recv, dacks;
    int64_t inFlight;
};

Counts counts(const std::shared_ptr<RudpConn>& c) {
    std::lock_guard<std::mutex> l(c->mu);
    return Counts{rudpState(c).dgSent, rudpState(c).dgAcked, rudpState(c).dgLost,   rudpState(c).dgStale,
                  rudpState(c).dgFull, rudpState(c).dgRecv,  rudpState(c).dackRecv, rudpState(c).dgInFlight};
}

}  // namespace

TEST(RudpDatagramLoopbackTest, DatagramsFlowBothWaysBesideAStreamTransfer) {
    auto a = Rudp::initOnPort(0), b = Rudp::initOnPort(0);
    ASSERT_TRUE(a && b);
    const Bytes key = Random::bytes(32);
    RudpPlan toB, toA;
    toB.candidates = {"127.0.0.1:" + std::to_string(b->localPort())};
    toA.candidates = {"127.0.0.1:" + std::to_string(a->localPort())};
    auto fb = std::async(std::launch::async, [&] { return b->connect("5a5a5a5a00000001", key, toA, 10'000); });
    auto ra = a->connect("5a5a5a5a00000001", key, toB, 10'000);
    auto rb = fb.get();
    ASSERT_TRUE(ra.ok()) << ra.failed;
    ASSERT_TRUE(rb.ok()) << rb.failed;
    auto ca = ra.connected, cb = rb.connected;
    EXPECT_EQ(ca->datagramMax(), 1200);
    EXPECT_EQ(cb->datagramMax(), 1200);

    std::atomic<bool> stop{false};
    auto readA = std::async(std::launch::async, [&] { return readDatagrams(ca, stop); });
    auto readB = std::async(std::launch::async, [&] { return readDatagrams(cb, stop); });
    const Bytes stream = Random::bytes(kStreamBytes);
    auto streamIn = std::async(std::launch::async, [&] {
        Bytes all;
        while (all.size() < kStreamBytes) {
            auto got = cb->readSome(1 << 16, 30'000);
            if (!got || got->empty()) break;
            all.insert(all.end(), got->begin(), got->end());
        }
        return all;
    });
    auto sendA = std::async(std::launch::async, [&] { return sendDatagrams(ca); });
    auto sendB = std::async(std::launch::async, [&] { return sendDatagrams(cb); });
    EXPECT_TRUE(ca->write(stream));
    const Bytes arrived = streamIn.get();
    const auto answersA = sendA.get(), answersB = sendB.get();

    // Wait until every datagram sent is either acknowledged or given up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((counts(ca).inFlight > 0 || counts(cb).inFlight > 0) && std::chrono::steady_clock::now() < deadline)
        sleepMs(10);
    stop = true;
    const Received gotA = readA.get(), gotB = readB.get();

    EXPECT_EQ(Hash::sha256(arrived), Hash::sha256(stream));
    struct Side {
        const char* name;
        const std::vector<int>& answers;
        Counts sender;
        Counts receiver;
        const Received& got;
    } sides[] = {{"a to b", answersA, counts(ca), counts(cb), gotB}, {"b to a", answersB, counts(cb), counts(ca), gotA}};
    for (const auto& s : sides) {
        SCOPED_TRACE(std::string(s.name) + ": sent " + std::to_string(s.sender.sent) + ", acknowledged " +
                     std::to_string(s.sender.acked) + ", lost " + std::to_string(s.sender.lost) + ", stale " +
                     std::to_string(s.sender.stale) + ", received " + std::to_string(s.got.numbers.size()));
        std::printf("%s: sent %llu acked %llu lost %llu stale %llu received %zu\n", s.name,
                    (unsigned long long)s.sender.sent, (unsigned long long)s.sender.acked,
                    (unsigned long long)s.sender.lost, (unsigned long long)s.sender.stale, s.got.numbers.size());
        EXPECT_EQ(std::count(s.answers.begin(), s.answers.end(), -1), 0);
        const uint64_t queued = uint64_t(std::count(s.answers.begin(), s.answers.end(), 1));
        EXPECT_EQ(s.sender.full, uint64_t(kDatagrams) - queued);
        EXPECT_EQ(s.sender.sent + s.sender.stale, queued);
        EXPECT_EQ(s.sender.inFlight, 0);
        // Every datagram that left was either acknowledged or declared lost, never both.
        EXPECT_EQ(s.sender.acked + s.sender.lost, s.sender.sent);
        EXPECT_GE(s.receiver.recv, s.sender.acked);
        EXPECT_GT(s.sender.dacks, 0u);
        EXPECT_TRUE(s.got.allIntact);
        // How many go stale behind the stream depends on the machine's load (a timeout stalls
        // the window for 100 ms and more), so only their arrival is certain.
        EXPECT_GT(s.got.numbers.size(), 0u);
        EXPECT_EQ(s.got.numbers.size(), s.receiver.recv);
    }
    ca->close();
    cb->close();
    a->close();
    b->close();
}
