// Links over real TCP sockets and reliable-UDP connections on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "QXVellCore/foundation/Cipher.h"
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

// A reliable-UDP connection pair on loopback, both ends open.
struct RudpPair {
    std::shared_ptr<Rudp> a = Rudp::initOnPort(0);
    std::shared_ptr<Rudp> b = Rudp::initOnPort(0);
    RudpResult ra, rb;

    bool open() {
        if (!a || !b) return false;
        const std::string conv = Random::hex(8);
        const Bytes key = Random::bytes(32);
        RudpPlan toB, toA;
        toB.candidates = {"127.0.0.1:" + std::to_string(b->localPort())};
        toA.candidates = {"127.0.0.1:" + std::to_string(a->localPort())};
        auto openingB = std::async(std::launch::async, [&] { return b->connect(conv, key, toA, 10000); });
        ra = a->connect(conv, key, toB, 10000);
        rb = openingB.get();
        return ra.ok() && rb.ok();
    }
    ~RudpPair() {
        if (a) a->close();
        if (b) b->close();
    }
};

// Frames as the peer writes and reads them by hand, so its counters are the test's to check.
Bytes nonceFor(uint64_t counter) {
    Bytes nonce(4, 0);
    Data::appendU64BE(nonce, counter);
    return nonce;
}

Bytes frameOf(ByteView key, uint64_t counter, uint8_t kind, std::string_view body) {
    Bytes plain{kind};
    Data::append(plain, Data::bytes(body));
    const Bytes box = Cipher::create(key)->seal(plain, nonceFor(counter)).value();
    Bytes frame;
    Data::appendU32BE(frame, uint32_t(box.size()));
    Data::append(frame, box);
    return frame;
}

// The plaintext of the next frame on the stream under key and counter.
std::optional<Bytes> readFrame(ByteStream& stream, ByteView key, uint64_t counter) {
    const auto prefix = stream.readExactly(4, 20000);
    if (!prefix) return std::nullopt;
    const auto box = stream.readExactly(Data::readU32BE(*prefix, 0), 20000);
    if (!box) return std::nullopt;
    return Cipher::create(key)->open(*box, nonceFor(counter));
}

Bytes plain(uint8_t kind, std::string_view body) {
    Bytes out{kind};
    Data::append(out, Data::bytes(body));
    return out;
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

// A fixed SO_RCVBUF switches off Linux's receive-buffer autotuning, which a link over a long wire
// needs: the link leaves the receive buffer as the kernel made it.
TEST(LinkTcpTest, ReceiveBufferIsLeftToTheKernel) {
    auto [dialled, accepted] = test::loopbackTcpPair();
    ASSERT_TRUE(dialled && accepted);
    const auto option = [](int fd, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        EXPECT_EQ(getsockopt(fd, SOL_SOCKET, name, &value, &size), 0);
        return value;
    };
    const int untouched = option(accepted->fd(), SO_RCVBUF);
    const Bytes key = Random::bytes(32);
    auto links = std::vector<std::shared_ptr<Link>>{Link::initOnTcpSocket(dialled, "lan", key, key),
                                                    Link::init(accepted, "lan", key, key)};
    for (const auto& socket : {dialled, accepted}) EXPECT_EQ(option(socket->fd(), SO_RCVBUF), untouched);
}

// Frames of very different sizes one after the other on one link: a large one (whose send
// buffer is not kept), then small ones built in a fresh buffer, each read straight into place.
TEST(LinkTcpTest, LargeAndSmallFramesFollowEachOtherIntact) {
    auto [dialled, accepted] = test::loopbackTcpPair();
    ASSERT_TRUE(dialled && accepted);
    const Bytes key = Random::bytes(32);
    auto sender = Link::initOnTcpSocket(dialled, "lan", key, key);
    auto receiver = Link::initOnTcpSocket(accepted, "lan", key, key);
    const std::vector<Bytes> bodies = {Random::bytes(5 << 20), Bytes{}, Random::bytes(3), Random::bytes(1 << 20),
                                       Random::bytes(70000)};
    auto sending = std::async(std::launch::async, [&] {
        for (const Bytes& body : bodies) {
            if (!sender->send(Msg::fileData, Data::view("hd"), body)) return false;
        }
        return true;
    });
    // A failed check must not leave the sender blocked on a socket nobody reads.
    const std::shared_ptr<void> closer(nullptr, [&](void*) {
        sender->close();
        receiver->close();
    });
    int64_t expectedBytes = 0;
    for (const Bytes& body : bodies) {
        auto got = receiver->receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->kind, Msg::fileData);
        ASSERT_EQ(got->body.size(), body.size() + 2);
        EXPECT_TRUE(std::equal(body.begin(), body.end(), got->body.begin() + 2));
        expectedBytes += int64_t(4 + 1 + 2 + body.size() + 16);
    }
    EXPECT_TRUE(sending.get());
    EXPECT_EQ(receiver->recvBytes(), expectedBytes);
    EXPECT_EQ(sender->sentBytes(), expectedBytes);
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
    RudpPair pair;
    ASSERT_TRUE(pair.open()) << pair.ra.failed << " / " << pair.rb.failed;
    const Bytes c2a = Random::bytes(32);
    const Bytes a2c = Random::bytes(32);
    checkConcurrentExchange({Link::initOnRudpConn(pair.ra.connected, "p2p", c2a, a2c),
                             Link::initOnRudpConn(pair.rb.connected, "p2p", a2c, c2a)});
}

// A link on TCP with a reliable-UDP connection pending: the peer's switch request is answered
// on TCP, and both directions go on over the connection where their counters left off.
TEST(LinkRudpTest, SwitchFromTcpOntoAPendingConnectionContinuesBothCounters) {
    auto [dialled, accepted] = test::loopbackTcpPair();
    ASSERT_TRUE(dialled && accepted);
    RudpPair pair;
    ASSERT_TRUE(pair.open()) << pair.ra.failed << " / " << pair.rb.failed;
    const Bytes ours = Random::bytes(32);
    const Bytes theirs = Random::bytes(32);
    auto link = Link::initOnTcpSocket(dialled, "lan", ours, theirs);
    const std::shared_ptr<ByteStream> next = pair.ra.connected;
    link->setNextStream(next);
    ByteStream& peerOld = *accepted;
    ByteStream& peerNew = *pair.rb.connected;

    // One frame each way on TCP first.
    ASSERT_TRUE(link->sendText(Msg::video, "on tcp"));
    EXPECT_EQ(readFrame(peerOld, ours, 0), plain(Msg::video, "on tcp"));
    ASSERT_TRUE(peerOld.write(frameOf(theirs, 0, Msg::frameAck, "ack0")));
    auto first = link->receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, Data::bytes("ack0"));

    ASSERT_TRUE(peerOld.write(frameOf(theirs, 1, Msg::switchStream, "")));
    auto receiving = std::async(std::launch::async, [link] { return link->receive(); });
    // The reply is our frame 1 on TCP, and then TCP ends.
    EXPECT_EQ(readFrame(peerOld, ours, 1), Bytes{Msg::switchStream});
    EXPECT_EQ(peerOld.readSome(16, 20000), std::nullopt);

    ASSERT_TRUE(peerNew.write(frameOf(theirs, 2, Msg::clipText, "on udp")));
    ASSERT_EQ(receiving.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto after = receiving.get();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->kind, Msg::clipText);
    EXPECT_EQ(after->body, Data::bytes("on udp"));
    EXPECT_EQ(link->currentStream(), next);
    EXPECT_EQ(link->nextStream(), nullptr);
    EXPECT_TRUE(dialled->isClosed());

    ASSERT_TRUE(link->sendText(Msg::cursor, "xy"));
    EXPECT_EQ(readFrame(peerNew, ours, 2), plain(Msg::cursor, "xy"));
    EXPECT_TRUE(link->isAlive());
    link->close();
}
