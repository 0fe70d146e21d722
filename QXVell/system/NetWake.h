#pragma once
// Whether this machine can be woken by a magic packet, and what a neighbour needs to send one:
// its wired and wireless cards, and a digest of the LAN gateway's hardware address that devices
// compare to tell whether they share a LAN. Read from the kernel's own tables (the interface
// address list, sysfs, /proc/net) and the network driver; nothing here runs a program or logs.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"

struct sockaddr;

namespace qxvell::NetWake {

// The label in front of the gateway's address in its digest. Devices of every installation
// compare digests, so it never changes.
inline constexpr std::string_view kGatewayLabel = "qxvell-gw-v1:";
inline constexpr size_t kMaxNics = 8;

// Interface kinds as interfaceTypes gives them.
inline constexpr std::string_view kEthernet = "ethernet";
inline constexpr std::string_view kWifi = "wifi";
inline constexpr std::string_view kVirtual = "virtual";

// One entry of the system's interface address list, as the report reads it.
struct AddressEntry {
    enum class Family { none, ipv4, link, other };
    std::string name;
    bool up = false;
    bool loopback = false;
    Family family = Family::none;
    std::string ip;    // ipv4: the address
    std::string mask;  // ipv4: its netmask; empty when the entry has none
    Bytes hardware;    // link: the hardware address
};

// Where the report looks; tests point each at fixtures.
struct Sources {
    // Stands for "/": sys/class/net, proc/net/route and proc/net/arp are read below it.
    std::filesystem::path root = "/";
    std::function<std::vector<AddressEntry>()> addresses;
    // Whether the named card wakes on a magic packet.
    std::function<bool(const std::string& name)> magicPacketWake;
};
// The live machine.
Sources systemSources();

// The report {nics, gw, ready, why}: at most 8 cards {mac, ip, mask, wired}, wired first, each
// group in the order the system lists them; "ready" when a wired card qualified and one of them
// wakes on a magic packet, else "why" is "nomagic" (with a wired card) or empty.
JSON::Value report(const Sources& sources = systemSources());

// Interface name to kEthernet (type 1 with a device behind it, not wireless), kWifi (a wireless
// card) or kVirtual, for every interface in <root>/sys/class/net.
std::map<std::string, std::string> interfaceTypes(const std::filesystem::path& root = "/");
// The kind of one interface from its sysfs "type" text and which of "device", "wireless" and
// "phy80211" it has.
std::string_view interfaceKind(std::string_view typeText, bool hasDevice, bool hasWireless, bool hasPhy80211);

// Dotted decimal text of an IPv4 socket address; empty for anything else.
std::string ipv4Text(const sockaddr* address);

// The gateway of the lowest-metric default route in <root>/proc/net/route.
std::optional<std::string> defaultGateway(const std::filesystem::path& root = "/");
// The same from the table's text.
std::optional<std::string> gatewayFromRouteTable(std::string_view table);

// The hardware address of a complete entry for `ip` in <root>/proc/net/arp, as six two-digit
// lower-case groups joined by ":". None when `ip` is not an IPv4 address.
std::optional<std::string> gatewayMac(const std::string& ip, const std::filesystem::path& root = "/");
// The same from the table's text.
std::optional<std::string> macFromArpTable(std::string_view table, const std::string& ip);
// Six groups of one or two hexadecimal digits joined by ":", written as two lower-case digits
// each; none for anything else.
std::optional<std::string> normalMac(std::string_view text);

// The first 16 hexadecimal digits of SHA-256 over kGatewayLabel and the gateway's address text.
std::string gatewayDigest(const std::string& gatewayMac);

// Whether the driver of the named card has wake on magic packet switched on; false when it
// cannot tell.
bool magicPacketWakeEnabled(const std::string& name);

}  // namespace qxvell::NetWake
