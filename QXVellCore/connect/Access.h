#pragma once
// The remote-access password of this host. Until the access service arrives no password is issued.
#include <atomic>
#include <string>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;

class Access {
public:
    static constexpr int64_t kUpkeepEveryMs = 5000;

    explicit Access(VellHost& host);
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

    // Body of the "access" thread: the upkeep every 5 s while running.
    void runUpkeep();

    JSON::Value status();
    bool enabled();
    JSON::Value refresh(const std::string& validity);
    void turnOff();
    void clear();
    JSON::Value setCustom(const std::string& password);

    std::atomic<bool> running{false};

private:
    VellHost& host_;
};

}  // namespace qxvell
