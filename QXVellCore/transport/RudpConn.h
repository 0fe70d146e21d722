#pragma once
// One reliable, authenticated UDP connection: a byte stream over the packets of one endpoint.
// Everything below is guarded by the connection's condition lock `mu`; the endpoint's I/O thread
// and the application's threads both take it.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/ByteStream.h"
#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/transport/RudpAddr.h"
#include "QXVellCore/transport/RudpMac.h"
#include "QXVellCore/transport/RudpWire.h"

namespace qxvell {

class RudpConn;
struct RudpPlan;

// One extra UDP socket a connection opened for NAT punching.
struct RudpFan {
    int fd = -1;                    // -1 once closed; guarded by the endpoint's handle lock
    std::weak_ptr<RudpConn> owner;  // the connection that opened it
    bool drop = false;              // marked for closing by the I/O thread; guarded by the fan lock
};
using RudpFanRef = std::shared_ptr<RudpFan>;

// What a connection needs of its endpoint. The endpoint implements it; tests put a wire of
// their own in its place and drive two connections without sockets.
class RudpOutput {
public:
    virtual ~RudpOutput() = default;
    // One built packet to `to`, on `via` or the endpoint socket; false when it did not leave whole
    // (the endpoint counts that as a send failure).
    virtual bool sendPacket(const RudpFan* via, const RudpAddr& to, ByteView bytes) = 0;
    // One hello with an IP time-to-live (0: the socket's default).
    virtual bool sendHello(const RudpFan* via, const RudpAddr& to, ByteView bytes, int ttl) = 0;
    // The connection's next due time (the largest integer: never).
    virtual void schedule(RudpConn& conn, int64_t at) = 0;
    virtual bool datagramsDisabled() const = 0;
    // Datagrams may be sent even when the peer did not announce them.
    virtual bool datagramsForced() const { return false; }
    // Punching sockets.
    virtual std::vector<RudpFanRef> openFans(const std::shared_ptr<RudpConn>& owner, int n) = 0;
    virtual void dropFans(const std::vector<RudpFanRef>& fans) = 0;
    // 4 MiB receive, 1 MiB send buffers and the interactive service class on a socket that won.
    virtual void tuneFan(const RudpFan& fan) = 0;
    // Sends the socket refused; reported beside the connection's own counters.
    virtual uint64_t txFailedCount() { return 0; }
};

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

// The outcome of waiting for a datagram.
struct RudpDgramRecv {
    enum class Kind { dgram, timeout, closed };
    Kind kind = Kind::timeout;
    int channel = 0;
    Bytes data;
};

class RudpConn final : public ByteStream, public std::enable_shared_from_this<RudpConn> {
public:
    static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
    static constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
    static constexpr uint64_t kRecvWindow = 4'194'304;
    static constexpr int kMaxQueuedSegs = 16'383;

    // A new connection in state connecting with a fresh random nonce.
    static std::shared_ptr<RudpConn> init(std::shared_ptr<RudpOutput> out, uint64_t conv, ByteView key);
    RudpConn(std::shared_ptr<RudpOutput> out, uint64_t conv, ByteView key);
    ~RudpConn() override;
    RudpConn(const RudpConn&) = delete;
    RudpConn& operator=(const RudpConn&) = delete;

    // ---- Byte stream -------------------------------------------------------------------------
    bool write(ByteView bytes) override;
    std::optional<Bytes> readExactly(size_t n, int64_t timeoutMs) override;
    std::optional<Bytes> readSome(size_t n, int64_t timeoutMs) override;
    void close() override;
    bool isClosed() const override;
    std::optional<std::string> closeReason();
    std::string peerText();
    bool peerIsIPv6();
    RudpState currentState();
    // One line of JSON with the counters and estimates, and a one-line summary for logs.
    std::string statsJSON();
    std::string statsText();
    static std::string formatFixed(int decimals, double value);
    // Queues one datagram of 1..1200 bytes on `channel` (0..255): 1 queued, 0 dropped because the
    // outgoing ring is full, -1 refused (bad arguments, or datagrams not usable now).
    int sendDatagram(int channel, ByteView data);
    // The oldest received datagram; waits up to `timeoutMs` (negative: without limit).
    RudpDgramRecv receiveDatagram(int64_t timeoutMs);
    // Open, not closed by the application, not disabled on the endpoint, and announced by the peer
    // or forced by the endpoint. Takes no lock: the caller holds `mu`.
    bool datagramsUsable() const;
    // 1200 while datagrams are usable, else 0 (takes `mu`).
    int datagramMax();
    bool peerIsPrivate();

    // ---- Called by the endpoint (each takes `mu` itself) --------------------------------------
    void handlePacket(const RudpAddr& from, const RudpFanRef& via, ByteView bytes);
    // Acknowledgement flush after a batch of input, then reschedule.
    void flushAfterInput();
    // Timer work; true when the connection is finished and leaves the endpoint's table.
    bool tick();
    void fail(const std::optional<std::string>& text);
    // Detaches the punching sockets (the caller marks them for dropping).
    std::vector<RudpFanRef> takeFans();
    // Whether the connection is still sending its FIN after the application closed it.
    bool lingering();

    // ---- Engine, with `mu` held ---------------------------------------------------------------
    // These are public so that the endpoint's opening path and the tests can drive them directly.
    void handlePacketLocked(const RudpAddr& from, const RudpFanRef& via, ByteView bytes, int64_t now);
    void handleHello(const RudpAddr& from, const RudpFanRef& via, ByteView bytes, int64_t now);
    void becomeOpen(const RudpAddr& from, const RudpFanRef& via, int64_t now);
    int replayCheck(uint64_t pn);
    void deriveKeys(uint64_t peer, std::unique_ptr<RudpMac>& send, std::unique_ptr<RudpMac>& accept) const;
    size_t buildHello(bool echo, uint32_t echoed, int64_t now);
    // False when the punch rate limit held the hello back.
    bool sendHello(const RudpAddr& to, int ttl, const RudpFan* via);
    size_t buildHeader(int type, uint8_t flags, int64_t now);
    void sendPacket(size_t n, int64_t now);
    void sendControl(int type, int64_t now);
    void sendHelloRound(int64_t now);
    void sprayStep(int64_t now);

    // The plan's punch token, fan-out and spray (RudpPunch.cpp).
    void applyPlan(const RudpPlan& plan, int64_t now);
    // Punch-assist exchange with the probe servers (RudpPunch.cpp).
    // One reply from a probe server, as it arrived on a punching socket.
    void handlePunchReply(const RudpAddr& from, const RudpFanRef& via, ByteView bytes);
    void handlePunchReplyLocked(const RudpAddr& from, const RudpFanRef& via, ByteView bytes, int64_t now);
    // Runs before each hello round; false when it took the round's place.
    bool punchAssistStep(int64_t now);
    void restartPunchAssist(int64_t now);
    void sendPunchRequest(uint8_t kind, int64_t now);
    bool punchRateAllows(int64_t now);
    // Gives the process-wide lease back; with `announce`, tells probe 0 first.
    void releasePunchLease(bool announce, int64_t now);
    std::string punchReport() const;
    void addCandidate(const RudpAddr& a);
    bool tickLocked(int64_t now);
    void reschedule();

    // Stream engine.
    size_t appendToSendStream(const uint8_t* bytes, size_t n);
    bool canWrite(int64_t room) const;
    int64_t writeRoom() const;
    uint64_t unsentStart() const;
    void pump(int64_t now);
    void transmitSegment(RudpSeg* s, int64_t now, bool retransmission);
    void processAck(ByteView packet, int type, bool newHighest, int64_t now);
    void receiveData(uint64_t offset, const uint8_t* payload, size_t n, int64_t now);
    void checkFinComplete(int64_t now);
    void sendAck(int64_t now);
    void ackTimers(int64_t now);
    void afterRead(int64_t now);
    void sendFin(int64_t now);
    void emptySendSide();
    void becomeGone(int64_t now);
    void clearRanges();
    void copyReceived(uint64_t offset, uint8_t* dst, size_t n) const;
    size_t copyOut(uint8_t* dst, size_t k, int64_t now);
    uint32_t advertisedWindow() const;

    // Loss recovery.
    void rttSample(int64_t r, int64_t now);
    void onDelivered(RudpSeg* s, int64_t now);
    void detectLosses(int64_t now);
    void retransmitTimeout(int64_t now);
    void roundEnd(int64_t now);
    void congestionEvent();
    void growWindow(uint64_t a);
    void refillPacing(int64_t now);
    void armTailProbe(int64_t now);
    void fireTailProbe(int64_t now);
    // Folds the rate sample of one acknowledgement into the bandwidth filter.
    void takeRateSample(int64_t now);
    double maxBandwidth() const;
    // Loss marking shared by loss detection and the timeout.
    void markLost(RudpSeg* s);
    // Rate-sample steps shared by segments and datagrams.
    void sampleDelivery(uint64_t dAtSend, int64_t dTimeAtSend, int64_t sentAt, int64_t firstSentAtSend,
                        bool wasAppLimited);

    // Datagram channel.
    void receiveDatagramPacket(ByteView packet, size_t length, int64_t now);
    void sendOneDatagram(int64_t now);
    void sendDatagramAck(int64_t now, bool repeat);
    void onDatagramAck(ByteView body, int64_t now);
    void datagramAcked(size_t i, int64_t now);
    void datagramLost(size_t i);
    void dropStaleDatagrams(int64_t now);
    void datagramTimeouts(int64_t now);
    void datagramLossRate();
    void compactDatagramRecords();
    void clearDatagramSend();
    void clearDatagramReceive();
    // How long a sent datagram may stay unacknowledged before it counts as lost.
    int64_t datagramLimit() const;
    // Delay of a datagram acknowledgement and of its repeat.
    int64_t datagramAckDelay() const;
    // The oldest sent datagram still outstanding, or none.
    const RudpDgSent* oldestDatagram() const;
    void datagramDetectLosses(int64_t now, int64_t w);

    // Segment helpers.
    RudpSeg* seg(size_t i) const { return ring[(ringHead + i) & (ring.size() - 1)].get(); }
    void pushSegment(std::unique_ptr<RudpSeg> s);
    std::unique_ptr<RudpSeg> takeSegment();
    void recycleSegment(std::unique_ptr<RudpSeg> s);
    void popHeadSegment();
    void flightAppend(RudpSeg* s);
    void flightRemove(RudpSeg* s);
    void lostInsert(RudpSeg* s);
    void lostRemove(RudpSeg* s);
    size_t firstSentAtOrAfter(uint64_t offset) const;
    void growReceiveBuffer(uint64_t end);
    void storeReceived(uint64_t offset, const uint8_t* bytes, size_t n);
    void advanceReceived(uint64_t end);
    void addRange(uint64_t start, uint64_t end);
    void mergeRanges();
    void wakeAll() { cv.notify_all(); }

    // ---- State (guarded by mu) ----------------------------------------------------------------
    mutable std::mutex mu;
    std::condition_variable cv;
    const std::shared_ptr<RudpOutput> out;
    int64_t nextAt = kNever;  // guarded by the endpoint's timer lock
    bool ioTouched = false;   // the endpoint's I/O thread only

    int readers = 0;
    int writers = 0;
    RudpState state = RudpState::connecting;
    bool appClosed = false;
    std::optional<std::string> broken;

    // Packet layer.
    const uint64_t convKey;
    uint64_t myNonce = 0;
    uint64_t peerNonce = 0;
    bool havePeerNonce = false;
    RudpMac macBase;
    std::unique_ptr<RudpMac> macTx;
    std::unique_ptr<RudpMac> macRx;
    bool keyed = false;
    bool peerDgram = false;
    std::unique_ptr<uint8_t[]> tx;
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
    static constexpr int64_t kMinWindow = 4800;
    static constexpr int64_t kMaxWindow = 8'388'608;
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

    const char* stateName() const;
};

}  // namespace qxvell
