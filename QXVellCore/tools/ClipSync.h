#pragma once
// Clipboard sync with the devices of live sessions. Until it arrives nothing is exchanged.
#include <atomic>

namespace qxvell {

class VellHost;
class ViewSession;
class AgentSession;

class ClipSync {
public:
    explicit ClipSync(VellHost& host);
    ClipSync(const ClipSync&) = delete;
    ClipSync& operator=(const ClipSync&) = delete;

    void start();
    // Forgets any clipboard promise and wakes a request waiting for it.
    void dropDeferred();
    void dropDeferredForSession(ViewSession& session);
    void dropDeferredForSession(AgentSession& session);

    std::atomic<bool> running{false};

private:
    VellHost& host_;
};

}  // namespace qxvell
