#pragma once
// The host policies' decisions as functions of a snapshot of the sessions, the settings and an
// explicit `now`. The agent's loops take the snapshot under its locks, call these, and apply the
// answer to the platform with no lock held.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell {
class Agent;
}

namespace qxvell::AgentPolicy {

// What the policies read of one session.
struct SessionView {
    bool live = true;
    bool view = true;  // mode "view"
    bool aux = false;
    bool controlling = false;
    bool privacy = false, privacyOptOut = false, restoreOptOut = false;
    bool guest = false, lan = false;
    bool watching = false;
    bool audioWant = false;
    bool muteEngaged = false;
    bool hdrOff = false;
    int64_t heardAt = 0;
    int64_t activeAt = 0;
};

// A viewer unheard of for longer than this no longer counts for the privacy shield.
constexpr int64_t kHeardWithinMs = 9999;
constexpr int64_t kPrivacyOffDelayMs = 3000;
constexpr int64_t kPrivacyRetryMs = 5000;
constexpr int64_t kDisplayActiveMs = 600000;
constexpr int64_t kActivityEveryMs = 1000;
constexpr int64_t kLeaveLockAfterMs = 5000;
constexpr int64_t kLeaveLockLatestMs = 25000;
constexpr int64_t kVirtualOffDelayMs = 3000;

struct PrivacyWant {
    bool want = false;
    std::string by;  // "control", "manual", or empty
    bool operator==(const PrivacyWant&) const = default;
};
// `enabled`: the platform has a shield and this is not the login-window agent.
PrivacyWant privacyWanted(const std::vector<SessionView>& sessions, bool enabled, bool autoOn, bool allowControl,
                          int64_t now);

// The shield's state as the agent keeps it under its privacy lock.
struct PrivacyState {
    bool on = false;
    std::string by;
    bool active = false;  // the last switch really raised it
    int64_t triedAt = 0;
    int64_t offAt = 0;
    bool operator==(const PrivacyState&) const = default;
};
enum class PrivacyStep {
    none,       // nothing to do
    causeOnly,  // the cause changed while the shield stays: tell the viewers, no platform call
    raise,      // switch the shield on (again)
    drop,       // switch it off
};
// Advances `state` for a decision and answers what to do.
PrivacyStep privacyStep(PrivacyState& state, const PrivacyWant& want, bool force, int64_t now);

struct AwakeWant {
    bool system = false;
    bool display = false;
    bool operator==(const AwakeWant&) const = default;
};
// `noSleepRule`: nobody connected, not the login-window agent, "noSleep" on and mains power.
AwakeWant awakeWanted(const std::vector<SessionView>& sessions, bool noSleepRule, int64_t now);
// The power log line of a want; `connected`: some session is live (without one the system is kept
// awake only by the no-sleep rule).
std::string awakeLine(const AwakeWant& want, bool connected);
// The agent that goes forgets the power line it logged last (kept per agent by its power updates).
void forgetAwakeLine(const Agent* agent);
// Whether user activity is declared now, given when it last was.
bool activityDue(int64_t lastAt, bool force, int64_t now);

// Whether the local speakers are muted; updates each session's muteEngaged. The caller has
// already checked the platform, the setting and the login-window agent.
bool localMuteWanted(std::vector<SessionView>& sessions, bool audioOn);

// Whether HDR is wanted off: some viewer asked and it controls, or nobody controls.
bool hdrWantOff(const std::vector<SessionView>& sessions);

enum class LeaveStep { none, disarm, lock };
// One sample of the lock-on-leave timer. `armed` and `since` are the timer's state.
LeaveStep leaveStep(bool& armed, std::optional<int64_t>& since, bool controlled, bool shieldOn, bool secure,
                    bool lockOnLeave, int64_t now);

// Idle removal of a viewer's virtual display: advances offAt; true when it is removed now.
bool virtualIdleStep(bool& openedByRemote, int64_t& offAt, bool viewed, int64_t now);

// The refusal of a virtual display request, empty when width (640..7680), height (480..4320),
// refresh (24..240) and scale (a percentage, 100..400: the platform makes 175 and above HiDPI)
// are each absent or within range.
std::string virtualRequestRefusal(const JSON::Value& request);

// The texts the user sees.
extern const char* const kDisplayRefused;

}  // namespace qxvell::AgentPolicy
