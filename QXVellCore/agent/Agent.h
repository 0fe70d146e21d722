#pragma once
// The controlled side of remote sessions, as the host service sees it. Until the agent arrives this
// answers like a machine that nobody is connected to.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;

class AgentSession {
public:
    enum class State { pending, live, closed };

    std::string peer;
    std::string mode;
    State state = State::pending;
    bool controlling = false;
    bool reopen = false;
};

class Agent {
public:
    explicit Agent(VellHost& host);
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    void start();
    void stop();

    JSON::Value displayStatus();
    JSON::Value viewerList();
    std::string receiveDir();
    void closeAllSessions();
    void updatePrivacy(bool immediate);
    void updateAwake();
    void updateLocalMute();
    bool kickViewer(const std::string& sessionId);
    void publishSessions();
    JSON::Value restoreDisplay();

    // Guards sessions and every field of each session.
    std::mutex lock;
    std::vector<std::shared_ptr<AgentSession>> sessions;

private:
    void endSessions();

    VellHost& host_;
};

}  // namespace qxvell
