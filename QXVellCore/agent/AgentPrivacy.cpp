// The privacy shield, control start and end, lock on leave and the secure-desktop watch.
#include <cstdlib>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentPolicy.h"
#include "QXVellCore/agent/VellMask.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/SerialQueue.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/tools/ClipSync.h"
#include "QXVellCore/viewer/ViewSession.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

std::vector<AgentPolicy::SessionView> Agent::sessionViews() {
    std::vector<AgentPolicy::SessionView> views;
    views.reserve(sessions.size());
    for (const auto& s : sessions) {
        AgentPolicy::SessionView v;
        v.live = s->state == AgentSession::State::live;
        v.view = s->mode == "view";
        v.aux = s->aux.load();
        v.controlling = s->controlling;
        v.privacy = s->privacy.load();
        v.privacyOptOut = s->privacyOptOut.load();
        v.restoreOptOut = s->restoreOptOut.load();
        v.guest = s->guest;
        v.lan = s->lan;
        v.watching = s->watching.load();
        v.audioWant = s->audioWant.load();
        v.muteEngaged = s->muteEngaged.load();
        v.hdrOff = s->hdrOff.load();
        v.heardAt = s->heardAt.load();
        v.activeAt = s->activeAt;
        views.push_back(v);
    }
    return views;
}

std::pair<bool, std::string> Agent::privacyWanted() {
    const bool enabled = host.agentPlatform()->supportsPrivacy() && !host.config().loginWindow;
    const bool autoOn = enabled && host.settings()->bool_("privacyAuto", false);
    const bool allowControl = autoOn && host.settings()->bool_("allowControl", true);
    std::lock_guard<std::mutex> guard(lock);
    const auto want = AgentPolicy::privacyWanted(sessionViews(), enabled, autoOn, allowControl, Clock::ms());
    return {want.want, want.by};
}

void Agent::updatePrivacy(bool force) {
    host.journal().add(journalEntry("Agent.updatePrivacy", force));
    updateHdr();
    if (!host.agentPlatform()->supportsPrivacy()) return;
    AgentPolicy::PrivacyStep step = AgentPolicy::PrivacyStep::none;
    bool on = false;
    std::string by;
    {
        std::lock_guard<std::mutex> guard(privacyLock);
        const auto [want, cause] = privacyWanted();
        AgentPolicy::PrivacyState state{privacyOn, privacyBy, privacyResult.active, privacyTriedAt, privacyOffAt};
        step = AgentPolicy::privacyStep(state, {want, cause}, force, Clock::ms());
        privacyOn = state.on;
        privacyBy = state.by;
        privacyTriedAt = state.triedAt;
        privacyOffAt = state.offAt;
        on = state.on;
        by = state.by;
    }
    switch (step) {
        case AgentPolicy::PrivacyStep::none:
            return;
        case AgentPolicy::PrivacyStep::causeOnly:
            markStatusDue();
            emitDisplay();
            return;
        case AgentPolicy::PrivacyStep::raise:
        case AgentPolicy::PrivacyStep::drop:
            // The agent drains its queues before it goes, so the job may hold it plainly.
            privacyQueue->async([this, on, by] { applyPrivacy(on, by); });
            return;
    }
}

void Agent::applyPrivacy(bool on, const std::string& by) {
    const PrivacyResult result = host.agentPlatform()->setPrivacyShield(on);
    {
        std::lock_guard<std::mutex> guard(privacyLock);
        // A result that a newer decision has overtaken is dropped.
        if (on == privacyOn) privacyResult = result;
    }
    if (on) {
        std::string line = "[被控] 防窥：盖上（" + std::string(by == "control" ? "有人在操作" : "手动防窥") + "）";
        if (!result.error.empty()) line += "，没盖成：" + result.error;
        Log::write(line);
    } else {
        Log::write("[被控] 防窥：掀开");
    }
    markStatusDue();
    emitDisplay();
}

JSON::Value Agent::privacyDocument() {
    const auto [want, cause] = privacyWanted();
    (void)cause;
    return JSON::Value::object({{"on", want},
                                {"active", privacyOn && privacyResult.active},
                                {"error", privacyOn ? privacyResult.error : std::string()},
                                {"auto", host.settings()->bool_("privacyAuto", false)},
                                {"by", privacyOn ? privacyBy : std::string()}});
}

void Agent::markStatusDue() {
    std::lock_guard<std::mutex> guard(lock);
    for (auto& s : sessions) {
        if (s->state == AgentSession::State::live && s->mode == "view") s->statusDue = true;
    }
}

void Agent::emitDisplay() { host.emit("display", displayStatus()); }

void Agent::setControlling(AgentSession& session, bool on) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (session.controlling == on) return;
        session.controlling = on;
    }
    if (!on) {
        session.muteEngaged = false;
        host.clip()->dropDeferredForSession(session);
        // The local user's restore no longer holds the automatic shield back for this viewer.
        session.restoreOptOut = false;
    } else {
        leaveLock.withLock([](LeaveLock& leave) {
            leave.armed = true;
            leave.since.reset();
        });
        host.yieldControl(session.peer);
        // Two machines that show each other would loop their pictures; with the mask on, this
        // machine's own windows are out of its capture and the view may stay.
        if (!host.mask()->active()) {
            bool watching = false;
            {
                auto& viewer = *host.viewer();
                std::lock_guard<std::recursive_mutex> guard(viewer.lock);
                for (const auto& v : viewer.sessions) {
                    if (v && v->peer == session.peer && v->wanted && v->mode == "view") watching = true;
                }
            }
            if (watching) {
                Log::write("[连接] 对方正在操作本机，先不看它");
                host.viewer()->close(session.peer, 0, true);
            }
        }
    }
    publishSessions();
    updatePrivacy(false);
    updateLocalMute();
}

void Agent::secureWatch() {
    auto& platform = *host.agentPlatform();
    if (!platform.supportsControl()) return;
    const SecureState state = platform.lockState();

    if (platform.canLockScreen() && !host.config().loginWindow) {
        bool controlled = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (const auto& s : sessions) {
                if (s->state == AgentSession::State::live && !s->aux.load() && s->controlling) controlled = true;
            }
        }
        bool shieldOn = false;
        {
            std::lock_guard<std::mutex> guard(privacyLock);
            shieldOn = privacyOn;
        }
        const auto step = leaveLock.withLock([&](LeaveLock& leave) {
            const bool lockOnLeave = host.settings()->bool_("lockOnLeave", false);
            return AgentPolicy::leaveStep(leave.armed, leave.since, controlled, shieldOn, state.secure, lockOnLeave,
                                          Clock::ms());
        });
        if (step == AgentPolicy::LeaveStep::lock) lockOnLeave();
    }

    const SecureState previous = secure.get();
    if (state.secure != previous.secure || state.viewable != previous.viewable) {
        secure.set(state);
        if (state.secure) {
            Log::write(std::string("[被控] 进了锁屏 / 登录窗口（") + (state.viewable ? "看得到" : "看不到") + "画面）");
        } else {
            Log::write("[被控] 回到桌面");
        }
        markStatusDue();
    }
}

void Agent::lockOnLeave() {
    if (host.config().dev) {
        // A developer's own machine is not locked by a test run unless asked for.
        const char* real = std::getenv("QXVELL_DEV_LOCK_REAL");
        if (!real || std::string(real) != "1") {
            Log::write("[锁屏] 开发版干跑：远程操作结束后锁屏");
            return;
        }
    }
    if (host.agentPlatform()->lockScreen()) {
        Log::write("[锁屏] 远程操作结束，锁定本机");
    } else {
        Log::write("[锁屏] 系统锁屏接口不可用");
    }
}

void Agent::watchTick() {
    auto& platform = *host.agentPlatform();
    if (platform.supportsPrivacy()) updatePrivacy(false);
    if (platform.supportsVirtualDisplay() && !host.config().loginWindow) virtualDisplayIdleCheck();
    updateLocalMute();
}

}  // namespace qxvell
