#pragma once
// Whether this machine's session is locked, and what its screen streams report to the lock
// watcher. An X11 session keeps capturing under its screen locker, so nothing here ever reports
// a lock; the counters are kept for the lock watcher and the reports.
#include <cstdint>

#include "QXVellCore/foundation/Locked.h"

namespace qxvell::SessionLock {

struct State {
    int64_t lastFrameAt = 0;  // Clock::ms of the last accepted capture
    int64_t openStreams = 0;
};

inline Locked<State>& state() {
    static Locked<State> s;
    return s;
}

inline bool isLocked(int64_t /*nowMs*/) { return false; }

inline void streamOpened() {
    state().withLock([](State& s) { ++s.openStreams; });
}

inline void streamClosed() {
    state().withLock([](State& s) {
        if (s.openStreams > 0) --s.openStreams;
    });
}

inline void setLastFrame(int64_t nowMs) {
    state().withLock([nowMs](State& s) { s.lastFrameAt = nowMs; });
}

}  // namespace qxvell::SessionLock
