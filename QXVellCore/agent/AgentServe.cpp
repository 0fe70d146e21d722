// Serving one viewer's byte stream: the link hello, the session's threads, and the teardown.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/connect/Rendezvous.h"
#include "QXVellCore/foundation/ByteStream.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/tools/ClipSync.h"
#include "QXVellCore/tools/Tools.h"

namespace qxvell {

namespace {

constexpr uint32_t kTagLink = 0x51585631;  // "QXV1"
constexpr uint32_t kTagLan = 0x51584C31;   // "QXL1"

std::shared_ptr<Link> linkOver(const std::shared_ptr<ByteStream>& stream, const std::string& path, const Bytes& sendKey,
                               const Bytes& recvKey) {
    if (auto socket = std::dynamic_pointer_cast<TcpSocket>(stream)) {
        return Link::initOnTcpSocket(socket, path, sendKey, recvKey);
    }
    return Link::initOnRudpConn(stream, path, sendKey, recvKey);
}

// The host part of a peer text: inside the brackets of "[v6]:port", else before the first colon.
std::string peerHost(const std::string& text) {
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        return close == std::string::npos ? std::string() : text.substr(1, close - 1);
    }
    const auto colon = text.find(':');
    return colon == std::string::npos ? text : text.substr(0, colon);
}

}  // namespace

AgentSession::AgentSession() : link(Link::closed()) {
    createdAt = Clock::ms();
    heardAt = createdAt;
    activeAt = createdAt;
}

AgentSession::AgentSession(std::string sid_, std::string peer_, std::string mode_, Bytes sendKey_, Bytes recvKey_)
    : sid(std::move(sid_)),
      peer(std::move(peer_)),
      mode(std::move(mode_)),
      sendKey(std::move(sendKey_)),
      recvKey(std::move(recvKey_)),
      link(Link::closed()) {
    createdAt = Clock::ms();
    heardAt = createdAt;
    activeAt = createdAt;
}

AgentSession::~AgentSession() {
    inputQueue.close();
    pumpThread.join();
    injectThread.join();
    if (fileHandle) std::fclose(fileHandle);
}

bool AgentSession::isGenuineLan() {
    if (path != "lan") return false;
    const int known = lanKind.load();
    if (known == 1 || known == 2) return known == 1;
    std::string text;
    if (auto socket = std::dynamic_pointer_cast<TcpSocket>(link->currentStream())) text = socket->peer();
    const std::string host = peerHost(text);
    if (host.empty() || isPrivateLanAddress(host)) {
        lanKind = 1;
        return true;
    }
    if (lanKind.exchange(2) != 2) {
        Log::write("[被控] 这条局域网直连其实来自组网 / VPN / 端口映射的地址（" + host + "），码率按直连算");
    }
    return false;
}

bool isPrivateLanAddress(const std::string& hostText) {
    std::string host = hostText;
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (const auto zone = host.find('%'); zone != std::string::npos) host.erase(zone);
    if (host.rfind("::ffff:", 0) == 0) host.erase(0, 7);
    in_addr v4{};
    if (host.find(':') == std::string::npos && inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        const uint32_t a = ntohl(v4.s_addr);
        const auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
        return in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0xAC100000, 12) ||
               in(0xC0A80000, 16);
    }
    if (host.find(':') == std::string::npos) return false;
    if (host == "::1") return true;
    for (const char* prefix : {"fc", "fd", "fe8", "fe9", "fea", "feb"}) {
        if (host.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

void Agent::serveSession(std::shared_ptr<ByteStream> stream, const std::string& path,
                         std::shared_ptr<AgentSession> only) {
    const auto hello = stream->readExactly(8, kHelloWaitMs);
    if (!hello || hello->size() != 8) {
        stream->close();
        return;
    }
    const uint32_t magic = Data::readU32BE(*hello, 0);
    if (path == "lan" && magic == kTagLan && !only) {
        adoptLanStream(std::move(stream), *hello);
        return;
    }
    if (magic != kTagLink) {
        stream->close();
        return;
    }
    const std::string tag = Hex::encode(ByteView(*hello).subspan(4, 4));

    std::shared_ptr<AgentSession> session;
    Bytes sendKey, recvKey;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& candidate : sessions) {
            if (only && candidate != only) continue;
            // A connect request holds its place before its keys are agreed; until then no
            // stream can claim it.
            if (candidate->state == AgentSession::State::pending && !candidate->recvKey.empty() &&
                candidate->sid.rfind(tag, 0) == 0) {
                session = candidate;
                sendKey = candidate->sendKey;
                recvKey = candidate->recvKey;
                break;
            }
        }
    }
    if (!session) {
        stream->close();
        return;
    }

    // The 8-byte hello proves nothing: the stream takes the session only once its first frame
    // opens under the session's keys, so a stranger that guessed the tag cannot end the session
    // or hold it up for the real viewer.
    auto link = linkOver(stream, path, sendKey, recvKey);
    auto first = link->receive(kHelloWaitMs);
    if (!first) {
        link->close();
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        if (session->state != AgentSession::State::pending || !running.load()) {
            link->close();
            return;
        }
        session->link = link;
        session->path = path;
        session->state = AgentSession::State::live;
    }
    Log::write("[被控] 会话建立（" + path + "，" + session->mode + "）");

    const std::weak_ptr<Agent> weak = weak_from_this();
    session->pumpThread = NamedThread("agent-pump", [weak, session] {
        if (auto agent = weak.lock()) agent->pump(session);
    });
    session->injectThread = NamedThread("agent-inject", [weak, session] {
        if (auto agent = weak.lock()) agent->injectLoop(session);
    });
    if (!session->pumpThread.joinable() || !session->injectThread.joinable()) {
        // Without its threads the session could neither stream nor take input: it ends at once.
        Log::write("[被控] 开不了会话的线程，会话先结束");
        teardown(session);
        return;
    }
    publishSessions();
    {
        std::lock_guard<std::mutex> guard(lock);
        session->activeAt = Clock::ms();
    }
    if (session->mode == "view") declareActivity(false);
    updateAwake();

    handleControlMessage(session, std::make_pair(first->kind, std::move(first->body)));
    teardown(session);
}

void Agent::teardown(const std::shared_ptr<AgentSession>& session) {
    {
        std::lock_guard<std::mutex> guard(lock);
        session->state = AgentSession::State::closed;
    }
    host.clip()->dropDeferredForSession(*session);
    session->link->close();
    session->inputQueue.close();
    session->injectThread.join();
    bool aux = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        aux = session->aux.load();
    }
    if (session->mode == "view" && !aux) host.agentPlatform()->releaseHeldKeys();
    {
        std::lock_guard<std::mutex> guard(session->streamLock);
        if (session->stream) session->stream->close();
        session->stream.reset();
    }
    host.tools()->agentSessionEnded(*session);
    session->pumpThread.join();
    if (!session->lan) host.rendezvous()->send(JSON::Value::object({{"t", "close"}, {"sid", session->sid}}));
    Log::write("[被控] 会话结束");
    updateAudio();
    updatePrivacy(!aux);
    updateAwake();
    publishSessions();
}

}  // namespace qxvell
