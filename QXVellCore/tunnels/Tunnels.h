#pragma once
// TCP and UDP traffic carried as channels inside session links. Until it arrives no channel opens.
#include <atomic>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;

class Tunnels {
public:
    explicit Tunnels(VellHost& host);
    Tunnels(const Tunnels&) = delete;
    Tunnels& operator=(const Tunnels&) = delete;

    void stop();
    JSON::Value stats();

    std::atomic<bool> running{true};
    // Set while this host carries no tunnels for its viewers ("tunnel1" is then not advertised).
    std::atomic<bool> agentOff{false};

private:
    VellHost& host_;
};

}  // namespace qxvell
