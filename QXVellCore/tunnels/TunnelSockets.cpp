#include "QXVellCore/tunnels/TunnelSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/NetInfo.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"

namespace qxvell {

namespace {

// The IPv4 address to bind, none when the text is not dotted IPv4.
std::optional<sockaddr_in> ipv4Address(const std::string& bind, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, bind.c_str(), &address.sin_addr) != 1) return std::nullopt;
    return address;
}

void setBuffers(int fd, int bytes) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

std::string target(const std::string& host, int port) { return host + ":" + std::to_string(port); }

}  // namespace

TunListener::~TunListener() { close(); }

TunListener::Opened TunListener::open(const std::string& bind, int port) {
    const auto address = ipv4Address(bind, port);
    if (!address) return {nullptr, EADDRNOTAVAIL};
    FdGuard fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return {nullptr, errno};
    const int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(fd.get(), 128) != 0) {
        return {nullptr, errno};
    }
    setBlocking(fd.get(), false);
    return {std::make_shared<TunListener>(fd.release()), 0};
}

void TunListener::close() {
    std::lock_guard<std::mutex> guard(lock);
    if (fd < 0) return;
    // A thread polling the descriptor keeps the socket, and its port, until the poll returns;
    // the shutdown ends the listening and wakes it now.
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
}

TunUdp::~TunUdp() { close(); }

TunUdp::Opened TunUdp::bind(const std::string& bind, int port) {
    const auto address = ipv4Address(bind, port);
    if (!address) return {nullptr, EADDRNOTAVAIL};
    FdGuard fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return {nullptr, errno};
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return {nullptr, errno};
    setBuffers(fd.get(), kSocketBuffer);
    setBlocking(fd.get(), false);
    return {std::make_shared<TunUdp>(fd.release()), 0};
}

std::shared_ptr<TunUdp> TunUdp::connect(ByteView address) {
    const int family = TcpSocket::addressFamily(address);
    const size_t need = family == AF_INET ? sizeof(sockaddr_in) : family == AF_INET6 ? sizeof(sockaddr_in6) : 0;
    if (need == 0 || address.size() < need) return nullptr;
    sockaddr_storage store{};
    std::memcpy(&store, address.data(), need);
    FdGuard fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return nullptr;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&store), socklen_t(need)) != 0) return nullptr;
    setBuffers(fd.get(), kSocketBuffer);
    setBlocking(fd.get(), false);
    return std::make_shared<TunUdp>(fd.release());
}

void TunUdp::close() {
    std::lock_guard<std::mutex> guard(lock);
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
}

TunUdp::Received TunUdp::receive(int64_t ms, Bytes& datagram, Bytes& from) {
    int current = -1;
    {
        std::lock_guard<std::mutex> guard(lock);
        current = fd;
    }
    if (current < 0) return Received::closed;
    const int ready = pollSocket(current, true, ms);
    if (ready < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return Received::nothing;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (fd < 0) return Received::closed;
    if (ready == 0) return Received::nothing;
    sockaddr_storage store{};
    socklen_t length = sizeof store;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&store), &length);
    if (n < 0) return errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED ? Received::nothing : Received::closed;
    datagram.assign(buffer.begin(), buffer.begin() + n);
    from.assign(reinterpret_cast<const uint8_t*>(&store),
                reinterpret_cast<const uint8_t*>(&store) + std::min<size_t>(length, sizeof store));
    return Received::datagram;
}

bool TunUdp::send(ByteView datagram) {
    std::lock_guard<std::mutex> guard(lock);
    if (fd < 0) return false;
    return ::send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(datagram.size());
}

bool TunUdp::sendTo(ByteView datagram, ByteView address) {
    const int family = TcpSocket::addressFamily(address);
    const size_t need = family == AF_INET ? sizeof(sockaddr_in) : family == AF_INET6 ? sizeof(sockaddr_in6) : 0;
    if (need == 0 || address.size() < need) return false;
    sockaddr_storage store{};
    std::memcpy(&store, address.data(), need);
    std::lock_guard<std::mutex> guard(lock);
    if (fd < 0) return false;
    return ::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&store), socklen_t(need)) == ssize_t(datagram.size());
}

namespace TunNet {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool validHost(std::string_view host) {
    if (host.empty() || host.size() > size_t(kMaxHostBytes)) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == ':' || c == '_';
    });
}

TcpDial dialTcp(const std::string& host, int port, int64_t budgetMs) {
    const auto addresses = TcpSocket::resolve(host, port, SocketKind::stream);
    if (addresses.empty()) return {nullptr, "找不到 " + host};
    const int64_t start = Clock::ms();
    const int64_t deadline = start + budgetMs;
    int error = ETIMEDOUT;
    int connected = -1;
    for (const SocketAddress& address : addresses) {
        const int64_t remaining = deadline - Clock::ms();
        if (remaining <= 0) {
            error = ETIMEDOUT;
            break;
        }
        const int family = TcpSocket::addressFamily(address);
        const size_t need = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (address.size() < need) continue;
        FdGuard fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) {
            error = errno;
            continue;
        }
        setBlocking(fd.get(), false);
        sockaddr_storage store{};
        std::memcpy(&store, address.data(), need);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&store), socklen_t(need)) == 0) {
            connected = fd.release();
            break;
        }
        error = errno;
        if (error == EINPROGRESS) {
            error = ETIMEDOUT;
            if (pollSocket(fd.get(), false, remaining) == 1) {
                int pending = 0;
                socklen_t length = sizeof pending;
                error = getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &length) == 0 ? pending : errno;
            }
            if (error == 0) {
                connected = fd.release();
                break;
            }
        }
    }
    if (connected < 0) return {nullptr, connectErrorText(error, host, port, Clock::ms() - start)};
    setBlocking(connected, true);
    auto socket = std::make_shared<TcpSocket>(connected, target(host, port));
    socket->setNoDelay(true);
    return {socket, ""};
}

UdpDial dialUdp(const std::string& host, int port) {
    // The resolver may list ::1 first for "localhost"; a target on this machine means IPv4.
    const std::string looked = host == "localhost" ? "127.0.0.1" : host;
    const auto addresses = TcpSocket::resolve(looked, port, SocketKind::datagram);
    if (addresses.empty()) return {nullptr, "找不到 " + host};
    auto socket = TunUdp::connect(addresses.front());
    if (!socket) return {nullptr, "开不了 UDP"};
    return {socket, ""};
}

std::string connectErrorText(int error, const std::string& host, int port, int64_t elapsedMs) {
    const std::string where = target(host, port);
    switch (error) {
        case EPERM:
        case EACCES:
            return "没有权限连 " + where;
        case EADDRNOTAVAIL:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
            return "到不了 " + where;
        case ECONNREFUSED:
            return where + " 拒绝连接（没有程序在听）";
        case ETIMEDOUT:
            return "连 " + where + " 超时";
        default:
            return elapsedMs >= kSlowDialMs ? "连 " + where + " 超时" : "连不上 " + where;
    }
}

std::string addressKey(ByteView address) {
    Bytes store(128, 0);
    std::copy_n(address.begin(), std::min<size_t>(address.size(), store.size()), store.begin());
    return NetInfo::addressText(store);
}

void sendClose(Link* link, uint32_t id, const std::string& reason) {
    if (!link || id == 0) return;
    Bytes header;
    Data::appendU32BE(header, id);
    Bytes body;
    if (!reason.empty()) body = JSON::encode(JSON::Value::object({{"error", reason}}));
    link->send(Msg::tunnelClose, header, body);
}

}  // namespace TunNet

}  // namespace qxvell
