// Replies from the probe servers to a connection running the punch-assist exchange. Each record
// is either raw bytes on the punching socket (control >= 0xC0, from probe control & 3) or a reply
// the harness builds for this conversation from the record's fields, so the exchange's own rules
// are reached rather than only the header check:
//   control & 0x03  kind (receipt, peer, start, refusal)     control & 0x0C  the probe it comes from
//   control & 0x10  last round's number                      control & 0x20  a wrong token
//   control & 0x40  on another socket than the punching one
//   then the argument byte and the body (bytes 52 onward).
// Time moves on between records and the connection's timer runs whenever it is due.
#include <algorithm>
#include <cstdlib>

#include "FuzzInput.h"
#include "QXVellCore/transport/RudpClock.h"
#include "QXVellCore/transport/RudpConn.h"
#include "QXVellCore/transport/RudpConnProbe.h"
#include "QXVellCore/transport/RudpPunch.h"
#include "QXVellCore/transport/RudpWire.h"

using namespace qxvell;

namespace {

constexpr uint64_t kConv = 0x1122334455667788ull;
const Bytes kToken(RudpWire::kPunchTokenBytes, 0x5A);

RudpAddr probe(int i) { return RudpAddr::ipv4(0xC0000201, 3478 + i); }

// Sends go nowhere; punching sockets are objects without descriptors.
class NullWire : public RudpOutput {
public:
    bool sendPacket(const RudpFan*, const RudpAddr&, ByteView) override { return true; }
    bool sendHello(const RudpFan*, const RudpAddr&, ByteView, int) override { return true; }
    void schedule(RudpConn& conn, int64_t at) override { rudpState(conn).nextAt = at; }
    bool datagramsDisabled() const override { return false; }
    std::vector<RudpFanRef> openFans(const std::shared_ptr<RudpConn>& owner, int n) override {
        if (n < 0 || n > RudpPunch::kMaxPeerFans + 1) std::abort();
        std::vector<RudpFanRef> out;
        for (int i = 0; i < n; ++i) {
            auto f = std::make_shared<RudpFan>();
            f->owner = owner;
            out.push_back(f);
        }
        return out;
    }
    void dropFans(const std::vector<RudpFanRef>& fans) override {
        for (const auto& f : fans) f->drop = true;
    }
    void tuneFan(const RudpFan&) override {}
};

Bytes buildReply(const RudpConn& conn, uint8_t control, ByteView rest) {
    const uint8_t kind = uint8_t(RudpWire::kReceiptReply + (control & 3));
    const int round = rudpState(conn).p2Round - ((control & 0x10) ? 1 : 0);
    Bytes token = kToken;
    if (control & 0x20) token[rest.size() % token.size()] ^= 1;
    const uint8_t arg = rest.empty() ? 0 : rest[0];
    const auto m = RudpWire::buildPunchRequest(kConv, token, kind, uint8_t(round), arg);
    Bytes reply(m.begin(), m.end());
    if (rest.size() > 1) {
        const ByteView body = rest.subspan(1);
        std::copy_n(body.begin(), std::min(body.size(), reply.size() - 52), reply.begin() + 52);
    }
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RudpClock::Manual clock(50'000'000);
    auto conn = RudpConn::init(std::make_shared<NullWire>(), kConv, Bytes(32, 0x42));
    rudpState(conn).p2Token = kToken;
    for (int i = 0; i < 4; ++i) rudpState(conn).p2Probes.push_back(probe(i));
    rudpState(conn).candidates = {RudpAddr::ipv4(0x0A000002, 5000)};
    rudpState(conn).p2Original = rudpState(conn).candidates;
    {
        std::lock_guard<std::mutex> l(conn->mu);
        RudpConnProbe(conn).sendHelloRound(clock.now());
    }
    if (!rudpState(conn).p2Base) std::abort();
    const RudpFanRef stranger = std::make_shared<RudpFan>();

    fuzz::Records records(data, size);
    while (auto record = records.next()) {
        if (record->empty()) continue;
        const uint8_t control = (*record)[0];
        const ByteView rest = record->subspan(1);
        if (control >= 0xC0) {
            if (rest.size() == RudpWire::kPunchBytes) (void)RudpPunch::readPeerReply(rest);
            RudpConnProbe(conn).handlePunchReply(probe(control & 3), rudpState(conn).p2Base, rest);
        } else {
            const Bytes reply = buildReply(*conn, control, rest);
            (void)RudpPunch::readPeerReply(reply);
            RudpConnProbe(conn).handlePunchReply(probe((control >> 2) & 3),
                                                 (control & 0x40) ? stranger : rudpState(conn).p2Base, reply);
        }
        if (rudpState(conn).fans.size() > size_t(RudpPunch::kMaxPeerFans) + 1) std::abort();
        clock.advance(1000 + (rest.empty() ? 0 : rest[0]) * 1000);
        if (clock.now() >= rudpState(conn).nextAt) conn->tick();
    }
    (void)conn->takeFans();
    return 0;
}
