// Pairing with a LAN host at once, by a typed address or by its id, and parking the authenticated
// link for the view session that dials next; the helpers that go with it.
#include <algorithm>
#include <cctype>
#include <stop_token>

#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/foundation/ByteStream.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/UdpSocket.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace {

const char* const kBadAddress = "地址格式不对，请填写 IP 或域名[:端口]";
const char* const kBadCode = "连接码是 8 位数字和小写字母";
const char* const kNeedPort = "要写端口（地址:端口）";
const char* const kNeedCode = "要输对方屏幕上的局域网连接码";
const char* const kNotFound = "没找到这台设备，先扫描一下";
const char* const kNotOnLan = "找不到这台电脑（不在同一个局域网，或者电脑没开局域网直连）";
const char* const kUnreachable = "连不上这台电脑（它还在这个局域网里吗）";
constexpr int64_t kAddressConnectMs = 3000;
constexpr int64_t kIdConnectMs = 2000;
constexpr int64_t kRescanMs = 900;
constexpr int64_t kProbeMs = 1000;
constexpr int64_t kProbeSliceMs = 50;
constexpr size_t kMaxProbeReply = 1024;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Letters, digits and "-._~": what a host name or an address can be made of.
bool isHostCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isIPv6Literal(std::string_view text) {
    if (text.find(':') == std::string_view::npos) return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    return true;
}

// A host's result after a failed handshake, as the pairing operations report it.
void takeFailure(LanDirect::LanAttempt& attempt, const LanDirect::HandshakeResult& result, std::string error) {
    attempt.ok = false;
    attempt.error = std::move(error);
    attempt.reason = result.text;
    attempt.stop = result.halt;
    attempt.left = JSON::int_(result.extra, "left", -1);
    attempt.wait = JSON::int_(result.extra, "wait", -1);
}

LanDirect::AttemptLink linkOf(const std::shared_ptr<ByteStream>& stream, const std::string& sid,
                              const LanDirect::HandshakeResult& result) {
    return LanDirect::AttemptLink{true,       stream,      sid,        result.name, result.kid,
                                  result.cred, result.keep, result.c2a, result.a2c};
}

}  // namespace

std::optional<LanDirect::Address> LanDirect::parseAddress(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    if (text.empty() || text.find("://") != std::string_view::npos) return std::nullopt;
    for (char c : text) {
        if (isSpace(c)) return std::nullopt;
    }
    // The text is read as the authority of a URL: no user, password, path, query or fragment.
    if (text.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
    std::string_view host;
    std::string_view rest;
    if (text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || !isIPv6Literal(text.substr(1, close - 1))) return std::nullopt;
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return std::nullopt;
    } else {
        const size_t colon = text.find(':');
        host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        for (char c : host) {
            if (!isHostCharacter(c)) return std::nullopt;
        }
    }
    if (host.empty()) return std::nullopt;
    Address out{std::string(host), 0};
    if (rest.empty()) return out;
    rest.remove_prefix(1);  // the colon
    if (rest.empty() || rest.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    out.port = port;
    return out;
}

std::string LanDirect::addressText(const std::string& host, int64_t port) {
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port > 0) out += ":" + std::to_string(port);
    return out;
}

std::optional<int> LanDirect::probeReplyPort(ByteView datagram, const std::string& sender, const std::string& host) {
    // Only the typed host names its own port: another machine that answers cannot send the
    // pairing (and the code proof in it) elsewhere.
    const auto from = parseIPv4(sender);
    const auto typed = parseIPv4(host);
    if (!from || !typed || *from != *typed || datagram.empty() || datagram.size() > kMaxProbeReply) return std::nullopt;
    const auto doc = JSON::parseObject(datagram);
    if (!doc || JSON::string(*doc, "t", "") != "lan!") return std::nullopt;
    const int64_t tcp = JSON::int_(*doc, "tcp", 0);
    if (tcp < 1 || tcp > 65535) return std::nullopt;
    return int(tcp);
}

LanDirect::LanAttempt LanDirect::connectAddress(const std::string& typedAddress, const std::string& typedCode,
                                                bool remember) {
    LanAttempt attempt;
    const auto address = parseAddress(typedAddress);
    if (!address) {
        attempt.stop = true;
        attempt.reason = kBadAddress;
        return attempt;
    }
    const std::string typed = normaliseCode(typedCode);
    if (!typed.empty() && !isValidCode(typed)) {
        attempt.stop = true;
        attempt.reason = kBadCode;
        return attempt;
    }

    // What this device already knows of the host at that address.
    std::string hostId, kid, cred;
    int port = address->port;
    bool knownMatched = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        loadStore();
        auto matches = [&](const std::string& ip, int64_t tcp) {
            return ip == address->host && (address->port == 0 || tcp == address->port);
        };
        // Several known hosts at one address (one machine, several ports): the latest pairing.
        const Known* knownEntry = nullptr;
        std::string knownId;
        for (const auto& [id, entry] : known) {
            if (matches(entry.ip, entry.tcp) && (!knownEntry || entry.at > knownEntry->at)) {
                knownEntry = &entry;
                knownId = id;
            }
        }
        const Peer* peer = nullptr;
        std::string peerId;
        for (const auto& [id, entry] : peers) {
            if (!matches(entry.ip, entry.tcp)) continue;
            if (knownEntry && id != knownId) continue;
            peer = &entry;
            peerId = id;
            break;
        }
        knownMatched = knownEntry != nullptr;
        hostId = knownEntry ? knownId : peerId;
        if (port == 0) port = int(knownEntry ? knownEntry->tcp : peer ? peer->tcp : 0);
        if (port < 0 || port > 65535) port = 0;
        if (peer && isLowerHex(peer->kid, 16) && isLowerHex(peer->cred, 64)) {
            kid = peer->kid;
            cred = peer->cred;
        } else if (knownEntry && isLowerHex(knownEntry->kid, 16)) {
            kid = knownEntry->kid;
            cred = openCredential(knownEntry->cred, knownContext(knownId, kid));
        }
    }

    if (port == 0 && parseIPv4(address->host)) {
        if (auto socket = UdpSocket::bind(0, false, false)) {
            const Bytes request = Data::bytes(kDiscoveryRequest);
            for (int discovery : discoveryPorts()) socket->send(request, address->host, discovery);
            const int64_t startedAt = Clock::ms();
            while (port == 0 && Clock::ms() - startedAt < kProbeMs) {
                auto datagram = socket->receive(kMaxProbeReply + 1, kProbeSliceMs);
                if (!datagram) continue;
                if (auto named = probeReplyPort(datagram->bytes, datagram->address, address->host)) port = *named;
            }
            socket->close();
        }
    }
    if (port == 0) {
        attempt.stop = true;
        attempt.reason = kNeedPort;
        return attempt;
    }

    const bool remembered = remember || knownMatched;
    std::string code = typed;
    // Asked to be remembered by a host this device has no entry of: the pairing must be by code,
    // so the host issues (and keeps) a new credential.
    if (!typed.empty() && remember && !knownMatched) {
        kid.clear();
        cred.clear();
    }
    if (typed.empty() && !isLowerHex(cred, 64)) {
        attempt.stop = true;
        attempt.reason = kNeedCode;
        return attempt;
    }

    for (int round = 0; round < 2; ++round) {
        auto stream = TcpSocket::connect(address->host, port, kAddressConnectMs);
        if (!stream) {
            attempt.stop = false;
            attempt.reason = "连不上 " + addressText(address->host, port);
            return attempt;
        }
        const bool credOffered = isLowerHex(kid, 16) && isLowerHex(cred, 64);
        const std::string sid = Random::hex(8);
        std::string reported;
        const HandshakeResult result = handshake(*stream, hostId, sid, "view", code, kid, cred, remember,
                                                 [&reported](const std::string& id) { reported = id; });
        if (!result.ok) {
            stream->close();
            takeFailure(attempt, result, result.why);
            const bool refused = result.why == "nocred" || result.why == "revoked";
            if (credOffered && refused) {
                // A refused credential is never offered again.
                dropCredential(hostId);
                if (!typed.empty() && round == 0) {
                    kid.clear();
                    cred.clear();
                    continue;
                }
            }
            return attempt;
        }
        attempt.auth = credOffered ? "cred" : "code";
        parkLink(reported, address->host, port, attempt, linkOf(stream, sid, result), remembered);
        attempt.id = reported;
        attempt.ip = address->host;
        attempt.tcp = port;
        if (isLowerHex(reported, 32)) {
            std::lock_guard<std::mutex> guard(lock);
            loadStore();
            Peer& peer = peers[reported];
            if (!result.name.empty()) peer.name = result.name;
            peer.ip = address->host;
            peer.tcp = port;
            if (isValidCode(typed)) peer.code = typed;
            peer.remember = remembered;
            peer.open = true;
        }
        return attempt;
    }
    return attempt;
}

LanDirect::LanAttempt LanDirect::connectById(const std::string& hostId, const std::string& name, const std::string& ip,
                                             int64_t tcp, const std::string& typedCode, bool remember, bool useStored) {
    LanAttempt attempt;
    attempt.id = hostId;
    attempt.name = name;
    attempt.ip = ip;
    attempt.tcp = tcp;
    auto fail = [&attempt](const char* error, const char* reason, bool stop) {
        attempt.error = error;
        attempt.reason = reason;
        attempt.stop = stop;
        return attempt;
    };
    if (!isLowerHex(hostId, 32) || !parseIPv4(ip) || tcp < 1 || tcp > 65535) return fail("gone", kNotFound, true);
    const std::string typed = normaliseCode(typedCode);
    if (!typed.empty() && !isValidCode(typed)) return fail("badcode", kBadCode, true);

    std::string kid, cred;
    bool fromKnown = false;
    if (useStored) {
        std::lock_guard<std::mutex> guard(lock);
        loadStore();
        if (auto it = peers.find(hostId);
            it != peers.end() && isLowerHex(it->second.kid, 16) && isLowerHex(it->second.cred, 64)) {
            kid = it->second.kid;
            cred = it->second.cred;
        } else if (auto entry = known.find(hostId); entry != known.end() && isLowerHex(entry->second.kid, 16)) {
            const std::string opened = openCredential(entry->second.cred, knownContext(hostId, entry->second.kid));
            if (isLowerHex(opened, 64)) {
                kid = entry->second.kid;
                cred = opened;
                fromKnown = true;
            }
        }
    }
    if (cred.empty() && typed.empty()) return fail("needcode", kNeedCode, true);

    std::string atIp = ip;
    int64_t atTcp = tcp;
    for (int round = 0; round < 2; ++round) {
        auto stream = TcpSocket::connect(atIp, int(atTcp), kIdConnectMs);
        if (!stream) {
            const auto rows = scanNow(kRescanMs);
            const auto row = std::find_if(rows.begin(), rows.end(), [&hostId](const JSON::Value& r) {
                return JSON::string(r, "id", "") == hostId;
            });
            if (row == rows.end()) return fail("gone", kNotOnLan, false);
            atIp = JSON::string(*row, "ip", atIp);
            atTcp = JSON::int_(*row, "tcp", atTcp);
            stream = TcpSocket::connect(atIp, int(atTcp), kIdConnectMs);
            if (!stream) return fail("net", kUnreachable, false);
        }
        const bool useCred = !cred.empty();
        const bool asRemembered = useCred ? fromKnown : remember;
        const std::string sid = Random::hex(8);
        const HandshakeResult result =
            handshake(*stream, hostId, sid, "view", useCred ? std::string() : typed, useCred ? kid : std::string(),
                      useCred ? cred : std::string(), asRemembered);
        if (!result.ok) {
            stream->close();
            takeFailure(attempt, result,
                        result.why.empty() ? "drop" : result.why == "bad" ? "proto" : result.why);
            if (useCred && (result.why == "nocred" || result.why == "revoked")) {
                dropCredential(hostId);
                if (result.why == "nocred" && !typed.empty() && round == 0) {
                    kid.clear();
                    cred.clear();
                    continue;
                }
            }
            return attempt;
        }
        attempt.auth = useCred ? "cred" : "code";
        attempt.ip = atIp;
        attempt.tcp = atTcp;
        parkLink(hostId, atIp, atTcp, attempt, linkOf(stream, sid, result), asRemembered);
        // Open for direct dialing, so that the parked link serves the next dial.
        std::lock_guard<std::mutex> guard(lock);
        if (auto it = peers.find(hostId); it != peers.end()) it->second.open = true;
        return attempt;
    }
    return attempt;
}

void LanDirect::parkLink(const std::string& hostId, const std::string& ip, int64_t tcp, LanAttempt& attempt,
                         const AttemptLink& link, bool remember) {
    if (!link.stream) return;
    attempt.ok = true;
    attempt.error.clear();
    attempt.reason.clear();
    attempt.stop = false;
    if (!link.name.empty()) attempt.name = link.name;

    std::shared_ptr<ByteStream> earlier;
    bool kept = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        loadStore();
        Peer& peer = peers[hostId];
        peer.ip = ip;
        peer.tcp = tcp;
        if (!link.name.empty()) peer.name = link.name;
        const bool issued = isLowerHex(link.kid, 16);
        if (issued) {
            peer.kid = link.kid;
            peer.cred = link.cred;
        }
        peer.remember = remember;
        if (link.keep && issued) {
            known[hostId] = Known{peer.name, ip, tcp, link.kid, sealCredential(link.cred, knownContext(hostId, link.kid)),
                                  Clock::unixSeconds()};
            saveStore();
            kept = true;
        } else if (auto it = known.find(hostId); it != known.end()) {
            Known& entry = it->second;
            const bool renamed = !link.name.empty() && entry.name != link.name;
            if (entry.ip != ip || entry.tcp != tcp || renamed) {
                entry.ip = ip;
                entry.tcp = tcp;
                if (renamed) entry.name = link.name;
                saveStore();
            }
        }
        if (auto it = parked.find(hostId); it != parked.end()) {
            earlier = std::move(it->second.stream);
            parked.erase(it);
        }
        parked[hostId] = Parked{link.stream, link.sid, link.c2a, link.a2c, Clock::ms()};
    }
    if (earlier) earlier->close();
    if (kept) host_.emit("lan", status());
    Log::write("[局域网] 认证好了 " + (attempt.name.empty() ? ip : attempt.name) + "，链路先放着");
    const std::string sid = link.sid;
    const bool started =
        host_.workers().start("lan-park", [this, hostId, sid](std::stop_token) { expireParked(hostId, sid); });
    // The host is stopping: nobody is left to take the link.
    if (!started) {
        std::shared_ptr<ByteStream> stale;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (auto it = parked.find(hostId); it != parked.end() && it->second.sid == sid) {
                stale = std::move(it->second.stream);
                parked.erase(it);
            }
        }
        if (stale) stale->close();
    }
}

void LanDirect::expireParked(const std::string& hostId, const std::string& sid) {
    // A stopping host ends the wait early; the link is closed then all the same.
    WorkerSet::pause(host_.workers().token(), kParkKeepMs);
    std::shared_ptr<ByteStream> stale;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (auto it = parked.find(hostId); it != parked.end() && it->second.sid == sid) {
            stale = std::move(it->second.stream);
            parked.erase(it);
        }
    }
    if (stale) stale->close();
}

void LanDirect::dropParked(const std::string& hostId) {
    std::shared_ptr<ByteStream> stale;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (auto it = parked.find(hostId); it != parked.end()) {
            stale = std::move(it->second.stream);
            parked.erase(it);
        }
    }
    if (stale) stale->close();
}

void LanDirect::registerPeer(const std::string& hostId, const std::string& name, const std::string& ip, int64_t tcp,
                             const std::string& code, bool remember) {
    if (!isLowerHex(hostId, 32)) return;
    const std::string typed = normaliseCode(code);
    std::lock_guard<std::mutex> guard(lock);
    loadStore();
    Peer& peer = peers[hostId];
    if (!name.empty()) peer.name = name;
    if (!ip.empty() && tcp >= 1 && tcp <= 65535) {
        peer.ip = ip;
        peer.tcp = tcp;
    }
    if (isValidCode(typed)) peer.code = typed;
    peer.remember = remember;
    peer.open = true;
}

void LanDirect::forgetCredentials(const std::string& hostId) {
    bool removed = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        loadStore();
        if (auto it = peers.find(hostId); it != peers.end()) {
            it->second.kid.clear();
            it->second.cred.clear();
            it->second.code.clear();
        }
        if (known.erase(hostId) > 0) {
            removed = true;
            saveStore();
        }
    }
    if (removed) host_.emit("lan", status());
}

bool LanDirect::isKnown(const std::string& hostId) {
    std::lock_guard<std::mutex> guard(lock);
    loadStore();
    return known.count(hostId) > 0;
}

bool LanDirect::hasCredential(const std::string& hostId) {
    std::lock_guard<std::mutex> guard(lock);
    loadStore();
    if (auto it = peers.find(hostId);
        it != peers.end() && isLowerHex(it->second.kid, 16) && isLowerHex(it->second.cred, 64)) {
        return true;
    }
    const auto it = known.find(hostId);
    return it != known.end() && isLowerHex(it->second.kid, 16);
}

std::vector<JSON::Value> LanDirect::scanFor(int64_t durationMs) { return finishScan(scanNow(durationMs), false); }

}  // namespace qxvell
