#include "QXVellCore/foundation/UdpSocket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "QXVellCore/foundation/TcpSocket.h"

namespace qxvell {

namespace {

std::string dotted(const sockaddr* sa) {
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return {};
    return text;
}

// The pieces of a dotted text that read as whole numbers 0..255, in order.
std::vector<int> octets(const std::string& text) {
    std::vector<int> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('.', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view piece(text.data() + start, end - start);
        int value = 0;
        const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (!piece.empty() && ec == std::errc() && ptr == piece.data() + piece.size() && value >= 0 && value <= 255)
            out.push_back(value);
        start = end + 1;
    }
    return out;
}

}  // namespace

UdpSocket::UdpSocket(int fd, int port) : fd_(fd), port_(port), closedFlag_(false) {}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<UdpSocket> UdpSocket::bind(int port, bool broadcast, bool reuseAddress) {
    if (port > 65535) return nullptr;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    const int one = 1;
    if (broadcast) setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    if (reuseAddress) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port > 0 ? port : 0));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<UdpSocket>(fd, socketLocalPort(fd));
}

bool UdpSocket::send(ByteView bytes, const std::string& address, int port) {
    if (isClosed() || port < 1 || port > 65535) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return false;
    ssize_t n;
    do {
        n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (n < 0 && errno == EINTR);
    return n >= 0 && size_t(n) == bytes.size();
}

UdpSocket::SendResult UdpSocket::sendNow(ByteView bytes, const std::string& address, int port) {
    if (isClosed() || port < 1 || port > 65535) return SendResult::failed;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return SendResult::failed;
    ssize_t n;
    do {
        n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) return SendResult::full;
    return n >= 0 && size_t(n) == bytes.size() ? SendResult::sent : SendResult::failed;
}

std::optional<UdpDatagram> UdpSocket::receive(size_t maxSize, int64_t timeoutMs) {
    if (isClosed()) return std::nullopt;
    if (pollSocket(fd_, true, timeoutMs) != 1 || isClosed()) return std::nullopt;
    UdpDatagram datagram;
    datagram.bytes.resize(maxSize);
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, datagram.bytes.data(), maxSize, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0 || from.ss_family != AF_INET) return std::nullopt;
    datagram.bytes.resize(size_t(n));
    datagram.address = dotted(reinterpret_cast<const sockaddr*>(&from));
    datagram.port = ntohs(reinterpret_cast<const sockaddr_in*>(&from)->sin_port);
    return datagram;
}

void UdpSocket::close() {
    const bool wasClosed = closedFlag_.withLock([](bool& closed) { return std::exchange(closed, true); });
    // Linux wakes pollers of an unconnected datagram socket on shutdown even though it reports
    // ENOTCONN; the descriptor itself is closed with the object.
    if (!wasClosed) ::shutdown(fd_, SHUT_RDWR);
}

bool UdpSocket::isClosed() const { return closedFlag_.get(); }

std::vector<UdpInterface> UdpSocket::localInterfaces() {
    std::vector<UdpInterface> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
        UdpInterface entry{ifa->ifa_name ? ifa->ifa_name : "", dotted(ifa->ifa_addr), dotted(ifa->ifa_netmask)};
        if (entry.address.empty() || entry.netmask.empty() || entry.address.rfind("127.", 0) == 0) continue;
        out.push_back(std::move(entry));
    }
    freeifaddrs(list);
    return out;
}

std::string UdpSocket::broadcastAddress(const std::string& address, const std::string& netmask) {
    const std::vector<int> a = octets(address), m = octets(netmask);
    if (a.size() != 4 || m.size() != 4) return {};
    std::string out;
    for (int i = 0; i < 4; ++i) {
        if (i) out += '.';
        out += std::to_string((a[i] | (~m[i] & 0xff)) & 0xff);
    }
    return out;
}

}  // namespace qxvell
