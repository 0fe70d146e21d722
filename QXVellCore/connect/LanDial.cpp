// Dialing a LAN host registered for direct connection: a parked link when one is fresh, else a
// connect (with one rescan when the host moved), the controller's handshake with the stored
// credential or the connection code, and the bookkeeping of what the host issued.
#include <algorithm>

#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/foundation/ByteStream.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace {

const char* const kNoDevice = "没有这台设备";
const char* const kUnreachable = "连不上这台电脑（它还在这个局域网里吗）";
const char* const kNeedCode = "要输对方屏幕上的局域网连接码";
constexpr int64_t kConnectMs = 2000;
constexpr int64_t kRescanMs = 900;

LanDirect::LanDial failed(std::string text, bool halt) {
    LanDirect::LanDial out;
    out.text = std::move(text);
    out.halt = halt;
    return out;
}

}  // namespace

LanDirect::LanDial LanDirect::dial(const std::string& hostId, const std::string& mode) {
    std::optional<Peer> peer;
    std::optional<Known> knownEntry;
    std::optional<Parked> taken;
    {
        std::lock_guard<std::mutex> guard(lock);
        loadStore();
        if (auto it = peers.find(hostId); it != peers.end()) peer = it->second;
        if (auto it = known.find(hostId); it != known.end()) knownEntry = it->second;
        if (mode == "view") {
            if (auto it = parked.find(hostId); it != parked.end()) {
                taken = std::move(it->second);
                parked.erase(it);
            }
        }
    }
    if (taken) {
        if (Clock::ms() - taken->at <= kParkUseMs && peer && peer->open) {
            LanDial out;
            out.ok = true;
            out.stream = std::move(taken->stream);
            out.sid = std::move(taken->sid);
            out.c2a = std::move(taken->c2a);
            out.a2c = std::move(taken->a2c);
            return out;
        }
        if (taken->stream) taken->stream->close();
    }
    if (!peer || !peer->open) return failed(kNoDevice, true);

    std::string ip = peer->ip;
    int64_t tcp = peer->tcp;
    auto stream = TcpSocket::connect(ip, int(tcp), kConnectMs);
    if (!stream) {
        const auto rows = scanNow(kRescanMs);
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [&hostId](const JSON::Value& r) { return JSON::string(r, "id", "") == hostId; });
        if (row == rows.end()) return failed(kUnreachable, false);
        ip = JSON::string(*row, "ip", ip);
        tcp = JSON::int_(*row, "tcp", tcp);
        stream = TcpSocket::connect(ip, int(tcp), kConnectMs);
        if (!stream) return failed(kUnreachable, false);
    }

    std::string kid, cred;
    if (isLowerHex(peer->kid, 16) && isLowerHex(peer->cred, 64)) {
        kid = peer->kid;
        cred = peer->cred;
    } else if (knownEntry && isLowerHex(knownEntry->kid, 16)) {
        std::string opened;
        {
            std::lock_guard<std::mutex> guard(lock);
            opened = openCredential(knownEntry->cred, knownContext(hostId, knownEntry->kid));
        }
        if (isLowerHex(opened, 64)) {
            kid = knownEntry->kid;
            cred = std::move(opened);
        }
    }
    const bool startedWithCred = !cred.empty();
    if (!startedWithCred && !isValidCode(peer->code)) {
        stream->close();
        return failed(kNeedCode, true);
    }

    const std::string sid = Random::hex(8);
    HandshakeResult result = handshake(*stream, hostId, sid, mode, peer->code, kid, cred, peer->remember);
    if (!result.ok && startedWithCred && result.why == "nocred") {
        // The host no longer has this credential (it restarted, say): the code may still pair.
        dropCredential(hostId);
        stream->close();
        if (isValidCode(peer->code)) {
            stream = TcpSocket::connect(ip, int(tcp), kConnectMs);
            if (!stream) return failed(kUnreachable, false);
            result = handshake(*stream, hostId, sid, mode, peer->code, "", "", peer->remember);
        }
    }
    if (!result.ok) {
        stream->close();
        if (startedWithCred && (result.why == "revoked" || result.why == "nocred")) dropCredential(hostId);
        if (result.halt) {
            // The user has to type the code again.
            std::lock_guard<std::mutex> guard(lock);
            if (auto it = peers.find(hostId); it != peers.end()) it->second.code.clear();
        }
        return failed(result.text, result.halt);
    }

    bool kept = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        loadStore();
        const bool issued = isLowerHex(result.kid, 16);
        if (auto it = peers.find(hostId); it != peers.end()) {
            it->second.ip = ip;
            it->second.tcp = tcp;
            if (!result.name.empty()) it->second.name = result.name;
            if (issued) {
                it->second.kid = result.kid;
                it->second.cred = result.cred;
            }
        }
        if (result.keep && issued) {
            known[hostId] = Known{result.name, ip, tcp, result.kid,
                                  sealCredential(result.cred, knownContext(hostId, result.kid)), Clock::unixSeconds()};
            saveStore();
            kept = true;
        } else if (auto it = known.find(hostId); it != known.end() && (it->second.ip != ip || it->second.tcp != tcp)) {
            it->second.ip = ip;
            it->second.tcp = tcp;
            saveStore();
        }
    }
    if (kept) host_.emit("lan", status());
    Log::write("[局域网] 直连上了 " + (result.name.empty() ? ip : result.name) + "（" + mode + "）");
    LanDial out;
    out.ok = true;
    out.stream = std::move(stream);
    out.sid = sid;
    out.c2a = std::move(result.c2a);
    out.a2c = std::move(result.a2c);
    return out;
}

}  // namespace qxvell
