#include "QXVellCore/tunnels/PortMap.h"

#include "QXVellCore/host/VellHost.h"

namespace qxvell {

PortMap::PortMap(VellHost& host) : host_(host) { host_.journal().add("PortMap.init"); }

void PortMap::start() {
    host_.journal().add("PortMap.start");
    running = true;
}

void PortMap::stop() {
    host_.journal().add("PortMap.stop");
    running = false;
}

JSON::Value PortMap::handle(const std::string& method, const JSON::Value& a1) {
    host_.journal().add(journalEntry("PortMap.handle", method, a1));
    if (method == "GET") return JSON::Value::object({{"success", true}, {"maps", JSON::Value::array()}});
    return unsupportedAnswer();
}

}  // namespace qxvell
