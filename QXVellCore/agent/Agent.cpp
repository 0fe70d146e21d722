#include "QXVellCore/agent/Agent.h"

#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

Agent::Agent(VellHost& host) : host_(host) { host_.journal().add("Agent.init"); }

void Agent::start() { host_.journal().add("Agent.start"); }

void Agent::stop() {
    host_.journal().add("Agent.stop");
    endSessions();
}

JSON::Value Agent::displayStatus() {
    return JSON::Value::object({{"mode", "none"},         {"vdd", false},        {"virtual", false},
                                {"width", 0},             {"height", 0},         {"hz", 0},
                                {"scale", 1.0},           {"scaleMin", 1.0},     {"scaleMax", 1.0},
                                {"pending", false},       {"confirmMs", 0},      {"saved", false},
                                {"admin", false},         {"privacy", false},    {"closeGen", 0},
                                {"hdrSupported", false},  {"hdrOff", false},     {"native", JSON::Value::object()},
                                {"layout", JSON::Value::array()}, {"extend", false}});
}

JSON::Value Agent::viewerList() { return JSON::Value::array(); }

std::string Agent::receiveDir() {
    const std::string chosen = host_.settings()->string("receiveDir", "");
    return chosen.empty() ? host_.platform()->defaultReceiveDirectory().string() : chosen;
}

void Agent::closeAllSessions() {
    host_.journal().add("Agent.closeAllSessions");
    endSessions();
}

void Agent::endSessions() {
    std::lock_guard<std::mutex> guard(lock);
    for (auto& session : sessions) session->state = AgentSession::State::closed;
}

void Agent::updatePrivacy(bool a0) { host_.journal().add(journalEntry("Agent.updatePrivacy", a0)); }
void Agent::updateAwake() { host_.journal().add("Agent.updateAwake"); }
void Agent::updateLocalMute() { host_.journal().add("Agent.updateLocalMute"); }
bool Agent::kickViewer(const std::string& a0) {
    host_.journal().add(journalEntry("Agent.kickViewer", a0));
    return false;
}

void Agent::publishSessions() { host_.emit("agent-sessions", viewerList()); }

JSON::Value Agent::restoreDisplay() {
    host_.journal().add(journalEntry("Agent.restoreDisplay"));
    return JSON::Value::object({{"success", true}});
}

}  // namespace qxvell
