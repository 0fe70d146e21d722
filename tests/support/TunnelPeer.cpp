#include "support/TunnelPeer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tunnels/TunnelSockets.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "support/LoopbackTcp.h"

namespace qxvell::test {

namespace {

constexpr int64_t kReceiveSliceMs = 200;

// The socket address `fd` is bound to, as the tunnels keep senders' addresses.
Bytes boundAddress(TunUdp& socket) {
    std::lock_guard<std::mutex> guard(socket.lock);
    sockaddr_storage store{};
    socklen_t length = sizeof store;
    if (socket.fd < 0 || getsockname(socket.fd, reinterpret_cast<sockaddr*>(&store), &length) != 0) return {};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&store);
    return Bytes(bytes, bytes + length);
}

}  // namespace

TunnelPeer::TunnelPeer(VellHost& viewer, std::shared_ptr<ViewSession> session, std::string tag)
    : tunnels_(*viewer.tunnels()), session_(std::move(session)), tag_(std::move(tag)) {}

TunnelPeer::~TunnelPeer() {
    tunnels_.closeTag(tag_, "", true);
    stopping_ = true;
    receiver_.join();
    if (shared_) shared_->close();
}

TunnelPeer::Channel TunnelPeer::openTcp(const std::string& host, int port, int64_t waitMs) {
    Channel made;
    auto [client, accepted] = loopbackTcpPair();
    if (!client || !accepted) {
        made.error = "no loopback pair";
        return made;
    }
    made.tcp = client;
    auto chan = tunnels_.newChan(tag_, "tcp", host, port, stat_);
    chan->tcp = accepted;
    return open(std::move(chan), std::move(made), waitMs);
}

TunnelPeer::Channel TunnelPeer::openUdp(const std::string& host, int port, int64_t waitMs) {
    Channel made;
    if (!shared_) {
        auto bound = TunUdp::bind("127.0.0.1", 0);
        if (!bound.socket) {
            made.error = "no shared socket";
            return made;
        }
        shared_ = bound.socket;
        receiver_ = NamedThread("test-tun-udp", [this] { receiveMain(); });
    }
    made.udp = TunUdp::connect(boundAddress(*shared_));
    if (!made.udp) {
        made.error = "no client socket";
        return made;
    }
    auto chan = tunnels_.newChan(tag_, "udp", host, port, stat_);
    chan->udp = shared_;
    chan->udpAddr = boundAddress(*made.udp);
    chan->key = TunNet::addressKey(chan->udpAddr);
    return open(std::move(chan), std::move(made), waitMs);
}

TunnelPeer::Channel TunnelPeer::open(std::shared_ptr<TunChan> chan, Channel made, int64_t waitMs) {
    made.chan = chan;
    auto link = session_->link.get();
    tunnels_.add(chan);
    const uint32_t id = tunnels_.allocateId();
    if (!link || !tunnels_.attach(chan, link, "v:" + session_->peer.substr(0, 8), id)) {
        made.error = "not bound";
    } else {
        link->sendJSON(Msg::tunnelOpen, JSON::Value::object({{"host", chan->host},
                                                             {"id", int64_t(id)},
                                                             {"port", chan->port},
                                                             {"proto", chan->proto}}));
        if (auto reply = tunnels_.waitReply(chan, link, waitMs)) made.reply = *reply;
        if (!JSON::bool_(made.reply, "ok", false)) {
            made.error = made.reply.isNull() ? (link->isAlive() ? "no reply" : "连接断了")
                                             : JSON::string(made.reply, "error", "refused");
        } else if (!tunnels_.startChannel(chan)) {
            made.error = "closed before it started";
        }
    }
    if (!made.ok()) {
        {
            std::lock_guard<std::mutex> guard(tunnels_.lock);
            tunnels_.closeLocked(*chan, made.error, false);
        }
        // The host may have opened it after all; a close for an id it never bound changes nothing.
        if (link) TunNet::sendClose(link.get(), id, "");
    }
    tunnels_.releasePart(chan);
    return made;
}

void TunnelPeer::receiveMain() {
    Bytes datagram;
    Bytes from;
    while (!stopping_) {
        const auto got = shared_->receive(kReceiveSliceMs, datagram, from);
        if (got == TunUdp::Received::closed) return;
        if (got != TunUdp::Received::datagram) continue;
        tunnels_.deliverDatagram(tag_, TunNet::addressKey(from), datagram);
    }
}

}  // namespace qxvell::test
