// The readers of the kernel's network tables. Their text is read like any outside bytes: a line
// that does not have exactly the expected shape is passed over.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdint>
#include <cstring>

#include "QXVell/system/NetWake.h"
#include "QXVellCore/foundation/Hash.h"

namespace qxvell::NetWake {

namespace {

constexpr uint32_t kRouteUp = 0x0001;       // RTF_UP
constexpr uint32_t kNeighbourComplete = 0x02;  // ATF_COM

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && isBlank(line[at])) ++at;
        size_t end = at;
        while (end < line.size() && !isBlank(line[end])) ++end;
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

// A whole number in `base` of between minDigits and maxDigits characters (a sign only where T
// has one) that fits T.
template <typename T>
std::optional<T> wholeNumber(std::string_view text, int base, size_t minDigits, size_t maxDigits) {
    if (text.size() < minDigits || text.size() > maxDigits) return std::nullopt;
    T value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<uint32_t> hexNumber(std::string_view text, size_t minDigits, size_t maxDigits) {
    return wholeNumber<uint32_t>(text, 16, minDigits, maxDigits);
}

std::optional<uint32_t> decimalNumber(std::string_view text) { return wholeNumber<uint32_t>(text, 10, 1, 10); }

// The kernel prints a route's unsigned metric as a signed number: past 2^31 it reads negative.
std::optional<uint32_t> routeMetric(std::string_view text) {
    const auto value = wholeNumber<int64_t>(text, 10, 1, 11);
    if (!value || *value < INT32_MIN || *value > int64_t(UINT32_MAX)) return std::nullopt;
    return uint32_t(*value);
}

std::optional<in_addr> ipv4Of(std::string_view text) {
    if (text.empty() || text.size() > 15) return std::nullopt;
    const std::string z(text);
    in_addr address{};
    if (::inet_pton(AF_INET, z.c_str(), &address) != 1) return std::nullopt;
    return address;
}

}  // namespace

std::string_view interfaceKind(std::string_view typeText, bool hasDevice, bool hasWireless, bool hasPhy80211) {
    if (hasWireless || hasPhy80211) return kWifi;
    while (!typeText.empty() && (isBlank(typeText.back()) || typeText.back() == '\n')) typeText.remove_suffix(1);
    // 1 is the kernel's ARPHRD_ETHER; without a device behind it, it is a bridge, a veth or the like.
    return hasDevice && decimalNumber(typeText) == 1u ? kEthernet : kVirtual;
}

std::optional<std::string> gatewayFromRouteTable(std::string_view table) {
    std::optional<uint32_t> best;
    uint32_t bestMetric = 0;
    for (std::string_view line : split(table, '\n')) {
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        const auto f = fields(line);
        if (f.size() < 8) continue;
        const auto destination = hexNumber(f[1], 8, 8);
        const auto gateway = hexNumber(f[2], 8, 8);
        const auto flags = hexNumber(f[3], 1, 8);
        const auto metric = routeMetric(f[6]);
        const auto mask = hexNumber(f[7], 8, 8);
        if (!destination || !gateway || !flags || !metric || !mask) continue;
        if (*destination != 0 || *mask != 0 || !(*flags & kRouteUp) || *gateway == 0) continue;
        if (!best || *metric < bestMetric) {
            best = gateway;
            bestMetric = *metric;
        }
    }
    if (!best) return std::nullopt;
    // The kernel prints the address as the number its network-order bytes make in this machine's
    // own byte order: the same bytes in memory give the address back.
    in_addr address{};
    std::memcpy(&address.s_addr, &*best, sizeof address.s_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &address, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> normalMac(std::string_view text) {
    const auto groups = split(text, ':');
    if (groups.size() != 6) return std::nullopt;
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto group : groups) {
        const auto value = hexNumber(group, 1, 2);
        if (!value) return std::nullopt;
        if (!out.empty()) out.push_back(':');
        out.push_back(kDigits[*value >> 4]);
        out.push_back(kDigits[*value & 15]);
    }
    return out;
}

std::optional<std::string> macFromArpTable(std::string_view table, const std::string& ip) {
    const auto wanted = ipv4Of(ip);
    if (!wanted) return std::nullopt;
    for (std::string_view line : split(table, '\n')) {
        // IP address, HW type, Flags, HW address, Mask, Device
        const auto f = fields(line);
        if (f.size() < 4) continue;
        const auto address = ipv4Of(f[0]);
        if (!address || address->s_addr != wanted->s_addr) continue;
        if (f[2].substr(0, 2) != "0x") continue;
        const auto flags = hexNumber(f[2].substr(2), 1, 8);
        if (!flags || !(*flags & kNeighbourComplete)) continue;
        if (auto mac = normalMac(f[3])) return mac;
    }
    return std::nullopt;
}

std::string gatewayDigest(const std::string& gatewayMac) {
    return Hash::sha256Hex(std::string(kGatewayLabel) + gatewayMac).substr(0, 16);
}

}  // namespace qxvell::NetWake
