#pragma once
// TCP connections and UDP flows carried as numbered channels inside session links (kinds 117,
// 118, 119 and 125 of tool connections). One service serves both roles: the controlling side's
// channels of the local port mappings and the controlled side's channels that controllers opened,
// in one list.
//
// Wire (integers unsigned big-endian):
//   117 open request  {"host","id","port","proto"}; open reply {"id","ok":true} or
//       {"error","id","ok":false}; JSON objects, nothing else
//   118 data          u32 id, then 1..65536 bytes of a TCP stream or exactly one datagram
//   119 close         u32 id, then {"error": reason} only when there is a reason
//   125 ack           u32 id, u32 count of bytes written locally since the previous ack
//
// Locks: `lock` guards the list, the counters, every TunStat and every mutable TunChan field
// except those of TunSignal and TunQueue. It may be held while a signal, queue, socket or link
// value lock is taken, never the reverse. Link sends and `onEnd` run outside it.
//
// Threads: "tun-sweep" is a worker of the host's WorkerSet, started by the first channel while
// the service runs; it ends when `running` clears or the host's stop token fires.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;
class AgentSession;
class ViewSession;
class Link;
class TcpSocket;
class TunUdp;

// Totals of a group of channels: one port mapping's, or all controlled-side channels'.
struct TunStat {
    int64_t conns = 0;     // ready channels open now
    int64_t bytesIn = 0;   // from the peer, delivered locally
    int64_t bytesOut = 0;  // read locally, sent to the peer
    int64_t opened = 0;    // channels that ever became ready
};

// A wake-up for one waiting pump: any number of fires between two waits cost at most one extra
// wake-up.
class TunSignal {
public:
    void fire();
    // Waits up to ms for a fire.
    void wait(int64_t ms);

private:
    std::counting_semaphore<> sem_{0};
    std::mutex armedLock_;
    bool armed_ = false;
};

// TCP bytes from the peer not yet written locally, kept as the messages brought them: a message
// is added without moving what waits already, and the writer takes them all at once.
struct TunPend {
    std::deque<Bytes> chunks;
    size_t bytes = 0;

    size_t size() const { return bytes; }
    bool empty() const { return bytes == 0; }
    void push(Bytes chunk) {
        bytes += chunk.size();
        chunks.push_back(std::move(chunk));
    }
    std::deque<Bytes> take() {
        bytes = 0;
        return std::exchange(chunks, {});
    }
};

// What a bounded wait for a datagram gave.
enum class TunWait { item, nothing, closed };

// Datagrams waiting to go to the peer, oldest first.
struct TunQueue {
    explicit TunQueue(size_t capacity) : capacity(capacity) {}

    // False when shut or full: the caller counts the datagram as dropped.
    bool push(Bytes datagram);
    // The oldest datagram, or nothing after ms, or closed once shut and empty.
    TunWait pop(int64_t ms, Bytes& datagram);

    std::mutex mutex;
    std::condition_variable cond;
    std::deque<Bytes> items;  // under mutex
    bool shut = false;        // under mutex
    const size_t capacity;
};

// One channel. Fields under the service lock unless they guard themselves.
struct TunChan {
    static constexpr size_t kUdpQueue = 64;

    TunChan(int64_t serial, std::string tag, std::string proto, std::string host, int port,
            std::shared_ptr<TunStat> stat);
    TunChan(const TunChan&) = delete;
    TunChan& operator=(const TunChan&) = delete;

    // Under the service lock: the channel has an owner, and the owner is this link.
    bool hasOwner() const { return !owner.expired(); }
    bool ownedBy(const Link* link) const;
    // "TCP host:port", as log lines name the channel.
    std::string target() const;

    const int64_t serial;
    const std::string tag;    // the port mapping's id; empty on the controlled side
    const std::string proto;  // "tcp" or "udp"
    const std::string host;
    const int port;
    std::shared_ptr<TcpSocket> tcp;
    std::shared_ptr<TunUdp> udp;
    bool ownUdp = false;  // the channel closes `udp` when it ends
    Bytes udpAddr;        // the local UDP client (controlling side); empty when `udp` is connected
    std::string key;      // udpAddr as "host:port"
    TunPend pend;         // TCP bytes from the peer not yet written locally
    TunSignal pendGo;     // wakes the TCP writer
    TunSignal ackGo;      // wakes the TCP reader
    TunQueue udpQ;
    const std::shared_ptr<TunStat> stat;
    std::weak_ptr<Link> owner;  // the link every message for this channel must come on
    std::string ownerName;      // "a:" + session id, or "v:" + the device id's first 8 characters
    uint32_t id = 0;            // 0 until bound
    std::shared_ptr<Link> link;  // the same link as owner, to send on
    bool live = true;
    bool ready = false;
    bool agent = false;
    std::string who;  // the controller's name in log lines (controlled side)
    int64_t parts = 1;
    int64_t unacked = 0;
    int64_t consumed = 0;
    int64_t up = 0;
    int64_t down = 0;
    int64_t dropped = 0;
    int64_t lastAt;
    const int64_t openedAt;
    std::string why;
    bool flush = false;  // closed gracefully: the writer still drains `pend`
    std::optional<JSON::Value> reply;
    std::counting_semaphore<> replied{0};
};

class Tunnels {
public:
    using EndHook = std::function<void(const std::string& tag, const std::string& reason)>;

    static constexpr int64_t kUdpIdleDefaultMs = 60000;
    static constexpr int64_t kUdpIdleMinMs = 200;
    static constexpr int64_t kUdpIdleMaxMs = 600000;
    static constexpr int64_t kSweepMs = 500;
    static constexpr int64_t kFlushMs = 30000;
    static constexpr uint32_t kLastId = 2147483646;
    static constexpr size_t kReasonChars = 200;

    explicit Tunnels(VellHost& host);
    Tunnels(const Tunnels&) = delete;
    Tunnels& operator=(const Tunnels&) = delete;

    // Closes every channel, telling the peers of bound ones; no thread is waited for here.
    void stop();
    // The statistics document of "/api/debug/tunnel".
    JSON::Value stats();

    // The controlled side of the tunnel kinds, on a file session.
    void handleAgentMessage(AgentSession& session, uint8_t kind, const Bytes& body);
    // The controlling side of the same kinds, on a tool connection.
    void handleViewerMessage(ViewSession& session, uint8_t kind, const Bytes& body);

    // A new, unbound channel with the next serial.
    std::shared_ptr<TunChan> newChan(std::string tag, std::string proto, std::string host, int port,
                                     std::shared_ptr<TunStat> stat);
    // The next controlling-side channel id: 1..2147483646, then 1 again.
    uint32_t allocateId();

    // With `lock` held: marks the channel closed and shuts its sockets, at once or, for a ready
    // TCP channel closed gracefully, once the writer drained it or 30 s passed. True when it was
    // live. Sends nothing and calls no hook: the caller does both after releasing the lock.
    bool closeLocked(TunChan& chan, const std::string& reason, bool graceful);
    // Message 119 from the peer.
    void handleClose(const std::shared_ptr<Link>& link, ByteView payload);
    // The bulk closes; each gives the number of channels that were live.
    size_t closeTag(const std::string& tag, const std::string& reason, bool notify);
    // The link is gone, so nothing is sent by default.
    size_t closeOwnedBy(const Link* owner, const std::string& reason, bool notify = false);
    size_t closeAgentChannels(const std::string& reason, bool notify);
    // Cuts every controlled-side channel, telling its peer why.
    void switchOffAgent(const std::string& reason);

    void setOnEnd(EndHook hook);
    // A peer's text as this side keeps, logs and shows it: at most maxChars characters, control
    // characters as blanks.
    static std::string cleanText(const std::string& text, size_t maxChars);

    // Flow control of TCP channels.
    static constexpr int64_t kWindow = 1048576;
    static constexpr size_t kReadMax = 65536;
    static constexpr int64_t kAckStep = 65536;
    static constexpr size_t kPendMax = 2097152;
    static constexpr int64_t kSliceMs = 1000;

    // Starts the pumps of a live, bound channel; false when it was closed already or a pump
    // thread could not be made (the channel is then closed).
    bool startChannel(const std::shared_ptr<TunChan>& chan);
    // Every opener and pump calls this once when it ends; the last one lets the sockets go.
    void releasePart(const std::shared_ptr<TunChan>& chan);

    // Controlling side: lists the channel (and makes sure the sweeper runs).
    void add(const std::shared_ptr<TunChan>& chan);
    // Binds the channel to the link under the per-link and total limits.
    bool attach(const std::shared_ptr<TunChan>& chan, const std::shared_ptr<Link>& link, const std::string& ownerName,
                uint32_t id);
    // The open reply, waiting up to ms; none when it did not come, the channel closed or the link died.
    std::optional<JSON::Value> waitReply(const std::shared_ptr<TunChan>& chan, const std::shared_ptr<Link>& link,
                                         int64_t ms);
    // A datagram of a mapping's client into its channel (the newest with this tag and key): none
    // without one, false when it was dropped.
    std::optional<bool> deliverDatagram(const std::string& tag, const std::string& key, Bytes datagram);
    size_t countTag(const std::string& tag);
    // Controlled side: the channels a controller's link has open here now.
    size_t countOwnedBy(const Link* owner);

    static constexpr size_t kChannelsPerLink = 64;
    static constexpr size_t kChannelsTotal = 128;
    static constexpr int64_t kDialMs = 8000;
    // Controlled side: the controller's name in log lines.
    std::string ownerDisplayName(AgentSession& session);

    // Test seam until the pumps exist: lists a channel bound to `link` (when there is one) and,
    // with `ready`, counts it as started, without threads.
    void addForTesting(const std::shared_ptr<TunChan>& chan, const std::shared_ptr<Link>& link,
                       const std::string& ownerName, uint32_t id, bool ready);
    // One pass of the sweeper at `now`; false once the service stopped.
    bool sweep(int64_t now);

    std::atomic<bool> running{true};
    // Controlled-side tunnels are switched off: their messages are not dispatched and "tunnel1"
    // is not advertised.
    std::atomic<bool> agentOff{false};

    std::mutex lock;
    std::vector<std::shared_ptr<TunChan>> chans;  // in creation order
    int64_t serial = 0;
    uint32_t nextId = 0;
    bool sweeping = false;
    int64_t udpIdleMs = kUdpIdleDefaultMs;
    int64_t openedCount = 0;
    int64_t closedCount = 0;
    const std::shared_ptr<TunStat> agentStat = std::make_shared<TunStat>();

private:
    struct Notice {
        std::shared_ptr<Link> link;  // told with 119 when present
        uint32_t id = 0;
        std::string tag;
    };
    struct Flush {
        int64_t due = 0;
        std::weak_ptr<TcpSocket> socket;
    };

    void dispatch(const std::shared_ptr<Link>& link, uint8_t kind, const Bytes& body);
    void handleData(const std::shared_ptr<Link>& link, ByteView payload);
    void agentOpen(AgentSession& session, const std::shared_ptr<Link>& link, const JSON::Value& request);
    void connectLoop(const std::stop_token& stop, const std::shared_ptr<TunChan>& chan);
    void tcpReadLoop(const std::stop_token& stop, const std::shared_ptr<TunChan>& chan);
    void tcpWriteLoop(const std::stop_token& stop, const std::shared_ptr<TunChan>& chan);
    void udpSendLoop(const std::stop_token& stop, const std::shared_ptr<TunChan>& chan);
    void udpRecvLoop(const std::stop_token& stop, const std::shared_ptr<TunChan>& chan);
    // A pump that saw its local end: closes the channel and, unless the link failed, tells the peer.
    void endLocally(const std::shared_ptr<TunChan>& chan, bool tellPeer);
    void handleAck(const std::shared_ptr<Link>& link, ByteView payload);
    void handleOpenReply(const std::shared_ptr<Link>& link, ByteView payload);
    // The first listed channel with this id on this link; `lock` held.
    std::shared_ptr<TunChan> findLocked(const Link* link, uint32_t id);
    size_t closeWhere(const std::function<bool(const TunChan&)>& match, const std::string& reason, bool notify);
    // 119 to each noted peer, then the hook for each noted tag, outside `lock`.
    void announce(const std::vector<Notice>& notices, const std::string& reason);
    void startSweeper();
    void sweepLoop(const std::stop_token& stop);
    EndHook endHook();

    VellHost& host_;
    EndHook onEnd_;               // under lock
    std::vector<Flush> flushes_;  // under lock: gracefully closed sockets and their last moment
};

}  // namespace qxvell
