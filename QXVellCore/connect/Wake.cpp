#include "QXVellCore/connect/Wake.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/UdpSocket.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace {

constexpr const char* kNoNicsMessage = "没有这台电脑的网卡信息：它要先装好 QXVell 并开机登录一次";
constexpr int kPorts[] = {9, 7};

const char* boolText(bool value) { return value ? "true" : "false"; }

std::optional<uint32_t> ipv4Of(const std::string& text) {
    uint32_t value = 0;
    int parts = 0;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (parts < 4) {
        unsigned part = 0;
        auto [next, error] = std::from_chars(at, end, part);
        if (error != std::errc() || next == at || next - at > 3 || part > 255) return std::nullopt;
        value = (value << 8) | part;
        ++parts;
        at = next;
        if (parts < 4) {
            if (at == end || *at != '.') return std::nullopt;
            ++at;
        }
    }
    if (at != end) return std::nullopt;
    return value;
}

// Whether one of this host's own subnets holds the address.
bool onLocalSubnet(const std::vector<UdpInterface>& local, const std::string& address) {
    const auto ip = ipv4Of(address);
    if (!ip) return false;
    for (const auto& nic : local) {
        const auto own = ipv4Of(nic.address);
        const auto mask = ipv4Of(nic.netmask);
        if (own && mask && (*own & *mask) == (*ip & *mask)) return true;
    }
    return false;
}

// The dotted text the sockets read the same way: no leading zeros that a parser could take
// for octal.
std::string dotted(uint32_t ip) {
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." + std::to_string((ip >> 8) & 255) +
           "." + std::to_string(ip & 255);
}

void addOnce(std::vector<std::string>& list, const std::string& address) {
    if (!address.empty() && std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
}

}  // namespace

Wake::Wake(VellHost& host)
    : testPort(
#ifdef QXVELL_DEV
          host.config().dev ? testPortOf(std::getenv("QXVELL_WAKE_PORT")) : 0
#else
          0
#endif
          ),
      host_(host) {
    host_.journal().add("Wake.init");
}

int Wake::testPortOf(const char* text) {
    if (!text) return 0;
    std::string_view view(text);
    if (!view.empty() && view.front() == '+') view.remove_prefix(1);
    int value = 0;
    auto [next, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || next != view.data() + view.size() || view.empty()) return 0;
    return value;
}

JSON::Value Wake::report() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (Clock::ms() - cachedAt < kReportMaxAgeMs && cached.isObject() && cached.size() > 0) return cached;
    }
    JSON::Value r = host_.platform()->wakeReport();
    if (!r.isObject()) r = JSON::Value::object();
    const std::vector<JSON::Value> nics = cardsOf(r);
    const bool wired = std::any_of(nics.begin(), nics.end(), [](const JSON::Value& nic) {
        const auto value = JSON::value(nic, "wired");
        return value && value->isBool() && JSON::toBool(*value, false);
    });
    std::string why = JSON::string(r, "why", "");
    if (!wired && why.empty()) why = "nowired";
    if (why.empty() && !host_.settings()->bool_("wakePrep", true)) why = "off";
    r.set("wired", wired);
    r.set("ready", !nics.empty() && why.empty());
    r.set("why", why);
    if (!r.contains("gw")) r.set("gw", "");
    std::lock_guard<std::mutex> guard(lock);
    cached = r;
    cachedAt = Clock::ms();
    return r;
}

JSON::Value Wake::status() {
    const JSON::Value r = report();
    return JSON::Value::object({{"ready", JSON::bool_(r, "ready", false)},
                                {"wired", JSON::bool_(r, "wired", false)},
                                {"why", JSON::string(r, "why", "")},
                                {"fastStartup", ""},
                                {"magic", JSON::Value::array()}});
}

JSON::Value Wake::deviceInfo(const std::string& deviceId, const std::vector<std::string>& online) {
    Account& account = *host_.account();
    const JSON::Value w = account.deviceWake(deviceId);
    const bool can = !JSON::array(w, "nics").elements().empty();
    const std::string gw = JSON::string(w, "gw", "");
    int64_t helpers = 0;
    if (!gw.empty()) {
        bool selfOnline = false;
        {
            Rendezvous& rendezvous = *host_.rendezvous();
            std::lock_guard<std::mutex> guard(rendezvous.lock);
            selfOnline = rendezvous.stateValue == "online";
        }
        if (selfOnline && JSON::string(report(), "gw", "") == gw) ++helpers;
        const std::string self = account.deviceId();
        for (const auto& id : online) {
            if (id == deviceId || id == self) continue;
            if (JSON::string(account.deviceWake(id), "gw", "") == gw) ++helpers;
        }
    }
    return JSON::Value::object({{"can", can},
                                {"ready", JSON::bool_(w, "ready", false)},
                                {"why", JSON::string(w, "why", "")},
                                {"wired", JSON::bool_(w, "wired", false)},
                                {"helpers", helpers}});
}

JSON::Value Wake::wake(const std::string& deviceId) {
    host_.journal().add(journalEntry("Wake.wake", deviceId));
    Account& account = *host_.account();
    const JSON::Value w = account.deviceWake(deviceId);
    const std::vector<JSON::Value> cards = cardsOf(w);
    if (deviceId.size() != 32 || cards.empty()) {
        return JSON::Value::object({{"success", false}, {"error", "no_nics"}, {"message", kNoNicsMessage}});
    }
    const std::string gw = JSON::string(w, "gw", "");
    bool direct = false;
    if (!gw.empty() && gw == JSON::string(report(), "gw", "")) {
        // A worker of the host: it ends when its three rounds are out or the host stops.
        direct = host_.workers().start("wake-direct",
                                       [this, cards](std::stop_token stop) { sendMagicPackets(cards, stop); });
    }
    JSON::Value list = JSON::Value::array();
    for (const auto& card : cards) list.push(card);
    const bool asked =
        host_.rendezvous()->send(JSON::Value::object({{"t", "wake"}, {"to", deviceId}, {"gw", gw}, {"nics", list}}));
    Log::write("[开机] 叫醒 " + account.deviceField(deviceId, "name") + "：本机直接发 " + boolText(direct) +
               "，请会合服务找帮手 " + boolText(asked));
    return JSON::Value::object({{"success", true}, {"direct", direct}, {"asked", asked}});
}

void Wake::helpNeighbour(const JSON::Value& message, std::stop_token stop) {
    const std::string name = host_.account()->deviceField(JSON::string(message, "for", ""), "name");
    if (!host_.platform()->canWakeOthers()) {
        Log::write("[开机] 替同局域网的 " + name + "：没连 Wi-Fi / 有线，发了也出不去");
        return;
    }
    const int sent = sendMagicPackets(cardsOf(message), stop);
    Log::write("[开机] 替同局域网的 " + name + " 发了 " + std::to_string(sent) + " 个唤醒包");
}

std::vector<JSON::Value> Wake::cardsOf(const JSON::Value& message) {
    std::vector<JSON::Value> cards;
    for (const auto& element : JSON::array(message, "nics").elements()) {
        if (element.isObject()) cards.push_back(element);
    }
    return cards;
}

std::optional<Bytes> Wake::magicPacket(const JSON::Value& card) {
    std::string mac;
    for (char c : JSON::string(card, "mac", "")) {
        if (c == ':' || c == '-') continue;
        mac.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    }
    if (mac.size() != 12) return std::nullopt;
    const auto bytes = Hex::decode(mac);
    if (!bytes || bytes->size() != 6) return std::nullopt;
    Bytes packet(6, 0xFF);
    packet.reserve(kMagicSize);
    for (int i = 0; i < 16; ++i) packet.insert(packet.end(), bytes->begin(), bytes->end());
    return packet;
}

Wake::Destinations Wake::destinations(const std::vector<UdpInterface>& local, const std::vector<JSON::Value>& cards) {
    Destinations out;
    addOnce(out.to, "255.255.255.255");
    std::vector<std::string> ownBroadcasts;
    for (const auto& nic : local) addOnce(ownBroadcasts, UdpSocket::broadcastAddress(nic.address, nic.netmask));
    for (const auto& address : ownBroadcasts) addOnce(out.to, address);
    // The service's list of a card's addresses is outside input: only what this host's own
    // subnets reach gets packets, never an address on some other network.
    for (const auto& card : cards) {
        const std::string ip = JSON::string(card, "ip", "");
        const std::string broadcast = UdpSocket::broadcastAddress(ip, JSON::string(card, "mask", ""));
        if (!broadcast.empty()) {
            if (std::find(ownBroadcasts.begin(), ownBroadcasts.end(), broadcast) != ownBroadcasts.end()) {
                addOnce(out.to, broadcast);
            } else {
                addOnce(out.skipped, broadcast);
            }
        }
        if (ip.empty()) continue;
        if (onLocalSubnet(local, ip)) {
            addOnce(out.to, dotted(*ipv4Of(ip)));
        } else {
            addOnce(out.skipped, ip);
        }
    }
    return out;
}

int Wake::sendMagicPackets(const std::vector<JSON::Value>& cards, std::stop_token stop) {
    const auto socket = UdpSocket::bind(0, true, false);
    if (!socket) {
        Log::write("[开机] 发唤醒包：UDP 打不开");
        return 0;
    }
    const Destinations where = destinations(UdpSocket::localInterfaces(), cards);
    for (const auto& address : where.skipped) Log::write("[开机] 发唤醒包：" + address + " 不在本机的网段里，跳过");
    std::vector<Bytes> packets;
    for (const auto& card : cards) {
        if (auto packet = magicPacket(card)) packets.push_back(std::move(*packet));
    }
    int sent = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (round > 0 && !WorkerSet::pause(stop, kRoundGapMs)) break;
        for (const auto& packet : packets) {
            if (testPort > 0) {
                sent += socket->send(packet, "127.0.0.1", testPort) ? 1 : 0;
                continue;
            }
            for (const auto& address : where.to) {
                for (int port : kPorts) sent += socket->send(packet, address, port) ? 1 : 0;
            }
        }
    }
    socket->close();
    return sent;
}


}  // namespace qxvell
