#pragma once
// The user's local port mappings to devices. Until they arrive none is offered.
#include <atomic>
#include <string>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;

class PortMap {
public:
    explicit PortMap(VellHost& host);
    PortMap(const PortMap&) = delete;
    PortMap& operator=(const PortMap&) = delete;

    void start();
    void stop();
    JSON::Value handle(const std::string& method, const JSON::Value& body);

    // Port mapping is offered; fixed for the service's life.
    const bool enabled = false;
    std::atomic<bool> running{false};

private:
    VellHost& host_;
};

}  // namespace qxvell
