#pragma once
// Wake-on-LAN for this host and for the account's other devices. Until it arrives nothing is woken.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;

class Wake {
public:
    explicit Wake(VellHost& host);
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    JSON::Value status();
    // This machine's wake-on-LAN report, as the account's report-in sends it.
    JSON::Value report();
    JSON::Value deviceInfo(const std::string& deviceId, const std::vector<std::string>& online);
    JSON::Value wake(const std::string& deviceId);
    // A neighbour on this LAN is to be woken ("wake_send" of the rendezvous service).
    void helpNeighbour(const JSON::Value& message);

    // Guards cachedAt.
    std::mutex lock;
    int64_t cachedAt = 0;

private:
    VellHost& host_;
};

}  // namespace qxvell
