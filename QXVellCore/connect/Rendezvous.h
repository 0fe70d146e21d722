#pragma once
// The control connection to the rendezvous service. Until it arrives this host stays offline.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace qxvell {

class VellHost;

class Rendezvous {
public:
    explicit Rendezvous(VellHost& host);
    Rendezvous(const Rendezvous&) = delete;
    Rendezvous& operator=(const Rendezvous&) = delete;

    void start();
    void stop();
    void sendInfo();

    std::atomic<bool> running{false};
    // Guards kicked, online and stateValue.
    std::mutex lock;
    bool kicked = false;
    std::vector<std::string> online;
    std::string stateValue = "offline";

private:
    VellHost& host_;
};

}  // namespace qxvell
