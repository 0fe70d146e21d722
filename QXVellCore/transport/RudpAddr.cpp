#include "QXVellCore/transport/RudpAddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "QXVellCore/foundation/Data.h"

namespace qxvell {

namespace {

std::string_view trimBlanks(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
}

}  // namespace

RudpAddr RudpAddr::ipv4(uint32_t address, int port) {
    return RudpAddr{0, (uint64_t(0x0000FFFFu) << 32) | address, port};
}

RudpAddr RudpAddr::fromBytes(ByteView bytes, size_t pos, int port) {
    return RudpAddr{Data::readU64BE(bytes, pos), Data::readU64BE(bytes, pos + 8), port};
}

std::optional<RudpAddr> RudpAddr::fromHost(std::string_view host, int64_t port) {
    if (port < 0 || port > 65535) return std::nullopt;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() || host.size() > 63) return std::nullopt;
    char text[64];
    std::memcpy(text, host.data(), host.size());
    text[host.size()] = 0;
    in_addr v4{};
    if (inet_pton(AF_INET, text, &v4) == 1) return ipv4(ntohl(v4.s_addr), int(port));
    in6_addr v6{};
    if (inet_pton(AF_INET6, text, &v6) == 1) return fromBytes(ByteView(v6.s6_addr, 16), 0, int(port));
    return std::nullopt;
}

std::optional<RudpAddr> RudpAddr::parse(std::string_view t) {
    t = trimBlanks(t);
    std::string_view host, portText;
    if (!t.empty() && t.front() == '[') {
        const size_t close = t.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = t.substr(1, close - 1);
        const std::string_view rest = t.substr(close + 1);
        if (rest.empty() || rest.front() != ':') return std::nullopt;
        portText = rest.substr(1);
    } else {
        const size_t colon = t.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = t.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return std::nullopt;
        portText = t.substr(colon + 1);
    }
    if (portText.empty() || portText.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : portText) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return fromHost(host, port);
}

std::optional<RudpAddr> RudpAddr::fromSockaddr(const void* sa, size_t length) {
    const auto* base = static_cast<const sockaddr*>(sa);
    if (length >= sizeof(sockaddr_in) && base->sa_family == AF_INET) {
        const auto* in = static_cast<const sockaddr_in*>(sa);
        return ipv4(ntohl(in->sin_addr.s_addr), ntohs(in->sin_port));
    }
    if (length >= sizeof(sockaddr_in6) && base->sa_family == AF_INET6) {
        const auto* in6 = static_cast<const sockaddr_in6*>(sa);
        return fromBytes(ByteView(in6->sin6_addr.s6_addr, 16), 0, ntohs(in6->sin6_port));
    }
    return std::nullopt;
}

size_t RudpAddr::toSockaddr(bool dual, void* out) const {
    if (dual) {
        auto* in6 = static_cast<sockaddr_in6*>(out);
        std::memset(in6, 0, sizeof *in6);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(uint16_t(port));
        writeBytes(MutableByteView(in6->sin6_addr.s6_addr, 16), 0);
        return sizeof *in6;
    }
    if (!isIPv4Mapped()) return 0;
    auto* in = static_cast<sockaddr_in*>(out);
    std::memset(in, 0, sizeof *in);
    in->sin_family = AF_INET;
    in->sin_port = htons(uint16_t(port));
    in->sin_addr.s_addr = htonl(ipv4Value());
    return sizeof *in;
}

std::string RudpAddr::hostText() const {
    if (isIPv4Mapped()) {
        const uint32_t a = ipv4Value();
        char buf[16];
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
        return buf;
    }
    uint8_t raw[16];
    writeBytes(MutableByteView(raw, 16), 0);
    char buf[64];
    if (!inet_ntop(AF_INET6, raw, buf, sizeof buf)) return "?";
    return buf;
}

std::string RudpAddr::text() const {
    std::string t;
    const bool v4 = isIPv4Mapped();
    if (!v4) t += '[';
    t += hostText();
    t += v4 ? ":" : "]:";
    t += std::to_string(port);
    return t;
}

bool RudpAddr::isPrivate() const {
    if (hi != 0) {
        const uint16_t first = uint16_t(hi >> 48);
        return (first & 0xFE00) == 0xFC00 || (first & 0xFFC0) == 0xFE80;
    }
    if (isIPv4Mapped()) {
        const uint32_t a = ipv4Value();
        return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168) ||
               (a >> 16) == ((169u << 8) | 254) || (a >> 24) == 127;
    }
    return lo == 1;
}

void RudpAddr::writeBytes(MutableByteView buffer, size_t pos) const {
    Data::writeU64BE(buffer, hi, pos);
    Data::writeU64BE(buffer, lo, pos + 8);
}

}  // namespace qxvell
