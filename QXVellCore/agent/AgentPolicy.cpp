#include "QXVellCore/agent/AgentPolicy.h"

#include <cmath>

namespace qxvell::AgentPolicy {

const char* const kDisplayRefused = "本机暂不支持这项显示调节";

namespace {

bool primaryView(const SessionView& s) { return s.live && s.view && !s.aux; }

}  // namespace

PrivacyWant privacyWanted(const std::vector<SessionView>& sessions, bool enabled, bool autoOn, bool allowControl,
                          int64_t now) {
    if (!enabled) return {};
    const bool autoControl = autoOn && allowControl;
    bool control = false, manual = false;
    for (const auto& s : sessions) {
        if (!primaryView(s) || now - s.heardAt > kHeardWithinMs) continue;
        const bool counts = s.controlling && autoControl && !s.privacyOptOut && !s.guest && !s.lan && !s.restoreOptOut;
        if (counts) {
            control = true;
        } else if (s.privacy && !s.restoreOptOut) {
            manual = true;
        }
    }
    if (control) return {true, "control"};
    if (manual) return {true, "manual"};
    return {};
}

PrivacyStep privacyStep(PrivacyState& state, const PrivacyWant& want, bool force, int64_t now) {
    if (want.want) {
        state.offAt = 0;
        if (state.on) {
            if (want.by != state.by) {
                state.by = want.by;
                return PrivacyStep::causeOnly;
            }
            if (state.active || now - state.triedAt <= kPrivacyRetryMs) return PrivacyStep::none;
        } else {
            state.on = true;
            state.by = want.by;
        }
        state.triedAt = now;
        return PrivacyStep::raise;
    }
    if (!state.on) return PrivacyStep::none;
    if (!force) {
        if (state.offAt == 0) {
            state.offAt = now + kPrivacyOffDelayMs;
            return PrivacyStep::none;
        }
        if (now < state.offAt) return PrivacyStep::none;
    }
    state.on = false;
    state.by.clear();
    state.offAt = 0;
    return PrivacyStep::drop;
}

AwakeWant awakeWanted(const std::vector<SessionView>& sessions, bool noSleepRule, int64_t now) {
    bool anyLive = false, display = false;
    for (const auto& s : sessions) {
        if (!s.live) continue;
        anyLive = true;
        if (primaryView(s) && (s.watching || now - s.activeAt < kDisplayActiveMs)) display = true;
    }
    if (anyLive) return {true, display};
    return {noSleepRule, false};
}

std::string awakeLine(const AwakeWant& want, bool connected) {
    if (want.display) return "[电源] 有人在看：不睡、屏幕不熄";
    if (want.system && connected) return "[电源] 有人连着：不睡（屏幕照常熄）";
    if (want.system) return "[电源] 没人连着，插着电：照样不睡，等人连进来（屏幕照常熄）";
    return "[电源] 没人连着：放开防睡眠";
}

bool activityDue(int64_t lastAt, bool force, int64_t now) { return force || now - lastAt >= kActivityEveryMs; }

bool localMuteWanted(std::vector<SessionView>& sessions, bool audioOn) {
    bool want = false, blocked = false;
    for (auto& s : sessions) {
        if (!primaryView(s)) continue;
        if (s.guest || s.lan) {
            blocked = true;
            continue;
        }
        if (!s.controlling) {
            s.muteEngaged = false;
            continue;
        }
        if (s.audioWant && audioOn) s.muteEngaged = true;
        if (s.muteEngaged) want = true;
    }
    return want && !blocked;
}

bool hdrWantOff(const std::vector<SessionView>& sessions) {
    bool nobodyControls = true;
    for (const auto& s : sessions) {
        if (primaryView(s) && s.controlling) nobodyControls = false;
    }
    for (const auto& s : sessions) {
        if (primaryView(s) && s.hdrOff && (s.controlling || nobodyControls)) return true;
    }
    return false;
}

LeaveStep leaveStep(bool& armed, std::optional<int64_t>& since, bool controlled, bool shieldOn, bool secure,
                    bool lockOnLeave, int64_t now) {
    if (controlled) {
        since.reset();
        return LeaveStep::none;
    }
    if (!armed) return LeaveStep::none;
    if (!since) since = now;
    const int64_t elapsed = now - *since;
    if (elapsed < kLeaveLockAfterMs) return LeaveStep::none;
    if (shieldOn && elapsed < kLeaveLockLatestMs) {
        if (lockOnLeave && !secure) return LeaveStep::none;
        armed = false;
        since.reset();
        return LeaveStep::disarm;
    }
    armed = false;
    since.reset();
    return lockOnLeave && !secure ? LeaveStep::lock : LeaveStep::disarm;
}

bool virtualIdleStep(bool& openedByRemote, int64_t& offAt, bool viewed, int64_t now) {
    if (!openedByRemote || viewed) {
        offAt = 0;
        return false;
    }
    if (offAt == 0) {
        offAt = now + kVirtualOffDelayMs;
        return false;
    }
    if (now < offAt) return false;
    openedByRemote = false;
    offAt = 0;
    return true;
}

std::string virtualRequestRefusal(const JSON::Value& request) {
    struct Range {
        const char* key;
        double low, high;
    };
    static constexpr Range kRanges[] = {{"width", 640, 7680}, {"height", 480, 4320}, {"hz", 24, 240}, {"scale", 100, 400}};
    for (const auto& range : kRanges) {
        const auto value = JSON::value(request, range.key);
        if (!value || value->isNull()) continue;
        if (!value->isNumber()) return kDisplayRefused;
        const double v = JSON::toDouble(*value, -1);
        if (!std::isfinite(v) || v != std::floor(v) || v < range.low || v > range.high) return kDisplayRefused;
    }
    return "";
}

}  // namespace qxvell::AgentPolicy
