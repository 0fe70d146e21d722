#pragma once
// Socketless harness: two connections joined by a wire that the test delivers by hand, on the
// hand-driven transport clock.
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/transport/RudpClock.h"
#include "QXVellCore/transport/RudpConn.h"
#include "QXVellCore/transport/RudpConnProbe.h"

namespace qxvell::test {

struct Sent {
    RudpAddr to;
    Bytes bytes;
    int ttl = 0;
    bool hello = false;
};

class TestWire : public RudpOutput {
public:
    // Connections may send from a writer thread while the test delivers.
    bool sendPacket(const RudpFan*, const RudpAddr& to, ByteView bytes) override {
        std::lock_guard<std::mutex> l(lock);
        sent.push_back(Sent{to, Bytes(bytes.begin(), bytes.end()), 0, false});
        return true;
    }
    bool sendHello(const RudpFan*, const RudpAddr& to, ByteView bytes, int ttl) override {
        std::lock_guard<std::mutex> l(lock);
        sent.push_back(Sent{to, Bytes(bytes.begin(), bytes.end()), ttl, true});
        return true;
    }
    void schedule(RudpConn& conn, int64_t at) override { rudpState(conn).nextAt = at; }
    bool datagramsDisabled() const override { return false; }
    bool datagramsForced() const override { return forced; }
    std::vector<RudpFanRef> openFans(const std::shared_ptr<RudpConn>&, int) override { return {}; }
    void dropFans(const std::vector<RudpFanRef>&) override {}
    void tuneFan(const RudpFan&) override {}

    std::vector<Sent> take() {
        std::lock_guard<std::mutex> l(lock);
        std::vector<Sent> out;
        out.swap(sent);
        return out;
    }

    std::mutex lock;
    std::vector<Sent> sent;
    bool forced = false;
};

inline int packetType(const Bytes& b) { return b.size() > 9 ? (b[9] & 0x0F) : -1; }

struct ConnPair {
    static constexpr uint64_t kConv = 0x0123456789abcdefull;
    RudpClock::Manual clock{10'000'000};
    std::shared_ptr<TestWire> wa = std::make_shared<TestWire>();
    std::shared_ptr<TestWire> wb = std::make_shared<TestWire>();
    RudpAddr addrA = RudpAddr::ipv4(0x0A000001, 1111);
    RudpAddr addrB = RudpAddr::ipv4(0x0A000002, 2222);
    std::shared_ptr<RudpConn> a;
    std::shared_ptr<RudpConn> b;
    // Filters per direction: return false to lose the packet.
    std::function<bool(const Bytes&)> keepAB;
    std::function<bool(const Bytes&)> keepBA;

    explicit ConnPair(Bytes keyA = Bytes(32, 7), Bytes keyB = Bytes(32, 7)) {
        a = RudpConn::init(wa, kConv, keyA);
        b = RudpConn::init(wb, kConv, keyB);
        rudpState(a).candidates = {addrB};
        rudpState(b).candidates = {addrA};
    }

    // Delivers what each side sent to the other; the number of packets delivered.
    size_t deliver() {
        size_t n = 0;
        for (auto& s : wa->take()) {
            if (keepAB && !keepAB(s.bytes)) continue;
            b->handlePacket(addrA, nullptr, s.bytes);
            ++n;
        }
        for (auto& s : wb->take()) {
            if (keepBA && !keepBA(s.bytes)) continue;
            a->handlePacket(addrB, nullptr, s.bytes);
            ++n;
        }
        b->flushAfterInput();
        a->flushAfterInput();
        return n;
    }

    void settle(int rounds = 50) {
        for (int i = 0; i < rounds && deliver() > 0; ++i) {
        }
    }

    // Runs the opening handshake until both are open.
    bool open() {
        {
            std::lock_guard<std::mutex> l(a->mu);
            RudpConnProbe(a).sendHelloRound(clock.now());
        }
        {
            std::lock_guard<std::mutex> l(b->mu);
            RudpConnProbe(b).sendHelloRound(clock.now());
        }
        settle();
        return a->currentState() == RudpState::open && b->currentState() == RudpState::open;
    }

    // Runs both timers when due, advancing the clock by step each time, for `us` in all.
    void run(int64_t us, int64_t step = 1000) {
        for (int64_t t = 0; t < us; t += step) {
            clock.advance(step);
            if (clock.now() >= rudpState(a).nextAt) a->tick();
            if (clock.now() >= rudpState(b).nextAt) b->tick();
            settle();
        }
    }

    // A packet of `type` with `body` built and tagged by `from`, as it would go on the wire.
    static Bytes craft(RudpConn& from, int type, const Bytes& body, uint8_t flags = 0) {
        std::lock_guard<std::mutex> l(from.mu);
        const size_t n = RudpConnProbe(from).buildHeader(type, flags, RudpClock::nowUs());
        Bytes pkt(rudpState(from).tx, rudpState(from).tx + n);
        pkt.insert(pkt.end(), body.begin(), body.end());
        pkt.resize(pkt.size() + 8);
        rudpState(from).macTx->writeTag(pkt, n + body.size());
        return pkt;
    }
};

}  // namespace qxvell::test
