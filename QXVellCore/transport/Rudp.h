#pragma once
// The reliable-UDP endpoint: one UDP socket, bound once, carrying any number of connections keyed
// by a 64-bit conversation id, plus raw datagrams that belong to no connection. One I/O thread
// does all receiving, every connection timer and the closing of sockets; application threads
// send on the same socket directly.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/transport/RudpAddr.h"
#include "QXVellCore/transport/RudpConn.h"
#include "QXVellCore/transport/RudpPlan.h"

namespace qxvell {

// The outcome of opening a connection: the connection, or the reason it failed.
struct RudpResult {
    std::shared_ptr<RudpConn> connected;
    std::string failed;

    bool ok() const { return connected != nullptr; }
};

class Rudp final : public RudpOutput, public std::enable_shared_from_this<Rudp> {
public:
    using RawCallback = std::function<void(Bytes bytes, std::string host, int port)>;

    // A UDP socket for an endpoint: IPv6 accepting IPv4 when dual, else IPv4; bound to the
    // any-address and `port`; non-blocking and close-on-exec. `tuned` asks for large buffers,
    // broadcast and the interactive-video service class.
    static std::optional<int> openSocket(bool dual, int port, bool tuned);
    // Takes ownership of a bound socket and starts the I/O thread "qxvell-rudp-<port>"; none (and
    // the socket closed) when the thread cannot start.
    static std::shared_ptr<Rudp> init(int fd, bool dual);
    // A tuned dual-stack socket on `port`, else a tuned IPv4 one.
    static std::shared_ptr<Rudp> initOnPort(int port);
    static int64_t clockUs();
    // The descriptor limit, raised once per process when it is small; 0 when unknown.
    static int fdLimit();

    ~Rudp() override;

    // Opens a connection (conversation id as 16 hex digits, 32-byte key) and waits until it is
    // open or fails; a negative time-out waits without limit.
    RudpResult connect(std::string_view conv, ByteView key, const RudpPlan& plan, int64_t timeoutMs);
    // Shuts the endpoint; closes every connection and waits up to 2500 ms for the I/O thread.
    void close();
    // One datagram that belongs to no connection; numeric hosts only.
    bool sendRaw(ByteView bytes, std::string_view host, int port);
    // SO_RCVBUF and SO_SNDBUF of a punching socket or of the endpoint socket.
    std::pair<int, int> socketBuffers(const RudpFan* fan = nullptr);

    void setRaw(RawCallback callback);
    RawCallback raw();

    int localPort() const { return localPort_; }
    bool dual() const { return dual_; }
    bool isShut();

    // Switches; nobody in the program sets them, tests do.
    void setNatVia(std::optional<RudpAddr> relay);
    void setTxLoss(double p);
    void setRxLoss(double p);
    void setNoDgram(bool off);
    void setForceDgram(bool on);
    bool forceDgram();

    uint64_t txFailedCount() override;
    uint64_t natDroppedCount();
    uint64_t testTxDroppedCount();
    uint64_t testRxDroppedCount();
    uint64_t fansOpenedCount();
    size_t fanCountNow();

    // ---- What a connection needs of its endpoint ----
    bool sendPacket(const RudpFan* via, const RudpAddr& to, ByteView bytes) override;
    void sendBatch(const RudpFan* via, const RudpAddr& to, const uint8_t* base, size_t stride, const uint16_t* lens,
                   int count) override;
    bool sendHello(const RudpFan* via, const RudpAddr& to, ByteView bytes, int ttl) override;
    void schedule(RudpConn& conn, int64_t at) override;
    bool datagramsDisabled() const override;
    bool datagramsForced() const override {
        std::shared_lock<std::shared_mutex> lock(handleLock_);
        return forceDgram_;
    }
    std::vector<RudpFanRef> openFans(const std::shared_ptr<RudpConn>& owner, int n) override;
    void dropFans(const std::vector<RudpFanRef>& fans) override;
    void tuneFan(const RudpFan& fan) override;

    // The wake pipe, shared with the I/O thread so that it outlives the endpoint while the thread
    // still polls it.
    struct WakePipe;
    Rudp(int fd, bool dual, std::shared_ptr<WakePipe> pipe);

private:
    struct IoState;
    // The I/O thread holds the endpoint only for one step at a time: the last reference anyone
    // else drops ends the endpoint, and the thread with it.
    static void ioThreadMain(const std::weak_ptr<Rudp>& weak, const std::shared_ptr<WakePipe>& pipe);
    // Receiving and timers until there is nothing left to do now: true with the poll time-out in
    // `timeoutMs`, false when the loop is to end (with a text when the socket failed).
    bool ioStep(IoState& st, int& timeoutMs);
    void ioFinish(const std::optional<std::string>& text);
    bool refreshFans(std::vector<RudpFanRef>& list);
    void closeFans();
    void wake();
    // With handleLock held: one datagram on `sock`, subject to the loss switch and the relay.
    bool sendLocked(int sock, const RudpAddr& to, ByteView bytes, int relayTtl);
    bool sendToLocked(int sock, const RudpAddr& to, ByteView bytes);
    bool sendWithTtl(int sock, const RudpAddr& to, ByteView bytes, int ttl);
    RudpResult giveUp(const std::shared_ptr<RudpConn>& conn, std::unique_lock<std::mutex>& connLock,
                      std::string text);

    int fd_;
    int localPort_ = 0;
    // Whether the kernel splits one large send on the endpoint socket into datagrams (UDP_SEGMENT)
    // and hands several received ones over in one piece (UDP_GRO); found out once per socket.
    std::atomic<bool> gso_{false};
    bool gro_ = false;
    const bool dual_;
    int ttlDefault4_ = 64;
    int hopsDefault6_ = 64;
    mutable std::shared_mutex handleLock_;
    std::optional<RudpAddr> natVia_;
    double txLoss_ = 0;
    double rxLoss_ = 0;
    bool noDgram_ = false;
    bool forceDgram_ = false;

    std::mutex tableLock_;
    std::unordered_map<uint64_t, std::shared_ptr<RudpConn>> conns_;
    uint64_t gen_ = 0;
    bool shut_ = false;
    bool closing_ = false;
    std::optional<std::thread::id> ioThread_;

    std::mutex timerLock_;
    int64_t sleepUntil_;

    std::mutex fanLock_;
    std::vector<RudpFanRef> fanAll_;
    int64_t fanGen_ = 0;
    bool fansClosed_ = false;
    uint64_t fansOpened_ = 0;
    int64_t ioFanSeen_ = -1;

    int64_t closeBy_ = 0;  // the I/O thread's
    const std::shared_ptr<WakePipe> pipe_;

    std::mutex rawLock_;
    RawCallback raw_;

    std::mutex statLock_;
    uint64_t txFailed_ = 0;
    uint64_t natDropped_ = 0;
    uint64_t testTxDropped_ = 0;
    uint64_t testRxDropped_ = 0;

    std::binary_semaphore ioDone_{0};
};

}  // namespace qxvell
