// A controller on the local network: the pairing handshake on the agent's LAN listener, then a
// session keyed by it, admitted like any other and served on the same stream.
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/foundation/ByteStream.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace {

// Handshakes at once on this host, the one that would be the fifth refused as busy.
constexpr int kHandshakesBusyAt = 5;

}  // namespace

void Agent::adoptLanStream(std::shared_ptr<ByteStream> stream, const Bytes& hello) {
    if (hello.size() < 8) {
        stream->close();
        return;
    }
    LanDirect& lan = *host.lan();
    const uint32_t firstLength = Data::readU32BE(hello, 4);
    const int running = lan.handshakes.withLock([](int& count) { return ++count; });
    std::optional<LanDirect::Accepted> accepted;
    if (running < kHandshakesBusyAt) {
        accepted = lan.acceptHandshake(stream, firstLength);
    } else {
        LanDirect::writeFrame(*stream, false, JSON::Value::object({{"error", "busy"}}));
        stream->close();
    }
    lan.handshakes.withLock([](int& count) { --count; });
    if (!accepted) return;
    {
        std::lock_guard<std::mutex> guard(lan.lock);
        lan.adopted.insert(accepted->kid);
    }
    if (!controlAllowed() || host.config().loginWindow) {
        stream->close();
        return;
    }

    const std::string mode = accepted->mode == "file" ? "file" : "view";
    auto session = std::make_shared<AgentSession>(accepted->sid, accepted->cid, mode, accepted->a2c, accepted->c2a);
    session->lan = true;
    session->lanKid = accepted->kid;
    session->guestName = accepted->name + "（局域网）";
    // Admission appends the session in the same hold of the lock that counted.
    if (admit(accepted->cid, mode, session)) {
        stream->close();
        return;
    }
    Log::write("[被控] 局域网直连：" + session->guestName + " 连进来了（" + mode + "）");

    // This stream may claim only the session its own handshake made.
    serveSession(stream, "lan", session);
    std::lock_guard<std::mutex> guard(lock);
    if (session->state == AgentSession::State::pending) session->state = AgentSession::State::closed;
}

}  // namespace qxvell
