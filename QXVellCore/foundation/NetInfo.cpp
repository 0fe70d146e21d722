#include "QXVellCore/foundation/NetInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>

#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell::NetInfo {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string numericHost(const sockaddr* sa) {
    const socklen_t len = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    char host[NI_MAXHOST];
    if (getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return {};
    return host;
}

// Addresses of the interfaces that are up and not loopback, of one family, as numeric text
// without their zone suffix, filtered by `keep(interface name, address)`.
template <typename Keep>
std::vector<std::string> interfaceAddresses(int family, size_t limit, Keep keep) {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* ifa = list; ifa != nullptr && out.size() < limit; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != family) continue;
        if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
        const std::string address = withoutZone(numericHost(ifa->ifa_addr));
        if (address.empty() || !keep(ifa->ifa_name ? ifa->ifa_name : "", address)) continue;
        if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
    freeifaddrs(list);
    return out;
}

}  // namespace

std::string withoutZone(std::string_view address) {
    return std::string(address.substr(0, address.find('%')));
}

bool isUsableIPv4(std::string_view interfaceName, std::string_view address) {
    if (startsWith(interfaceName, "awdl") || startsWith(interfaceName, "llw")) return false;
    return !startsWith(address, "127.") && !startsWith(address, "169.254.");
}

bool isGlobalIPv6(std::string_view address) {
    std::string lower(address);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return (startsWith(lower, "2") || startsWith(lower, "3")) && !startsWith(lower, "2001:db8");
}

std::vector<std::string> localIPv4() {
    return interfaceAddresses(AF_INET, 8, [](std::string_view name, std::string_view address) {
        return isUsableIPv4(name, address);
    });
}

std::vector<std::string> localIPv6() {
    return interfaceAddresses(AF_INET6, 4, [](std::string_view, std::string_view address) {
        return isGlobalIPv6(address);
    });
}

std::string addressText(ByteView socketAddress) {
    const int family = TcpSocket::addressFamily(socketAddress);
    const size_t need = family == AF_INET ? sizeof(sockaddr_in) : family == AF_INET6 ? sizeof(sockaddr_in6) : 0;
    if (need == 0 || socketAddress.size() < need) return {};
    sockaddr_storage ss{};
    std::memcpy(&ss, socketAddress.data(), need);
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), socklen_t(need), host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    std::string h = host;
    if (family == AF_INET6 && startsWith(h, "::ffff:")) return h.substr(7) + ":" + service;
    if (family == AF_INET6) return "[" + h + "]:" + service;
    return h + ":" + service;
}

std::string resolveIPv4(const std::string& host) {
    for (const SocketAddress& address : TcpSocket::resolve(host, 1, SocketKind::datagram)) {
        if (TcpSocket::addressFamily(address) != AF_INET) continue;
        const std::string text = addressText(address);
        return text.substr(0, text.find(':'));
    }
    return {};
}

std::string resolveIPv4(const std::string& host, int64_t timeoutMs) {
    in_addr literal{};
    if (inet_pton(AF_INET, host.c_str(), &literal) == 1) return host;
    struct Answer {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        std::string address;
    };
    auto answer = std::make_shared<Answer>();
    if (!startThread("resolve", [answer, host] {
            std::string address = resolveIPv4(host);
            std::lock_guard<std::mutex> guard(answer->lock);
            answer->address = std::move(address);
            answer->finished = true;
            answer->done.notify_all();
        })) {
        return {};
    }
    std::unique_lock<std::mutex> guard(answer->lock);
    answer->done.wait_for(guard, std::chrono::milliseconds(std::max<int64_t>(timeoutMs, 0)),
                          [&] { return answer->finished; });
    return answer->address;
}

void ignoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace qxvell::NetInfo
