#include "QXVellCore/foundation/TcpSocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "QXVellCore/foundation/Clock.h"

namespace qxvell {

namespace {

// Closes a descriptor that has not yet been handed to its owning object.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

bool setBlocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

// now + timeoutMs without overflowing for "practically forever" time-outs.
int64_t deadlineAfter(int64_t timeoutMs) {
    return Clock::ms() + std::min<int64_t>(timeoutMs, int64_t(1) << 50);
}

timeval toTimeval(int64_t ms) {
    timeval tv{};
    tv.tv_sec = time_t(ms / 1000);
    tv.tv_usec = suseconds_t((ms % 1000) * 1000);
    return tv;
}

}  // namespace

int pollSocket(int fd, bool forReading, int64_t timeoutMs) {
    if (fd < 0) return -1;
    const int wait = timeoutMs < 0 ? -1 : int(std::min<int64_t>(timeoutMs, INT_MAX));
    pollfd p{};
    p.fd = fd;
    p.events = forReading ? POLLIN : POLLOUT;
    for (;;) {
        p.revents = 0;
        const int n = ::poll(&p, 1, wait);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        if (p.revents & POLLNVAL) return -1;
        return n;
    }
}

int socketLocalPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

// Linux has no SO_NOSIGPIPE: every send below passes MSG_NOSIGNAL instead, so a write to a
// connection the peer has reset fails with EPIPE rather than killing the process.
TcpSocket::TcpSocket(int fd, std::string peer) : fd_(fd), state_(false), peer_(std::move(peer)) {}

TcpSocket::~TcpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<SocketAddress> TcpSocket::resolve(const std::string& host, int port, SocketKind kind) {
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = kind == SocketKind::stream ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(name.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) return {};
    std::vector<SocketAddress> v4, v6;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr || ai->ai_addrlen == 0) continue;
        const auto* p = reinterpret_cast<const uint8_t*>(ai->ai_addr);
        if (ai->ai_family == AF_INET) v4.emplace_back(p, p + ai->ai_addrlen);
        if (ai->ai_family == AF_INET6) v6.emplace_back(p, p + ai->ai_addrlen);
    }
    freeaddrinfo(list);
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
}

int TcpSocket::addressFamily(ByteView address) {
    // Linux socket addresses start with a native-order 16-bit family (no length byte).
    sa_family_t family = 0;
    if (address.size() < sizeof family) return 0;
    std::memcpy(&family, address.data(), sizeof family);
    return family;
}

std::shared_ptr<TcpSocket> TcpSocket::connect(const std::string& host, int port, int64_t timeoutMs) {
    if (port < 1 || port > 65535) return nullptr;
    const int64_t deadline = deadlineAfter(timeoutMs);
    for (const SocketAddress& address : resolve(host, port, SocketKind::stream)) {
        const int64_t left = deadline - Clock::ms();
        if (left < 1) return nullptr;
        FdGuard fd(::socket(addressFamily(address), SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0 || !setBlocking(fd.get(), false)) continue;
        const auto* sa = reinterpret_cast<const sockaddr*>(address.data());
        bool connected = ::connect(fd.get(), sa, socklen_t(address.size())) == 0;
        if (!connected && errno == EINPROGRESS && pollSocket(fd.get(), false, left) == 1) {
            int error = -1;
            socklen_t len = sizeof error;
            connected = getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
        }
        if (connected && setBlocking(fd.get(), true))
            return std::make_shared<TcpSocket>(fd.release(), host + ":" + std::to_string(port));
    }
    return nullptr;
}

bool TcpSocket::write(ByteView bytes) {
    if (isClosed()) return false;
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

bool TcpSocket::writeWithTimeout(ByteView bytes, int64_t timeoutMs) {
    const int64_t deadline = deadlineAfter(timeoutMs);
    timeval saved{};
    socklen_t savedLen = sizeof saved;
    if (getsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &saved, &savedLen) != 0) return false;

    bool ok = true;
    size_t sent = 0;
    while (sent < bytes.size()) {
        if (isClosed()) { ok = false; break; }
        const int64_t left = deadline - Clock::ms();
        if (left <= 0) { ok = false; break; }
        const timeval limit = toTimeval(std::max<int64_t>(left, 1));
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) { sent += size_t(n); continue; }
        if (n == 0) { ok = false; break; }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const int64_t waitMs = std::max<int64_t>(deadline - Clock::ms(), 0);
            if (pollSocket(fd_, false, waitMs) <= 0) { ok = false; break; }
            continue;
        }
        ok = false;
        break;
    }
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &saved, savedLen);
    return ok;
}

std::optional<Bytes> TcpSocket::readExact(size_t count, int64_t timeoutMs) {
    if (count == 0) return Bytes{};
    const int64_t deadline = deadlineAfter(timeoutMs);
    Bytes buffer(count);
    size_t have = 0;
    while (have < count) {
        if (isClosed()) return std::nullopt;
        const int64_t left = deadline - Clock::ms();
        if (left < 1) return std::nullopt;
        // Slices of at most a second, so that a close from another thread is noticed promptly
        // even when shutdown did not wake the wait.
        const int ready = pollSocket(fd_, true, std::min<int64_t>(left, 1000));
        if (ready < 0) return std::nullopt;
        if (ready == 0) continue;
        const ssize_t n = ::recv(fd_, buffer.data() + have, count - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        have += size_t(n);
    }
    return buffer;
}

std::optional<Bytes> TcpSocket::read(size_t maxCount, int64_t timeoutMs) {
    if (isClosed()) return std::nullopt;
    const int ready = pollSocket(fd_, true, timeoutMs);
    if (ready < 0) return std::nullopt;
    if (ready == 0 || maxCount == 0) return Bytes{};
    Bytes buffer(maxCount);
    const ssize_t n = ::recv(fd_, buffer.data(), maxCount, 0);
    if (n < 0 && errno == EINTR) return Bytes{};
    if (n <= 0) return std::nullopt;
    buffer.resize(size_t(n));
    return buffer;
}

void TcpSocket::close() {
    const bool wasClosed = state_.withLock([](bool& closed) { return std::exchange(closed, true); });
    // Only shut down: the descriptor stays valid for threads still blocked on it and is closed
    // with the object.
    if (!wasClosed) ::shutdown(fd_, SHUT_RDWR);
}

bool TcpSocket::isClosed() const { return state_.get(); }

void TcpSocket::setNoDelay(bool on) {
    const int value = on ? 1 : 0;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

void TcpSocket::setBufferSizes(int sendBytes, int receiveBytes) {
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof sendBytes);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes);
}

bool TcpSocket::isIPv6() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    return getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6;
}

}  // namespace qxvell
