#pragma once
// The system's notices that the desktop program acts on, from the login manager: waking from
// sleep, this session unlocked or made active again, and an imminent shutdown or restart.
#include <functional>
#include <memory>
#include <vector>

typedef struct _GMainContext GMainContext;

namespace qxvell {

class Logind;
class VellHost;

class WakeWatch {
public:
    struct Hooks {
        std::function<void()> wake;      // once per notice; a full wake may bring several
        std::function<void()> shutdown;  // the system is about to shut down or restart
    };
    // Subscribes through the client; without one (no system bus) nothing is heard. Callbacks run
    // on the thread that iterates `context`.
    WakeWatch(const std::shared_ptr<Logind>& logind, Hooks hooks, GMainContext* context);
    // Ends every subscription: no callback runs once this returns.
    ~WakeWatch();
    WakeWatch(const WakeWatch&) = delete;
    WakeWatch& operator=(const WakeWatch&) = delete;

    // What a wake does to the host: the session's lock state is read afresh, the rendezvous link
    // is probed even if it was heard from recently, and every live screen stream is marked broken
    // so that its consumer opens the capture again.
    static void wakeUp(const std::shared_ptr<VellHost>& host);

private:
    struct Subscriptions;
    std::unique_ptr<Subscriptions> subscriptions_;
};

}  // namespace qxvell
