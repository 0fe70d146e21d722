#pragma once
// One reliable, authenticated UDP connection: a byte stream over the packets of one endpoint.
// Everything is guarded by the connection's condition lock `mu`; the endpoint's I/O thread and the
// application's threads both take it.
//
// The connection is built in one source file per concern:
//   RudpConn.cpp        construction, packets and keys, the opening handshake, timers
//   RudpPunch.cpp       the plan's punching: fan-out, spray, punch-assist with probe servers
//   RudpStream.cpp      the byte stream: send ring, receive buffer and ranges, read/write/close
//   RudpReliable.cpp    reliable delivery: sending segments, acknowledgements, loss detection,
//                       tail probe, retransmission timeout
//   RudpCongestion.cpp  congestion control: rate samples, rounds, window growth, pacing
//   RudpDatagrams.cpp   the unreliable datagram channel
//   RudpStats.cpp       counters as JSON and as a one-line summary
// Its state lives in RudpConnState.h, the constants those files share in RudpConnShared.h; tests
// reach the engine and its state through RudpConnProbe.h.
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
#include "QXVellCore/transport/RudpConnState.h"
#include "QXVellCore/transport/RudpMac.h"
#include "QXVellCore/transport/RudpWire.h"

namespace qxvell {

class RudpConn;
struct RudpPlan;


// What a connection needs of its endpoint. The endpoint implements it; tests put a wire of
// their own in its place and drive two connections without sockets.
class RudpOutput {
public:
    virtual ~RudpOutput() = default;
    // One built packet to `to`, on `via` or the endpoint socket; false when it did not leave whole
    // (the endpoint counts that as a send failure).
    virtual bool sendPacket(const RudpFan* via, const RudpAddr& to, ByteView bytes) = 0;
    // `count` built packets to `to`: packet i at `base` + i x `stride`, `lens[i]` bytes long.
    // Each that did not leave whole counts as a send failure.
    virtual void sendBatch(const RudpFan* via, const RudpAddr& to, const uint8_t* base, size_t stride,
                           const uint16_t* lens, int count) {
        for (int i = 0; i < count; ++i) (void)sendPacket(via, to, ByteView(base + size_t(i) * stride, lens[i]));
    }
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

// The outcome of waiting for a datagram.
struct RudpDgramRecv {
    enum class Kind { dgram, timeout, closed };
    Kind kind = Kind::timeout;
    int channel = 0;
    Bytes data;
};

class RudpConn final : public ByteStream, public std::enable_shared_from_this<RudpConn>, private RudpConnState {
public:
    static constexpr int64_t kNever = RudpConnState::kNever;
    static constexpr uint64_t kUnlimited = RudpConnState::kUnlimited;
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
    // Acknowledgement flush after a batch of input, then reschedule; wakes a reader or writer the
    // input unblocked.
    void flushAfterInput();
    // Timer work; true when the connection is finished and leaves the endpoint's table.
    bool tick();
    void fail(const std::optional<std::string>& text);
    // Detaches the punching sockets (the caller marks them for dropping).
    std::vector<RudpFanRef> takeFans();
    // Whether the connection is still sending its FIN after the application closed it.
    bool lingering();

    // The connection's lock; `datagramsUsable` is called with it held.
    mutable std::mutex mu;

private:
    friend class Rudp;
    friend struct RudpConnProbe;

    // ---- The engine, with `mu` held -------------------------------------------------------------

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
    // Hands the packets built while batching to the endpoint.
    void flushBatch();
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
    void pumpBatched(int64_t now);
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


    std::condition_variable cv;
    const std::shared_ptr<RudpOutput> out;
    const uint64_t convKey;
    RudpMac macBase;

    const char* stateName() const;
};

}  // namespace qxvell
