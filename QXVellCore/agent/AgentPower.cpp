// Keep-awake and the local mute.
#include <map>
#include <mutex>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentPolicy.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/SerialQueue.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace {

// The power line each agent logged last, so that a reason that changes under the same want is
// told (the last viewer left and the no-sleep rule keeps the machine up).
std::mutex saidLock;
std::map<const Agent*, std::string>& saidLines() {
    static auto* lines = new std::map<const Agent*, std::string>();  // never destroyed: threads may log at exit
    return *lines;
}

// True when `line` differs from what `agent` said last (nothing held when it said nothing yet).
bool news(const Agent* agent, const std::string& line) {
    std::lock_guard<std::mutex> guard(saidLock);
    auto [it, fresh] = saidLines().try_emplace(agent, AgentPolicy::awakeLine({}, false));
    if (it->second == line) return false;
    it->second = line;
    return true;
}

}  // namespace

void AgentPolicy::forgetAwakeLine(const Agent* agent) {
    std::lock_guard<std::mutex> guard(saidLock);
    saidLines().erase(agent);
}

void Agent::updateAwake() {
    host.journal().add("Agent.updateAwake");
    auto& platform = *host.agentPlatform();
    if (!platform.supportsKeepAwake()) return;
    std::vector<AgentPolicy::SessionView> views;
    {
        std::lock_guard<std::mutex> guard(lock);
        views = sessionViews();
    }
    bool anyLive = false;
    for (const auto& v : views) anyLive = anyLive || v.live;
    // Mains power is asked only when nobody is connected, where the rule needs it.
    const bool noSleepRule = !anyLive && !host.config().loginWindow && host.settings()->bool_("noSleep", true) &&
                             platform.onACPower();
    const auto want = AgentPolicy::awakeWanted(views, noSleepRule, Clock::ms());
    const std::string line = AgentPolicy::awakeLine(want, anyLive);
    bool changed = false, newlyWatched = false, tell = false;
    {
        std::lock_guard<std::mutex> guard(awakeLock);
        changed = want.system != awakeSystem || want.display != awakeDisplay;
        newlyWatched = want.display && !awakeDisplay;
        awakeSystem = want.system;
        awakeDisplay = want.display;
        tell = news(this, line);
    }
    if (changed) platform.setSessionAwake(want.system, want.display);
    if (tell) Log::write(line);
    if (newlyWatched) declareActivity(true);
}

void Agent::declareActivity(bool force) {
    auto& platform = *host.agentPlatform();
    if (!platform.supportsKeepAwake()) return;
    const int64_t now = Clock::ms();
    {
        std::lock_guard<std::mutex> guard(awakeLock);
        if (!AgentPolicy::activityDue(awakeAt, force, now)) return;
        awakeAt = now;
    }
    platform.declareUserActivity();
}

bool Agent::localMuteWanted() {
    auto& platform = *host.agentPlatform();
    if (!running.load() || !platform.supportsLocalMute() || !platform.supportsControl() || host.config().loginWindow ||
        !host.settings()->bool_("audioMute", true)) {
        return false;
    }
    bool audioOn = false;
    {
        std::lock_guard<std::mutex> guard(audioLock);
        audioOn = audioRunning;
    }
    std::lock_guard<std::mutex> guard(lock);
    auto views = sessionViews();
    const bool want = AgentPolicy::localMuteWanted(views, audioOn);
    for (size_t i = 0; i < views.size(); ++i) sessions[i]->muteEngaged = views[i].muteEngaged;
    return want;
}

void Agent::updateLocalMute() {
    host.journal().add("Agent.updateLocalMute");
    if (!host.agentPlatform()->supportsLocalMute()) return;
    const bool want = localMuteWanted();
    {
        std::lock_guard<std::mutex> guard(muteLock);
        if (want == muteOn) return;
        muteOn = want;
    }
    const std::string marker = (host.platform()->dataDirectory() / "audio-mute.flag").string();
    // The agent drains its queues before it goes, so the job may hold it plainly.
    muteQueue->async([this, want, marker] { applyLocalMute(want, marker); });
}

void Agent::applyLocalMute(bool on, const std::string& marker) {
    const std::string state = host.agentPlatform()->setLocalMute(on, marker);
    if (state == "on") {
        Log::write("[声音] 自己的设备在操作并听着声音：本机静音");
    } else if (state == "kept") {
        Log::write("[声音] 自己的设备在操作并听着声音：本机本来就静着音，不动它");
    } else if (state == "off") {
        Log::write("[声音] 本机不静音了");
    } else {
        Log::write("[声音] 本机静音：" + state);
    }
}

}  // namespace qxvell
