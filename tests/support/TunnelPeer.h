#pragma once
// The controlling side of tunnel channels, driven the way a local port mapping drives them: over
// one file session of a viewer, each channel is listed, bound to the session's link with the
// next id, asked for with an open request and, once the host agrees, pumped. Every channel gets
// a loopback client of its own: the dialled end of a TCP pair whose accepted end the channel
// carries, or a UDP socket that talks to the peer's one shared socket, which a receiving thread
// here hands to the channels by sender. No test framework here: benchmarks use it too.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/tunnels/Tunnels.h"

namespace qxvell {
class VellHost;
class ViewSession;
class TcpSocket;
class TunUdp;
}

namespace qxvell::test {

class TunnelPeer {
public:
    struct Channel {
        std::shared_ptr<TunChan> chan;
        std::shared_ptr<TcpSocket> tcp;  // the local client of a TCP channel
        std::shared_ptr<TunUdp> udp;     // the local client of a UDP channel, connected to the shared socket
        JSON::Value reply;               // the open reply; null when none came
        std::string error;               // empty while the channel runs
        bool ok() const { return error.empty(); }
    };

    // `session`: a live file session of `viewer`'s; `tag`: the mapping's id the channels carry.
    TunnelPeer(VellHost& viewer, std::shared_ptr<ViewSession> session, std::string tag = "peer");
    // Closes the tag's channels, telling the host, and ends the receiving thread.
    ~TunnelPeer();
    TunnelPeer(const TunnelPeer&) = delete;
    TunnelPeer& operator=(const TunnelPeer&) = delete;

    Channel openTcp(const std::string& host, int port, int64_t waitMs = 15000);
    Channel openUdp(const std::string& host, int port, int64_t waitMs = 15000);

    const std::shared_ptr<TunStat>& stat() const { return stat_; }
    const std::string& tag() const { return tag_; }
    ViewSession& session() { return *session_; }

private:
    Channel open(std::shared_ptr<TunChan> chan, Channel made, int64_t waitMs);
    void receiveMain();

    Tunnels& tunnels_;
    const std::shared_ptr<ViewSession> session_;
    const std::string tag_;
    const std::shared_ptr<TunStat> stat_ = std::make_shared<TunStat>();
    std::shared_ptr<TunUdp> shared_;  // the mapping's UDP socket, made by the first UDP channel
    std::atomic<bool> stopping_{false};
    NamedThread receiver_;
};

}  // namespace qxvell::test
