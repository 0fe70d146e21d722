#pragma once
// The state of one reliable UDP connection: segments, datagram rings and every field the
// connection's engine keeps. Only the connection itself, its endpoint and the test accessor
// (RudpConnProbe.h) see it; everything here is guarded by the connection's lock `mu`.
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/transport/RudpAddr.h"
#include "QXVellCore/transport/RudpMac.h"

namespace qxvell {

class RudpConn;

// One extra UDP socket a connection opened for NAT punching.
struct RudpFan {
    int fd = -1;                    // -1 once closed; guarded by the endpoint's handle lock
    std::weak_ptr<RudpConn> owner;  // the connection that opened it
    bool drop = false;              // marked for closing by the I/O thread; guarded by the fan lock
};
using RudpFanRef = std::shared_ptr<RudpFan>;

enum class RudpState { connecting, open, peerClosed, reset, dead, gone };

// One stream segment, pooled with its own payload buffer.
struct RudpSeg {
    uint64_t seq = 0;
    int len = 0;
    int xmits = 0;
    int64_t sentAt = 0;
    bool sacked = false;
    bool lost = false;
    bool inFlight = false;
    bool judged = false;
    uint64_t dAtSend = 0;
    int64_t dTimeAtSend = 0;
    int64_t firstSentAtSend = 0;
    bool appLimited = false;
    RudpSeg* prev = nullptr;
    RudpSeg* next = nullptr;
    RudpSeg* lostPrev = nullptr;
    RudpSeg* lostNext = nullptr;
    std::unique_ptr<uint8_t[]> data;

    uint64_t end() const { return seq + uint64_t(len); }
};

// A fixed ring of 512 datagrams of up to 1200 bytes, its buffer allocated on the first push.
struct RudpDgRing {
    static constexpr size_t kSlots = 512;
    static constexpr size_t kSlotBytes = 1200;
    std::unique_ptr<uint8_t[]> buf;
    std::vector<int64_t> slotAt;
    std::vector<uint16_t> slotLen;
    std::vector<uint8_t> slotCh;
    size_t head = 0;
    size_t count = 0;

    bool push(int64_t at, uint8_t ch, const uint8_t* data, size_t n);
    // The oldest datagram: channel and bytes.
    std::pair<int, Bytes> pop();
    // The oldest datagram in place; `drop` removes it.
    const uint8_t* frontData() const { return buf.get() + head * kSlotBytes; }
    size_t frontLen() const { return slotLen[head]; }
    uint8_t frontChannel() const { return slotCh[head]; }
    int64_t frontAt() const { return slotAt[head]; }
    void drop();
    void clear();
};

// One sent datagram until it is acknowledged or declared lost, with the delivery-rate snapshot
// taken when it left.
struct RudpDgSent {
    uint64_t pn = 0;
    int64_t sentAt = 0;
    int64_t len = 0;  // data bytes + the channel byte
    bool done = false;
    bool appLimited = false;
    uint64_t dAtSend = 0;
    int64_t dTimeAtSend = 0;
    int64_t firstSentAtSend = 0;
};

// One received datagram awaiting acknowledgement.
struct RudpDgSeen {
    uint64_t pn = 0;
    int64_t at = 0;
};

struct RudpConnState {
    static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
    static constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
    static constexpr int64_t kMinWindow = 4800;
    static constexpr int64_t kMaxWindow = 8'388'608;

    int64_t nextAt = kNever;  // guarded by the endpoint's timer lock
    bool ioTouched = false;   // the endpoint's I/O thread only

    int readers = 0;
    int writers = 0;
    bool wakeDue = false;  // input made data readable or room writable: wake after the batch
    RudpState state = RudpState::connecting;
    bool appClosed = false;
    std::optional<std::string> broken;

    // Packet layer.
    uint64_t myNonce = 0;
    uint64_t peerNonce = 0;
    bool havePeerNonce = false;
    std::unique_ptr<RudpMac> macTx;
    std::unique_ptr<RudpMac> macRx;
    bool keyed = false;
    bool peerDgram = false;
    // Packets are built at `tx`: the first of `kTxSlots` slots of `kMaxPacket` bytes. While the
    // send pump runs, each built packet stays in its slot and `tx` moves on, and the batch leaves
    // in as few system calls as the endpoint manages.
    static constexpr int kTxSlots = 32;
    std::unique_ptr<uint8_t[]> txStore;
    uint8_t* tx = nullptr;
    uint16_t txLen[kTxSlots] = {};
    int txCount = 0;
    bool txBatching = false;
    uint64_t pnNext = 0;
    uint64_t maxPn = 0;
    uint64_t replayBits[64] = {};
    RudpAddr peerAddr;
    RudpFanRef via;
    bool echoValid = false;
    uint32_t echoTs = 0;
    int64_t echoAt = 0;
    int64_t lastRecvAt = 0;
    int64_t lastSendAt = 0;
    int64_t lastStrayAt = 0;
    int64_t lastHelloReplyAt = 0;
    std::optional<RudpAddr> helloFrom;
    RudpFanRef helloVia;
    bool helloKnewMe = false;
    std::vector<RudpAddr> candidates;

    // Opening.
    int helloRound = 0;
    int64_t helloAt = 0;
    std::vector<RudpFanRef> fans;
    bool haveFans = false;
    std::vector<RudpAddr> fanTo;
    int fanCount = 0;
    std::vector<RudpAddr> spray;
    size_t sprayIdx = 0;
    int sprayPass = 0;
    int sprayPasses = 1;
    int sprayChunk = 1;
    int64_t sprayAt = 0;
    int64_t sprayGapUs = 0;
    uint64_t spraySent = 0;
    Bytes p2Token;  // empty: no punch-assist
    int p2Stage = 0;
    int p2Round = 0;
    int p2Mode = 0;
    uint64_t p2Sent = 0;
    bool p2Direct = false;
    RudpFanRef p2Base;
    bool p2Lease = false;
    std::vector<RudpAddr> p2Probes;
    std::vector<RudpAddr> p2Original;
    Bytes p2Receipts;
    int64_t p2DirectAt = 0;
    int p2Seq = 0;
    uint64_t p2WindowCount = 0;
    int64_t p2Window = 0;
    int64_t p2RunAt = 0;

    // Send side.
    std::vector<std::unique_ptr<RudpSeg>> ring;
    size_t ringHead = 0;
    size_t segCount = 0;
    size_t unsentIdx = 0;
    std::vector<std::unique_ptr<RudpSeg>> pool;
    RudpSeg* flightHead = nullptr;
    RudpSeg* flightTail = nullptr;
    RudpSeg* lostHead = nullptr;
    RudpSeg* lostTail = nullptr;
    uint64_t sndUna = 0;
    uint64_t sndEnd = 0;
    uint64_t sndWndRight = 0;
    int64_t sndBufBytes = 0;
    int64_t pipe = 0;
    int retxCredit = 0;
    int64_t persistAt = 0;
    int64_t persistIv = 100'000;

    // Receive side.
    std::unique_ptr<uint8_t[]> rbuf;
    uint64_t rcap = 0;
    uint64_t readPos = 0;
    uint64_t rcvNxt = 0;
    std::vector<uint64_t> rangeStart;
    std::vector<uint64_t> rangeEnd;
    uint64_t recentSeq = 0;
    size_t ackRotate = 1;  // the next range to list in turn when they do not all fit
    uint8_t dupCount = 0;
    bool ackNow = false;
    bool ackPending = false;
    int64_t ackAt = 0;
    int unackedPkts = 0;
    uint32_t lastAdvWnd = 0;
    uint64_t lastAdvRight = 0;
    bool peerFin = false;
    uint64_t peerFinSeq = 0;
    bool finDone = false;

    // Closing.
    uint64_t finSeq = 0;
    bool finAcked = false;
    int64_t finAt = 0;
    int64_t finIv = 0;
    int64_t lingerUntil = 0;
    int64_t lingerHardUntil = 0;
    int64_t tombUntil = 0;

    // Loss recovery and window.
    int64_t srtt = 0, rttvar = 0, lastRtt = 0, minRtt = 0, minCur = 0, minPrev = 0, minBucketAt = 0;
    int64_t rto = 500'000, rtoAt = 0, rtoBackoff = 1;
    int rtoCount = 0;
    int64_t rtoFirstAt = 0;  // when the current run of timeouts began
    int64_t rtoSavedCwnd = 0, rtoSavedSsthresh = 0, rtoCollapseAt = 0;
    int64_t tlpAt = 0;
    int tlpCount = 0;
    int64_t lastEchoT = 0, rackT = 0, rackRtt = 0;
    int64_t dgPipe = 0;  // datagram bytes counted in `pipe`
    uint64_t rackCover = kUnlimited;
    int64_t reoAt = 0;
    int64_t reoMult = 1;
    int64_t reoRaisedRound = 0;
    int64_t cwnd = 38'400;
    int64_t ssthresh = std::numeric_limits<int64_t>::max();
    int64_t roundCount = 0, recoveryRound = -1;
    uint64_t nextRoundDelivered = 0;
    int64_t roundMinRtt = std::numeric_limits<int64_t>::max();
    int roundSamples = 0;
    int64_t roundMaxPipe = 0, prevRoundMaxPipe = 0;
    int64_t caAcc = 0, cleanRounds = 0;
    int64_t lastDelayRound = -10, lastDelayQueue = 0, delayMutedUntil = 0;
    int delayIneffective = 0;
    double bwRing[10] = {};
    int bwIdx = 0;
    bool bwRoundFull = false;
    uint64_t delivered = 0;
    int64_t deliveredTime = 0, firstSentTime = 0;
    uint64_t appLimitedUntil = 0;
    bool rsValid = false, rsNewRound = false;
    uint64_t rsPriorDelivered = 0;
    int64_t rsPriorTime = 0, rsSendElapsed = 0;
    bool rsAppLimited = false;
    double paceRate = 0;
    double paceTokens = 19'200.0;
    int64_t paceLast = 0, paceAt = 0;

    // Counters.
    uint64_t sentPkts = 0, sentBytes = 0, recvPkts = 0, recvBytes = 0;
    uint64_t badMac = 0, replayed = 0, bad = 0, migrations = 0;
    uint64_t hellosSent = 0, hellosRecv = 0, hellosBadMac = 0;
    uint64_t dataSent = 0, dataRecv = 0, retxPkts = 0, retxBytes = 0, lostPkts = 0, dupPkts = 0;
    uint64_t overWindow = 0, partialAcks = 0, maxRanges = 0;
    uint64_t rtos = 0, tlps = 0, spurious = 0, congestion = 0;
    uint64_t dgSent = 0, dgSentBytes = 0, dgAcked = 0, dgLost = 0, dgLate = 0, dgStale = 0, dgFull = 0;
    uint64_t dgRecv = 0, dgRecvBytes = 0, dgRecvDropped = 0, dackSent = 0, dackRecv = 0;
    int64_t dgInFlight = 0;

    // Datagram channel, send side.
    RudpDgRing dgOut;
    std::vector<RudpDgSent> dgFlight;
    size_t dgFlightHead = 0;
    int dgRun = 0;
    int64_t dgRackT = 0, dgRackRtt = 0;
    std::deque<uint64_t> dgLostRecent;  // ascending, the last 1024
    uint64_t dgSigLost = 0, dgSigOk = 0;
    double dgLossAvg = -1.0;
    int64_t dgBlackout = 0, dgProgressAt = 0, dgBlackoutAt = 0, dgSavedCwnd = 0, dgSavedSsthresh = 0;
    // Receive side.
    RudpDgRing dgIn;
    int dgWaiters = 0;
    std::vector<RudpDgSeen> dgNew, dgPrev;
    bool dackPending = false;
    int64_t dackAt = 0, dackRepeatAt = 0;
    RudpDgSeen dackList[64] = {};

};

}  // namespace qxvell
