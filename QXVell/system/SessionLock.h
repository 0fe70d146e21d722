#pragma once
// Whether this machine's session is secure (its screen locked, or its seat given to another
// session) and, while it is, whether its screen can still be seen. Process-wide state, read from
// the login manager at most once per 200 ms however many callers ask; screen streams count
// themselves in and out and stamp every frame.
//
// Without a login manager to ask (no system bus, no login1, no session for this process) the
// machine counts as unlocked and on its seat, logged once.
#include <cstdint>
#include <functional>

#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell::SessionLock {

constexpr int64_t kReuseMs = 200;

struct State {
    int64_t at = -1000000;    // Clock::ms of the last read of the session
    bool locked = false;      // the session's screen is locked
    bool onConsole = true;    // the session owns its seat
    int64_t lockedSince = 0;  // when it last became secure; 0 while it is not
    int64_t lastFrameAt = 0;  // Clock::ms of the last frame a screen stream received
    int64_t openStreams = 0;
};

Locked<State>& state();

// Secure now; reads the session (under the state's lock) when the last read is 200 ms old or more.
bool sample(int64_t nowMs);
inline bool isLocked(int64_t nowMs) { return sample(nowMs); }

// Secure, and viewable while secure: on its seat with no stream open, or with a frame received
// since the lock began.
SecureState lockState(int64_t nowMs);
SecureState lockState();

void streamOpened();
// Never below 0.
void streamClosed();
void setLastFrame(int64_t nowMs);
// After a wake: the next sample reads the session at once, and a frame must come again.
void resetState();

// Asks the session's screen locker to lock; empty while the login manager does not answer for
// this process's session. Found once, then remembered.
std::function<void()> lockFunction();

// The process's first state again, and the missing login manager may be logged again.
void resetForTesting();

}  // namespace qxvell::SessionLock
