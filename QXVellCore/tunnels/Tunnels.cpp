#include "QXVellCore/tunnels/Tunnels.h"

#include "QXVellCore/host/VellHost.h"

namespace qxvell {

Tunnels::Tunnels(VellHost& host) : host_(host) { host_.journal().add("Tunnels.init"); }

void Tunnels::stop() {
    host_.journal().add("Tunnels.stop");
    running = false;
}

JSON::Value Tunnels::stats() {
    host_.journal().add(journalEntry("Tunnels.stats"));
    return JSON::Value::object({{"channels", JSON::Value::array()}});
}

void Tunnels::handleAgentMessage(AgentSession&, uint8_t, const Bytes&) {}

void Tunnels::handleViewerMessage(ViewSession&, uint8_t, const Bytes&) {}

void Tunnels::closeOwnedBy(const Link*, const std::string&) {}

}  // namespace qxvell
