// Dialing a registered host before the dialer arrives: nothing is registered as open yet.
#include "QXVellCore/connect/LanDirect.h"

namespace qxvell {

bool LanDirect::peerOpen(const std::string& hostId) {
    if (hostId.size() != 32) return false;
    std::lock_guard<std::mutex> guard(lock);
    const auto found = peers.find(hostId);
    return found != peers.end() && found->second.open;
}

LanDirect::LanDial LanDirect::dial(const std::string&, const std::string&) {
    LanDial result;
    result.text = "连不上设备";
    return result;
}

}  // namespace qxvell
