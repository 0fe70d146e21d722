// The probe stand-in is what the punching tests trust, so it is checked here against the
// connection's own request builder and reply check.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "PunchProbeStandIn.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/transport/RudpWire.h"

using namespace qxvell;
using qxvell::test::PunchProbeStandIn;

namespace {

const Bytes kToken(40, 0x5A);
constexpr uint64_t kConv = 0x1122334455667788ull;

// One side's punching socket.
class Side {
public:
    Side() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Side() { ::close(fd_); }

    void send(const PunchProbeStandIn& probes, int probe, uint8_t kind, uint8_t round, uint8_t seq,
              ByteView receipts = {}) {
        const auto req = RudpWire::buildPunchRequest(kConv, kToken, kind, round, seq, receipts);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(probes.ports[size_t(probe)]));
        sendto(fd_, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The next reply that passes the connection's check, with the port it came from.
    std::optional<std::pair<RudpWire::PunchReply, int>> receive(uint8_t round, int waitMs = 3000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) return std::nullopt;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = recvfrom(fd_, buf_, sizeof buf_, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) return std::nullopt;
        auto r = RudpWire::checkPunchReply(ByteView(buf_, size_t(n)), kConv, kToken, round);
        if (!r) return std::nullopt;
        return std::pair{*r, int(ntohs(from.sin_port))};
    }

    int port = 0;

private:
    int fd_ = -1;
    uint8_t buf_[2048];
};

Bytes collectReceipts(Side& side, const PunchProbeStandIn& probes, uint8_t round) {
    Bytes receipts;
    for (int i = 0; i < 4; ++i) {
        side.send(probes, i, RudpWire::kReceiptRequest, round, uint8_t(i));
        auto r = side.receive(round);
        EXPECT_TRUE(r) << i;
        if (!r) return receipts;
        EXPECT_EQ(r->first.kind, RudpWire::kReceiptReply);
        EXPECT_EQ(r->first.arg, i);
        EXPECT_EQ(r->second, probes.ports[size_t(i)]);  // answered by the probe asked
        receipts.insert(receipts.end(), r->first.body.begin(), r->first.body.begin() + RudpWire::kReceiptBytes);
    }
    return receipts;
}

}  // namespace

TEST(PunchProbeStandInTest, PairsTwoSidesAndStartsThemOnceBothPoll) {
    PunchProbeStandIn probes;
    probes.mode = 2;
    probes.step = 7;
    probes.fanCount = 9;
    Side a, b;
    const Bytes ra = collectReceipts(a, probes, 3);
    const Bytes rb = collectReceipts(b, probes, 3);
    ASSERT_EQ(ra.size(), 88u);
    EXPECT_NE(ra, rb);  // receipts tell the sides apart

    a.send(probes, 0, RudpWire::kRendezvousRequest, 3, 0, ra);
    EXPECT_FALSE(a.receive(3, 300));  // no peer yet
    b.send(probes, 0, RudpWire::kRendezvousRequest, 3, 0, rb);
    auto peer = b.receive(3);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->first.kind, RudpWire::kPeerReply);
    EXPECT_EQ(peer->first.arg, 2);
    EXPECT_EQ(Data::readU32BE(peer->first.body, 0), 0x7F000001u);
    EXPECT_EQ(Data::readU16BE(peer->first.body, 4), a.port);
    EXPECT_EQ(Data::readU16BE(peer->first.body, 6), 7);
    EXPECT_EQ(Data::readU16BE(peer->first.body, 8), 9);
    a.send(probes, 0, RudpWire::kRendezvousRequest, 3, 0, ra);
    peer = a.receive(3);
    ASSERT_TRUE(peer);
    EXPECT_EQ(Data::readU16BE(peer->first.body, 4), b.port);

    a.send(probes, 0, RudpWire::kReadyPoll, 3, 0);
    EXPECT_FALSE(a.receive(3, 300));  // the other side has not polled yet
    b.send(probes, 0, RudpWire::kReadyPoll, 3, 0);
    auto start = b.receive(3);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->first.kind, RudpWire::kStartReply);
    a.send(probes, 0, RudpWire::kReadyPoll, 3, 0);
    start = a.receive(3);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->first.kind, RudpWire::kStartReply);

    // A reply carries the round of its request; the connection's check drops the wrong round.
    a.send(probes, 1, RudpWire::kReceiptRequest, 4, 1);
    EXPECT_FALSE(a.receive(3));

    a.send(probes, 0, RudpWire::kRelease, 3, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool released = false;
    while (!released && std::chrono::steady_clock::now() < deadline) {
        for (const auto& r : probes.requests()) released |= r.kind == RudpWire::kRelease && r.from.port == a.port;
        if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(released);
}

TEST(PunchProbeStandInTest, RefusesWhenToldTo) {
    PunchProbeStandIn probes;
    probes.refuse = true;
    Side a;
    const Bytes ra = collectReceipts(a, probes, 0);
    a.send(probes, 0, RudpWire::kRendezvousRequest, 0, 0, ra);
    auto r = a.receive(0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first.kind, RudpWire::kRefusalReply);
    EXPECT_EQ(r->second, probes.ports[0]);
}
