#include "QXVellCore/foundation/TcpSocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "QXVellCore/foundation/Clock.h"

namespace qxvell {

namespace {

// now + timeoutMs without overflowing for "practically forever" time-outs.
int64_t deadlineAfter(int64_t timeoutMs) {
    return Clock::ms() + std::min<int64_t>(timeoutMs, int64_t(1) << 50);
}

}  // namespace

FdGuard::~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
}

bool setBlocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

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

namespace {

// The iovecs of parts, with empty ones left out; `done` bytes at the front are taken off as
// they are transferred.
class IoVecs {
public:
    template <typename View>
    explicit IoVecs(std::span<const View> parts) {
        vecs_.reserve(parts.size());
        for (const View& part : parts) {
            if (part.empty()) continue;
            vecs_.push_back({const_cast<uint8_t*>(part.data()), part.size()});
            left_ += part.size();
        }
    }
    size_t left() const { return left_; }
    msghdr header() {
        msghdr msg{};
        msg.msg_iov = vecs_.data() + first_;
        // The system takes at most IOV_MAX vectors per call; the loop comes back for the rest.
        msg.msg_iovlen = std::min<size_t>(vecs_.size() - first_, IOV_MAX);
        return msg;
    }
    // What the result of a non-blocking sendmsg or recvmsg over these vectors means for the loop
    // around it; bytes moved are taken off first.
    enum class Step { again, wait, failed };
    Step take(ssize_t n) {
        if (n > 0) {
            advance(size_t(n));
            return Step::again;
        }
        if (n == 0) return Step::failed;
        if (errno == EINTR) return Step::again;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Step::failed;
        return Step::wait;
    }
    void advance(size_t n) {
        left_ -= n;
        while (n > 0) {
            iovec& v = vecs_[first_];
            if (n < v.iov_len) {
                v.iov_base = static_cast<uint8_t*>(v.iov_base) + n;
                v.iov_len -= n;
                return;
            }
            n -= v.iov_len;
            ++first_;
        }
    }

private:
    std::vector<iovec> vecs_;
    size_t first_ = 0;
    size_t left_ = 0;
};

}  // namespace

bool TcpSocket::write(ByteView bytes) { return writeParts(std::span<const ByteView>(&bytes, 1)); }

bool TcpSocket::writeWithTimeout(ByteView bytes, int64_t timeoutMs) {
    return writePartsWithTimeout(std::span<const ByteView>(&bytes, 1), timeoutMs);
}

bool TcpSocket::writeParts(std::span<const ByteView> parts) {
    if (isClosed()) return false;
    IoVecs vecs(parts);
    while (vecs.left() > 0) {
        msghdr msg = vecs.header();
        const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        vecs.advance(size_t(n));
    }
    return true;
}

// Non-blocking sends and a wait for room in between: no socket option is changed, so this may
// run beside reads and other calls on the socket.
bool TcpSocket::writePartsWithTimeout(std::span<const ByteView> parts, int64_t timeoutMs) {
    const int64_t deadline = deadlineAfter(timeoutMs);
    IoVecs vecs(parts);
    while (vecs.left() > 0) {
        if (isClosed()) return false;
        msghdr msg = vecs.header();
        const IoVecs::Step step = vecs.take(::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT));
        if (step == IoVecs::Step::again) continue;
        if (step == IoVecs::Step::failed) return false;
        const int64_t left = deadline - Clock::ms();
        if (left <= 0 || pollSocket(fd_, false, left) <= 0) return false;
    }
    return true;
}

std::optional<Bytes> TcpSocket::readExact(size_t count, int64_t timeoutMs) {
    Bytes buffer(count);
    const MutableByteView whole(buffer);
    if (!readExactlyInto(std::span<const MutableByteView>(&whole, 1), timeoutMs)) return std::nullopt;
    return buffer;
}

// What has arrived is taken at once; only when nothing is there does it wait.
bool TcpSocket::readExactlyInto(std::span<const MutableByteView> parts, int64_t timeoutMs) {
    IoVecs vecs(parts);
    if (vecs.left() == 0) return true;
    const int64_t deadline = deadlineAfter(timeoutMs);
    while (vecs.left() > 0) {
        if (isClosed()) return false;
        msghdr msg = vecs.header();
        const IoVecs::Step step = vecs.take(::recvmsg(fd_, &msg, MSG_DONTWAIT));
        if (step == IoVecs::Step::again) continue;
        if (step == IoVecs::Step::failed) return false;
        const int64_t left = deadline - Clock::ms();
        if (left < 1) return false;
        // Slices of at most a second, so that a close from another thread is noticed promptly
        // even when shutdown did not wake the wait.
        if (pollSocket(fd_, true, std::min<int64_t>(left, 1000)) < 0) return false;
    }
    return true;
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

bool TcpSocket::peerClosed() const {
    if (isClosed()) return true;
    pollfd p{};
    p.fd = fd_;
    p.events = POLLIN | POLLRDHUP;
    if (::poll(&p, 1, 0) < 0) return false;
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    if ((p.revents & POLLIN) == 0) return false;
    // Readable: bytes wait, or the end of the stream does.
    uint8_t byte = 0;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void TcpSocket::setNoDelay(bool on) {
    const int value = on ? 1 : 0;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

void TcpSocket::setBufferSizes(int sendBytes, int receiveBytes) {
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof sendBytes);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes);
}

void TcpSocket::setSendBuffer(int sendBytes) { setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof sendBytes); }

bool TcpSocket::isIPv6() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    return getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6;
}

}  // namespace qxvell
