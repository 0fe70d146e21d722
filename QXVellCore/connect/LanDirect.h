#pragma once
// Discovery and pairing on the local network without a server. Until it arrives no host is known.
#include <atomic>
#include <string>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;

class LanDirect {
public:
    explicit LanDirect(VellHost& host);
    LanDirect(const LanDirect&) = delete;
    LanDirect& operator=(const LanDirect&) = delete;

    void start();
    void stop();
    void clearKnown();
    JSON::Value status();
    JSON::Value renewCode();
    JSON::Value scan();
    JSON::Value scanStatus();
    JSON::Value connect(const std::string& deviceId, const std::string& code, bool remember);
    JSON::Value forget(const std::string& deviceId);
    JSON::Value revoke(const std::string& kid);
    void settingsChanged();

    std::atomic<bool> running{false};

private:
    VellHost& host_;
};

}  // namespace qxvell
