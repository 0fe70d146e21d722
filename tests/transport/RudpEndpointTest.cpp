#include <gtest/gtest.h>

#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/transport/Rudp.h"
#include "QXVellCore/transport/RudpWire.h"
#include "support/ThreadNames.h"
#include "transport/NatRelayStandIn.h"

using namespace qxvell;

namespace {

const Bytes kKey(32, 0x42);

std::shared_ptr<Rudp> endpoint(bool dual) {
    auto fd = Rudp::openSocket(dual, 0, true);
    if (!fd) return nullptr;
    return Rudp::init(*fd, dual);
}

RudpPlan planTo(const std::string& candidate) {
    RudpPlan p;
    p.candidates = {candidate};
    return p;
}

std::string v4(const std::shared_ptr<Rudp>& r) { return "127.0.0.1:" + std::to_string(r->localPort()); }
std::string v6(const std::shared_ptr<Rudp>& r) { return "[::1]:" + std::to_string(r->localPort()); }

struct Pair {
    RudpResult a, b;
    int64_t ms = 0;
};

// Both sides connect at once, as the rendezvous service makes them do.
Pair connectBoth(const std::shared_ptr<Rudp>& ra, const std::string& toB, ByteView keyA,
                 const std::shared_ptr<Rudp>& rb, const std::string& toA, ByteView keyB,
                 const std::string& conv, int64_t timeoutMs) {
    const auto t0 = std::chrono::steady_clock::now();
    auto fb = std::async(std::launch::async, [&] { return rb->connect(conv, keyB, planTo(toA), timeoutMs); });
    Pair p;
    p.a = ra->connect(conv, keyA, planTo(toB), timeoutMs);
    p.b = fb.get();
    p.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    return p;
}

// A plain UDP socket on loopback for watching what an endpoint sends.
struct PlainSocket {
    int fd = -1;
    int port = 0;
    explicit PlainSocket(bool recvTtl = false) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        if (recvTtl) {
            int one = 1;
            setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
        }
    }
    ~PlainSocket() { ::close(fd); }
    void sendTo(int toPort, ByteView bytes) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(toPort));
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // One datagram and its TTL (when asked for), or none within timeoutMs.
    std::optional<std::pair<Bytes, int>> receive(int timeoutMs) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return std::nullopt;
        uint8_t buf[2048];
        char control[256];
        iovec iov{buf, sizeof buf};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &m, 0);
        if (n < 0) return std::nullopt;
        int ttl = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
        }
        return std::make_pair(Bytes(buf, buf + n), ttl);
    }
};

}  // namespace

TEST(RudpEndpointTest, OpensOverIPv4AndIPv6Loopback) {
    struct Case {
        bool dualA, dualB, ipv6;
    };
    for (const Case c : {Case{true, false, false}, Case{true, true, true}}) {
        auto a = endpoint(c.dualA), b = endpoint(c.dualB);
        ASSERT_TRUE(a && b);
        const auto p = connectBoth(a, c.ipv6 ? v6(b) : v4(b), kKey, b, c.ipv6 ? v6(a) : v4(a), kKey,
                                   "0123456789abcdef", 10'000);
        ASSERT_TRUE(p.a.ok()) << p.a.failed;
        ASSERT_TRUE(p.b.ok()) << p.b.failed;
        RecordProperty(c.ipv6 ? "open_ms_v6" : "open_ms_v4", int(p.ms));
        std::printf("opened %s in %lld ms\n", c.ipv6 ? "[::1]" : "127.0.0.1", (long long)p.ms);
        EXPECT_LT(p.ms, 10'000 / 2);  // the time is reported above; this only says it opened well before its deadline
        EXPECT_EQ(p.a.connected->peerIsIPv6(), c.ipv6);
        EXPECT_EQ(p.a.connected->peerText(), c.ipv6 ? v6(b) : v4(b));
        a->close();
        b->close();
        EXPECT_TRUE(p.a.connected->isClosed());
    }
}

TEST(RudpEndpointTest, WrongKeyFailsBothSidesAtTheDeadlineWithTheReport) {
    auto a = endpoint(true), b = endpoint(false);
    ASSERT_TRUE(a && b);
    const Bytes other(32, 0x43);
    const auto p = connectBoth(a, v4(b), kKey, b, v4(a), other, "00000000000000ff", 700);
    for (const auto* r : {&p.a, &p.b}) {
        ASSERT_FALSE(r->ok());
        const std::string prefix = "往 1 个地址发了 ";
        const std::string suffix = " 个握手包，一个都没收到对方的（收到过校验不过的包）";
        ASSERT_GT(r->failed.size(), prefix.size() + suffix.size()) << r->failed;
        EXPECT_EQ(r->failed.substr(0, prefix.size()), prefix) << r->failed;
        EXPECT_EQ(r->failed.substr(r->failed.size() - suffix.size()), suffix) << r->failed;
    }
    EXPECT_GE(p.ms, 650);
    a->close();
    b->close();
}

TEST(RudpEndpointTest, ConnectRefusals) {
    auto a = endpoint(true);
    ASSERT_TRUE(a);
    const std::string params = "参数不对：conv 要 8 字节，key 要 32 字节";
    const auto plan = planTo("127.0.0.1:9");
    EXPECT_EQ(a->connect("0123456789abcde", kKey, plan, 100).failed, params);
    EXPECT_EQ(a->connect("0123456789abcdef0", kKey, plan, 100).failed, params);
    EXPECT_EQ(a->connect("0123456789abcdeg", kKey, plan, 100).failed, params);
    EXPECT_EQ(a->connect("0123456789abcdef", Bytes(31, 1), plan, 100).failed, params);

    // The same conversation twice while the first is still connecting.
    auto first = std::async(std::launch::async, [&] { return a->connect("1111111111111111", kKey, plan, 1500); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(a->connect("1111111111111111", kKey, plan, 100).failed, "这个 socket 上已经有一条同样 conv 的连接");
    EXPECT_FALSE(first.get().ok());
    // Once the first has given up, the id is free again.
    auto again = a->connect("1111111111111111", kKey, plan, 0);
    EXPECT_EQ(again.failed.rfind("往 1 个地址发了 1 个握手包", 0), 0u) << again.failed;

    // Closing the endpoint while a connect waits ends it at once.
    auto waiting = std::async(std::launch::async, [&] { return a->connect("2222222222222222", kKey, plan, 20'000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = std::chrono::steady_clock::now();
    a->close();
    EXPECT_EQ(waiting.get().failed, "socket 关了");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(a->connect("3333333333333333", kKey, plan, 100).failed, "socket 已经关了");
    a->close();  // a second close does nothing
}

TEST(RudpEndpointTest, FirstHelloRoundsUseRisingTimeToLive) {
    for (bool dual : {true, false}) {
        auto a = endpoint(dual);
        ASSERT_TRUE(a);
        PlainSocket watcher(true);
        auto pending = std::async(std::launch::async, [&] {
            return a->connect("4444444444444444", kKey, planTo("127.0.0.1:" + std::to_string(watcher.port)), 1200);
        });
        std::vector<int> ttls;
        while (ttls.size() < 6) {
            const auto d = watcher.receive(3000);
            if (!d) break;
            EXPECT_EQ(d->first.size(), RudpWire::kHelloBytes);
            ttls.push_back(d->second);
        }
        EXPECT_EQ(ttls, (std::vector<int>{2, 3, 4, 6, 9, 64})) << "dual " << dual;
        EXPECT_FALSE(pending.get().ok());
        a->close();
    }
}

TEST(RudpEndpointTest, RawCallbackGetsForeignDatagramsButNeverPunchReplies) {
    auto a = endpoint(true);
    ASSERT_TRUE(a);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::tuple<Bytes, std::string, int>> got;
    a->setRaw([&](Bytes b, std::string host, int port) {
        std::lock_guard<std::mutex> l(m);
        got.emplace_back(std::move(b), std::move(host), port);
        cv.notify_all();
    });
    PlainSocket s;
    Bytes punch(160, 0);
    punch[0] = 0xE6;
    s.sendTo(a->localPort(), punch);
    // A connection-looking packet for a conversation nobody has goes to raw as well.
    Bytes stray(42, 0);
    stray[0] = RudpWire::kMagic;
    stray[9] = RudpWire::kProbe;
    s.sendTo(a->localPort(), stray);
    s.sendTo(a->localPort(), Data::bytes("marker"));
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return got.size() >= 2; }));
        EXPECT_EQ(std::get<0>(got[0]), stray);
        EXPECT_EQ(std::get<1>(got[0]), "127.0.0.1");
        EXPECT_EQ(std::get<2>(got[0]), s.port);
        EXPECT_EQ(std::get<0>(got[1]), Data::bytes("marker"));
    }
    a->close();
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(got.size(), 2u);
}

TEST(RudpEndpointTest, SendRawRefusals) {
    auto a = endpoint(false);
    ASSERT_TRUE(a);
    PlainSocket s;
    EXPECT_TRUE(a->sendRaw(Data::bytes("x"), "127.0.0.1", s.port));
    ASSERT_TRUE(s.receive(2000));
    EXPECT_FALSE(a->sendRaw(Data::bytes("x"), "127.0.0.1", 0));
    EXPECT_FALSE(a->sendRaw(Data::bytes("x"), "127.0.0.1", 65536));
    EXPECT_FALSE(a->sendRaw(Data::bytes("x"), "localhost", s.port));
    EXPECT_FALSE(a->sendRaw({}, "127.0.0.1", s.port));
    EXPECT_FALSE(a->sendRaw(Data::bytes("x"), "::1", s.port));  // an IPv4 endpoint
    a->setTxLoss(1.0);
    EXPECT_TRUE(a->sendRaw(Data::bytes("x"), "127.0.0.1", s.port));
    EXPECT_EQ(a->testTxDroppedCount(), 1u);
    EXPECT_FALSE(s.receive(100));
    a->close();
    EXPECT_FALSE(a->sendRaw(Data::bytes("x"), "127.0.0.1", s.port));
}

TEST(RudpEndpointTest, TrafficThroughTheNatRelay) {
    test::NatRelayStandIn relay;
    auto a = endpoint(true), b = endpoint(false);
    ASSERT_TRUE(a && b);
    a->setNatVia(RudpAddr::ipv4(0x7F000001, relay.frontPort));
    const auto p =
        connectBoth(a, v4(b), kKey, b, "127.0.0.1:" + std::to_string(relay.outerPort), kKey, "5555555555555555", 10'000);
    ASSERT_TRUE(p.a.ok()) << p.a.failed;
    ASSERT_TRUE(p.b.ok()) << p.b.failed;
    EXPECT_EQ(p.b.connected->peerText(), "127.0.0.1:" + std::to_string(relay.outerPort));
    EXPECT_EQ(p.a.connected->peerText(), v4(b));
    const Bytes msg = Data::bytes("through the relay and back");
    ASSERT_TRUE(p.a.connected->write(msg));
    EXPECT_EQ(p.b.connected->readExactly(msg.size(), 5000), msg);
    ASSERT_TRUE(p.b.connected->write(msg));
    EXPECT_EQ(p.a.connected->readExactly(msg.size(), 5000), msg);
    EXPECT_GT(relay.forwarded.load(), 4);
    EXPECT_EQ(a->natDroppedCount(), 0u);

    // Foreign sources, short datagrams and a wrong prefix are refused and counted; an empty
    // wrapped datagram from the relay is dropped without counting.
    PlainSocket foreign;
    Bytes wrapped;
    RudpWire::wrapForRelay(wrapped, RudpAddr::ipv4(0x7F000001, 9), 0, Data::bytes("x"));
    foreign.sendTo(a->localPort(), wrapped);
    relay.sendFromFront(a->localPort(), Bytes(21, 0xE7));
    Bytes wrong = wrapped;
    wrong[2] = 0x54;
    relay.sendFromFront(a->localPort(), wrong);
    Bytes empty;
    RudpWire::wrapForRelay(empty, RudpAddr::ipv4(0x7F000001, 9), 0, {});
    relay.sendFromFront(a->localPort(), empty);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (a->natDroppedCount() < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(a->natDroppedCount(), 3u);
    a->close();
    b->close();
}

TEST(RudpEndpointTest, PunchingSocketsAreCappedAt512) {
    auto a = endpoint(true);
    ASSERT_TRUE(a);
    if (Rudp::fdLimit() != 0 && Rudp::fdLimit() < 1024) GTEST_SKIP() << "descriptor limit too low";
    auto owner = RudpConn::init(a, 1, kKey);
    auto first = a->openFans(owner, 600);
    EXPECT_EQ(first.size(), 512u);
    EXPECT_TRUE(a->openFans(owner, 1).empty());
    a->dropFans(first);
    // The I/O thread closes dropped sockets on its next pass.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (a->fanCountNow() != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(a->fanCountNow(), 0u);
    EXPECT_EQ(first.front()->fd, -1);
    EXPECT_EQ(a->openFans(owner, 3).size(), 3u);
    EXPECT_EQ(a->fansOpenedCount(), 515u);
    a->close();
    // Closed for good with the endpoint.
    EXPECT_TRUE(a->openFans(owner, 1).empty());
}

// Runs in a fresh process of its own: the limit is read once per process.
int fansUnderLowLimit() {
    rlimit rl{256, 256};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 2;
    if (Rudp::fdLimit() != 256) return 3;
    auto a = endpoint(false);
    if (!a) return 4;
    auto owner = RudpConn::init(a, 1, kKey);
    const auto fans = a->openFans(owner, 300);
    if (fans.size() < 100) return 5;
    for (const auto& f : fans) {
        if (f->fd >= 192) return 6;
    }
    // The socket that crossed the line was closed again at once.
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    if (probe > 192) return 7;
    ::close(probe);
    a->close();
    return 0;
}

TEST(RudpEndpointTest, PunchingSocketsStayBelowTheDescriptorLimit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(fansUnderLowLimit()), testing::ExitedWithCode(0), "");
}

TEST(RudpEndpointTest, CandidatesAreDistinctParsableAndAtMost16) {
    auto a = endpoint(true);
    ASSERT_TRUE(a);
    RudpPlan plan;
    for (int i = 0; i < 20; ++i) {
        plan.candidates.push_back("127.0.0.1:" + std::to_string(40000 + i));
        if (i % 3 == 0) plan.candidates.push_back("127.0.0.1:" + std::to_string(40000 + i));  // again
        if (i % 4 == 0) plan.candidates.push_back("host.example:1");
    }
    const auto r = a->connect("6666666666666666", kKey, plan, 0);
    EXPECT_EQ(r.failed, "往 16 个地址发了 16 个握手包，一个都没收到对方的");
    a->close();
}

TEST(RudpEndpointTest, CloseFromTheRawCallbackReturnsAtOnce) {
    auto a = endpoint(true);
    ASSERT_TRUE(a);
    std::promise<void> closed;
    a->setRaw([&](Bytes, std::string, int) {
        a->close();
        closed.set_value();
    });
    PlainSocket s;
    s.sendTo(a->localPort(), Data::bytes("bye"));
    auto f = closed.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(a->isShut());
    EXPECT_FALSE(a->sendRaw(Data::bytes("x"), "127.0.0.1", s.port));
    a->setRaw(nullptr);
    a->close();
}

TEST(RudpEndpointTest, FanOutOpensAtMost512PunchingSockets) {
    auto a = endpoint(false);
    ASSERT_TRUE(a);
    PlainSocket target;
    RudpPlan plan = planTo("127.0.0.1:" + std::to_string(target.port));
    plan.fan = 600;
    plan.fanTo = {"127.0.0.1:" + std::to_string(target.port)};
    auto result = std::async(std::launch::async, [&] { return a->connect("7777777777777777", kKey, plan, 1500); });
    std::set<int> sources;
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        pollfd p{target.fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        if (recvfrom(target.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl) > 0) {
            sources.insert(ntohs(from.sin_port));
        }
    }
    EXPECT_FALSE(result.get().ok());
    sources.erase(a->localPort());
    EXPECT_GT(sources.size(), 1u);   // the fan-out did run
    EXPECT_LE(sources.size(), 512u);
    a->close();
}

namespace {

// Whether a plain IPv4 UDP socket can take `port` (it cannot while an endpoint holds it).
bool portFree(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

template <class F>
bool within(std::chrono::milliseconds limit, F done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

// An endpoint nobody closes ends with its last reference: the socket is closed and the I/O
// thread gone.
TEST(RudpEndpointTest, LastReferenceClosesTheSocketAndEndsTheThread) {
    auto a = endpoint(false);
    ASSERT_TRUE(a);
    const int port = a->localPort();
    const std::string thread = "rudp-" + std::to_string(port);
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return test::threadsNamed(thread) > 0; }));
    EXPECT_FALSE(portFree(port));
    a.reset();
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return portFree(port); }));
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return test::threadsNamed(thread) == 0; }));
}

// Time-outs up to the largest integer are taken as very long waits, not overflowed.
TEST(RudpEndpointTest, LargestTimeOutsDoNotOverflow) {
    auto a = endpoint(false);
    auto b = endpoint(false);
    ASSERT_TRUE(a && b);
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    auto p = connectBoth(a, v4(b), kKey, b, v4(a), kKey, "00000000000000e2", kMax);
    ASSERT_TRUE(p.a.ok() && p.b.ok());
    auto& x = *p.a.connected;
    auto& y = *p.b.connected;
    ASSERT_TRUE(x.write(Bytes(3000, 2)));
    EXPECT_EQ(y.readExactly(2000, kMax)->size(), 2000u);
    const auto some = y.readSome(2000, kMax);
    ASSERT_TRUE(some);
    EXPECT_TRUE(some->size() >= 1 && some->size() <= 1000) << some->size();
    if (x.datagramMax() > 0) {
        ASSERT_EQ(x.sendDatagram(3, Bytes(10, 3)), 1);
        EXPECT_EQ(y.receiveDatagram(kMax).kind, RudpDgramRecv::Kind::dgram);
    }
    a->close();
    EXPECT_FALSE(a->connect("00000000000000e3", kKey, planTo(v4(b)), kMax).ok());
    b->close();
}

// A batch leaves as the datagrams it holds, in order and each whole, whether the kernel splits
// runs of equal size for the sender or joins them for the receiver: once to a plain socket, once
// to another endpoint, whose datagrams for no connection reach its raw callback.
TEST(RudpEndpointTest, BatchesArriveAsTheirOwnDatagrams) {
    auto a = endpoint(false);
    auto b = endpoint(false);
    ASSERT_TRUE(a && b);
    std::mutex m;
    std::condition_variable cv;
    std::vector<Bytes> atB;
    b->setRaw([&](Bytes bytes, std::string, int) {
        std::lock_guard<std::mutex> l(m);
        atB.push_back(std::move(bytes));
        cv.notify_all();
    });
    constexpr size_t kStride = RudpWire::kMaxPacket;
    const std::vector<uint16_t> lens = {1248, 1248, 1248, 1248, 700, 1248, 1248, 1248, 1248, 90, 1248};
    Bytes store(kStride * lens.size());
    std::vector<Bytes> expected;
    for (size_t i = 0; i < lens.size(); ++i) {
        uint8_t* p = store.data() + i * kStride;
        for (size_t k = 0; k < lens[i]; ++k) p[k] = uint8_t(i * 31 + k);
        p[0] = 0x01;  // never the transport's magic byte
        expected.emplace_back(p, p + lens[i]);
    }
    PlainSocket plain;
    for (int round = 0; round < 2; ++round) {
        a->sendBatch(nullptr, RudpAddr::ipv4(0x7F000001, plain.port), store.data(), kStride, lens.data(), int(lens.size()));
        for (size_t i = 0; i < lens.size(); ++i) {
            auto got = plain.receive(5000);
            ASSERT_TRUE(got) << i;
            EXPECT_EQ(got->first, expected[i]) << i;
        }
        a->sendBatch(nullptr, RudpAddr::ipv4(0x7F000001, b->localPort()), store.data(), kStride, lens.data(),
                     int(lens.size()));
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return atB.size() >= lens.size() * (round + 1); }));
    }
    EXPECT_EQ(a->txFailedCount(), 0u);
    a->close();
    b->close();
    std::lock_guard<std::mutex> l(m);
    ASSERT_EQ(atB.size(), 2 * lens.size());
    for (size_t i = 0; i < atB.size(); ++i) EXPECT_EQ(atB[i], expected[i % lens.size()]) << i;
}
