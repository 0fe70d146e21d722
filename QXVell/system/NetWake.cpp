// The live side of the wake report: the interface address list, sysfs, /proc/net and the
// network driver's wake settings.
#include "QXVell/system/NetWake.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>

namespace qxvell::NetWake {

namespace {

namespace fs = std::filesystem;

// Routing tables of routers run to many megabytes; the default route comes early.
constexpr size_t kTableCap = 16u << 20;
constexpr size_t kSysfsCap = 64;

// Names of software interfaces that may still look like cards: containers, bridges, tunnels and
// virtual machines' ends.
constexpr std::array<std::string_view, 16> kVirtualPrefixes = {
    "lo", "docker", "veth", "br-", "virbr", "vnet", "tun", "tap", "wg", "zt", "tailscale", "flannel", "cni", "lxc",
    "vmnet", "vboxnet"};

// At most `cap` bytes of a file; a table cut short loses its last, partial line.
std::string readCapped(const fs::path& path, size_t cap, bool wholeLines) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text;
    char chunk[16384];
    while (text.size() < cap) {
        in.read(chunk, std::streamsize(std::min(sizeof chunk, cap - text.size())));
        const std::streamsize got = in.gcount();
        if (got <= 0) break;
        text.append(chunk, size_t(got));
    }
    if (wholeLines && text.size() == cap && in.peek() != std::ifstream::traits_type::eof()) {
        const size_t lastLine = text.rfind('\n');
        text.resize(lastLine == std::string::npos ? 0 : lastLine + 1);
    }
    return text;
}

bool present(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::string macOf(const Bytes& hardware) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : hardware) {
        if (!out.empty()) out.push_back(':');
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::vector<AddressEntry> systemAddresses() {
    std::vector<AddressEntry> entries;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return entries;
    for (const ifaddrs* at = list; at; at = at->ifa_next) {
        AddressEntry entry;
        entry.name = at->ifa_name ? at->ifa_name : "";
        entry.up = (at->ifa_flags & IFF_UP) != 0;
        entry.loopback = (at->ifa_flags & IFF_LOOPBACK) != 0;
        if (!at->ifa_addr) {
            entry.family = AddressEntry::Family::none;
        } else if (at->ifa_addr->sa_family == AF_INET) {
            entry.family = AddressEntry::Family::ipv4;
            entry.ip = ipv4Text(at->ifa_addr);
            if (at->ifa_netmask) entry.mask = ipv4Text(at->ifa_netmask);
        } else if (at->ifa_addr->sa_family == AF_PACKET) {
            entry.family = AddressEntry::Family::link;
            const auto* link = reinterpret_cast<const sockaddr_ll*>(at->ifa_addr);
            const size_t length = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
            entry.hardware.assign(link->sll_addr, link->sll_addr + length);
        } else {
            entry.family = AddressEntry::Family::other;
        }
        entries.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return entries;
}

struct Nic {
    std::string mac;
    std::string ip;
    std::string mask;
};

bool virtualName(const std::string& name) {
    return std::any_of(kVirtualPrefixes.begin(), kVirtualPrefixes.end(),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
}

}  // namespace

Sources systemSources() { return Sources{"/", systemAddresses, magicPacketWakeEnabled}; }

std::string ipv4Text(const sockaddr* address) {
    if (!address || address->sa_family != AF_INET) return "";
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return "";
    return text;
}

std::map<std::string, std::string> interfaceTypes(const fs::path& root) {
    std::map<std::string, std::string> types;
    std::error_code ec;
    for (fs::directory_iterator it(root / "sys/class/net", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path base = it->path();
        const std::string type = readCapped(base / "type", kSysfsCap, false);
        types[base.filename().string()] =
            std::string(interfaceKind(type, present(base / "device"), present(base / "wireless"), present(base / "phy80211")));
    }
    return types;
}

std::optional<std::string> defaultGateway(const fs::path& root) {
    return gatewayFromRouteTable(readCapped(root / "proc/net/route", kTableCap, true));
}

std::optional<std::string> gatewayMac(const std::string& ip, const fs::path& root) {
    // Checked before the table is read: only an address picks a line.
    in_addr address{};
    if (ip.size() > 15 || ::inet_pton(AF_INET, ip.c_str(), &address) != 1) return std::nullopt;
    return macFromArpTable(readCapped(root / "proc/net/arp", kTableCap, true), ip);
}

bool magicPacketWakeEnabled(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ethtool_wolinfo wol{};
    wol.cmd = ETHTOOL_GWOL;
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    request.ifr_data = reinterpret_cast<char*>(&wol);
    const bool answered = ::ioctl(fd, SIOCETHTOOL, &request) == 0;
    ::close(fd);
    return answered && (wol.wolopts & WAKE_MAGIC) != 0;
}

JSON::Value report(const Sources& sources) {
    const auto types = interfaceTypes(sources.root);
    std::vector<std::string> order;
    std::map<std::string, Nic> nics;
    for (const auto& entry : sources.addresses ? sources.addresses() : std::vector<AddressEntry>{}) {
        if (entry.family == AddressEntry::Family::none || entry.loopback || !entry.up) continue;
        auto [at, added] = nics.try_emplace(entry.name);
        if (added) order.push_back(entry.name);
        Nic& nic = at->second;
        if (entry.family == AddressEntry::Family::ipv4 && nic.ip.empty()) {
            nic.ip = entry.ip;
            nic.mask = entry.mask;
        } else if (entry.family == AddressEntry::Family::link && entry.hardware.size() == 6 &&
                   std::any_of(entry.hardware.begin(), entry.hardware.end(), [](uint8_t b) { return b != 0; })) {
            nic.mac = macOf(entry.hardware);
        }
    }

    std::vector<JSON::Value> wired;
    std::vector<JSON::Value> wireless;
    std::vector<std::string> wiredNames;
    for (const auto& name : order) {
        const Nic& nic = nics.at(name);
        if (nic.mac.empty() || nic.ip.empty() || nic.ip.starts_with("169.254.") || virtualName(name)) continue;
        const auto type = types.find(name);
        if (type == types.end()) continue;
        const bool isWired = type->second == kEthernet;
        if (!isWired && type->second != kWifi) continue;
        JSON::Value card =
            JSON::Value::object({{"mac", nic.mac}, {"ip", nic.ip}, {"mask", nic.mask}, {"wired", isWired}});
        if (isWired) {
            wired.push_back(std::move(card));
            wiredNames.push_back(name);
        } else {
            wireless.push_back(std::move(card));
        }
    }
    JSON::Value list = JSON::Value::array();
    for (auto* group : {&wired, &wireless}) {
        for (auto& card : *group) {
            if (list.size() < kMaxNics) list.push(std::move(card));
        }
    }

    std::string gw;
    if (const auto gateway = defaultGateway(sources.root)) {
        if (const auto mac = gatewayMac(*gateway, sources.root)) gw = gatewayDigest(*mac);
    }

    bool ready = false;
    std::string why;
    if (!wiredNames.empty()) {
        ready = sources.magicPacketWake &&
                std::any_of(wiredNames.begin(), wiredNames.end(), [&](const std::string& n) { return sources.magicPacketWake(n); });
        if (!ready) why = "nomagic";
    }
    return JSON::Value::object({{"nics", std::move(list)}, {"gw", gw}, {"ready", ready}, {"why", why}});
}

}  // namespace qxvell::NetWake
