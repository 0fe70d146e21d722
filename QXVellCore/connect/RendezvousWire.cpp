#include "QXVellCore/connect/RendezvousWire.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "QXVellCore/connect/RendezvousRecord.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/transport/RudpAddr.h"

namespace qxvell::RendezvousWire {

namespace {

std::string_view tag(bool towardsService) {
    return towardsService ? RendezvousRecord::kClientTag : RendezvousRecord::kServiceTag;
}

bool isDecimal(std::string_view text) {
    return !text.empty() && text.size() <= 9 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Bytes frame(uint8_t type, ByteView body) { return RendezvousRecord::frame(type, body); }

std::optional<uint32_t> recordLength(ByteView header) { return RendezvousRecord::length(header, 0, UINT32_MAX); }

std::optional<Bytes> connectionKey(std::string_view channelKeyHex, std::string_view clientNonceHex,
                                   std::string_view serverNonceHex) {
    if (channelKeyHex.size() != 64 || clientNonceHex.size() != 32 || serverNonceHex.size() != 32) return std::nullopt;
    const auto key = Hex::decode(channelKeyHex);
    const auto cn = Hex::decode(clientNonceHex);
    const auto sn = Hex::decode(serverNonceHex);
    if (!key || !cn || !sn) return std::nullopt;
    Bytes derived = RendezvousRecord::connectionKey(*key, *cn, *sn);
    if (derived.size() != 32) return std::nullopt;
    return derived;
}

Bytes nonce(bool towardsService, uint64_t counter) { return RendezvousRecord::nonce(tag(towardsService), counter); }

std::optional<Bytes> sealRecord(const Cipher& cipher, bool towardsService, uint64_t counter, const JSON::Value& message) {
    return RendezvousRecord::seal(cipher, tag(towardsService), counter, message);
}

std::optional<Bytes> openSealed(const Cipher& cipher, bool towardsService, ByteView body, uint64_t& lastCounter) {
    auto opened = RendezvousRecord::open(cipher, tag(towardsService), body, lastCounter);
    if (!opened) return std::nullopt;
    lastCounter = opened->counter;
    return std::move(opened->plaintext);
}

int64_t nextDelay(int64_t delay, bool cameOnline, bool quick) {
    return cameOnline ? 1000 : std::min<int64_t>(delay * 2, quick ? kQuickCapMs : 30000);
}

int64_t delayAfterFailures(int failures) {
    int64_t delay = 1000;
    for (int i = 0; i < failures; ++i) delay = nextDelay(delay, false);
    return delay;
}

Answer readAnswer(ByteView d) {
    Answer answer;
    if (d.size() >= 7 && d[0] == 0x81) {
        answer.kind = Answer::Kind::egress4;
        answer.address = std::to_string(d[1]) + "." + std::to_string(d[2]) + "." + std::to_string(d[3]) + "." +
                         std::to_string(d[4]) + ":" + std::to_string((int(d[5]) << 8) | d[6]);
    } else if (d.size() >= 8 && d[0] == 0x83) {
        answer.kind = Answer::Kind::natReply;
    } else if (d.size() >= 19 && d[0] == 0x86) {
        const RudpAddr address = RudpAddr::fromBytes(d, 1, (int(d[17]) << 8) | d[18]);
        answer.kind = Answer::Kind::egress6;
        answer.mapped = address.isIPv4Mapped();
        answer.address = address.text();
    }
    return answer;
}

std::optional<Bytes> registration(std::string_view probeHex) {
    if (probeHex.size() != 32) return std::nullopt;
    const auto token = Hex::decode(probeHex);
    if (!token) return std::nullopt;
    Bytes out{0x01};
    out.insert(out.end(), token->begin(), token->end());
    return out;
}

std::optional<Bytes> natProbe(std::string_view probeHex, uint8_t index) {
    auto out = registration(probeHex);
    if (!out) return std::nullopt;
    (*out)[0] = 0x03;
    out->push_back(index);
    return out;
}

std::vector<std::string> peerAddresses(const JSON::Value& message, bool allowIPv6) {
    std::vector<std::string> out;
    const std::string udp = JSON::string(message, "udp", "");
    if (udp.find(':') != std::string::npos) out.push_back(udp);
    std::optional<RudpAddr> udp6;
    if (allowIPv6) {
        const std::string text = JSON::string(message, "udp6", "");
        udp6 = RudpAddr::parse(text);
        if (udp6 && !udp6->isIPv4Mapped()) {
            out.push_back(text);
        } else {
            udp6.reset();
        }
    }
    const int64_t port = JSON::int_(message, "udp_port", 0);
    if (port < 1 || port > 65535) return out;
    const std::string portText = std::to_string(port);
    if (allowIPv6) {
        for (const std::string& v6 : JSON::strings(message, "v6")) {
            if (out.size() > 5) break;
            if (v6.size() < 3 || v6.size() > 45 || v6.find(':') == std::string::npos) continue;
            const std::string entry = "[" + v6 + "]:" + portText;
            if (udp6) {
                const auto parsed = RudpAddr::parse(entry);
                if (parsed && *parsed == *udp6) continue;
            }
            out.push_back(entry);
        }
    }
    for (const std::string& lan : JSON::strings(message, "lan")) {
        if (out.size() > 15) break;
        if (lan.size() < 7 || lan.size() > 15) continue;
        out.push_back(lan + ":" + portText);
    }
    return out;
}

bool hasRelayGrant(const JSON::Value& message) {
    if (message.size() == 0) return false;
    const auto relay = JSON::dict(message, "relay");
    if (!relay) return false;
    return !JSON::string(*relay, "grant", "").empty() && JSON::string(*relay, "mac", "").size() == 64 &&
           JSON::string(*relay, "host", "").find(':') != std::string::npos;
}

std::vector<std::string> relayHosts(const JSON::Value& grant, bool ipv6First) {
    const std::string host = JSON::string(grant, "host", "");
    const std::string host6 = JSON::string(grant, "host6", "");
    if (host6.empty()) return {host};
    if (ipv6First) return {host6, host};
    return {host, host6};
}

std::string relayMac(ByteView connKey, std::string_view sid) { return RendezvousRecord::relayMac(connKey, sid); }

std::optional<std::pair<std::string, int>> splitHostPort(std::string_view entry) {
    const size_t colon = entry.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view portText = entry.substr(colon + 1);
    const int port = isDecimal(portText) ? std::stoi(std::string(portText)) : 0;
    return std::make_pair(std::string(entry.substr(0, colon)), port);
}

std::vector<std::string> capabilities(bool supportsControl, bool canWakeOthers) {
    std::vector<std::string> caps{"relay2", "punch1", "punch2"};
    if (supportsControl) caps.push_back("guest1");
    caps.push_back("probe6");
    if (canWakeOthers) caps.push_back("wake1");
    return caps;
}

JSON::Value connectMessage(const std::string& to, const std::string& sid, const std::string& pub,
                           const std::string& mode, const std::string& guest, bool up) {
    JSON::Value message = JSON::Value::object({{"t", "connect"}, {"to", to}, {"sid", sid}, {"pub", pub}, {"mode", mode}});
    if (!guest.empty()) message.set("guest", guest);
    if (up) message.set("up", true);
    return message;
}

}  // namespace qxvell::RendezvousWire
