#include "QXVellCore/foundation/TcpListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "QXVellCore/foundation/NetInfo.h"

namespace qxvell {

namespace {

constexpr int kBacklog = 64;

// Binds and listens; closes the descriptor and gives none on any failure. The listening
// descriptor is non-blocking so that a connection that vanishes between poll and accept cannot
// block the accepting thread.
std::shared_ptr<TcpListener> bindAndListen(int fd, const sockaddr* address, socklen_t length) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::bind(fd, address, length) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<TcpListener>(fd, socketLocalPort(fd));
}

}  // namespace

TcpListener::TcpListener(int fd, int port) : fd_(fd), port_(port), closed_(false) {}

TcpListener::~TcpListener() {
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<TcpListener> TcpListener::listenIPv4(int port, bool loopbackOnly) {
    if (port < 0 || port > 65535) return nullptr;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    return bindAndListen(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

std::shared_ptr<TcpListener> TcpListener::listenDualStack(int port) {
    if (port < 0 || port > 65535) return nullptr;
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    const int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(uint16_t(port));
    sa.sin6_addr = in6addr_any;
    return bindAndListen(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

std::shared_ptr<TcpListener> TcpListener::listen(int port, bool loopbackOnly) {
    if (!loopbackOnly) {
        if (auto listener = listenDualStack(port)) return listener;
    }
    return listenIPv4(port, loopbackOnly);
}

std::shared_ptr<TcpSocket> TcpListener::accept(int64_t timeoutMs, int* error) {
    if (error) *error = 0;
    if (isClosed()) return nullptr;
    if (pollSocket(fd_, true, timeoutMs) != 1 || isClosed()) return nullptr;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd;
    do {
        // The accepted descriptor is blocking whatever the listener's mode is.
        fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // EAGAIN: the connection went away between poll and accept; nothing to report.
        if (error && errno != EAGAIN && errno != EWOULDBLOCK) *error = errno;
        return nullptr;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(&ss);
    return std::make_shared<TcpSocket>(fd, NetInfo::addressText(ByteView(p, std::min<size_t>(len, sizeof ss))));
}

void TcpListener::close() {
    closed_.set(true);
    ::shutdown(fd_, SHUT_RDWR);
}

bool TcpListener::isClosed() const { return closed_.get(); }

bool AcceptBackoff::isExhaustion(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

int64_t AcceptBackoff::next(int error) {
    began_ = false;
    if (!isExhaustion(error)) {
        pauseMs_ = 0;
        return 0;
    }
    began_ = pauseMs_ == 0;
    pauseMs_ = pauseMs_ == 0 ? kFirstPauseMs : std::min(pauseMs_ * 2, kMaxPauseMs);
    return pauseMs_;
}

}  // namespace qxvell
