#pragma once
// The one address type of the reliable-UDP transport. IPv4 and IPv6 alike live in a 128-bit IPv6
// address (IPv4 as ::ffff:a.b.c.d), so one dual-stack socket and one comparison serve both.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

struct RudpAddr {
    uint64_t hi = 0;  // first 8 bytes of the IPv6 address, big-endian
    uint64_t lo = 0;  // last 8 bytes
    int port = 0;     // 0..65535

    bool operator==(const RudpAddr&) const = default;

    // Numeric hosts only (IPv4, IPv6, bracketed IPv6); never a name look-up. Port 0 is allowed here.
    static std::optional<RudpAddr> fromHost(std::string_view host, int64_t port);
    // "host:port" or "[v6]:port", blanks around it ignored; port 1..65535.
    static std::optional<RudpAddr> parse(std::string_view text);
    static RudpAddr ipv4(uint32_t address, int port);
    // The 16-byte form at `pos` of `bytes` (the caller checks the length).
    static RudpAddr fromBytes(ByteView bytes, size_t pos, int port);
    // From a socket address as recvfrom gives it (sockaddr_in or sockaddr_in6); other families none.
    static std::optional<RudpAddr> fromSockaddr(const void* sockaddr, size_t length);

    bool isIPv4Mapped() const { return hi == 0 && (lo >> 32) == 0x0000FFFFu; }
    uint32_t ipv4Value() const { return uint32_t(lo); }

    // Dotted IPv4 for IPv4-mapped addresses, else the system's IPv6 text, no brackets.
    std::string hostText() const;
    // "a.b.c.d:port" or "[v6]:port".
    std::string text() const;
    bool isPrivate() const;
    void writeBytes(MutableByteView buffer, size_t pos) const;

    // Socket address for sendto: IPv6 (28 bytes) on a dual-stack socket, IPv4 (16 bytes) on an
    // IPv4 socket, which only IPv4-mapped addresses have. Gives the length, 0 when impossible.
    // `out` must hold a sockaddr_storage.
    size_t toSockaddr(bool dual, void* out) const;
};

}  // namespace qxvell
