#include "QXVell/system/SessionLock.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "QXVell/system/Logind.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"

namespace qxvell::SessionLock {

namespace {

std::atomic<bool> g_missingLogged{false};
std::atomic<bool> g_canLock{false};

struct Reading {
    bool locked = false;
    bool onConsole = true;
};

Reading readSession() {
    auto logind = Logind::shared();
    auto session = logind ? logind->readSession() : std::nullopt;
    if (!session) {
        if (!g_missingLogged.exchange(true)) Log::write("[被控] 没有 logind：按未锁屏处理");
        return {};
    }
    return {session->locked, session->active};
}

}  // namespace

Locked<State>& state() {
    static Locked<State> s;
    return s;
}

bool sample(int64_t nowMs) {
    return state().withLock([nowMs](State& s) {
        if (nowMs - s.at < kReuseMs) return s.locked || !s.onConsole;
        s.at = nowMs;
        const bool wasSecure = s.locked || !s.onConsole;
        const Reading r = readSession();
        const bool secure = r.locked || !r.onConsole;
        if (secure && !wasSecure) {
            Log::write("[被控] 这台机器锁屏了（或者回到了登录窗口）");
            s.lockedSince = std::max<int64_t>(nowMs, 1);
        } else if (!secure && wasSecure) {
            Log::write("[被控] 这台机器解锁了");
            s.lockedSince = 0;
        }
        s.locked = r.locked;
        s.onConsole = r.onConsole;
        return secure;
    });
}

SecureState lockState(int64_t nowMs) {
    const bool secure = sample(nowMs);
    if (!secure) return {false, true};
    return state().withLock([](State& s) {
        if (!s.onConsole) return SecureState{true, false};
        if (s.openStreams == 0) return SecureState{true, true};
        return SecureState{true, s.lockedSince > 0 && s.lastFrameAt >= s.lockedSince};
    });
}

SecureState lockState() { return lockState(Clock::ms()); }

void streamOpened() {
    state().withLock([](State& s) { ++s.openStreams; });
}

void streamClosed() {
    state().withLock([](State& s) {
        if (s.openStreams > 0) --s.openStreams;
    });
}

void setLastFrame(int64_t nowMs) {
    state().withLock([nowMs](State& s) { s.lastFrameAt = nowMs; });
}

void resetState() {
    state().withLock([](State& s) {
        s.at = -1000000;
        s.lastFrameAt = 0;
    });
}

std::function<void()> lockFunction() {
    if (!g_canLock.load()) {
        auto logind = Logind::shared();
        if (!logind || logind->sessionPath().empty()) return {};
        g_canLock.store(true);
    }
    return [] {
        auto logind = Logind::shared();
        if (logind) logind->lockSession();
    };
}

void resetForTesting() {
    state().set(State{});
    g_missingLogged.store(false);
    g_canLock.store(false);
}

}  // namespace qxvell::SessionLock
