// Links over real TCP sockets and reliable-UDP connections on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/transport/Rudp.h"
#include "QXVellCore/transport/RudpConn.h"
#include "QXVellCore/transport/RudpPlan.h"
#include "support/LoopbackTcp.h"

using namespace qxvell;

namespace {

constexpr int kSendersPerSide = 2;
constexpr uint32_t kMessagesPerSender = 10000;

struct Generated {
    uint8_t kind;
    Bytes header;
    Bytes body;
};

// Message number `seq` of one sender, the same every time it is asked for. The header starts
// with the sender and the number, so the receiver can tell which message it holds.
Generated message(int side, int sender, uint32_t seq) {
    std::mt19937_64 rng((uint64_t(side) << 40) ^ (uint64_t(sender) << 32) ^ seq);
    Generated m;
    do {
        m.kind = uint8_t(rng());
    } while (m.kind == Msg::switchStream);
    m.header = {uint8_t(sender)};
    Data::appendU32BE(m.header, seq);
    m.header.resize(5 + rng() % 40);
    for (size_t i = 5; i < m.header.size(); ++i) m.header[i] = uint8_t(rng());
    // Mostly small, now and then a few kilobytes.
    m.body.resize(rng() % 8 == 0 ? rng() % 8000 : rng() % 300);
    for (auto& b : m.body) b = uint8_t(rng());
    return m;
}

int64_t frameSize(const Generated& m) { return int64_t(4 + 1 + m.header.size() + m.body.size() + 16); }

struct ReceiveReport {
    uint32_t received = 0;
    std::vector<std::string> faults;
};

// Receives everything the peer side sends and checks it against what the peer generated.
ReceiveReport receiveAll(Link& link, int peerSide) {
    ReceiveReport report;
    std::vector<uint32_t> next(kSendersPerSide, 0);
    while (report.received < kSendersPerSide * kMessagesPerSender) {
        auto got = link.receive();
        if (!got) {
            report.faults.push_back("link ended after " + std::to_string(report.received));
            break;
        }
        ++report.received;
        if (got->body.size() < 5 || got->body[0] >= kSendersPerSide) {
            report.faults.push_back("unknown sender");
            continue;
        }
        const int sender = got->body[0];
        const uint32_t seq = Data::readU32BE(got->body, 1);
        if (seq != next[size_t(sender)]) report.faults.push_back("out of order");
        next[size_t(sender)] = seq + 1;
        const Generated expected = message(peerSide, sender, seq);
        Bytes whole = expected.header;
        Data::append(whole, expected.body);
        if (got->kind != expected.kind || got->body != whole) report.faults.push_back("altered message");
        if (report.faults.size() > 10) break;
    }
    return report;
}

}  // namespace

// Two sender threads per side send their messages while each side receives the other's.
void checkConcurrentExchange(const std::vector<std::shared_ptr<Link>>& links) {
    std::vector<std::future<ReceiveReport>> receivers;
    for (int side = 0; side < 2; ++side) {
        receivers.push_back(std::async(std::launch::async, [&links, side] { return receiveAll(*links[size_t(side)], 1 - side); }));
    }
    std::vector<std::future<int64_t>> senders;
    std::vector<int> senderSide;
    for (int side = 0; side < 2; ++side) {
        for (int sender = 0; sender < kSendersPerSide; ++sender) {
            senderSide.push_back(side);
            senders.push_back(std::async(std::launch::async, [&links, side, sender]() -> int64_t {
                int64_t bytes = 0;
                for (uint32_t seq = 0; seq < kMessagesPerSender; ++seq) {
                    const Generated m = message(side, sender, seq);
                    if (!links[size_t(side)]->send(m.kind, m.header, m.body)) return -1;
                    bytes += frameSize(m);
                }
                return bytes;
            }));
        }
    }

    int64_t expectedSent[2] = {0, 0};
    for (size_t i = 0; i < senders.size(); ++i) {
        ASSERT_EQ(senders[i].wait_for(std::chrono::seconds(100)), std::future_status::ready);
        const int64_t bytes = senders[i].get();
        ASSERT_GE(bytes, 0) << "a send failed";
        expectedSent[senderSide[i]] += bytes;
    }
    for (int side = 0; side < 2; ++side) {
        ASSERT_EQ(receivers[size_t(side)].wait_for(std::chrono::seconds(100)), std::future_status::ready);
        const ReceiveReport report = receivers[size_t(side)].get();
        EXPECT_TRUE(report.faults.empty()) << side << ": " << report.faults.front();
        EXPECT_EQ(report.received, kSendersPerSide * kMessagesPerSender);
    }
    for (int side = 0; side < 2; ++side) {
        EXPECT_EQ(links[size_t(side)]->sentBytes(), expectedSent[side]);
        EXPECT_EQ(links[size_t(1 - side)]->recvBytes(), expectedSent[side]);
        EXPECT_TRUE(links[size_t(side)]->isAlive());
    }
}

TEST(LinkTcpTest, ConcurrentSendersOnBothSidesArriveIntactAndInOrder) {
    auto [dialled, accepted] = test::loopbackTcpPair();
    ASSERT_TRUE(dialled && accepted);
    const Bytes c2a = Random::bytes(32);
    const Bytes a2c = Random::bytes(32);
    auto links = std::vector<std::shared_ptr<Link>>{Link::initOnTcpSocket(dialled, "lan", c2a, a2c),
                                                    Link::init(accepted, "lan", a2c, c2a)};

    for (const auto& socket : {dialled, accepted}) {
        int on = 0;
        socklen_t size = sizeof on;
        ASSERT_EQ(getsockopt(socket->fd(), IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
        EXPECT_EQ(on, 1);
    }

    checkConcurrentExchange(links);
}

TEST(LinkTcpTest, CloseWakesAReceiverBlockedOnTheSocket) {
    auto [dialled, accepted] = test::loopbackTcpPair();
    ASSERT_TRUE(dialled && accepted);
    const Bytes key = Random::bytes(32);
    auto link = Link::initOnTcpSocket(dialled, "relay", key, key);
    auto peer = Link::initOnTcpSocket(accepted, "relay", key, key);

    std::promise<void> started;
    auto receiving = std::async(std::launch::async, [&] {
        started.set_value();
        return link->receive();
    });
    started.get_future().wait();
    link->close();
    // Well inside the 45 s read deadline.
    ASSERT_EQ(receiving.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(receiving.get());
    EXPECT_FALSE(link->isAlive());
    EXPECT_TRUE(dialled->isClosed());
    EXPECT_FALSE(link->send(Msg::ping, {}, {}));

    // The peer sees the end of the stream, and its link dies with it.
    EXPECT_FALSE(peer->receive());
    EXPECT_FALSE(peer->isAlive());
}

TEST(LinkRudpTest, ConcurrentSendersOnBothSidesArriveIntactAndInOrder) {
    auto a = Rudp::initOnPort(0);
    auto b = Rudp::initOnPort(0);
    ASSERT_TRUE(a && b);
    const std::string conv = Random::hex(8);
    const Bytes key = Random::bytes(32);
    RudpPlan toB, toA;
    toB.candidates = {"127.0.0.1:" + std::to_string(b->localPort())};
    toA.candidates = {"127.0.0.1:" + std::to_string(a->localPort())};
    auto openingB = std::async(std::launch::async, [&] { return b->connect(conv, key, toA, 10000); });
    const RudpResult ra = a->connect(conv, key, toB, 10000);
    const RudpResult rb = openingB.get();
    ASSERT_TRUE(ra.ok()) << ra.failed;
    ASSERT_TRUE(rb.ok()) << rb.failed;

    const Bytes c2a = Random::bytes(32);
    const Bytes a2c = Random::bytes(32);
    checkConcurrentExchange({Link::initOnRudpConn(ra.connected, "p2p", c2a, a2c),
                             Link::initOnRudpConn(rb.connected, "p2p", a2c, c2a)});
    a->close();
    b->close();
}
