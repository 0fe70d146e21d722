#pragma once
// TCP and UDP traffic carried as channels inside session links. Until it arrives no channel opens:
// messages of the tunnel kinds are taken and dropped, and there is nothing to close.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;
class AgentSession;
class ViewSession;
class Link;

// One tunnel channel; `owner` is the link that carries it.
struct TunChan {
    std::weak_ptr<Link> owner;
};

class Tunnels {
public:
    explicit Tunnels(VellHost& host);
    Tunnels(const Tunnels&) = delete;
    Tunnels& operator=(const Tunnels&) = delete;

    void stop();
    JSON::Value stats();

    // The controlled side of the tunnel kinds 117, 118, 119 and 125.
    void handleAgentMessage(AgentSession& session, uint8_t kind, const Bytes& body);
    // The controlling side of the same kinds, on a tool connection.
    void handleViewerMessage(ViewSession& session, uint8_t kind, const Bytes& body);
    // Closes every channel carried by `owner`, telling the peer why.
    void closeOwnedBy(const Link* owner, const std::string& reason);

    std::atomic<bool> running{true};
    // Set while this host carries no tunnels for its viewers ("tunnel1" is then not advertised).
    std::atomic<bool> agentOff{false};

    // Guards chans.
    std::mutex lock;
    std::vector<std::shared_ptr<TunChan>> chans;

private:
    VellHost& host_;
};

}  // namespace qxvell
