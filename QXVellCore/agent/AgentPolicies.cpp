// The host policies as the session service calls them. Their services fill these bodies in; until
// then the policies keep the machine as it is.
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

void Agent::displayControl(AgentSession&, const JSON::Value&) {}

void Agent::setControlling(AgentSession& session, bool on) {
    std::lock_guard<std::mutex> guard(lock);
    session.controlling = on;
}

void Agent::declareActivity(bool) {}

void Agent::updatePrivacy(bool immediate) { host.journal().add(journalEntry("Agent.updatePrivacy", immediate)); }

void Agent::updateAwake() { host.journal().add("Agent.updateAwake"); }

void Agent::updateLocalMute() { host.journal().add("Agent.updateLocalMute"); }

void Agent::secureWatch() {}

void Agent::watchTick() {}

void Agent::applyAwake() {}

JSON::Value Agent::displayStatus() {
    return JSON::Value::object({{"mode", "none"},         {"vdd", false},        {"virtual", false},
                                {"width", 0},             {"height", 0},         {"hz", 0},
                                {"scale", 1.0},           {"scaleMin", 1.0},     {"scaleMax", 1.0},
                                {"pending", false},       {"confirmMs", 0},      {"saved", false},
                                {"admin", false},         {"privacy", false},    {"closeGen", 0},
                                {"hdrSupported", false},  {"hdrOff", false},     {"native", JSON::Value::object()},
                                {"layout", JSON::Value::array()}, {"extend", false}});
}

JSON::Value Agent::restoreDisplay() {
    host.journal().add(journalEntry("Agent.restoreDisplay"));
    return JSON::Value::object({{"success", true}});
}

}  // namespace qxvell
