#pragma once
// Access to a connection's engine and state for unit tests, fuzz targets and benchmark tools:
// they drive the engine step by step on a manual clock and read its fields. The program itself
// never includes this header. Fields: `rudpState(conn).cwnd`; engine steps:
// `RudpConnProbe(conn).pump(now)` (the caller holds the connection's lock, as the engine expects).
#include <memory>
#include <utility>

#include "QXVellCore/transport/RudpConn.h"

namespace qxvell {

struct RudpConnProbe {
    RudpConn& conn;
    explicit RudpConnProbe(RudpConn& c) : conn(c) {}
    explicit RudpConnProbe(RudpConn* c) : conn(*c) {}
    explicit RudpConnProbe(const std::shared_ptr<RudpConn>& c) : conn(*c) {}

    RudpConnState& state() const { return conn; }
    static const RudpConnState& state(const RudpConn& c) { return c; }
    std::condition_variable& cv() const { return conn.cv; }
    uint64_t convKey() const { return conn.convKey; }

#define QXVELL_RUDP_PROBE(name)                                   \
    template <class... A>                                         \
    decltype(auto) name(A&&... a) const {                         \
        return conn.name(std::forward<A>(a)...);                  \
    }
    QXVELL_RUDP_PROBE(handlePacketLocked)
    QXVELL_RUDP_PROBE(handleHello)
    QXVELL_RUDP_PROBE(becomeOpen)
    QXVELL_RUDP_PROBE(replayCheck)
    QXVELL_RUDP_PROBE(deriveKeys)
    QXVELL_RUDP_PROBE(buildHello)
    QXVELL_RUDP_PROBE(sendHello)
    QXVELL_RUDP_PROBE(buildHeader)
    QXVELL_RUDP_PROBE(sendPacket)
    QXVELL_RUDP_PROBE(sendHelloRound)
    QXVELL_RUDP_PROBE(sprayStep)
    QXVELL_RUDP_PROBE(applyPlan)
    QXVELL_RUDP_PROBE(handlePunchReply)
    QXVELL_RUDP_PROBE(handlePunchReplyLocked)
    QXVELL_RUDP_PROBE(punchRateAllows)
    QXVELL_RUDP_PROBE(tickLocked)
    QXVELL_RUDP_PROBE(reschedule)
    QXVELL_RUDP_PROBE(appendToSendStream)
    QXVELL_RUDP_PROBE(writeRoom)
    QXVELL_RUDP_PROBE(pump)
    QXVELL_RUDP_PROBE(processAck)
    QXVELL_RUDP_PROBE(receiveData)
    QXVELL_RUDP_PROBE(sendAck)
    QXVELL_RUDP_PROBE(rttSample)
    QXVELL_RUDP_PROBE(onDelivered)
    QXVELL_RUDP_PROBE(detectLosses)
    QXVELL_RUDP_PROBE(retransmitTimeout)
    QXVELL_RUDP_PROBE(roundEnd)
    QXVELL_RUDP_PROBE(congestionEvent)
    QXVELL_RUDP_PROBE(growWindow)
    QXVELL_RUDP_PROBE(datagramLossRate)
    QXVELL_RUDP_PROBE(seg)
    QXVELL_RUDP_PROBE(flightAppend)
    QXVELL_RUDP_PROBE(flightRemove)
    QXVELL_RUDP_PROBE(wakeAll)
#undef QXVELL_RUDP_PROBE
};

inline RudpConnState& rudpState(RudpConn& c) { return RudpConnProbe(c).state(); }
inline RudpConnState& rudpState(RudpConn* c) { return RudpConnProbe(c).state(); }
inline RudpConnState& rudpState(const std::shared_ptr<RudpConn>& c) { return RudpConnProbe(c).state(); }
inline const RudpConnState& rudpState(const RudpConn& c) { return RudpConnProbe::state(c); }

}  // namespace qxvell
