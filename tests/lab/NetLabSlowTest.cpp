// Proves the wire against what it promises, in real time: round trip, goodput under the rate,
// loss share, FIFO jitter. Later measurements of the transport rest on these numbers.
#include <gtest/gtest.h>
#include <linux/tcp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/lab/LabSockets.h"
#include "tests/lab/NetLab.h"

using namespace qxvell::lab;
using End = NetLab::End;

namespace {

std::optional<NetLab> makeLab(const char* spec) {
    std::string error;
    auto lab = NetLab::create(spec, &error);
    EXPECT_TRUE(lab) << error;
    return lab;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A UDP datagram carrying a sequence number and its send time on the wall clock, the clock of
// the kernel's arrival stamps.
struct Stamp {
    uint32_t seq;
    double sentAt;
};

std::string stamp(uint32_t seq, size_t size = sizeof(Stamp)) {
    std::string bytes(std::max(size, sizeof(Stamp)), '\0');
    Stamp s{seq, wallSecondsNow()};
    std::memcpy(bytes.data(), &s, sizeof s);
    return bytes;
}

Stamp unstamp(const std::string& bytes) {
    Stamp s{};
    std::memcpy(&s, bytes.data(), std::min(bytes.size(), sizeof s));
    return s;
}

}  // namespace

// Round trips are measured where the kernel answers and stamps, so that the numbers are the
// wire's and not how soon a thread of this test got a CPU on a busy machine.
TEST(NetLabSlowTest, RoundTripIsTwiceTheOneWayDelay) {
    if (auto why = NetLab::unavailable()) GTEST_SKIP() << *why;
    auto lab = makeLab("delay=25ms,rate=50mbit,queue=1bdp");
    ASSERT_TRUE(lab);

    // Ping: B's kernel answers ICMP echo requests; A's kernel stamps the replies.
    std::vector<double> ping;
    Fd icmp(lab->socketIn(End::a, SOCK_RAW, IPPROTO_ICMP));
    ASSERT_GE(icmp.fd, 0);
    stampArrivals(icmp);
    for (uint16_t seq = 0; seq < 20; ++seq) {
        uint8_t request[64] = {8, 0, 0, 0, 0x51, 0x58, uint8_t(seq >> 8), uint8_t(seq)};
        uint32_t sum = 0;
        for (size_t i = 0; i < sizeof request; i += 2) sum += uint32_t(request[i] << 8 | request[i + 1]);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        request[2] = uint8_t(~sum >> 8);
        request[3] = uint8_t(~sum);
        double t0 = wallSecondsNow();
        ASSERT_TRUE(sendTo(icmp, std::string_view(reinterpret_cast<char*>(request), sizeof request),
                           ipv4(NetLab::addressB, 0)));
        for (;;) {
            auto reply = receive(icmp, 2000);
            ASSERT_TRUE(reply) << "no echo reply " << seq;
            // An IPv4 header of 20 bytes, then the ICMP echo reply (type 0) with our id and sequence.
            const std::string& b = reply->bytes;
            if (b.size() >= 28 && b[20] == 0 && b[24] == 0x51 && b[25] == 0x58 && uint8_t(b[27]) == uint8_t(seq)) {
                ping.push_back((reply->at - t0) * 1000);
                break;
            }
        }
    }

    // TCP: the kernel's own round-trip sample from the handshake.
    std::vector<double> tcp;
    Fd listener(lab->socketIn(End::b, SOCK_STREAM));
    ASSERT_TRUE(bindTo(listener, NetLab::addressB, 7001));
    ASSERT_EQ(::listen(listener, 16), 0);
    for (int i = 0; i < 5; ++i) {
        Fd client(lab->socketIn(End::a, SOCK_STREAM));
        ASSERT_TRUE(connectWithin(client, ipv4(NetLab::addressB, 7001), 5000));
        tcp_info info{};
        socklen_t len = sizeof info;
        ASSERT_EQ(::getsockopt(client, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
        tcp.push_back(info.tcpi_rtt / 1000.0);
        Fd accepted(::accept(listener, nullptr, nullptr));
    }

    for (const auto* v : {&ping, &tcp}) {
        double lo = *std::min_element(v->begin(), v->end());
        double mid = median(*v);
        RecordProperty(v == &ping ? "ping_rtt_median_ms" : "tcp_rtt_median_ms", std::to_string(mid));
        EXPECT_GE(lo, 49.9);   // the wire never delivers early
        EXPECT_LE(mid, 54.0);  // nor much late, even on a machine this busy
    }
    if (HasFailure()) {
        auto stats = lab->wireStats();
        ASSERT_TRUE(stats);
        ADD_FAILURE() << "wire late by " << stats->a2b.lateAvgUs << "/" << stats->b2a.lateAvgUs << " us on average, "
                      << stats->a2b.lateMaxUs << "/" << stats->b2a.lateMaxUs << " at most";
    }
}

TEST(NetLabSlowTest, BulkTcpGoodputIsNearButBelowTheRate) {
    if (auto why = NetLab::unavailable()) GTEST_SKIP() << *why;
    auto lab = makeLab("delay=25ms,rate=50mbit,queue=1bdp");
    ASSERT_TRUE(lab);

    Fd listener(lab->socketIn(End::b, SOCK_STREAM));
    ASSERT_TRUE(bindTo(listener, NetLab::addressB, 7002));
    ASSERT_EQ(::listen(listener, 1), 0);
    Fd client(lab->socketIn(End::a, SOCK_STREAM));
    ASSERT_TRUE(connectWithin(client, ipv4(NetLab::addressB, 7002), 5000));
    Fd server(::accept(listener, nullptr, nullptr));
    ASSERT_GE(server.fd, 0);

    std::atomic<bool> running{true};
    std::thread sender([&] {
        timeval tv{0, 200'000};
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::vector<char> chunk(64 * 1024, 'x');
        while (running) ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    });
    std::thread reader([&] {
        std::vector<char> buf(256 * 1024);
        while (running) {
            pollfd p{server, POLLIN, 0};
            if (::poll(&p, 1, 200) > 0 && ::recv(server, buf.data(), buf.size(), 0) <= 0) break;
        }
    });
    // The receiving kernel's byte count, so that a reader kept off the CPU does not bend the figure.
    auto received = [&] {
        tcp_info info{};
        socklen_t len = sizeof info;
        ::getsockopt(server, IPPROTO_TCP, TCP_INFO, &info, &len);
        return std::pair{secondsNow(), info.tcpi_bytes_received};
    };
    // Slow start is over well within 2 s at this round trip; goodput is measured after it.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto [t1, b1] = received();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    auto [t2, b2] = received();
    running = false;
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    sender.join();
    reader.join();

    double mbit = double(b2 - b1) * 8 / (t2 - t1) / 1e6;
    RecordProperty("tcp_goodput_mbit", std::to_string(mbit));
    auto stats = lab->wireStats();
    ASSERT_TRUE(stats);
    // Headers take about 3.5 % of each full-size packet: 48.3 Mbit/s is the ceiling.
    EXPECT_GT(mbit, 40.0) << "queue drops " << stats->a2b.queueDrops;
    EXPECT_LT(mbit, 48.5);
}

TEST(NetLabSlowTest, RandomLossDropsItsShareOfUdpProbes) {
    if (auto why = NetLab::unavailable()) GTEST_SKIP() << *why;
    auto lab = makeLab("loss=10%");
    ASSERT_TRUE(lab);
    Fd rx(lab->socketIn(End::b, SOCK_DGRAM));
    ASSERT_TRUE(bindTo(rx, NetLab::addressB, 7003));
    bigReceiveBuffer(rx);
    Fd tx(lab->socketIn(End::a, SOCK_DGRAM));

    constexpr uint32_t sent = 2000;
    std::atomic<uint32_t> received{0};
    std::atomic<bool> running{true};
    std::thread receiver([&] {
        while (running) {
            if (receive(rx, 50)) ++received;
        }
    });
    for (uint32_t i = 0; i < sent; ++i) {
        ASSERT_TRUE(sendTo(tx, stamp(i), ipv4(NetLab::addressB, 7003)));
        if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing, not waiting
    }
    // Done when every probe entered the wire and everything the wire delivered has been read.
    std::optional<WireStats> stats;
    for (double deadline = secondsNow() + 10; secondsNow() < deadline;) {
        stats = lab->wireStats();
        ASSERT_TRUE(stats);
        if (stats->a2b.in == sent && stats->a2b.out + stats->a2b.lost == sent && received == stats->a2b.out) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    running = false;
    receiver.join();

    double loss = 1.0 - double(received) / sent;
    RecordProperty("udp_loss", std::to_string(loss));
    EXPECT_GT(loss, 0.07);
    EXPECT_LT(loss, 0.13);
    EXPECT_EQ(stats->a2b.in, sent);
    EXPECT_EQ(stats->a2b.out, received);
}

TEST(NetLabSlowTest, JitterKeepsOrderUnlessReorderingIsAsked) {
    if (auto why = NetLab::unavailable()) GTEST_SKIP() << *why;
    for (bool reorder : {false, true}) {
        auto lab = makeLab(reorder ? "delay=6ms,jitter=4ms,reorder" : "delay=6ms,jitter=4ms");
        ASSERT_TRUE(lab);
        Fd rx(lab->socketIn(End::b, SOCK_DGRAM));
        ASSERT_TRUE(bindTo(rx, NetLab::addressB, 7004));
        bigReceiveBuffer(rx);
        stampArrivals(rx);
        Fd tx(lab->socketIn(End::a, SOCK_DGRAM));
        constexpr uint32_t count = 300;
        std::thread sender([&] {
            for (uint32_t i = 0; i < count; ++i) {
                sendTo(tx, stamp(i), ipv4(NetLab::addressB, 7004));
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        std::vector<uint32_t> order;
        std::vector<double> delays;
        while (order.size() < count) {
            auto d = receive(rx, 3000);
            if (!d) break;
            Stamp s = unstamp(d->bytes);
            order.push_back(s.seq);
            delays.push_back((d->at - s.sentAt) * 1000);
        }
        sender.join();
        ASSERT_EQ(order.size(), count) << "reorder " << reorder;
        size_t inversions = 0;
        for (size_t i = 1; i < order.size(); ++i) inversions += order[i] < order[i - 1];
        double lo = *std::min_element(delays.begin(), delays.end());
        double hi = *std::max_element(delays.begin(), delays.end());
        if (reorder) {
            EXPECT_GT(inversions, 10u);
        } else {
            EXPECT_EQ(inversions, 0u);
        }
        // Delays spread over the jitter's range, 6 ms +- 4 ms; keeping order lifts the low ones.
        EXPECT_GE(lo, 1.9) << "reorder " << reorder;
        EXPECT_GT(hi, 8.0) << "reorder " << reorder;
        if (reorder) {
            EXPECT_LT(lo, 4.0);
        }
    }
}

TEST(NetLabSlowTest, BurstLeavesAtTheRateAndTheFullQueueDropsTheRest) {
    if (auto why = NetLab::unavailable()) GTEST_SKIP() << *why;
    auto lab = makeLab("delay=10ms,rate=10mbit,queue=300");
    ASSERT_TRUE(lab);
    Fd rx(lab->socketIn(End::b, SOCK_DGRAM));
    ASSERT_TRUE(bindTo(rx, NetLab::addressB, 7005));
    bigReceiveBuffer(rx);
    stampArrivals(rx);
    Fd tx(lab->socketIn(End::a, SOCK_DGRAM));

    // 600 datagrams at once: the queue takes 300 and what drains while the burst goes in, drops
    // the rest, and the link sends what it took back to back for about 300 ms. (On a busy
    // machine a burst goes in at about 10 packets a millisecond: faster than this link, not
    // always faster than 50 Mbit/s.)
    constexpr uint32_t burst = 600;
    // One sendmmsg call, so the burst goes in at the kernel's speed, not at this thread's.
    std::vector<std::string> payloads;
    std::vector<iovec> iovs(burst);
    std::vector<mmsghdr> msgs(burst);
    sockaddr_in to = ipv4(NetLab::addressB, 7005);
    for (uint32_t i = 0; i < burst; ++i) payloads.push_back(stamp(i, 1200));
    for (uint32_t i = 0; i < burst; ++i) {
        iovs[i] = {payloads[i].data(), payloads[i].size()};
        msgs[i].msg_hdr.msg_name = &to;
        msgs[i].msg_hdr.msg_namelen = sizeof to;
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    double burstStart = secondsNow();
    for (uint32_t sent = 0; sent < burst;) {
        int n = ::sendmmsg(tx, msgs.data() + sent, burst - sent, 0);
        ASSERT_GT(n, 0) << std::strerror(errno);
        sent += uint32_t(n);
    }
    double burstSeconds = secondsNow() - burstStart;
    std::optional<WireStats> stats;
    std::vector<double> arrivals;
    for (double deadline = secondsNow() + 10; secondsNow() < deadline;) {
        if (auto d = receive(rx, 100)) {
            arrivals.push_back(d->at);
            continue;
        }
        stats = lab->wireStats();
        ASSERT_TRUE(stats);
        if (stats->a2b.in == burst && stats->a2b.out + stats->a2b.queueDrops == burst && arrivals.size() == stats->a2b.out) break;
    }
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->a2b.in, burst);
    EXPECT_EQ(stats->a2b.out, arrivals.size());
    EXPECT_GE(arrivals.size(), 300u);
    EXPECT_GT(stats->a2b.queueDrops, 0u) << "burst took " << burstSeconds << " s, wire late by "
                                         << stats->a2b.lateAvgUs << " us on average, " << stats->a2b.lateMaxUs << " at most";
    ASSERT_GT(arrivals.size(), 50u);
    // The rate over runs of 50 back-to-back datagrams, and the median of those: a moment when
    // the whole machine stalled spoils one run, not the figure. Each datagram is 1228 bytes on
    // the wire (IP and UDP headers included).
    std::vector<double> rates;
    for (size_t i = 0; i + 50 <= arrivals.size(); i += 50) {
        rates.push_back(49 * 1228 * 8 / (arrivals[i + 49] - arrivals[i]) / 1e6);
    }
    double mbit = median(rates);
    RecordProperty("burst_rate_mbit", std::to_string(mbit));
    EXPECT_NEAR(mbit, 10.0, 0.2) << "burst took " << burstSeconds << " s, wire late by " << stats->a2b.lateAvgUs
                                 << " us on average, " << stats->a2b.lateMaxUs << " at most";
}
