#pragma once
// The control connection to the rendezvous service. Until it arrives this host stays offline.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;
class Rudp;

class Rendezvous {
public:
    explicit Rendezvous(VellHost& host);
    Rendezvous(const Rendezvous&) = delete;
    Rendezvous& operator=(const Rendezvous&) = delete;

    void start();
    void stop();
    void sendInfo();
    // Sends one message {"t", ...} on the control connection; false when it is not connected.
    bool send(const JSON::Value& message);

    std::atomic<bool> running{false};
    // Guards kicked, online, stateValue and udp.
    std::mutex lock;
    bool kicked = false;
    std::vector<std::string> online;
    std::string stateValue = "offline";
    // The reliable-UDP endpoint whose port the service learns; none while offline.
    std::shared_ptr<Rudp> udp;

private:
    VellHost& host_;
};

}  // namespace qxvell
