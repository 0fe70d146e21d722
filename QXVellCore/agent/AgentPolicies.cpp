// The stream pump as the session service calls it. Its service fills these bodies in; until then a
// session streams nothing.
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

void Agent::pump(const std::shared_ptr<AgentSession>&) {}

void Agent::queueAudio(ByteView, uint32_t) {}

JSON::Value Agent::hostInfo(AgentSession&) { return JSON::Value::object(); }

void Agent::openStream(AgentSession& session, const JSON::Value&) {
    std::lock_guard<std::mutex> guard(lock);
    session.streamed = true;
}

}  // namespace qxvell
