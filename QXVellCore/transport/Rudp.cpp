#include "QXVellCore/transport/Rudp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>
#include <random>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/transport/RudpClock.h"
#include "QXVellCore/transport/RudpConnShared.h"
#include "QXVellCore/transport/RudpRelay.h"

namespace qxvell {

using namespace RudpWire;

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr int64_t kAwake = std::numeric_limits<int64_t>::min();
constexpr int kMaxFans = 512;
// Interactive video (DSCP AF41) in the IPv4 type-of-service and IPv6 traffic-class byte.
constexpr int kInteractiveVideoTos = 0x88;

const char* const kTextBadParams = "参数不对：conv 要 8 字节，key 要 32 字节";
const char* const kTextShut = "socket 已经关了";
const char* const kTextDuplicate = "这个 socket 上已经有一条同样 conv 的连接";
const char* const kTextClosedWhileConnecting = "socket 关了";

double uniform() {
    thread_local std::mt19937_64 gen([] {
        uint64_t seed = 0;
        Random::fill(MutableByteView(reinterpret_cast<uint8_t*>(&seed), sizeof seed));
        return seed;
    }());
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// Close-on-exec from the start: a process started by another thread must not inherit them.
constexpr int kSocketType = SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC;

void tuneSocket(int fd, bool dual) {
    const int rcv = 4'194'304, snd = 1'048'576, one = 1, tos = kInteractiveVideoTos;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    if (dual) setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
}

int readIntOption(int fd, int level, int name, int fallback) {
    int v = 0;
    socklen_t len = sizeof v;
    if (getsockopt(fd, level, name, &v, &len) != 0 || v < 1 || v > 255) return fallback;
    return v;
}

bool setIntOption(int fd, int level, int name, int v) { return setsockopt(fd, level, name, &v, sizeof v) == 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation and shutdown

std::optional<int> Rudp::openSocket(bool dual, int port, bool tuned) {
    if (port < 0 || port > 65535) return std::nullopt;
    const int fd = socket(dual ? AF_INET6 : AF_INET, kSocketType, IPPROTO_UDP);
    if (fd < 0) return std::nullopt;
    if (dual && !setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0)) {
        ::close(fd);
        return std::nullopt;
    }
    if (tuned) tuneSocket(fd, dual);
    int rc;
    if (dual) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(uint16_t(port));
        rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(uint16_t(port));
        rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

struct Rudp::WakePipe {
    const int r;
    const int w;
    WakePipe(int readEnd, int writeEnd) : r(readEnd), w(writeEnd) {}
    ~WakePipe() {
        ::close(r);
        ::close(w);
    }
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;
};

Rudp::Rudp(int fd, bool dual, std::shared_ptr<WakePipe> pipe)
    : fd_(fd), dual_(dual), sleepUntil_(kAwake), pipe_(std::move(pipe)) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        if (auto a = RudpAddr::fromSockaddr(&ss, len)) localPort_ = a->port;
    }
    int segment = 0;
    socklen_t segmentLen = sizeof segment;
    gso_ = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &segmentLen) == 0;
    gro_ = setIntOption(fd, SOL_UDP, UDP_GRO, 1);
    ttlDefault4_ = readIntOption(fd, IPPROTO_IP, IP_TTL, 64);
    hopsDefault6_ = dual ? readIntOption(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, 64) : 64;
}

std::shared_ptr<Rudp> Rudp::init(int fd, bool dual) {
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto pipe = std::make_shared<WakePipe>(p[0], p[1]);
    auto self = std::make_shared<Rudp>(fd, dual, pipe);
    std::weak_ptr<Rudp> weak = self;
    // Without its I/O thread an endpoint would never receive: none then (the socket closes with it).
    if (!startThread("qxvell-rudp-" + std::to_string(self->localPort_), [weak, pipe] { ioThreadMain(weak, pipe); })) {
        return nullptr;
    }
    return self;
}

std::shared_ptr<Rudp> Rudp::initOnPort(int port) {
    if (port < 0 || port > 65535) return nullptr;
    for (bool dual : {true, false}) {
        if (auto fd = openSocket(dual, port, true)) {
            if (auto r = init(*fd, dual)) return r;
        }
    }
    return nullptr;
}

Rudp::~Rudp() {
    // Nobody closed the endpoint and nobody holds it any more (its connections hold it, so none
    // is left): close its sockets here and wake the I/O thread, which finds it gone and ends.
    closeFans();
    if (fd_ >= 0) ::close(fd_);
    wake();
}

int64_t Rudp::clockUs() { return RudpClock::nowUs(); }

int Rudp::fdLimit() {
    static const int limit = [] {
        rlimit rl{};
        if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
        if (rl.rlim_cur <= 8191) {
            for (rlim_t target : {rlim_t(8192), rlim_t(4096), rlim_t(2048), rlim_t(1024)}) {
                if (rl.rlim_cur < target && (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= target)) {
                    rlimit raised = rl;
                    raised.rlim_cur = target;
                    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
                        rl = raised;
                        break;
                    }
                }
            }
        }
        return rl.rlim_cur < rlim_t(INT_MAX) ? int(rl.rlim_cur) : 0;
    }();
    return limit;
}

void Rudp::wake() {
    const uint8_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(pipe_->w, &one, 1);  // a full pipe already wakes the thread
}

void Rudp::close() {
    std::vector<std::shared_ptr<RudpConn>> copy;
    {
        std::lock_guard<std::mutex> lock(tableLock_);
        if (shut_) return;
        shut_ = true;
        for (auto& [id, c] : conns_) copy.push_back(c);
    }
    for (auto& c : copy) c->close();
    std::optional<std::thread::id> io;
    {
        std::lock_guard<std::mutex> lock(tableLock_);
        closing_ = true;
        io = ioThread_;
    }
    wake();
    if (io && *io == std::this_thread::get_id()) return;
    (void)ioDone_.try_acquire_for(std::chrono::milliseconds(2500));
}

bool Rudp::isShut() {
    std::lock_guard<std::mutex> lock(tableLock_);
    return shut_;
}

// ---------------------------------------------------------------------------------------------
// Switches and counters

void Rudp::setNatVia(std::optional<RudpAddr> relay) {
    std::unique_lock<std::shared_mutex> lock(handleLock_);
    natVia_ = relay;
}
void Rudp::setTxLoss(double p) {
    std::unique_lock<std::shared_mutex> lock(handleLock_);
    txLoss_ = p;
}
void Rudp::setRxLoss(double p) {
    std::unique_lock<std::shared_mutex> lock(handleLock_);
    rxLoss_ = p;
}
void Rudp::setNoDgram(bool off) {
    std::unique_lock<std::shared_mutex> lock(handleLock_);
    noDgram_ = off;
}
void Rudp::setForceDgram(bool on) {
    std::unique_lock<std::shared_mutex> lock(handleLock_);
    forceDgram_ = on;
}
bool Rudp::forceDgram() {
    std::shared_lock<std::shared_mutex> lock(handleLock_);
    return forceDgram_;
}
bool Rudp::datagramsDisabled() const {
    std::shared_lock<std::shared_mutex> lock(handleLock_);
    return noDgram_;
}

uint64_t Rudp::txFailedCount() {
    std::lock_guard<std::mutex> lock(statLock_);
    return txFailed_;
}
uint64_t Rudp::natDroppedCount() {
    std::lock_guard<std::mutex> lock(statLock_);
    return natDropped_;
}
uint64_t Rudp::testTxDroppedCount() {
    std::lock_guard<std::mutex> lock(statLock_);
    return testTxDropped_;
}
uint64_t Rudp::testRxDroppedCount() {
    std::lock_guard<std::mutex> lock(statLock_);
    return testRxDropped_;
}
uint64_t Rudp::fansOpenedCount() {
    std::lock_guard<std::mutex> lock(fanLock_);
    return fansOpened_;
}
size_t Rudp::fanCountNow() {
    std::lock_guard<std::mutex> lock(fanLock_);
    return fanAll_.size();
}

void Rudp::setRaw(RawCallback callback) {
    std::lock_guard<std::mutex> lock(rawLock_);
    raw_ = std::move(callback);
}

Rudp::RawCallback Rudp::raw() {
    std::lock_guard<std::mutex> lock(rawLock_);
    return raw_;
}

std::pair<int, int> Rudp::socketBuffers(const RudpFan* fan) {
    std::shared_lock<std::shared_mutex> lock(handleLock_);
    const int sock = fan ? fan->fd : fd_;
    if (sock < 0) return {0, 0};
    auto read = [sock](int name) {
        int v = 0;
        socklen_t len = sizeof v;
        return getsockopt(sock, SOL_SOCKET, name, &v, &len) == 0 ? v : 0;
    };
    return {read(SO_RCVBUF), read(SO_SNDBUF)};
}

// ---------------------------------------------------------------------------------------------
// Sending

bool Rudp::sendToLocked(int sock, const RudpAddr& to, ByteView bytes) {
    sockaddr_storage ss;
    const size_t len = to.toSockaddr(dual_, &ss);
    if (len == 0) return false;
    const ssize_t n = sendto(sock, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), socklen_t(len));
    return n == ssize_t(bytes.size());
}

bool Rudp::sendLocked(int sock, const RudpAddr& to, ByteView bytes, int relayTtl) {
    if (txLoss_ > 0 && uniform() < txLoss_) {
        std::lock_guard<std::mutex> lock(statLock_);
        ++testTxDropped_;
        return true;
    }
    if (sock < 0) return false;
    if (!natVia_) return sendToLocked(sock, to, bytes);
    Bytes wrapped;
    wrapForRelay(wrapped, to, uint8_t(relayTtl), bytes);
    return sendToLocked(sock, *natVia_, wrapped);
}

bool Rudp::sendPacket(const RudpFan* via, const RudpAddr& to, ByteView bytes) {
    bool ok;
    {
        std::shared_lock<std::shared_mutex> lock(handleLock_);
        ok = sendLocked(via ? via->fd : fd_, to, bytes, 0);
    }
    if (!ok) {
        std::lock_guard<std::mutex> lock(statLock_);
        ++txFailed_;
    }
    return ok;
}

void Rudp::sendBatch(const RudpFan* via, const RudpAddr& to, const uint8_t* base, size_t stride, const uint16_t* lens,
                     int count) {
    constexpr int kMaxMsgs = 64;
    int failed = 0;
    {
        std::shared_lock<std::shared_mutex> lock(handleLock_);
        const int sock = via ? via->fd : fd_;
        sockaddr_storage ss;
        const size_t ssLen = to.toSockaddr(dual_, &ss);
        if (natVia_ || txLoss_ > 0 || sock < 0 || ssLen == 0 || count > kMaxMsgs) {
            lock.unlock();
            for (int i = 0; i < count; ++i) (void)sendPacket(via, to, ByteView(base + size_t(i) * stride, lens[i]));
            return;
        }
        iovec iov[kMaxMsgs];
        mmsghdr msgs[kMaxMsgs];
        alignas(cmsghdr) char control[kMaxMsgs][CMSG_SPACE(sizeof(uint16_t))];
        std::memset(msgs, 0, sizeof msgs);
        // Runs of packets of one size (the last of a run may be shorter) leave as one datagram
        // the kernel splits, where it can; else one message each.
        const bool gso = !via && gso_.load(std::memory_order_relaxed);
        int m = 0;
        int packetsIn[kMaxMsgs];  // packets per message
        for (int i = 0; i < count;) {
            int j = i + 1;
            if (gso) {
                while (j < count && lens[j] == lens[i]) ++j;
                if (j < count && lens[j] < lens[i]) ++j;
            }
            for (int k = i; k < j; ++k) iov[k] = iovec{const_cast<uint8_t*>(base + size_t(k) * stride), lens[k]};
            msghdr& h = msgs[m].msg_hdr;
            h.msg_name = &ss;
            h.msg_namelen = socklen_t(ssLen);
            h.msg_iov = &iov[i];
            h.msg_iovlen = size_t(j - i);
            if (j - i > 1) {
                h.msg_control = control[m];
                h.msg_controllen = sizeof control[m];
                cmsghdr* c = CMSG_FIRSTHDR(&h);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const uint16_t size = lens[i];
                std::memcpy(CMSG_DATA(c), &size, sizeof size);
            }
            packetsIn[m] = j - i;
            ++m;
            i = j;
        }
        int done = 0;
        while (done < m) {
            const int n = sendmmsg(sock, msgs + done, unsigned(m - done), 0);
            if (n > 0) {
                done += n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) &&
                msgs[done].msg_hdr.msg_iovlen > 1) {
                // The path cannot split datagrams (no checksum offload, say): never again on this
                // socket; this batch goes one packet a message.
                gso_ = false;
                lock.unlock();
                int first = 0;
                for (int k = 0; k < done; ++k) first += packetsIn[k];
                for (int k = first; k < count; ++k) (void)sendPacket(via, to, ByteView(base + size_t(k) * stride, lens[k]));
                if (failed > 0) {
                    std::lock_guard<std::mutex> stat(statLock_);
                    txFailed_ += uint64_t(failed);
                }
                return;
            }
            // Full socket buffer or another refusal: the rest of the batch is lost on the way.
            for (int k = done; k < m; ++k) failed += packetsIn[k];
            break;
        }
    }
    if (failed > 0) {
        std::lock_guard<std::mutex> lock(statLock_);
        txFailed_ += uint64_t(failed);
    }
}

bool Rudp::sendWithTtl(int sock, const RudpAddr& to, ByteView bytes, int t) {
    if (natVia_ || t <= 0) return sendLocked(sock, to, bytes, (t >= 1 && t <= 254) ? t : 0);
    if (txLoss_ > 0 && uniform() < txLoss_) {
        std::lock_guard<std::mutex> lock(statLock_);
        ++testTxDropped_;
        return true;
    }
    if (sock < 0) return false;
    if (!to.isIPv4Mapped()) {
        if (!setIntOption(sock, IPPROTO_IPV6, IPV6_UNICAST_HOPS, t)) return false;
        if (!dual_) {
            setIntOption(sock, IPPROTO_IPV6, IPV6_UNICAST_HOPS, hopsDefault6_);
            return false;
        }
        const bool ok = sendToLocked(sock, to, bytes);
        setIntOption(sock, IPPROTO_IPV6, IPV6_UNICAST_HOPS, hopsDefault6_);
        return ok;
    }
    if (!dual_) {
        if (!setIntOption(sock, IPPROTO_IP, IP_TTL, t)) return false;
        const bool ok = sendToLocked(sock, to, bytes);
        setIntOption(sock, IPPROTO_IP, IP_TTL, ttlDefault4_);
        return ok;
    }
    const bool set4 = setIntOption(sock, IPPROTO_IP, IP_TTL, t);
    const bool set6 = setIntOption(sock, IPPROTO_IPV6, IPV6_UNICAST_HOPS, t);
    if (!set4 && !set6) return false;
    const bool ok = sendToLocked(sock, to, bytes);
    if (set4) setIntOption(sock, IPPROTO_IP, IP_TTL, ttlDefault4_);
    if (set6) setIntOption(sock, IPPROTO_IPV6, IPV6_UNICAST_HOPS, hopsDefault6_);
    return ok;
}

bool Rudp::sendHello(const RudpFan* via, const RudpAddr& to, ByteView bytes, int ttl) {
    bool relay;
    {
        std::shared_lock<std::shared_mutex> lock(handleLock_);
        relay = natVia_.has_value();
    }
    bool ok;
    if (ttl > 0 && !relay) {
        // The time-to-live is a socket option: no other send may run while it is changed.
        std::unique_lock<std::shared_mutex> lock(handleLock_);
        ok = sendWithTtl(via ? via->fd : fd_, to, bytes, ttl);
    } else {
        std::shared_lock<std::shared_mutex> lock(handleLock_);
        ok = sendWithTtl(via ? via->fd : fd_, to, bytes, ttl);
    }
    if (!ok) {
        std::lock_guard<std::mutex> lock(statLock_);
        ++txFailed_;
    }
    return ok;
}

bool Rudp::sendRaw(ByteView bytes, std::string_view host, int port) {
    if (port < 1 || port > 65535) return false;
    const auto to = RudpAddr::fromHost(host, port);
    if (!to) return false;
    if (isShut()) return false;
    if (bytes.empty()) return false;
    std::shared_lock<std::shared_mutex> lock(handleLock_);
    return sendLocked(fd_, *to, bytes, 0);
}

void Rudp::schedule(RudpConn& conn, int64_t at) {
    bool wakeUp = false;
    {
        std::lock_guard<std::mutex> lock(timerLock_);
        const int64_t old = conn.nextAt;
        conn.nextAt = at;
        wakeUp = at < old && at < sleepUntil_;
    }
    if (wakeUp) wake();
}

// ---------------------------------------------------------------------------------------------
// Punching sockets

std::vector<RudpFanRef> Rudp::openFans(const std::shared_ptr<RudpConn>& owner, int n) {
    std::vector<RudpFanRef> fresh;
    const int limit = fdLimit();
    for (int i = 0; i < n; ++i) {
        const int fd = socket(dual_ ? AF_INET6 : AF_INET, kSocketType, IPPROTO_UDP);
        if (fd < 0) break;
        if (dual_ && !setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0)) {
            ::close(fd);
            break;
        }
        int rc;
        if (dual_) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (rc != 0) {
            ::close(fd);
            break;
        }
        if (limit != 0 && fd >= limit - 64) {
            ::close(fd);
            break;
        }
        auto fan = std::make_shared<RudpFan>();
        fan->fd = fd;
        fan->owner = owner;
        fresh.push_back(std::move(fan));
    }
    {
        std::lock_guard<std::mutex> lock(fanLock_);
        if (fansClosed_) {
            for (auto& f : fresh) ::close(f->fd);
            return {};
        }
        while (!fresh.empty() && fanAll_.size() + fresh.size() > size_t(kMaxFans)) {
            ::close(fresh.back()->fd);
            fresh.pop_back();
        }
        fanAll_.insert(fanAll_.end(), fresh.begin(), fresh.end());
        ++fanGen_;
        fansOpened_ += fresh.size();
    }
    wake();
    return fresh;
}

void Rudp::dropFans(const std::vector<RudpFanRef>& fans) {
    if (fans.empty()) return;
    bool any = false;
    {
        std::lock_guard<std::mutex> lock(fanLock_);
        for (auto& f : fans) {
            if (!f->drop) {
                f->drop = true;
                any = true;
            }
        }
        if (any) ++fanGen_;
    }
    if (any) wake();
}

void Rudp::tuneFan(const RudpFan& fan) {
    std::shared_lock<std::shared_mutex> lock(handleLock_);
    if (fan.fd >= 0) tuneSocket(fan.fd, dual_);
}

bool Rudp::refreshFans(std::vector<RudpFanRef>& list) {
    std::lock_guard<std::mutex> lock(fanLock_);
    if (fanGen_ == ioFanSeen_) return false;
    ioFanSeen_ = fanGen_;
    std::vector<RudpFanRef> keep;
    {
        std::unique_lock<std::shared_mutex> handles(handleLock_);
        for (auto& f : fanAll_) {
            if (f->drop) {
                if (f->fd >= 0) ::close(f->fd);
                f->fd = -1;
            } else {
                keep.push_back(f);
            }
        }
    }
    fanAll_ = keep;
    list = std::move(keep);
    return true;
}

void Rudp::closeFans() {
    std::lock_guard<std::mutex> lock(fanLock_);
    fansClosed_ = true;
    {
        std::unique_lock<std::shared_mutex> handles(handleLock_);
        for (auto& f : fanAll_) {
            if (f->fd >= 0) ::close(f->fd);
            f->fd = -1;
        }
    }
    fanAll_.clear();
    ++fanGen_;
}

// ---------------------------------------------------------------------------------------------
// The I/O thread

// What the I/O thread keeps between steps.
struct Rudp::IoState {
    // Up to kRecvSlots datagrams per system call, each up to 64 KiB: a datagram that belongs to no
    // connection may be that long, and so may several the kernel received as one (UDP_GRO).
    static constexpr int kRecvSlots = 16;
    static constexpr size_t kSlotBytes = 65'536;
    std::unique_ptr<uint8_t[]> buffer{new uint8_t[kRecvSlots * kSlotBytes]};
    mmsghdr msgs[kRecvSlots] = {};
    iovec iov[kRecvSlots] = {};
    sockaddr_storage names[kRecvSlots] = {};
    alignas(cmsghdr) char control[kRecvSlots][CMSG_SPACE(sizeof(int))] = {};
    std::unordered_map<uint64_t, std::shared_ptr<RudpConn>> snapMap;
    std::vector<std::shared_ptr<RudpConn>> snapList;
    uint64_t snapGen = 0;
    bool haveSnap = false;
    std::vector<RudpFanRef> fanList;
    std::vector<uint8_t> readable;
    std::vector<pollfd> pfds;
    bool firstPass = true;
    std::vector<std::shared_ptr<RudpConn>> touched, finished;
    int errors = 0;
    std::optional<std::string> fatal;
};

void Rudp::ioThreadMain(const std::weak_ptr<Rudp>& weak, const std::shared_ptr<WakePipe>& pipe) {
    IoState st;
    {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard<std::mutex> lock(self->tableLock_);
        self->ioThread_ = std::this_thread::get_id();
    }
    for (;;) {
        int timeout = -1;
        {
            auto self = weak.lock();
            if (!self) return;
            if (!self->ioStep(st, timeout)) {
                st.snapMap.clear();
                st.snapList.clear();
                self->ioFinish(st.fatal);
                return;
            }
        }
        // No reference is held while waiting: the endpoint may end now, and its destructor
        // writes to the pipe, which this thread shares.
        const int rc = poll(st.pfds.data(), nfds_t(st.pfds.size()), timeout);
        if (rc > 0) {
            if (st.pfds[0].revents & POLLIN) {
                uint8_t drain[64];
                while (::read(pipe->r, drain, sizeof drain) > 0) {
                }
            }
            for (size_t i = 0; i < st.fanList.size(); ++i) {
                if (st.pfds[2 + i].revents) st.readable[i] = 1;
            }
        }
        for (auto& p : st.pfds) p.revents = 0;
    }
}

void Rudp::ioFinish(const std::optional<std::string>& text) {
    std::vector<std::shared_ptr<RudpConn>> copy;
    {
        std::lock_guard<std::mutex> lock(tableLock_);
        shut_ = true;
        for (auto& [id, c] : conns_) copy.push_back(c);
        closing_ = true;
    }
    for (auto& c : copy) c->fail(text);
    // A connection still punching gives the lease back and tells the probe servers, while its
    // punching socket is still open.
    for (auto& c : copy) (void)c->takeFans();
    {
        std::unique_lock<std::shared_mutex> lock(handleLock_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    closeFans();
    {
        std::lock_guard<std::mutex> lock(tableLock_);
        conns_.clear();
        ++gen_;
    }
    ioDone_.release();
}

bool Rudp::ioStep(IoState& st, int& timeoutOut) {
    {
        std::lock_guard<std::mutex> lock(timerLock_);
        sleepUntil_ = kAwake;
    }
    auto& snapMap = st.snapMap;
    auto& snapList = st.snapList;
    auto& snapGen = st.snapGen;
    auto& haveSnap = st.haveSnap;
    auto& fanList = st.fanList;
    auto& readable = st.readable;
    auto& pfds = st.pfds;
    auto& firstPass = st.firstPass;
    auto& touched = st.touched;
    auto& finished = st.finished;
    auto& errors = st.errors;
    auto& fatal = st.fatal;

    auto takeSnapshot = [&](bool force) {
        std::lock_guard<std::mutex> lock(tableLock_);
        if (!force && haveSnap && gen_ == snapGen) return;
        snapMap = conns_;
        snapList.clear();
        for (auto& [id, c] : snapMap) snapList.push_back(c);
        snapGen = gen_;
        haveSnap = true;
    };
    auto genMoved = [&] {
        std::lock_guard<std::mutex> lock(tableLock_);
        return gen_ != snapGen;
    };
    auto flushTouched = [&] {
        for (auto& c : touched) {
            c->ioTouched = false;
            c->flushAfterInput();
        }
        touched.clear();
    };
    // True when the loop is to end.
    auto closingRule = [&] {
        {
            std::lock_guard<std::mutex> lock(tableLock_);
            if (!closing_) return false;
        }
        const int64_t now = clockUs();
        if (closeBy_ == 0) closeBy_ = now + 1'500'000;
        if (now >= closeBy_) return true;
        for (auto& c : snapList) {
            if (c->lingering()) return false;
        }
        return true;
    };

    double rxLoss = 0;
    std::optional<RudpAddr> natVia;

    auto handleDatagram = [&](const sockaddr_storage& ss, socklen_t sl, uint8_t* buf, size_t n, const RudpFanRef& fan) {
        auto src = RudpAddr::fromSockaddr(&ss, sl);
        if (!src) return;
        if (rxLoss > 0 && uniform() < rxLoss) {
            std::lock_guard<std::mutex> lock(statLock_);
            ++testRxDropped_;
            return;
        }
        size_t len = n;
        if (natVia) {
            const auto inner = RudpRelay::unwrap(ByteView(buf, len), *src, *natVia);
            if (!inner) {
                std::lock_guard<std::mutex> lock(statLock_);
                ++natDropped_;
                return;
            }
            src = inner->from;
            len = inner->bytes.size();
            std::memmove(buf, inner->bytes.data(), len);
            if (len == 0) return;
        }
        const ByteView bytes(buf, len);
        if (len == kPunchBytes && buf[0] == kPunchMagic) {
            // Probe servers answer the punching socket that asked; nothing else may see them.
            if (fan) {
                if (auto owner = fan->owner.lock()) owner->handlePunchReply(*src, fan, bytes);
            }
            return;
        }
        if (len >= kMinPacket && buf[0] == kMagic) {
            const uint64_t conv = Data::readU64BE(bytes, 1);
            auto it = snapMap.find(conv);
            if (it == snapMap.end() && genMoved()) {
                flushTouched();
                takeSnapshot(true);
                it = snapMap.find(conv);
            }
            if (it != snapMap.end()) {
                const auto& conn = it->second;
                if (fan && fan->owner.lock() != conn) return;
                conn->handlePacket(*src, fan, bytes);
                if (!conn->ioTouched) {
                    conn->ioTouched = true;
                    touched.push_back(conn);
                }
                return;
            }
        }
        if (fan) return;
        RawCallback cb = raw();
        if (!cb || isShut()) return;
        cb(Bytes(bytes.begin(), bytes.end()), src->hostText(), src->port);
    };

    // Reads up to 64 datagrams, several per system call; true when more may be pending. Sets
    // `fatal` on a dead socket.
    auto readSocket = [&](int sock, const RudpFanRef& fan, size_t fanIndex) {
        int reads = 0;
        while (reads < 64) {
            for (int k = 0; k < IoState::kRecvSlots; ++k) {
                st.iov[k] = iovec{st.buffer.get() + size_t(k) * IoState::kSlotBytes, IoState::kSlotBytes};
                msghdr& h = st.msgs[k].msg_hdr;
                h.msg_name = &st.names[k];
                h.msg_namelen = sizeof st.names[k];
                h.msg_iov = &st.iov[k];
                h.msg_iovlen = 1;
                h.msg_control = st.control[k];
                h.msg_controllen = sizeof st.control[k];
                h.msg_flags = 0;
            }
            const int got = recvmmsg(sock, st.msgs, IoState::kRecvSlots, 0, nullptr);
            if (got < 0) {
                const int e = errno;
                if (e == EINTR) {
                    ++reads;
                    continue;
                }
                if (e == EAGAIN || e == EWOULDBLOCK) {
                    if (fan) readable[fanIndex] = 0;
                    return false;
                }
                if (fan) {
                    readable[fanIndex] = 0;
                    return false;
                }
                if (e == ENOTSOCK || e == EBADF) {
                    fatal = std::string("UDP socket 坏了（") + std::strerror(e) + "）";
                    return false;
                }
                if (++errors <= 100) {
                    ++reads;
                    continue;
                }
                sleepMs(1);
                return false;
            }
            if (!fan) errors = 0;
            for (int k = 0; k < got; ++k) {
                ++reads;
                const msghdr& h = st.msgs[k].msg_hdr;
                const size_t n = st.msgs[k].msg_len;
                if (n == 0 || (h.msg_flags & MSG_TRUNC)) continue;
                uint8_t* data = st.buffer.get() + size_t(k) * IoState::kSlotBytes;
                size_t piece = n;
                for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
                    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                        int size = 0;
                        std::memcpy(&size, CMSG_DATA(c), sizeof size);
                        if (size > 0) piece = size_t(size);
                    }
                }
                // Datagrams the kernel joined (all of one size but the last) are handled one by one.
                for (size_t at = 0; at < n; at += piece) {
                    handleDatagram(st.names[k], h.msg_namelen, data + at, std::min(piece, n - at), fan);
                }
            }
            if (got < IoState::kRecvSlots) {
                if (fan) readable[fanIndex] = 0;
                return false;
            }
        }
        return true;
    };

    for (;;) {
        takeSnapshot(false);
        if (closingRule()) return false;
        const bool fansChanged = refreshFans(fanList);
        if (fansChanged) readable.assign(fanList.size(), 1);
        if (fansChanged || firstPass) {
            pfds.clear();
            pfds.push_back(pollfd{pipe_->r, POLLIN, 0});
            pfds.push_back(pollfd{fd_, POLLIN, 0});
            for (auto& f : fanList) pfds.push_back(pollfd{f->fd, POLLIN, 0});
            firstPass = false;
        }
        {
            std::shared_lock<std::shared_mutex> lock(handleLock_);
            rxLoss = rxLoss_;
            natVia = natVia_;
        }
        bool pending = readSocket(fd_, nullptr, 0);
        if (fatal) return false;
        for (size_t i = 0; i < fanList.size(); ++i) {
            if (readable[i] && fanList[i]->fd >= 0 && readSocket(fanList[i]->fd, fanList[i], i)) pending = true;
        }
        flushTouched();

        const int64_t now = clockUs();
        for (auto& c : snapList) {
            int64_t due;
            {
                std::lock_guard<std::mutex> lock(timerLock_);
                due = c->nextAt;
            }
            if (now >= due && c->tick()) finished.push_back(c);
        }
        if (!finished.empty()) {
            for (auto& c : finished) dropFans(c->takeFans());
            std::lock_guard<std::mutex> lock(tableLock_);
            for (auto& c : finished) {
                auto it = conns_.find(c->convKey);
                if (it != conns_.end() && it->second == c) conns_.erase(it);
            }
            ++gen_;
            finished.clear();
        }

        if (pending || genMoved()) continue;
        if (closingRule()) return false;

        int64_t deadline;
        {
            std::lock_guard<std::mutex> lock(timerLock_);
            deadline = closeBy_ != 0 ? closeBy_ : kNever;
            for (auto& c : snapList) deadline = std::min(deadline, c->nextAt);
            sleepUntil_ = deadline;
        }
        int timeout = -1;
        if (deadline != kNever) {
            const int64_t wait = deadline - clockUs();
            if (wait < 101) {
                timeout = 0;
            } else if (wait < 1000) {
                timeout = 1;
            } else {
                timeout = int(std::min<int64_t>(wait / 1000, INT_MAX));
            }
        }
        timeoutOut = timeout;
        return true;
    }
}

// ---------------------------------------------------------------------------------------------
// Opening a connection

RudpResult Rudp::giveUp(const std::shared_ptr<RudpConn>& conn, std::unique_lock<std::mutex>& connLock,
                        std::string text) {
    conn->state = RudpState::gone;
    conn->appClosed = true;
    conn->tombUntil = 1;
    schedule(*conn, kNever);
    conn->wakeAll();
    connLock.unlock();
    dropFans(conn->takeFans());
    {
        std::lock_guard<std::mutex> lock(tableLock_);
        auto it = conns_.find(conn->convKey);
        if (it != conns_.end() && it->second == conn) {
            conns_.erase(it);
            ++gen_;
        }
    }
    wake();
    return RudpResult{nullptr, std::move(text)};
}

RudpResult Rudp::connect(std::string_view convText, ByteView key, const RudpPlan& plan, int64_t timeoutMs) {
    using Steady = std::chrono::steady_clock;
    const std::optional<Steady::time_point> deadline = rudpconn::deadlineFor(timeoutMs);
    std::optional<Bytes> id;
    if (convText.size() == 16) id = Hex::decode(convText);
    if (!id || id->size() != 8 || key.size() != 32) return RudpResult{nullptr, kTextBadParams};
    const uint64_t conv = Data::readU64BE(*id, 0);

    auto conn = RudpConn::init(shared_from_this(), conv, key);
    for (const auto& text : plan.candidates) {
        if (conn->candidates.size() >= 16) break;
        auto a = RudpAddr::parse(text);
        if (!a) continue;
        if (std::find(conn->candidates.begin(), conn->candidates.end(), *a) != conn->candidates.end()) continue;
        conn->candidates.push_back(*a);
    }
    conn->applyPlan(plan, clockUs());

    {
        std::unique_lock<std::mutex> lock(tableLock_);
        if (shut_) {
            lock.unlock();
            dropFans(conn->takeFans());
            return RudpResult{nullptr, kTextShut};
        }
        auto it = conns_.find(conv);
        if (it != conns_.end()) {
            auto existing = it->second;
            if (existing->currentState() != RudpState::gone) {
                lock.unlock();
                dropFans(conn->takeFans());
                return RudpResult{nullptr, kTextDuplicate};
            }
            dropFans(existing->takeFans());
        }
        conns_[conv] = conn;
        ++gen_;
    }

    std::unique_lock<std::mutex> lock(conn->mu);
    if (conn->state == RudpState::connecting && !conn->appClosed) {
        conn->sendHelloRound(clockUs());
        conn->reschedule();
    }
    wake();
    while (conn->state == RudpState::connecting) {
        if (conn->appClosed) return giveUp(conn, lock, kTextClosedWhileConnecting);
        if (!deadline) {
            conn->cv.wait(lock);
        } else if (Steady::now() >= *deadline) {
            break;
        } else {
            conn->cv.wait_until(lock, *deadline);
        }
    }
    if (conn->appClosed) return giveUp(conn, lock, kTextClosedWhileConnecting);
    switch (conn->state) {
        case RudpState::open:
        case RudpState::peerClosed: lock.unlock(); return RudpResult{conn, {}};
        case RudpState::connecting: return giveUp(conn, lock, conn->punchReport());
        default: break;
    }
    std::string text;
    if (conn->broken) {
        text = *conn->broken;
    } else if (conn->state == RudpState::reset) {
        text = "对方放弃了这条连接（重置）";
    } else if (conn->state == RudpState::dead) {
        text = "十几秒收不到对方的包（判死）";
    } else {
        text = "连接已经关了";
    }
    return giveUp(conn, lock, text);
}

}  // namespace qxvell
