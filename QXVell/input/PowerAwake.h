#pragma once
// Keeps the controlled machine awake for remote work: no idle sleep while a remote session is
// connected (a login-manager "idle" inhibitor), no screen saver or display power-down while a
// viewer watches (the X screen saver suspended, display power management off), and remote input
// counted as a local user's activity.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "QXVell/system/Logind.h"

namespace qxvell {

class X11Connection;

class PowerAwake {
public:
    // displayName: the agent's display; empty means $DISPLAY. Its connection is opened on first
    // need; the screen-saver suspension belongs to that connection.
    explicit PowerAwake(std::string displayName);
    ~PowerAwake();
    PowerAwake(const PowerAwake&) = delete;
    PowerAwake& operator=(const PowerAwake&) = delete;

    // Brings the holds in line with the two flags; each acts on its own. A refused hold is logged
    // and tried again on the next call.
    void setSessionAwake(bool connected, bool watching);
    // Wakes the screen and restarts the idle timers as local input would.
    void declareUserActivity();

    // For tests: the held inhibitor's descriptor (-1 when none), the display hold, the activity id.
    int systemFd() const;
    bool displayHeld() const;
    uint32_t activityId() const;

private:
    // Empty when held, else why not.
    std::string holdDisplay();
    void releaseDisplay();
    X11Connection* connection();

    const std::string displayName_;
    mutable std::mutex lock_;
    std::unique_ptr<Logind::Inhibitor> system_;  // the no-idle-sleep hold
    bool display_ = false;                       // the no-display-sleep hold
    bool dpmsWasEnabled_ = false;                // to put back on release
    uint32_t activityId_ = 0;
    std::unique_ptr<X11Connection> conn_;
};

}  // namespace qxvell
